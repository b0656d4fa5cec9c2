"""The dump modules' fast codec paths against the literal chain of library calls.

Where the modules' own codec functions sit on the real zstandard and hashlib,
save_dump compresses large payloads on zstandard's worker threads while it
hashes them, and both readers decode and hash a frame in one pass. These tests
hold the fast paths to the literal ones: the same files (or, for multi-threaded
frames, frames that every decoder reads to the same bytes), the same
checksums, the same objects bit for bit, and the same errors; and they show
that a replaced name always takes the literal path. A frame whose header claims
more content than its bytes can hold fails in memory that grows with what it
really holds.
"""

import hashlib
import json
import os
import pickle
import random
import struct
import types

import numpy as np
import pytest
import zstandard

import zemlon.utils.mtd_loader as mtd_loader
import zemlon.utils.mtdump as mtdump
from conftest import MtdFile, frame
from literal_paths import EVERY_NAME, literal_params, outcome, replace_name

# The names the modules' fast paths stand for, where a module keeps no table of them (_FAST_PATHS).
SAVING_NAMES = ("_serialize_obj", "_calculate_checksum", "_compress_data", "pickle.dumps", "hashlib.sha256",
                "zstd.compress", "zstd.ZstdCompressor")
READING_NAMES = ("_decompress_data", "_calculate_checksum", "_deserialize_obj", "zstd.decompress",
                 "zstd.ZstdDecompressor", "hashlib.sha256", "pickle.loads")
FAST_PATH_MODULES = {mtdump: SAVING_NAMES + READING_NAMES, mtd_loader: READING_NAMES}
SAVING_RUNS = pytest.mark.parametrize("literal", literal_params({mtdump: SAVING_NAMES}), indirect=True)
READING_RUNS = pytest.mark.parametrize("literal", literal_params({mtdump: READING_NAMES, mtd_loader: READING_NAMES}),
                                       indirect=True)

PARALLEL_MIN = 4 << 20  # payloads from this size up take zstandard's worker threads


def _payload_bytes(size: int, seed: int = 0) -> bytes:
    """Bytes that compress partly: random runs between repeated text, so frames hold every block type."""
    rnd = random.Random(seed)
    parts, total = [], 0
    while total < size:
        part = rnd.randbytes(rnd.randrange(1, 200_000)) if rnd.random() < 0.6 else b"vth=0.42;" * rnd.randrange(1, 30_000)
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


@pytest.fixture(scope="module")
def large_array():
    # About 12 MB pickled: two of zstandard's jobs, so the workers really share the frame.
    rng = np.random.default_rng(7)
    return np.concatenate([rng.standard_normal(1_000_000), np.repeat(rng.standard_normal(500), 1000)])


def _literal(monkeypatch, *names):
    """Replaces the module functions `names` in both modules with plain wrappers: the literal chain runs."""
    calls = []
    for mod in (mtdump, mtd_loader):
        for name in names:
            if hasattr(mod, name):
                replace_name(monkeypatch, mod, name, calls=calls)
    return calls


def _split(path):
    dump = MtdFile.read(path)
    del dump.info["dump"]["created_on"]
    return dump.info, dump.payload


# ---------------------------------------------------------------- writer


@SAVING_RUNS
@pytest.mark.parametrize("size", [0, 1 << 10, PARALLEL_MIN - 1000])
def test_small_payloads_give_the_literal_file(tmp_path, literal, size):
    obj = _payload_bytes(size)
    fast = mtdump.save_dump(obj, tmp_path / "fast.mtd")
    slow, calls = literal(lambda: mtdump.save_dump(obj, tmp_path / "literal.mtd"))
    assert literal.name != EVERY_NAME or "_compress_data" in calls
    assert fast["checksum"] == slow["checksum"] == hashlib.sha256(pickle.dumps(obj, protocol=5)).hexdigest()
    (fast_info, fast_payload), (literal_info, literal_payload) = _split(fast["path"]), _split(slow["path"])
    assert fast_info["dump"] == literal_info["dump"]
    assert fast_payload == literal_payload == zstandard.compress(pickle.dumps(obj, protocol=5))


