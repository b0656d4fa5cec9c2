"""The dump writer and readers under load and faults: no leaks over many calls,
concurrent saves and loads, a dump replaced while it is read, a save that fails
half-way, and keys that never reach the file.

Leak measurements run in fresh interpreters (their resident set is theirs
alone), started with the first test of this file so that they run beside the
other tests; the leak tests at the end of the file collect their figures.
"""

import base64
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import pytest

import zemlon.utils.mtd_loader as mtd_loader
import zemlon.utils.mtdump as mtdump

MB = 1 << 20
RSS_GROWTH_LIMIT = 10 * MB

# Resident set size and traced Python memory of the running interpreter.
MEASURE = """
import gc, os, sys, tracemalloc
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def settle():
    gc.collect()
    return rss()
"""

# 2,000 save/load cycles of a 1 MB object across the payload variants, read by both readers.
CYCLES = MEASURE + """
import tempfile
import zemlon.utils.mtdump as mtdump, zemlon.utils.mtd_loader as mtd_loader
obj = {"blob": os.urandom(1 << 20), "name": "cycle"}
variants = [{"compression": None}, {}, {"passphrase": "auto"}, {"compression": None, "passphrase": os.urandom(32)}]
tmp = tempfile.mkdtemp()
path = os.path.join(tmp, "cycle.mtd")
LEAK = []  # stays empty: a place to park a deliberate leak when checking that the test notices one

def cycle(i):
    result = mtdump.save_dump(obj, path, **variants[i % len(variants)])
    loaded = mtdump.load_dump(**result) if i % 2 else mtd_loader.load_dump(**result)
    assert loaded == obj

for i in range(100):
    cycle(i)
base = settle()
for i in range(CYCLES):
    cycle(i)
print(settle() - base)
"""

