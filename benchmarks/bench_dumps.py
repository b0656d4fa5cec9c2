#!/usr/bin/env python
"""Dump writer and reader against their peers and the physical floor, measured in one run.

    python benchmarks/bench_dumps.py            # 1 KB and 160 MB objects, where the goals are (about 5 min)
    python benchmarks/bench_dumps.py --quick    # 1 KB and 1 MB, fewer repetitions
    python benchmarks/bench_dumps.py --sizes "1 MB,160 MB"
    python benchmarks/bench_dumps.py --sizes "160 MB" --cpus 0,1    # as on a 2-core machine (like taskset -c 0,1)

Objects: a numpy float array, a fitted scikit-learn ensemble and a dict of mixed
objects, each scaled to the size (160 MB: the array and the mixed dict only; fitting a
forest that large would dominate the run). Methods:

  save_dump / load_dump        zstd, and zstd + "auto" encryption
  save_dump literal            the same calls with the module's _compress_data, _calculate_checksum and
                               _decompress_data wrapped, so that the package takes its literal,
                               single-threaded chain (pickle.dumps, sha256, zstd.compress, the safe
                               replace; and the reverse): the reference for the few-cores goal
  bare chain                   the library calls those make, by hand and single-threaded: pickle
                               protocol 5, SHA-256, zstandard.compress, AES-256-CBC with PKCS #7,
                               the five writes (and the reverse), without the environment capture
                               and without the temporary file, fsync and rename of save_dump's
                               safe replace
  joblib                       joblib.dump(compress=3) / joblib.load
  bare zstd+fsync              the bare chain with the file synced before it is closed, as
                               save_dump's safe replace syncs it: the disk's share of a save
  pickle + zstd                pickle.dumps, zstandard.compress, one write (and the reverse)
  floor: write                 the serialised bytes written (read) uncompressed: the file system's share
  floor: copy                  one copy of the serialised bytes in memory

Each (object, method) runs in a fresh interpreter, saves then loads: each operation's first call gives
the resident-set high-water growth, a second one the traced (tracemalloc) peak,
then the time is the best of N calls. The machine's load average is printed with the
figures: save_dump compresses large payloads on several cores, so on a shared machine
its ratios are worse than on an idle one.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pickle
import re
import struct
import subprocess
import sys
import tempfile
import time
import tracemalloc

KB, MB = 1 << 10, 1 << 20
SIZES = {"1 KB": KB, "1 MB": MB, "160 MB": 160 * MB}
KINDS = ("array", "ensemble", "mixed")
PARALLEL_MIN = 4 * MB  # from this size up save_dump and load_dump take their threaded paths
LARGE = 100 * MB  # from this size up: the goals for large payloads, and no forest
METHODS = ("save_dump zstd", "save_dump literal", "bare zstd", "bare zstd+fsync", "save_dump zstd+aes", "bare zstd+aes",
           "joblib", "pickle+zstd", "floor: write", "floor: copy")
GOALS = {"large save": 0.3, "large load": 0.5, "1 KB save": 5.0, "large save RSS over bare": 64 * (1 << 20)}


def kinds_for(size: int) -> tuple[str, ...]:
    return ("array", "mixed") if size >= LARGE else KINDS


# ---------------------------------------------------------------- objects


def build(kind: str, size: int):
    import numpy as np

    rng = np.random.default_rng(0)
    if kind == "array":
        return rng.standard_normal(max(size // 8 - 20, 1))
    if kind == "mixed":
        import pandas as pd

        # Scaled so that the pickle is about `size`: the array 40 %, the blob a third, the rest small.
        n = max(size // 20, 1)
        rows = max(n // 8, 1)
        return {
            "frame": pd.DataFrame({"vg": rng.standard_normal(rows), "id": np.arange(rows), "w": rng.random(rows)}),
            "array": rng.standard_normal(n),
            "blob": rng.bytes(size // 3),
            "names": [f"device-{i}" for i in range(max(n // 16, 1))],
            "ints": list(range(max(n // 8, 1))),
            "meta": {"unit": "A", "bias": (0.1, 0.2, 0.5), "flag": True, "none": None},
        }
    # A fitted ensemble: a voting pair of linear models for the smallest size, a random forest
    # whose training set is scaled until the pickle is about the size asked for.
    from sklearn.ensemble import RandomForestRegressor, VotingRegressor
    from sklearn.linear_model import LinearRegression, Ridge

    if size < 16 * KB:
        x = rng.random((20, 3))
        return VotingRegressor([("lr", LinearRegression()), ("ridge", Ridge())]).fit(x, x.sum(1))

    def forest(samples: int):
        x = rng.random((samples, 4))
        y = np.sin(x @ [3.0, 1.0, 2.0, 0.5]) + 0.1 * rng.standard_normal(samples)
        return RandomForestRegressor(n_estimators=10, random_state=0, n_jobs=-1).fit(x, y)

    samples = 2000
    got = len(pickle.dumps(forest(samples), protocol=5))
    return forest(max(int(samples * size / got), 50))


# ---------------------------------------------------------------- the operations


def _aes(key, iv):
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    return Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())


def bare_save(obj, path, key=None, sync=False):
    import zstandard
    from cryptography.hazmat.primitives import padding

    s = pickle.dumps(obj, protocol=5)
    checksum = hashlib.sha256(s).hexdigest()
    c = zstandard.compress(s)
    if key is not None:
        padder = padding.PKCS7(128).padder()
        padded = padder.update(c) + padder.finalize()
        iv = os.urandom(16)
        enc = _aes(key, iv).encryptor()
        payload = iv + enc.update(padded) + enc.finalize()
    else:
        payload = c
    header = json.dumps(
        {"dump": {"checksum": checksum, "compression": "zstd", "encrypted": key is not None, "serializer": "pickle"}},
        indent=2,
    ).encode()
    with open(path, "wb") as f:
        f.write(b"MTD1")
        f.write(struct.pack("<Q", len(header)))
        f.write(header)
        f.write(struct.pack("<Q", len(payload)))
        f.write(payload)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def bare_load(path, key=None):
    import zstandard
    from cryptography.hazmat.primitives import padding

    with open(path, "rb") as f:
        f.read(4)
        (n,) = struct.unpack("<Q", f.read(8))
        info = json.loads(f.read(n).decode("utf-8"))
        (p,) = struct.unpack("<Q", f.read(8))
        payload = f.read(p)
    if info["dump"]["encrypted"]:
        dec = _aes(key, payload[:16]).decryptor()
        padded = dec.update(memoryview(payload)[16:]) + dec.finalize()
        del payload
        unpadder = padding.PKCS7(128).unpadder()
        c = unpadder.update(padded) + unpadder.finalize()
        del padded
    else:
        c = payload
        del payload
    s = zstandard.decompress(c)
    del c
    if hashlib.sha256(s).hexdigest() != info["dump"]["checksum"]:
        raise ValueError("checksum")
    return pickle.loads(s)


def operations(method: str, path: str, obj=None):
    """(save(obj), load()) for a method writing to path."""
    import joblib
    import zstandard

    import zemlon.utils.mtdump as mtdump

    key = bytes(range(32))
    if method == "save_dump zstd":
        return (lambda o: mtdump.save_dump(o, path)), (lambda: mtdump.load_dump(path))
    if method == "save_dump zstd+aes":
        box = {}

        def save(o):
            box["passphrase"] = mtdump.save_dump(o, path, passphrase="auto")["passphrase"]

        return save, (lambda: mtdump.load_dump(path, box["passphrase"]))
    if method == "save_dump literal":
        # Wrapped, the module's codec functions are no longer its own: every fast path steps aside.
        for name in ("_compress_data", "_calculate_checksum", "_decompress_data"):
            original = getattr(mtdump, name)
            setattr(mtdump, name, lambda *a, _f=original: _f(*a))
        return (lambda o: mtdump.save_dump(o, path)), (lambda: mtdump.load_dump(path))
    if method == "bare zstd":
        return (lambda o: bare_save(o, path)), (lambda: bare_load(path))
    if method == "bare zstd+fsync":
        return (lambda o: bare_save(o, path, sync=True)), (lambda: bare_load(path))
    if method == "bare zstd+aes":
        return (lambda o: bare_save(o, path, key)), (lambda: bare_load(path, key))
    if method == "joblib":
        return (lambda o: joblib.dump(o, path, compress=3)), (lambda: joblib.load(path))
    if method == "pickle+zstd":

        def save(o):
            with open(path, "wb") as f:
                f.write(zstandard.compress(pickle.dumps(o, protocol=5)))

        def load():
            with open(path, "rb") as f:
                return pickle.loads(zstandard.decompress(f.read()))

        return save, load
    if method.startswith("floor"):
        serialized = pickle.dumps(obj, protocol=5)
        if method == "floor: copy":
            return (lambda o: bytearray(serialized)), (lambda: bytearray(serialized))

        def write(o):
            with open(path, "wb") as f:
                f.write(serialized)

        def read():
            with open(path, "rb") as f:
                return f.read()

        return write, read
    raise ValueError(method)


# ---------------------------------------------------------------- measuring in a worker


def _status_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        return int(re.search(rf"{key}:\s+(\d+)", f.read()).group(1))


def _rss_growth(fn) -> int:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from the current RSS
    except OSError:
        pass  # the mark then still holds the loading of the object, and the growth understates
    before = _status_kib("VmRSS")
    result = fn()
    grown = (_status_kib("VmHWM") - before) * KB
    del result
    return grown


def _traced_peak(fn) -> tuple[int, int]:
    """(peak, retained): traced bytes at the peak and still held by the result, above the start."""
    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    result = fn()
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return peak - start, current - start


def worker(spec: dict) -> dict:
    import gc

    # Everything a model-handling process has loaded anyway, so no measurement pays for an import.
    import cryptography.hazmat.primitives.ciphers  # noqa: F401
    import joblib  # noqa: F401
    import numpy  # noqa: F401
    import pandas  # noqa: F401
    import scipy  # noqa: F401
    import sklearn.ensemble  # noqa: F401
    import zstandard  # noqa: F401

    import zemlon.utils.mtdump as mtdump

    if spec.get("cpus"):
        os.sched_setaffinity(0, spec["cpus"])
    with open(spec["object"], "rb") as f:
        obj = pickle.load(f)
    save, load = operations(spec["method"], spec["path"], obj)
    reps = spec["reps"]
    results: dict = {}
    # Save first (which also leaves the dump to read, and for "auto" its key), then load.
    for op, fn in (("save", lambda: save(obj)), ("load", load)):
        out = results[op] = {}
        gc.collect()
        out["rss"] = _rss_growth(fn)
        gc.collect()
        out["traced"], out["retained"] = _traced_peak(fn)
        times = []
        for _ in range(reps):
            gc.collect()
            t = time.perf_counter()
            r = fn()
            times.append(time.perf_counter() - t)
            del r
        out["time"] = min(times)
        out["file"] = 0 if spec["method"] == "floor: copy" else os.path.getsize(spec["path"])
    out = results["save"]
    if spec.get("breakdown"):
        env, mods = [], []
        for _ in range(reps):
            t = time.perf_counter()
            mtdump._get_environment_info()
            env.append(time.perf_counter() - t)
            t = time.perf_counter()
            mtdump._get_loaded_modules_info()
            mods.append(time.perf_counter() - t)
        out["env"], out["mods"] = min(env), min(mods)
    out = results["load"]
    if spec["method"].startswith("save_dump"):
        # The stage sizes of this dump, for the memory goal.
        with open(spec["path"], "rb") as f:
            data = f.read()
        (n,) = struct.unpack_from("<Q", data, 4)
        (p,) = struct.unpack_from("<Q", data, 12 + n)
        serialized = pickle.dumps(obj, protocol=5)
        out["payload"] = p
        out["serialized"] = len(serialized)
        out["compressed"] = len(zstandard.compress(serialized))
        del obj
        gc.collect()
        # What unpickling needs beside the serialised bytes: the object, and for objects that
        # rebuild their state (the trees of a forest) the transient copies they go through.
        out["unpickle"] = _traced_peak(lambda: pickle.loads(serialized))[0]
    return results


def run_worker(spec: dict) -> dict:
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(spec)],
        capture_output=True,
        text=True,
        timeout=3600,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"worker {spec} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.splitlines()[-1])


# ---------------------------------------------------------------- report


def fmt_bytes(n: float) -> str:
    for unit, scale in (("GB", 1 << 30), ("MB", MB), ("KB", KB)):
        if abs(n) >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{int(n)} B"


def fmt_time(t: float) -> str:
    return f"{t * 1e3:.2f} ms" if t < 1 else f"{t:.2f} s"


def table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


def load_note(pinned=None) -> str:
    cpus = len(pinned) if pinned else len(os.sched_getaffinity(0))
    one, five, _ = os.getloadavg()
    note = f"load average {one:.1f} (5 min: {five:.1f}) on {os.cpu_count()} CPUs, measuring on {cpus}"
    if one > cpus / 2:
        note += " -- a shared machine: multi-threaded compression gets fewer cores than it would alone"
    return note


def verdict(ratio: float, goal: float) -> str:
    return f"{ratio:.2f} ({'met' if ratio <= goal else 'MISSED'}, goal <= {goal})"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="1 KB and 1 MB only, fewer repetitions")
    ap.add_argument("--sizes", help="comma-separated subset of: " + ", ".join(SIZES))
    ap.add_argument("--cpus", help="comma-separated CPU numbers every measurement is pinned to (as taskset -c)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return 0

    cpus = [int(x) for x in args.cpus.split(",")] if args.cpus else None
    sizes = args.sizes.split(",") if args.sizes else (["1 KB", "1 MB"] if args.quick else ["1 KB", "160 MB"])
    results: dict = {}
    started = time.perf_counter()
    load_before = load_note(cpus)
    with tempfile.TemporaryDirectory() as tmp:
        for size_name in sizes:
            size = SIZES[size_name]
            if size <= KB:
                reps = 10 if args.quick else 30
            elif size <= MB:
                reps = 5 if args.quick else 10
            else:
                # Best of two moved by 10 % between runs on a shared machine; four settle it.
                reps = 4
            for kind in kinds_for(size):
                t0 = time.perf_counter()
                obj_path = os.path.join(tmp, "object.pkl")
                obj = build(kind, size)
                with open(obj_path, "wb") as f:
                    pickle.dump(obj, f, protocol=5)
                del obj
                for method in METHODS:
                    spec = {"object": obj_path, "method": method, "reps": reps, "cpus": cpus,
                            "path": os.path.join(tmp, "dump.bin"), "breakdown": method.startswith("save_dump")}
                    for op, r in run_worker(spec).items():
                        results[(size_name, kind, method, op)] = r
                print(f"[{size_name} {kind}: {time.perf_counter() - t0:.1f} s]", file=sys.stderr, flush=True)

    print(f"zemlon dump benchmark; every figure from this run ({time.perf_counter() - started:.0f} s); "
          f"time = best of N calls, peak = tracemalloc peak, RSS = high-water growth in a fresh interpreter")
    print(f"machine: {load_before} at the start, {load_note(cpus)} at the end")
    for op in ("save", "load"):
        rows = []
        for (size_name, kind, method, o), r in results.items():
            if o != op:
                continue
            rows.append([size_name, kind, method, fmt_time(r["time"]), fmt_bytes(r["traced"]), fmt_bytes(r["rss"]),
                         fmt_bytes(r["file"]) if r["file"] else "-"])
        table(f"{op}: raw figures", ["size", "object", "method", "time", "peak", "RSS", "file"], rows)

    rows = []
    for size_name in sizes:
        for kind in kinds_for(SIZES[size_name]):
            for flavour, bare in (("zstd", "bare zstd"), ("zstd+aes", "bare zstd+aes")):
                get = lambda m, o: results[(size_name, kind, m, o)]  # noqa: E731
                ours_s, ours_l = get(f"save_dump {flavour}", "save"), get(f"save_dump {flavour}", "load")
                bare_s, bare_l = get(bare, "save"), get(bare, "load")
                job_s, job_l = get("joblib", "save"), get("joblib", "load")
                capture = ours_s["env"] + ours_s["mods"]
                rows.append([
                    size_name, kind, flavour,
                    f"{ours_s['time'] / bare_s['time']:.2f}",
                    f"{(ours_s['time'] - capture) / bare_s['time']:.2f}",
                    f"{ours_l['time'] / bare_l['time']:.2f}",
                    f"{ours_s['traced'] / max(bare_s['traced'], 1):.2f}",
                    f"{ours_l['traced'] / max(bare_l['traced'], 1):.2f}",
                    f"{ours_s['time'] / job_s['time']:.2f}", f"{ours_l['time'] / job_l['time']:.2f}",
                    f"{ours_s['file'] / job_s['file']:.2f}",
                ])
    table("ratios (ours / peer)",
          ["size", "object", "payload", "save/bare", "save-capture/bare", "load/bare", "save peak/bare", "load peak/bare",
           "save/joblib", "load/joblib", "size/joblib"], rows)

    rows = []
    for size_name in sizes:
        size = SIZES[size_name]
        if size < LARGE and size > KB:
            continue
        for kind in kinds_for(size):
            get = lambda m, o: results[(size_name, kind, m, o)]["time"]  # noqa: E731
            ours_s, ours_l = get("save_dump zstd", "save"), get("save_dump zstd", "load")
            job_file = results[(size_name, kind, "joblib", "save")]["file"]
            ours_file = results[(size_name, kind, "save_dump zstd", "save")]["file"]
            if size >= LARGE:
                save_goal = verdict(ours_s / get("bare zstd", "save"), GOALS["large save"])
                load_goal = verdict(ours_l / get("bare zstd", "load"), GOALS["large load"])
            else:
                save_goal = verdict(ours_s / get("bare zstd", "save"), GOALS["1 KB save"])
                load_goal = f"{ours_l / get('bare zstd', 'load'):.2f} (no goal)"
            beats_joblib = ours_s < get("joblib", "save") and ours_l < get("joblib", "load")
            synced = f"{ours_s / get('bare zstd+fsync', 'save'):.2f}"
            rows.append([
                size_name, kind, fmt_time(ours_s), save_goal, synced, fmt_time(ours_l), load_goal,
                "yes" if beats_joblib else "NO", "yes" if ours_file <= job_file else "NO",
                f"{fmt_time(get('floor: write', 'save'))} / {fmt_time(get('floor: write', 'load'))}",
                fmt_time(get("floor: copy", "save")),
            ])
    table("goals (zstd, no encryption): save_dump and load_dump over the single-threaded bare chain; "
          "the floor is the serialised bytes written / read uncompressed, and copied once in memory",
          ["size", "object", "save_dump", "save/bare", "save/bare+fsync", "load_dump", "load/bare",
           "faster than joblib",
           "file <= joblib", "floor: write / read", "floor: copy"], rows)

    rows = []
    for size_name in sizes:
        for kind in kinds_for(SIZES[size_name]):
            get = lambda m, o: results[(size_name, kind, m, o)]  # noqa: E731
            ours, bare, literal = get("save_dump zstd", "save"), get("bare zstd", "save"), get("save_dump literal", "save")
            over = ours["rss"] - bare["rss"]
            rss_goal = ""
            if SIZES[size_name] >= LARGE:
                rss_goal = f"{'met' if over <= GOALS['large save RSS over bare'] else 'MISSED'}, goal <= +64 MB"
            lit_l, ours_l = get("save_dump literal", "load"), get("save_dump zstd", "load")
            rows.append([
                size_name, kind, fmt_bytes(ours["rss"]), fmt_bytes(bare["rss"]), f"{over / MB:+.0f} MB {rss_goal}",
                f"{ours['time'] / literal['time']:.2f}", f"{ours_l['time'] / lit_l['time']:.2f}",
                ("yes" if ours["time"] <= literal["time"] and ours_l["time"] <= lit_l["time"] else "NO")
                if SIZES[size_name] >= PARALLEL_MIN else "(one path below 4 MiB)",
            ])
    table("save_dump's resident high-water growth against the bare chain's, and the threaded paths against "
          "save_dump's own single-threaded (literal) path on the CPUs measured (goal on few cores: never slower)",
          ["size", "object", "save RSS", "bare RSS", "over bare", "save/literal", "load/literal",
           "not slower than literal"], rows)

    rows = []
    for size_name in sizes:
        for kind in kinds_for(SIZES[size_name]):
            for flavour in ("zstd", "zstd+aes"):
                r = results[(size_name, kind, f"save_dump {flavour}", "load")]
                bare = results[(size_name, kind, f"bare {flavour}", "load")]
                s, c, p, o = r["serialized"], r["compressed"], r["payload"], r["unpickle"]
                # Stages of a read: payload -> (padded plaintext -> compressed) -> serialised, then the
                # object, counted as what pickle.loads needs beside the serialised bytes.
                stages = [p, p - 16, c, s] if flavour == "zstd+aes" else [p, s]
                pair = max(a + b for a, b in zip(stages, stages[1:])) + o
                everything = sum(stages) + o
                peak = r["traced"]
                verdict_ = "pair" if peak <= pair * 1.02 + 64 * KB else ("< all" if peak < everything else "ALL")
                rows.append([size_name, kind, flavour, fmt_bytes(s), fmt_bytes(o), fmt_bytes(peak), f"{peak / s:.2f}",
                             f"{pair / s:.2f}", f"{everything / s:.2f}", f"{bare['traced'] / s:.2f}", verdict_])
    table("load_dump memory over the serialised size S (goal: at most the largest adjacent pair of stages "
          "plus the object, never all stages at once)",
          ["size", "object", "payload", "S", "unpickling", "peak", "peak/S", "pair+object/S", "all stages/S",
           "bare chain peak/S", "peak is"], rows)

    if "1 KB" in sizes:
        rows = []
        for kind in KINDS:
            r = results[("1 KB", kind, "save_dump zstd", "save")]
            rest = r["time"] - r["env"] - r["mods"]
            rows.append([kind, fmt_time(r["time"]), fmt_time(r["env"]), fmt_time(r["mods"]), fmt_time(max(rest, 0)),
                         f"{r['env'] / r['time']:.0%}", f"{r['mods'] / r['time']:.0%}"])
        table("1 KB save_dump: where the fixed cost goes",
              ["object", "save_dump", "_get_environment_info", "_get_loaded_modules_info", "rest", "env %",
               "modules %"], rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