@pytest.mark.parametrize("passphrase", [None, "auto"])
def test_large_payload_frame_reads_the_same_everywhere(tmp_path, monkeypatch, large_array, passphrase):
    serialized = pickle.dumps(large_array, protocol=5)
    fast = mtdump.save_dump(large_array, tmp_path / "fast.mtd", passphrase=passphrase)
    assert fast["checksum"] == hashlib.sha256(serialized).hexdigest()
    fast_info, payload = _split(fast["path"])
    if passphrase:
        payload = mtdump._decrypt_data(payload, mtdump._prepare_key(fast["passphrase"]))
    # One standard frame that records its content size, read alike by the one-shot decoder, by
    # streaming decoders, and by both readers of the package.
    assert zstandard.frame_content_size(payload) == len(serialized)
    assert zstandard.decompress(payload) == serialized
    assert zstandard.ZstdDecompressor().decompressobj().decompress(payload) == serialized
    assert len(payload) <= len(zstandard.compress(serialized)) * 1.01 + 64
    for reader in (mtdump, mtd_loader):
        kwargs = {k: v for k, v in fast.items() if k != "path"}
        got = reader.load_dump(fast["path"], **kwargs)
        assert got.dtype == large_array.dtype and got.tobytes() == large_array.tobytes()

    calls = _literal(monkeypatch, "_compress_data", "_calculate_checksum")
    literal = mtdump.save_dump(large_array, tmp_path / "literal.mtd", passphrase=passphrase)
    assert calls == ["_calculate_checksum", "_compress_data"]
    literal_info, literal_payload = _split(literal["path"])
    assert literal["checksum"] == fast["checksum"]
    assert literal_info["dump"] == fast_info["dump"]
    if not passphrase:
        assert literal_payload == zstandard.compress(serialized)


def test_large_payload_frame_does_not_depend_on_the_thread_count(tmp_path, fresh_python):
    # The same bytes give the same file on one core as on all of them.
    code = """
        import os, sys, struct
        import zemlon.utils.mtdump as mtdump
        from test_dump_fastpaths import _payload_bytes
        if sys.argv[-1] == "one":
            os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        path = {path!r} + sys.argv[-1]
        mtdump.save_dump(_payload_bytes(10 << 20, seed=3), path)
    """
    payloads = []
    for cores in ("one", "all"):
        path = str(tmp_path / "dump-")
        fresh_python(
            f"import sys; sys.argv.append({cores!r}); sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            + "exec(" + repr(__import__("textwrap").dedent(code.format(path=path))) + ")"
        )
        payloads.append(_split(path + cores)[1])
    assert payloads[0] == payloads[1]
    assert zstandard.decompress(payloads[0]) == pickle.dumps(_payload_bytes(10 << 20, seed=3), protocol=5)


def replace_recording(monkeypatch, module, replace, codec):
    """Replaces one name the codec path looks up (a module function, the module's zstd, hashlib or
    pickle, or an attribute of zstandard or pickle themselves) with a wrapper that records its
    calls; returns the record."""
    calls = []

    def recording(f):
        def wrapper(*args, **kwargs):
            calls.append(replace)
            return f(*args, **kwargs)

        return wrapper

    if replace.startswith("_"):
        monkeypatch.setattr(module, replace, recording(getattr(module, replace)))
    elif replace == "zstd":
        monkeypatch.setattr(module, "zstd", types.SimpleNamespace(**{codec: recording(getattr(zstandard, codec))}))
    elif replace == "hashlib":
        monkeypatch.setattr(module, "hashlib", types.SimpleNamespace(sha256=recording(hashlib.sha256)))
    elif replace == "pickle":
        monkeypatch.setattr(module, "pickle", types.SimpleNamespace(dumps=recording(pickle.dumps)))
    else:
        library, attr = replace.split(".")
        library = {"zstandard": zstandard, "pickle": pickle}[library]
        monkeypatch.setattr(library, attr, recording(getattr(library, attr)))
    return calls


@pytest.mark.parametrize(
    "replace",
    ["_compress_data", "_calculate_checksum", "zstd", "hashlib", "zstandard.compress", "zstandard.ZstdCompressor"],
)
def test_a_replaced_name_takes_the_literal_path_when_saving(tmp_path, monkeypatch, large_array, replace):
    calls = replace_recording(monkeypatch, mtdump, replace, "compress")
    result = mtdump.save_dump(large_array, tmp_path / "d.mtd")
    assert calls == [replace]
    assert _split(result["path"])[1] == zstandard.compress(pickle.dumps(large_array, protocol=5))


class _Shrinks:
    """Pickles as None, and on the way clears a bytearray pickled before it, as a model's
    __reduce__ could touch an earlier part of the same object."""

    def __init__(self, victim):
        self.victim = victim

    def __reduce__(self):
        self.victim[:] = bytes(len(self.victim))
        return (type(None), ())


def _many_pieces():
    """Objects whose pickles the pickler writes in many pieces: frames, big bytes and str, arrays
    in both orders, shared and nested references."""
    rng = np.random.default_rng(3)
    shared = rng.standard_normal(300_000)
    return {
        "names": [f"device-{i}" for i in range(400_000)],
        "blob": rng.bytes(5 << 20),
        "mutable": bytearray(rng.bytes(2 << 20)),
        "text": "Ids(Vgs) " * 300_000,
        "c": shared,
        "again": shared,
        "fortran": np.asfortranarray(rng.standard_normal((600, 700))),
        "strided": rng.standard_normal(400_000)[::2],
        "objects": np.array([{"w": i} for i in range(1000)], dtype=object),
        "pickle buffer": pickle.PickleBuffer(rng.bytes(1 << 20)),
    }