# 10,000 calls of each function of both dump modules with input it refuses.
BAD_CALLS = MEASURE + """
import pickle, tempfile, zstandard
import zemlon.utils.mtdump as mtdump, zemlon.utils.mtd_loader as mtd_loader
tmp = tempfile.mkdtemp()
key = os.urandom(32)
sealed = mtdump.save_dump({"x": 1}, os.path.join(tmp, "sealed.mtd"), passphrase=key)
short = os.path.join(tmp, "short.mtd")
with open(short, "wb") as f:
    f.write(b"MTD1" + bytes(5))
missing = os.path.join(tmp, "missing.mtd")
nodir = os.path.join(tmp, "no", "such", "dir.mtd")
lam = lambda: 0

def calls(m):
    # function name -> list of (args, kwargs, expected exception)
    table = {
        "_prepare_key": [((bytearray(32),), {}, TypeError), (("not base64!",), {}, ValueError),
                         (("auto",), {}, ValueError), ((b"short",), {}, ValueError), ((5,), {}, TypeError),
                         (("\\u00e9" * 44,), {}, ValueError), ((), {}, TypeError), ((None, None), {}, TypeError)],
        "_decrypt_data": [((b"x" * 15, key), {}, m.MTDFormatError), ((b"x" * 40, key), {}, m.MTDDecryptionError),
                          ((b"x" * 32, b"k"), {}, ValueError), ((b"x" * 48,), {}, TypeError)],
        "_decompress_data": [((b"garbage", "zstd"), {}, zstandard.ZstdError), ((b"x", "lz4"), {}, ValueError),
                             ((b"x",), {"compresion": None}, TypeError)],
        "_deserialize_obj": [((b"garbage", "pickle"), {}, pickle.UnpicklingError), ((b"", "pickle"), {}, EOFError),
                             ((b"x", "yaml"), {}, ValueError)],
        "_calculate_checksum": [(("text",), {}, TypeError), ((None,), {}, TypeError), ((), {}, TypeError)],
        "load_dump": [((missing,), {}, FileNotFoundError), ((short,), {}, Exception),
                      ((sealed["path"],), {"passphrase": os.urandom(32)}, m.MTDError),
                      ((sealed["path"],), {"passphrase": bytearray(key)}, TypeError),
                      ((sealed["path"],), {"passphrase": "auto"}, ValueError),
                      ((sealed["path"],), {"passphrase": key, "checksum": "0" * 64}, m.MTDChecksumError),
                      ((sealed["path"],), {}, m.MTDDecryptionError), ((tmp,), {}, IsADirectoryError),
                      ((), {"passphrase": key}, TypeError), ((sealed["path"],), {"nope": 1}, TypeError)],
    }
    if m is mtdump:
        table.update({
            "_get_environment_info": [((1,), {}, TypeError), ((), {"x": 1}, TypeError)],
            "_get_loaded_modules_info": [((None,), {}, TypeError)],
            "_generate_key": [((32,), {}, TypeError)],
            "_encrypt_data": [((b"data", b"short key"), {}, ValueError), (("text", key), {}, TypeError)],
            "_compress_data": [((b"x", "gzip"), {}, ValueError), (("text", "zstd"), {}, TypeError)],
            "_serialize_obj": [(({}, "json", 5), {}, ValueError), ((lam, "pickle", 5), {}, Exception),
                               ((1, "pickle", 99), {}, ValueError)],
            "save_dump": [(({}, os.path.join(tmp, "a.mtd")), {"passphrase": b"short"}, ValueError),
                          (({}, os.path.join(tmp, "a.mtd")), {"passphrase": bytearray(32)}, TypeError),
                          (({}, os.path.join(tmp, "a.mtd")), {"serializer": "json"}, ValueError),
                          (({}, os.path.join(tmp, "a.mtd")), {"compression": "gzip"}, ValueError),
                          ((lam, os.path.join(tmp, "a.mtd")), {}, Exception),
                          (({},), {}, TypeError), (({}, os.path.join(tmp, "a.mtd")), {"mode": "w"}, TypeError)],
            "_slow save_dump": [(({}, nodir), {}, FileNotFoundError),
                                (({}, os.path.join(tmp, "b.mtd")), {"meta": {"x": object()}}, TypeError)],
        })
    return table

def hammer(m, name, cases, n):
    f = getattr(m, name.replace("_slow ", ""))
    for i in range(n):
        args, kwargs, exc = cases[i % len(cases)]
        try:
            f(*args, **kwargs)
        except exc:
            pass
        else:
            raise AssertionError(f"{name}{args}{kwargs} did not raise")

results = {}
for modname, m in (("mtdump", mtdump), ("mtd_loader", mtd_loader)):
    for name, cases in calls(m).items():
        n = 400 if name.startswith("_slow") else 10_000
        # Traced from the warm-up on, so that caches replacing their entries (the metadata lookups
        # of the environment capture) count as much freed as allocated. Caches settle during the
        # warm-up and the first half; a leak keeps growing in the second.
        tracemalloc.start()
        hammer(m, name, cases, max(n // 10, 100))
        base_rss = settle()
        hammer(m, name, cases, n // 2)
        half_traced = tracemalloc.get_traced_memory()[0]
        hammer(m, name, cases, n - n // 2)
        grown_traced = tracemalloc.get_traced_memory()[0] - half_traced
        tracemalloc.stop()
        grown_rss = settle() - base_rss
        results[f"{modname}.{name}"] = (n, grown_rss, grown_traced)
import json
print(json.dumps(results))
"""


def _start(code: str) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def _finish(proc: subprocess.Popen) -> str:
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, f"exit code {proc.returncode}\n{out}\n{err}"
    return out


@pytest.fixture(scope="module", autouse=True)
def leak_runs():
    """Both leak measurements, running in the background while the other tests run."""
    procs = {"cycles": _start("CYCLES = 2000\n" + CYCLES), "bad calls": _start(BAD_CALLS)}
    yield procs
    for p in procs.values():
        if p.poll() is None:
            p.kill()
            p.wait()


# ---------------------------------------------------------------- concurrency


def _object(tag: int, size: int = 200_000) -> dict:
    return {"tag": tag, "blob": bytes([tag % 256]) * size + os.urandom(size // 4)}


def _run_threads(target, args_list):
    errors = []

    def guarded(*args):
        try:
            target(*args)
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=a) for a in args_list]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    if errors:
        raise errors[0]


def test_eight_threads_save_and_load_distinct_dumps(tmp_path):
    variants = [{}, {"compression": None}, {"passphrase": "auto"}, {"passphrase": os.urandom(32)}]

    def worker(n):
        for round_ in range(6):
            obj = _object(n * 100 + round_)
            result = mtdump.save_dump(obj, tmp_path / f"w{n}.mtd", **variants[(n + round_) % len(variants)])
            assert mtdump.load_dump(**result) == obj
            assert mtd_loader.load_dump(**result) == obj
            loaded, info = mtdump.load_dump(**result, return_info=True)
            assert info["dump"]["checksum"] == result["checksum"]

    _run_threads(worker, [(n,) for n in range(8)])