@pytest.mark.parametrize("protocol", [None, 0, 2, 3, 4, 5, -1])
@pytest.mark.parametrize("kind", ["large", "small"])
def test_the_payload_is_what_pickle_dumps_gives(tmp_path, protocol, kind):
    if kind == "large":
        obj = _many_pieces()
        effective = pickle.DEFAULT_PROTOCOL if protocol is None else protocol % (pickle.HIGHEST_PROTOCOL + 1)
        if effective < 5:
            del obj["pickle buffer"]  # only protocol 5 pickles it
    else:
        obj = {"vth": 0.42, "names": ["a", "b"], "array": np.arange(5.0)}
    serialized = pickle.dumps(obj, protocol=protocol)
    assert (len(serialized) >= PARALLEL_MIN) == (kind == "large")
    result = mtdump.save_dump(obj, tmp_path / "d.mtd", protocol=protocol)
    assert result["checksum"] == hashlib.sha256(serialized).hexdigest()
    payload = _split(result["path"])[1]
    assert zstandard.decompress(payload) == serialized
    if kind == "large":
        # The frame of the whole serialised bytes on zstandard's workers, however the pickler cut them.
        sink = __import__("io").BytesIO()
        with zstandard.ZstdCompressor(level=3, threads=2).stream_writer(sink, size=len(serialized), closefd=False) as w:
            w.write(serialized)
        assert payload == sink.getvalue()
    else:
        assert payload == zstandard.compress(serialized)


def test_a_part_changed_later_in_the_same_pickling_keeps_its_earlier_bytes(tmp_path):
    def build():
        victim = bytearray(b"\x07" * (6 << 20))
        return [victim, _Shrinks(victim)]

    expected = pickle.dumps(build(), protocol=5)
    result = mtdump.save_dump(build(), tmp_path / "d.mtd")
    assert result["checksum"] == hashlib.sha256(expected).hexdigest()
    assert mtdump.load_dump(result["path"])[0] == b"\x07" * (6 << 20)


@pytest.mark.parametrize("obj", [lambda: None, {"nested": [1, (lambda: 2)]}], ids=["lambda", "nested lambda"])
def test_a_pickling_error_is_the_one_pickle_dumps_raises(tmp_path, obj):
    with pytest.raises(Exception) as literal:
        pickle.dumps(obj, protocol=5)
    with pytest.raises(type(literal.value)) as fast:
        mtdump.save_dump(obj, tmp_path / "d.mtd")
    assert str(fast.value) == str(literal.value)
    assert not (tmp_path / "d.mtd").exists()


@pytest.mark.parametrize("replace", ["_serialize_obj", "pickle", "pickle.dumps"])
def test_a_replaced_pickler_name_is_called(tmp_path, monkeypatch, large_array, replace):
    calls = replace_recording(monkeypatch, mtdump, replace, None)
    result = mtdump.save_dump(large_array, tmp_path / "d.mtd")
    assert calls == [replace]
    assert result["checksum"] == hashlib.sha256(pickle.dumps(large_array, protocol=5)).hexdigest()


def _threaded_frame(serialized: bytes) -> bytes:
    """The frame zstandard's workers give for the whole serialised bytes, their size announced."""
    sink = __import__("io").BytesIO()
    with zstandard.ZstdCompressor(level=3, threads=2).stream_writer(sink, size=len(serialized), closefd=False) as w:
        w.write(serialized)
    return sink.getvalue()


def _literal_file(path, meta) -> bytes:
    """The file the literal chain writes for the header of the dump at `path`: the five fields
    around zstandard's frame of pickle.dumps."""
    with open(path, "rb") as f:
        data = f.read()
    return frame(MtdFile(data).header, _threaded_frame(pickle.dumps(meta["obj"], protocol=5)))


def test_streamed_frames_land_where_their_fields_end(tmp_path, fresh_python):
    # The frame is written to the new file before its fields are known, where the last dump's
    # fields ended: in a fresh interpreter (no earlier dump), then with fields of the same length,
    # longer ones and shorter ones, each file is the literal chain's byte for byte.
    code = f"""
        import json, pickle, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import zemlon.utils.mtdump as mtdump
        from test_dump_fastpaths import _payload_bytes
        obj = [_payload_bytes(9 << 20, seed=5), "tail"]
        for i, note in enumerate(["", "", "x" * 5000, "", "y" * 70_000, "z"]):
            mtdump.save_dump(obj, {str(tmp_path)!r} + f"/d{{i}}.mtd", meta={{"note": note}} if note else None)
    """
    fresh_python(code)
    obj = [_payload_bytes(9 << 20, seed=5), "tail"]
    for i in range(6):
        path = tmp_path / f"d{i}.mtd"
        assert path.read_bytes() == _literal_file(path, {"obj": obj})
        assert mtdump.load_dump(path) == obj
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"d{i}.mtd" for i in range(6)]


class _FailsLate:
    """Pickles after a large part has gone into the frame, then fails."""

    def __reduce__(self):
        raise RuntimeError("refused after the frame began")


@pytest.mark.parametrize(
    "obj, kwargs, error",
    [
        (lambda: [_payload_bytes(9 << 20), _FailsLate()], {}, RuntimeError),
        (lambda: [bytearray(_payload_bytes(9 << 20)), lambda: 1], {}, Exception),
        (lambda: _payload_bytes(9 << 20), {"meta": {"x": object()}}, TypeError),
    ],
    ids=["reduce fails", "unpicklable", "meta not JSON"],
)
def test_a_save_that_fails_after_its_frame_began_leaves_no_file(tmp_path, obj, kwargs, error):
    old = tmp_path / "old.mtd"
    mtdump.save_dump({"previous": 1}, old)
    before = old.read_bytes()
    with pytest.raises(error):
        mtdump.save_dump(obj(), old, **kwargs)
    with pytest.raises(error):
        mtdump.save_dump(obj(), tmp_path / "new.mtd", **kwargs)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.mtd"]
    assert old.read_bytes() == before


def test_a_failed_write_of_a_streamed_frame_keeps_the_previous_dump(tmp_path, fresh_python):
    path = tmp_path / "model.mtd"
    mtdump.save_dump({"previous": 1}, path)
    before = path.read_bytes()
    # At most 1 MiB per file: the frame of ~9 MB of partly random bytes fails half-way, on the
    # writing thread; the save reports it as the write it is.
    out = fresh_python(
        f"""
        import errno, resource, signal, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_dump_fastpaths import _payload_bytes
        from zemlon.utils.mtdump import save_dump
        obj = _payload_bytes(9 << 20)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        try:
            save_dump(obj, {str(path)!r})
        except OSError as e:
            print(type(e).__name__, errno.errorcode[e.errno])
        """
    ).stdout.split()
    assert out == ["OSError", "EFBIG"]
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["model.mtd"]


def test_a_large_dump_replacing_another_leaves_its_readers_the_old_one(tmp_path):
    # The streamed save starts writing its frame back to disk as it goes and frees the replaced
    # dump's blocks off its own path: the new file is still the literal chain's, byte for byte,
    # a reader that opened the old dump before the save reads all of the old one, and nothing
    # else is left in the directory.
    path = tmp_path / "model.mtd"
    old_obj, new_obj = [_payload_bytes(9 << 20, seed=1), "old"], [_payload_bytes(10 << 20, seed=2), "new"]
    mtdump.save_dump(old_obj, path)
    before = path.read_bytes()
    with open(path, "rb") as held:
        mtdump.save_dump(new_obj, path)
        assert held.read() == before
    assert path.read_bytes() == _literal_file(path, {"obj": new_obj})
    assert mtdump.load_dump(path) == new_obj
    assert [p.name for p in tmp_path.iterdir()] == ["model.mtd"]


@pytest.mark.parametrize("replace", ["open", "os"])
def test_a_replaced_file_name_gives_the_same_file(tmp_path, monkeypatch, replace):
    # With the module's open or os replaced, the frame is kept in memory and written by the
    # literal steps: the same bytes either way.
    obj = _payload_bytes(9 << 20, seed=2)
    calls = []

    def recording(f):
        def wrapper(*args, **kwargs):
            calls.append(replace)
            return f(*args, **kwargs)

        return wrapper

    streamed = mtdump.save_dump(obj, tmp_path / "streamed.mtd")
    if replace == "open":
        monkeypatch.setattr(mtdump, "open", recording(open), raising=False)
    else:
        monkeypatch.setattr(mtdump, "os", types.SimpleNamespace(**{**vars(os), "replace": recording(os.replace)}))
    kept = mtdump.save_dump(obj, tmp_path / "kept.mtd")
    assert calls == [replace]
    streamed_info, streamed_payload = _split(streamed["path"])
    kept_info, kept_payload = _split(kept["path"])
    assert streamed_payload == kept_payload == _threaded_frame(pickle.dumps(obj, protocol=5))
    assert streamed_info == kept_info