WRITER = """
import sys, zemlon.utils.mtdump as mtdump
path, key, rounds = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
objects = [{"tag": t, "blob": bytes([t]) * 200_000 + bytes(range(256)) * 100} for t in (1, 2)]
print("ready", flush=True)
for i in range(rounds):
    mtdump.save_dump(objects[i % 2], path, passphrase=key if i % 3 else None)
"""


@pytest.mark.parametrize("writer", ["thread", "process"])
def test_readers_see_old_or_new_dump_while_it_is_replaced(tmp_path, writer):
    key = os.urandom(32)
    objects = [{"tag": t, "blob": bytes([t]) * 200_000 + bytes(range(256)) * 100} for t in (1, 2)]
    path = tmp_path / "model.mtd"
    mtdump.save_dump(objects[0], path, passphrase=key)
    # A writer thread shares the interpreter lock with the readers, so it gets through fewer rounds.
    rounds = 40 if writer == "thread" else 150
    done = threading.Event()
    seen = {1: 0, 2: 0}

    def reader(n):
        load = mtdump.load_dump if n % 2 else mtd_loader.load_dump
        reads = 0
        while not done.is_set() or reads < 5:
            obj = load(path, key)
            assert obj in objects, "a read returned an object that was never saved"
            seen[obj["tag"]] += 1
            reads += 1

    def replace_in_thread():
        try:
            for i in range(rounds):
                mtdump.save_dump(objects[(i + 1) % 2], path, passphrase=key if i % 3 else None)
        finally:
            done.set()

    if writer == "thread":
        _run_threads(lambda f, *a: f(*a), [(replace_in_thread,)] + [(reader, n) for n in range(3)])
    else:
        proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(path), key.hex(), str(rounds)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        assert proc.stdout.readline().strip() == "ready"

        def watch():
            proc.wait(timeout=300)
            done.set()

        _run_threads(lambda f, *a: f(*a), [(watch,)] + [(reader, n) for n in range(4)])
        out, err = proc.communicate()
        assert proc.returncode == 0, err
    assert seen[1] and seen[2], f"the readers never saw both dumps: {seen}"
    # Only the dump is left beside itself: no temporary file survives the replacements.
    assert [p.name for p in tmp_path.iterdir()] == ["model.mtd"]


FAILING_SAVE = """
import os, resource, signal, sys, zemlon.utils.mtdump as mtdump
path = sys.argv[1]
# Files may not grow past 64 KiB: the write of a larger dump fails with EFBIG instead of a signal.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
try:
    mtdump.save_dump({"big": os.urandom(1 << 20)}, path, compression=None)
except OSError as e:
    print(type(e).__name__, e.errno)
else:
    print("saved")
"""