def _in_threads(fn, count):
    import threading

    results, errors = {}, []

    def run(i):
        try:
            results[i] = fn(i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and not any(t.is_alive() for t in threads)
    return results


def test_large_saves_and_loads_from_several_threads_at_once(tmp_path):
    # Each large save or load hashes on a thread of its own beside the codec: many at once must
    # neither block one another nor mix their bytes.
    objects = [_payload_bytes(6 << 20, seed=s) for s in range(6)]
    saved = _in_threads(lambda i: mtdump.save_dump(objects[i], tmp_path / f"d{i}.mtd"), len(objects))
    for i, obj in enumerate(objects):
        assert saved[i]["checksum"] == hashlib.sha256(pickle.dumps(obj, protocol=5)).hexdigest()
    for reader in (mtdump, mtd_loader):
        loaded = _in_threads(lambda i: reader.load_dump(saved[i]["path"]), len(objects))
        assert [loaded[i] for i in range(len(objects))] == objects


def test_large_saves_and_loads_while_the_interpreter_exits(fresh_python, tmp_path):
    # From an exit handler, and from a finaliser that runs while the interpreter shuts down,
    # where a new thread could never take the GIL: the work still completes, and the process ends.
    proc = fresh_python(f"""
        import atexit, hashlib, pickle
        import zemlon.utils.mtdump as mtdump
        data = bytes(range(256)) * (24 << 12)
        digest = hashlib.sha256(pickle.dumps(data, protocol=5)).hexdigest()

        def round_trip(name, mtdump=mtdump, data=data, digest=digest, print=print):
            result = mtdump.save_dump(data, {str(tmp_path)!r} + "/" + name)
            assert result["checksum"] == digest and mtdump.load_dump(result["path"]) == data
            print("done", name, flush=True)

        class AtShutdown:
            def __del__(self, round_trip=round_trip, print=print):
                # Late in the shutdown the module's own names may be gone: an error, never a hang.
                try:
                    round_trip("finaliser.mtd")
                except Exception as e:
                    print("finaliser", type(e).__name__, flush=True)

        round_trip("first.mtd")  # the libraries a save imports are loaded before the exit
        atexit.register(round_trip, "atexit.mtd")
        keeper = AtShutdown()
    """)
    assert "done atexit.mtd" in proc.stdout and "finaliser" in proc.stdout


# ---------------------------------------------------------------- readers

READ_OBJECT = _payload_bytes(700_000, seed=1)
SERIALIZED = pickle.dumps(READ_OBJECT, protocol=5)


def _fcs_width(descriptor: int) -> int:
    flag = descriptor >> 6
    return (1 if descriptor & 0x20 else 0) if flag == 0 else (2, 4, 8)[flag - 1]


def _claiming(frame: bytes, claim: int) -> bytes:
    """The frame with its header rewritten to claim `claim` bytes: single segment, 8-byte size field."""
    return frame[:4] + bytes([0xE0]) + struct.pack("<Q", claim) + frame[4 + 1 + _fcs_width(frame[4]) :]


def _frames(data: bytes) -> dict[str, bytes]:
    plain = zstandard.compress(data)
    checked = zstandard.ZstdCompressor(write_checksum=True).compress(data)
    cut = len(plain) // 2
    return {
        "honest": plain,
        "honest, content checksum": checked,
        "honest, multi-threaded": zstandard.ZstdCompressor(threads=2).compress(data),
        "honest, two frames": plain + zstandard.compress(b"second"),
        "honest, trailing bytes": plain + b"\x00junk",
        "empty": zstandard.compress(b""),
        "no content size": zstandard.ZstdCompressor(write_content_size=False).compress(data),
        "cut short": plain[:cut],
        "cut before its checksum": checked[:-2],
        "damaged content checksum": checked[:-1] + bytes([checked[-1] ^ 1]),
        "damaged block": plain[:cut] + bytes([plain[cut] ^ 0x55]) + plain[cut + 1 :],
        "claims one byte more": _claiming(plain, len(data) + 1),
        "claims one byte less": _claiming(plain, len(data) - 1),
        "not a frame": b"MTD1 is not zstd",
        "nothing": b"",
    }


def _plain_header(serialized: bytes, indent=None) -> bytes:
    return json.dumps({"dump": {"checksum": hashlib.sha256(serialized).hexdigest(), "compression": "zstd",
                                "encrypted": False, "serializer": "pickle"}}, indent=indent).encode()


def _dump_of(path, payload: bytes) -> None:
    path.write_bytes(frame(_plain_header(SERIALIZED, indent=2), payload))


@READING_RUNS
@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
@pytest.mark.parametrize("label", list(_frames(b"labels only")))
def test_reading_a_frame_fast_or_literal_gives_the_same_outcome(tmp_path, literal, reader, label):
    payload = _frames(SERIALIZED)[label]
    path = tmp_path / "d.mtd"
    _dump_of(path, payload)

    fast = outcome(lambda: reader.load_dump(path))
    direct = outcome(lambda: reader._decompress_data(payload, "zstd"))
    slow, calls = literal(lambda: outcome(lambda: reader.load_dump(path)))
    # Same object or same error (type, message, no chained context) as the literal chain,
    # and _decompress_data answers as zstd.decompress does.
    assert fast == slow
    assert direct == outcome(lambda: zstandard.decompress(payload))
    if label.startswith("honest"):
        assert fast[0] == ("ok", READ_OBJECT)
        assert literal.name not in ("_calculate_checksum", EVERY_NAME) or "_calculate_checksum" in calls


LARGE_READ_OBJECT = _payload_bytes(10 << 20, seed=4)
LARGE_SERIALIZED = pickle.dumps(LARGE_READ_OBJECT, protocol=5)


@pytest.mark.parametrize("literal", [EVERY_NAME], indirect=True)
@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
@pytest.mark.parametrize("label", [*_frames(b"labels only"), "file ends early"])
def test_reading_a_large_frame_while_it_arrives_gives_the_same_outcome(tmp_path, literal, reader, label):
    # Payloads of several MiB are read from the file by a thread of their own while the frame is
    # decoded: every frame, whole or damaged, still gives the literal chain's object or error.
    frames = _frames(LARGE_SERIALIZED)
    payload = frames["honest"] if label == "file ends early" else frames[label]
    data = frame(_plain_header(LARGE_SERIALIZED, indent=2), payload)
    if label == "file ends early":
        data = data[: -len(payload) // 3]
    path = tmp_path / "d.mtd"
    path.write_bytes(data)

    fast = outcome(lambda: reader.load_dump(path))
    slow, calls = literal(lambda: outcome(lambda: reader.load_dump(path)))
    assert fast == slow and "_decompress_data" in calls
    if label.startswith("honest"):
        assert fast[0] == ("ok", LARGE_READ_OBJECT)


@pytest.mark.parametrize(
    "replace", ["_decompress_data", "_calculate_checksum", "zstd", "hashlib", "zstandard.decompress",
                "zstandard.ZstdDecompressor"],
)
@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_a_replaced_name_takes_the_literal_path_when_reading(tmp_path, monkeypatch, large_array, reader, replace):
    path = mtdump.save_dump(large_array, tmp_path / "d.mtd")["path"]
    calls = replace_recording(monkeypatch, reader, replace, "decompress")
    got = reader.load_dump(path)
    assert got.tobytes() == large_array.tobytes()
    assert calls == [replace]


def test_fast_reader_checks_the_checksum_function_when_the_chain_reaches_it(tmp_path, monkeypatch, large_array):
    # A checksum function put in place while the header's "checksum" entry is read (after
    # decompression) is the one that judges the bytes, as in the literal chain.
    path = mtdump.save_dump(large_array, tmp_path / "d.mtd")["path"]
    original_loads = mtdump.json.loads

    class Dump(dict):
        def __getitem__(self, key):
            if key == "checksum":
                monkeypatch.setattr(mtdump, "_calculate_checksum", lambda data: "replaced")
            return super().__getitem__(key)

    def loads(text):
        info = original_loads(text)
        info["dump"] = Dump(info["dump"])
        return info

    monkeypatch.setattr(mtdump, "json", types.SimpleNamespace(loads=loads))
    with pytest.raises(mtdump.MTDChecksumError, match=r"expected [0-9a-f]{64}, got replaced$"):
        mtdump.load_dump(path)


def _same(a, b, seen=None) -> bool:
    """Equal bit for bit, of the same types, with the same sharing between parts; arrays also with
    the same dtype, layout, flags and kind of base."""
    seen = {} if seen is None else seen
    if type(a) is not type(b) or seen.setdefault(id(a), id(b)) != id(b):
        return False
    if isinstance(a, np.ndarray):
        return (a.dtype == b.dtype and a.shape == b.shape and a.strides == b.strides and str(a.flags) == str(b.flags)
                and a.tobytes() == b.tobytes() and _same_bases(a, b))
    if isinstance(a, memoryview):
        return a.readonly == b.readonly and a.tobytes() == b.tobytes()
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y, seen) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k], seen) for k in a)
    return a == b


def _same_bases(a, b) -> bool:
    while isinstance(a, np.ndarray):
        a, b = a.base, b.base
        if type(a) is not type(b):
            return False
    return a is None or bytes(a) == bytes(b)


def _stream_dump(path, serialized: bytes) -> None:
    """A dump of exactly these serialised bytes, whatever they hold."""
    path.write_bytes(frame(_plain_header(serialized), zstandard.compress(serialized)))


def _handover_objects():
    rng = np.random.default_rng(11)
    floats = rng.standard_normal(700_000)
    mutable = bytearray(_payload_bytes(6 << 20, seed=3))
    return {
        "float array": floats,
        "Fortran int32 matrix": np.asfortranarray(rng.integers(0, 1 << 30, (1500, 1000), dtype=np.int32)),
        "complex array": floats.astype(np.complex128),
        "odd-sized uint8 array": rng.integers(0, 255, 5_000_001, dtype=np.uint8),
        "bytearray": mutable,
        "one bytearray twice": [mutable, "between", mutable],
        "array beside a large bytes": {"a": floats, "blob": _payload_bytes(5 << 20, seed=4)},
    }


@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
@pytest.mark.parametrize("protocol", [5, 4])
@pytest.mark.parametrize("name", list(_handover_objects()))
def test_a_large_payload_unpickles_as_pickle_loads_does(tmp_path, reader, protocol, name):
    # A bytearray that makes up nearly all of a payload is handed to the unpickler in place of its
    # copy; whatever the object, the result is pickle.loads's, down to the arrays' alignment.
    obj = _handover_objects()[name]
    path = tmp_path / "d.mtd"
    mtdump.save_dump(obj, path, protocol=protocol)
    assert _same(reader.load_dump(path), pickle.loads(pickle.dumps(obj, protocol=protocol)))
    assert reader.load_dump(path).__class__ is type(obj)