def test_a_save_that_fails_while_writing_leaves_the_previous_dump(tmp_path):
    path = tmp_path / "model.mtd"
    old = {"version": "old", "data": list(range(100))}
    result = mtdump.save_dump(old, path, passphrase="auto")
    before = path.read_bytes()
    proc = subprocess.run([sys.executable, "-c", FAILING_SAVE, str(path)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["OSError", "27"]  # EFBIG
    assert path.read_bytes() == before
    assert mtdump.load_dump(**result) == old
    assert [p.name for p in tmp_path.iterdir()] == ["model.mtd"]


def test_a_save_refused_before_writing_leaves_the_previous_dump(tmp_path):
    path = tmp_path / "model.mtd"
    result = mtdump.save_dump([1, 2, 3], path)
    before = path.read_bytes()
    for kwargs in ({"meta": {"x": object()}}, {"passphrase": b"short"}, {"compression": "gzip"}):
        with pytest.raises((TypeError, ValueError)):
            mtdump.save_dump([4, 5, 6], path, **kwargs)
    with pytest.raises((pickle.PicklingError, AttributeError)):  # a local lambda is refused by pickle
        mtdump.save_dump(lambda: 0, path)
    assert path.read_bytes() == before
    assert mtd_loader.load_dump(**result) == [1, 2, 3]
    assert [p.name for p in tmp_path.iterdir()] == ["model.mtd"]


# ---------------------------------------------------------------- keys


def _forms(key: bytes) -> dict:
    """Every way the key could leak into a file."""
    return {
        "raw": key,
        "base64": base64.b64encode(key),
        "base64 without padding": base64.b64encode(key).rstrip(b"="),
        "urlsafe base64": base64.urlsafe_b64encode(key).rstrip(b"="),
        "hex": key.hex().encode(),
        "HEX": key.hex().upper().encode(),
        "base32": base64.b32encode(key).rstrip(b"="),
    }


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("kind", ["auto", "bytes", "str", "str with line breaks"])
def test_the_key_never_reaches_the_file(tmp_path, kind, compression):
    key = os.urandom(32)
    text = base64.b64encode(key).decode()
    passphrase = {"auto": "auto", "bytes": key, "str": text, "str with line breaks": text[:20] + "\n" + text[20:]}[kind]
    path = tmp_path / "secret.mtd"
    # An object that holds no trace of the key, compressible or not.
    result = mtdump.save_dump({"weights": os.urandom(4096), "zeros": bytes(4096)}, path, compression=compression,
                              passphrase=passphrase, meta={"owner": "lab"})
    key = base64.b64decode(result["passphrase"])
    assert kind == "auto" or result["passphrase"] == text
    data = path.read_bytes()
    for form, needle in _forms(key).items():
        assert needle not in data, f"the key is in the file as {form}"
    if isinstance(passphrase, str):
        assert passphrase.encode() not in data
    info_len = int.from_bytes(data[4:12], "little")
    header = data[12 : 12 + info_len].decode("ascii")
    assert "passphrase" not in header and "key" not in json.loads(header)["dump"]
    assert json.loads(header)["dump"]["encrypted"] is True
    assert mtdump.load_dump(path, key)["zeros"] == bytes(4096)


# ---------------------------------------------------------------- leaks (measured in the background)


# A daemon thread that keeps saving or reading while the main thread ends: the
# interpreter ends such a thread when it next asks for the GIL, at whatever point of
# the dump call it is (compressing, hashing on its own thread, reading, writing).
DAEMON_AT_EXIT = """
import os, sys, threading, time
import numpy as np
from zemlon.utils.mtdump import dump_imports, load_dump, save_dump, verify_dump
kind, delay, path = sys.argv[1], float(sys.argv[2]), sys.argv[3]
obj = np.random.default_rng(0).random(1_500_000)  # 12 MB: the parallel codec and the hash thread
if kind != "save":
    save_dump(obj, path, passphrase=bytes(32))
call = {"save": lambda: save_dump(obj, path), "load": lambda: load_dump(path, bytes(32)),
        "inspect": lambda: (verify_dump(path, bytes(32)), dump_imports(path, bytes(32)))}[kind]
started = threading.Event()
def work():
    while True:
        started.set()
        call()
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(delay)
"""


@pytest.mark.parametrize("kind", ["save", "load", "inspect"])
def test_daemon_threads_inside_dump_calls_let_the_process_exit(tmp_path, kind):
    for run, delay in enumerate([0.0, 0.05, 0.1, 0.2, 0.3]):
        path = tmp_path / f"{kind}{run}.mtd"
        proc = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, kind, str(delay), str(path)],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, (delay, proc.returncode, proc.stderr[-2000:])


def test_save_load_cycles_of_a_megabyte_leave_rss_flat(leak_runs):
    grown = int(_finish(leak_runs["cycles"]).split()[-1])
    assert grown < RSS_GROWTH_LIMIT, f"RSS grew by {grown / MB:.1f} MB over 2,000 save/load cycles"


def test_refused_calls_leave_memory_flat(leak_runs):
    results = json.loads(_finish(leak_runs["bad calls"]).splitlines()[-1])
    # Every function of both modules was hammered.
    names = {k.split(".", 1)[1].replace("_slow ", "") for k in results}
    assert names >= {
        "_get_environment_info", "_get_loaded_modules_info", "_generate_key", "_prepare_key", "_encrypt_data",
        "_decrypt_data", "_compress_data", "_decompress_data", "_serialize_obj", "_deserialize_obj",
        "_calculate_checksum", "save_dump", "load_dump",
    }
    for name, (calls, rss, traced) in results.items():
        assert rss < RSS_GROWTH_LIMIT, f"{name}: RSS grew by {rss / MB:.1f} MB over {calls} refused calls"
        # Traced memory still held after the second half of the calls: one leaked object per call
        # (32 bytes at the very least) would show here long before it shows in RSS.
        assert traced < calls * 2 + 64 * 1024, f"{name}: {traced} bytes more held after {calls // 2} more calls"