def _crafted_streams():
    big = _payload_bytes(5 << 20, seed=6)

    def ba(data):
        return b"\x96" + struct.pack("<Q", len(data)) + data

    framed = ba(big) + b"\x94."
    return {
        "memoized and fetched again": b"\x80\x05" + ba(big) + b"\x94h\x00\x86.",
        "bytes of both lengths and a bytearray": b"\x80\x05(B" + struct.pack("<I", len(big)) + big + b"\x94\x8e"
        + struct.pack("<Q", 2 << 20) + big[: 2 << 20] + ba(big[: 3 << 20]) + b"h\x00t.",
        "a smaller bytearray before it": b"\x80\x05(" + ba(big[:300_000]) + ba(big) + b"t.",
        "read-only view of it": b"\x80\x05" + ba(big) + b"\x98.",
        "bytes after STOP": b"\x80\x05" + ba(big) + b".junk",
        "inside a frame": b"\x80\x05\x95" + struct.pack("<Q", len(framed)) + framed,
        "an out-of-band reference": b"\x80\x05" + ba(big) + b"\x97\x86.",
        "an unknown opcode": b"\x80\x05" + ba(big) + b"\xff.",
        "no STOP": b"\x80\x05" + ba(big) + b"\x94",
        "a bytearray longer than the stream": b"\x80\x05\x96" + struct.pack("<Q", len(big) + 10) + big,
        "text lines before it": b"(S'text'\nI42\ncbuiltins\nlen\n" + ba(big) + b"t.",
        "a frame running past STOP": b"\x80\x05" + ba(big) + b"\x95" + struct.pack("<Q", 9) + b".trailing",
        "large bytes, then a frame running past STOP": b"\x80\x05\x8e" + struct.pack("<Q", len(big)) + big
        + b"\x95" + struct.pack("<Q", 5) + b".tail",
    }


@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
@pytest.mark.parametrize("label", list(_crafted_streams()))
def test_a_crafted_stream_unpickles_as_pickle_loads_does(tmp_path, reader, label):
    serialized = _crafted_streams()[label]
    path = tmp_path / "d.mtd"
    _stream_dump(path, serialized)
    (got, got_warnings), (expected, expected_warnings) = (outcome(lambda: reader.load_dump(path)),
                                                          outcome(lambda: pickle.loads(serialized)))
    assert got[0] == expected[0] and got_warnings == expected_warnings
    assert _same(got[1:], expected[1:])


@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_large_items_of_a_damaged_payload_are_never_unpickled(tmp_path, reader):
    # The large items of a payload are copied out while its hash is still being taken; a payload
    # whose checksum does not match still runs nothing, and a good one gets exactly those items.
    big = _payload_bytes(6 << 20, seed=8)
    marker = tmp_path / "ran"
    serialized = (b"\x80\x05(" + b"\x96" + struct.pack("<Q", len(big)) + big + b"\x8e" + struct.pack("<Q", 3 << 20)
                  + big[: 3 << 20] + b"cbuiltins\nexec\n(V" + f"open({str(marker)!r}, 'w').close()".encode()
                  + b"\ntRt.")
    path = tmp_path / "d.mtd"
    _stream_dump(path, serialized)
    damaged = path.read_bytes().replace(hashlib.sha256(serialized).hexdigest().encode(), b"0" * 64)
    (tmp_path / "damaged.mtd").write_bytes(damaged)
    with pytest.raises(reader.MTDChecksumError):
        reader.load_dump(tmp_path / "damaged.mtd")
    assert not marker.exists()
    got = reader.load_dump(path)
    assert marker.exists()
    assert _same(got, (bytearray(big), big[: 3 << 20], None))


@pytest.mark.parametrize("replace", ["_deserialize_obj", "pickle", "pickle.loads", "_deserialize_obj, late"])
@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_a_replaced_unpickling_name_is_given_bytes(tmp_path, monkeypatch, large_array, reader, replace):
    # Replaced before the load, or while the checksum is compared (after the payload was decoded
    # for the handover), the name that unpickles gets the payload as bytes, as the literal chain
    # gives it.
    path = mtdump.save_dump(large_array, tmp_path / "d.mtd")["path"]
    given = []

    def recording(f):
        def wrapper(data, *args):
            given.append(type(data))
            return f(data, *args)

        return wrapper

    checksum = None
    if replace == "pickle":
        monkeypatch.setattr(reader, "pickle", types.SimpleNamespace(loads=recording(pickle.loads)))
    elif replace == "pickle.loads":
        monkeypatch.setattr(pickle, "loads", recording(pickle.loads))
    elif replace == "_deserialize_obj":
        monkeypatch.setattr(reader, replace, recording(reader._deserialize_obj))
    else:
        digest = hashlib.sha256(pickle.dumps(large_array, protocol=5)).hexdigest()

        class Checksum:
            def __ne__(self, other):
                monkeypatch.setattr(reader, "_deserialize_obj", recording(reader._deserialize_obj))
                return other != digest

        checksum = Checksum()
    got = reader.load_dump(path, checksum=checksum)
    assert got.tobytes() == large_array.tobytes()
    assert given == [bytes]


# ---------------------------------------------------------------- forged content sizes

FORGED_CLAIM_CODE = """
import resource, struct, sys, json, hashlib, pickle
import zstandard
import zemlon.utils.mtdump as mtdump
import zemlon.utils.mtd_loader as mtd_loader
sys.path.insert(0, {tests!r})
from test_dump_fastpaths import _claiming, _dump_of

data = pickle.dumps(bytes(range(256)) * 8000 + b"tail", protocol=5)
frame = zstandard.compress(data)
honest = zstandard.ZstdCompressor(write_content_size=False).compress(data)
# 8 GiB claimed by a frame of a few KB: single segment (window = claim), and with a small window.
forged = {{
    "single segment": _claiming(frame, 8 << 30),
    "small window": honest[:4] + bytes([honest[4] | 0xC0]) + honest[5:6] + struct.pack("<Q", 8 << 30) + honest[6:],
}}
assert all(zstandard.frame_content_size(f) == 8 << 30 and len(f) < 4096 for f in forged.values())

# Address space for what the interpreter holds now plus 1 GiB: far less than the claim.
with open("/proc/self/status") as f:
    vm = int(next(l for l in f if l.startswith("VmSize:")).split()[1]) * 1024
limit = vm + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

outcome = {{}}
import pathlib, tempfile
tmp = pathlib.Path(tempfile.mkdtemp())
for label, f in forged.items():
    try:
        zstandard.decompress(f)
        literal = "ok"
    except Exception as e:
        literal = type(e).__name__
    got = {{}}
    for name, call in [
        ("mtdump._decompress_data", lambda: mtdump._decompress_data(f, "zstd")),
        ("mtd_loader._decompress_data", lambda: mtd_loader._decompress_data(f, "zstd")),
    ] + [
        (f"{{mod.__name__}}.load_dump", (lambda mod=mod: (_dump_of(tmp / "d.mtd", f), mod.load_dump(tmp / "d.mtd"))))
        for mod in (mtdump, mtd_loader)
    ]:
        try:
            call()
            got[name] = "ok"
        except Exception as e:
            got[name] = [type(e).__name__, str(e)]
    outcome[label] = {{"literal": literal, "got": got}}
# Honest frames still decode under the same limit.
assert mtdump._decompress_data(frame, "zstd") == data
assert mtd_loader._decompress_data(frame, "zstd") == data
print(json.dumps(outcome))
"""


def test_a_forged_content_size_fails_within_memory_of_the_real_output(fresh_python):
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = fresh_python(FORGED_CLAIM_CODE.format(tests=tests))
    outcome = json.loads(proc.stdout.splitlines()[-1])
    for label, result in outcome.items():
        # The one-shot decoder reserves the claim and runs out of address space...
        assert result["literal"] == "MemoryError", label
        # ...while the readers decode the frame as a stream and report the damage.
        for name, (kind, text) in result["got"].items():
            assert kind == "ZstdError" and text.startswith("decompression error: "), (label, name, text)
