"""save_dump: the bytes it writes, what it returns, what it refuses, and how it replaces a file."""

import base64
import datetime
import hashlib
import json
import os
import pickle
import re
import stat
import threading
from pathlib import Path

import pytest
import zstandard

from zemlon.utils import mtdump
from zemlon.utils.mtdump import load_dump, save_dump

OBJ = {"name": "model", "values": [1, 2.5, -3], "nested": {"t": (1, 2), "raw": b"\x00\xff"}}
KEY = bytes(range(32))


def test_layout_of_a_plain_dump(tmp_path, mtd_file):
    path = tmp_path / "plain.mtd"
    result = save_dump(OBJ, path, compression=None)
    raw = path.read_bytes()
    f = mtd_file(raw)

    assert raw[:4] == b"MTD1" == f.magic
    assert raw[4:12] == len(f.header).to_bytes(8, "little")
    assert f.header == json.dumps(f.info, indent=2).encode("utf-8")
    assert f.header.isascii() and not f.header.endswith(b"\n")
    assert list(f.info) == ["version", "environment", "modules", "dump", "meta"]
    assert list(f.info["dump"]) == ["checksum", "compression", "encrypted", "serializer", "created_on"]
    assert list(f.info["environment"]) == ["python", "scipy", "numpy", "pandas", "scikit-learn", "torch", "xgboost"]
    assert f.info["version"] == 1
    serialized = pickle.dumps(OBJ, protocol=5)
    assert f.payload == serialized and f.payload_len == len(serialized) and f.trailing == b""
    assert f.info["dump"] | {"created_on": None} == {
        "checksum": hashlib.sha256(serialized).hexdigest(),
        "compression": None,
        "encrypted": False,
        "serializer": "pickle",
        "created_on": None,
    }
    assert result == {"path": path, "checksum": hashlib.sha256(serialized).hexdigest()}
    assert result["path"] is path


def test_defaults_write_a_zstd_pickle_dump(tmp_path, mtd_file):
    path = str(tmp_path / "default.mtd")
    result = save_dump(OBJ, path)
    f = mtd_file.read(path)
    assert f.info["dump"]["compression"] == "zstd" and f.info["dump"]["serializer"] == "pickle"
    assert f.info["dump"]["encrypted"] is False
    assert zstandard.decompress(f.payload) == pickle.dumps(OBJ, protocol=5)
    assert list(result) == ["path", "checksum"] and result["path"] is path


def test_checksum_is_that_of_the_serialised_bytes_whatever_the_transforms(tmp_path, mtd_file):
    serialized = pickle.dumps(OBJ, protocol=5)
    expected = hashlib.sha256(serialized).hexdigest()
    for i, (compression, passphrase) in enumerate([(None, None), ("zstd", None), (None, KEY), ("zstd", "auto")]):
        path = tmp_path / f"{i}.mtd"
        result = save_dump(OBJ, path, compression=compression, passphrase=passphrase)
        f = mtd_file.read(path)
        assert result["checksum"] == f.info["dump"]["checksum"] == expected
        assert f.info["dump"]["encrypted"] is (passphrase is not None)
        if passphrase is not None:
            assert len(f.payload) % 16 == 0 and len(f.payload) >= 32
            if compression is None:
                assert len(f.payload) == 16 + 16 * (len(serialized) // 16 + 1)


def test_created_on_is_utc_isoformat(tmp_path, mtd_file):
    before = datetime.datetime.now(datetime.timezone.utc)
    save_dump(OBJ, tmp_path / "t.mtd")
    after = datetime.datetime.now(datetime.timezone.utc)
    created = mtd_file.read(tmp_path / "t.mtd").info["dump"]["created_on"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", created)
    assert before <= datetime.datetime.fromisoformat(created) <= after


@pytest.mark.parametrize(
    "meta, expected",
    [(None, {}), ({}, {}), ({"owner": "Zoë", "note": "µ ∆ 😀", "n": [1, 2.5, None, True]}, None)],
    ids=["none", "empty", "non-ascii"],
)
def test_meta_in_the_header(tmp_path, mtd_file, meta, expected):
    save_dump(OBJ, tmp_path / "m.mtd", meta=meta)
    f = mtd_file.read(tmp_path / "m.mtd")
    assert f.info["meta"] == (meta if expected is None else expected)
    assert f.header.isascii()
    if expected == {}:
        assert b'\n  "meta": {}\n}' in f.header
    else:
        assert b'"owner": "Zo\\u00eb"' in f.header
        assert b"\\ud83d\\ude00" in f.header  # a character beyond U+FFFF as a surrogate pair


def test_result_passphrases_open_the_dump(tmp_path):
    auto1 = save_dump(OBJ, tmp_path / "a1.mtd", passphrase="auto")
    auto2 = save_dump(OBJ, tmp_path / "a2.mtd", passphrase="auto")
    for r in (auto1, auto2):
        assert list(r) == ["path", "checksum", "passphrase"]
        assert len(r["passphrase"]) == 44 and len(base64.b64decode(r["passphrase"])) == 32
        assert load_dump(**r) == OBJ
    assert auto1["passphrase"] != auto2["passphrase"]

    from_bytes = save_dump(OBJ, tmp_path / "b.mtd", passphrase=KEY)
    assert from_bytes["passphrase"] == base64.b64encode(KEY).decode("ascii")
    wrapped = base64.b64encode(KEY).decode("ascii")
    wrapped = wrapped[:20] + "\n" + wrapped[20:30] + " \r\n" + wrapped[30:]
    from_text = save_dump(OBJ, tmp_path / "c.mtd", passphrase=wrapped)
    assert from_text["passphrase"] == from_bytes["passphrase"]
    assert load_dump(**from_text) == load_dump(**from_bytes) == OBJ


def unpicklable():
    return lambda x: x


@pytest.mark.parametrize(
    "obj, kwargs, error, message",
    [
        (OBJ, {"serializer": "json"}, ValueError, "Unknown serializer: json"),
        (OBJ, {"serializer": None}, ValueError, "Unknown serializer: None"),
        (OBJ, {"compression": "gzip"}, ValueError, "Unknown compression algorithm: gzip"),
        (OBJ, {"compression": "ZSTD"}, ValueError, "Unknown compression algorithm: ZSTD"),
        (OBJ, {"passphrase": KEY[:31]}, ValueError, "Encryption key must be 32 bytes long."),
        (OBJ, {"passphrase": "not base64!"}, ValueError, "Invalid base64-encoded string for passphrase."),
        (OBJ, {"passphrase": bytearray(KEY)}, TypeError, "Passphrase must be None, str, or bytes."),
        (OBJ, {"protocol": 99}, ValueError, "pickle protocol must be <= 5"),
        (OBJ, {"meta": {"x": object()}}, TypeError, "Object of type object is not JSON serializable"),
        # a bad passphrase is reported before the object is looked at
        (unpicklable(), {"passphrase": b"short"}, ValueError, "Encryption key must be 32 bytes long."),
        (unpicklable(), {}, AttributeError, "Can't get local object"),
    ],
)
def test_refusals_touch_no_file(tmp_path, obj, kwargs, error, message):
    old = tmp_path / "old.mtd"
    old.write_bytes(b"previous content")
    with pytest.raises(error, match=re.escape(message)):
        save_dump(obj, old, **kwargs)
    with pytest.raises(error, match=re.escape(message)):
        save_dump(obj, tmp_path / "new.mtd", **kwargs)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.mtd"]
    assert old.read_bytes() == b"previous content"


def test_missing_cipher_library_fails_only_where_the_key_is_used(tmp_path, monkeypatch):
    monkeypatch.setattr(mtdump, "CRYPTOGRAPHY_AVAILABLE", False)
    message = "cryptography is not installed. Please install it with 'pip install cryptography'"
    with pytest.raises(ImportError, match=re.escape(message)):
        save_dump(OBJ, tmp_path / "a.mtd", passphrase="auto")
    # a given key is checked first, but encryption fails only after serialisation
    with pytest.raises(AttributeError, match="Can't get local object"):
        save_dump(unpicklable(), tmp_path / "b.mtd", passphrase=KEY)
    with pytest.raises(ImportError, match=re.escape(message)):
        save_dump(OBJ, tmp_path / "c.mtd", passphrase=KEY)
    assert list(tmp_path.iterdir()) == []
    save_dump(OBJ, tmp_path / "d.mtd")
    assert load_dump(tmp_path / "d.mtd") == OBJ


def test_shorter_dump_replaces_the_whole_file(tmp_path, mtd_file):
    path = tmp_path / "x.mtd"
    path.write_bytes(b"\xaa" * 100_000)
    save_dump(OBJ, path)
    assert mtd_file.read(path).trailing == b""
    assert load_dump(path) == OBJ


# ---- replacing a destination ------------------------------------------------


def test_failed_write_keeps_the_previous_dump(tmp_path, fresh_python):
    path = tmp_path / "model.mtd"
    save_dump(OBJ, path)
    before = path.read_bytes()
    # The child may write at most 64 KiB per file; the new dump is ~1 MB of
    # incompressible bytes, so a write fails with EFBIG half-way.
    out = fresh_python(
        f"""
        import errno, os, resource, signal
        from zemlon.utils.mtdump import save_dump
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            save_dump(os.urandom(1_000_000), {str(path)!r}, compression=None)
        except OSError as e:
            print(errno.errorcode[e.errno])
        """
    ).stdout.split()
    assert out == ["EFBIG"]
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["model.mtd"]


def test_replacement_keeps_permissions_and_follows_links(tmp_path):
    existing = tmp_path / "existing.mtd"
    existing.write_bytes(b"old")
    existing.chmod(0o640)
    save_dump(OBJ, existing)
    assert stat.S_IMODE(existing.stat().st_mode) == 0o640

    umask = os.umask(0o022)
    os.umask(umask)
    new = tmp_path / "new.mtd"
    save_dump(OBJ, new)
    assert stat.S_IMODE(new.stat().st_mode) == 0o666 & ~umask

    target = tmp_path / "store" / "target.mtd"
    target.parent.mkdir()
    target.write_bytes(b"old")
    link = tmp_path / "link.mtd"
    link.symlink_to(target)
    save_dump(OBJ, link)
    assert link.is_symlink() and link.readlink() == target
    assert load_dump(target) == OBJ
    assert sorted(p.name for p in target.parent.iterdir()) == ["target.mtd"]


def test_special_files_are_written_in_place(tmp_path):
    assert save_dump(OBJ, "/dev/null")["path"] == "/dev/null"
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    result = save_dump(OBJ, fifo, compression=None)
    reader.join(timeout=30)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    dump = tmp_path / "copy.mtd"
    dump.write_bytes(received[0])
    assert load_dump(dump, checksum=result["checksum"]) == OBJ


def test_path_kinds(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for path in ["rel.mtd", Path("relpath.mtd"), os.fsencode(tmp_path / "bytes.mtd")]:
        assert save_dump(OBJ, path)["path"] is path
        assert load_dump(path) == OBJ
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bytes.mtd", "rel.mtd", "relpath.mtd"]
    with pytest.raises(FileNotFoundError):
        save_dump(OBJ, tmp_path / "missing-dir" / "x.mtd")
    with pytest.raises(IsADirectoryError):
        save_dump(OBJ, tmp_path)


BIG = os.urandom(5 << 20)  # large enough for the streamed save


@pytest.mark.parametrize(
    "write",
    [
        pytest.param(lambda path: save_dump(OBJ, path), id="save_dump"),
        pytest.param(lambda path: save_dump(BIG, path), id="streamed save_dump"),
        pytest.param(lambda path: mtdump.rekey_dump(path.rstrip("/.") + ".src", None, None, out=path), id="rekey_dump out"),
    ],
)
@pytest.mark.parametrize("suffix", ["/", "/.", "//"])
def test_a_path_spelled_as_a_directory_is_refused_as_open_refuses_it(tmp_path, write, suffix):
    # realpath drops the trailing separator; the file before it must survive.
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump)
    save_dump(OBJ, str(dump) + ".src")
    before = dump.read_bytes()
    path = str(dump) + suffix
    with pytest.raises(OSError) as expected:
        open(path, "wb")
    with pytest.raises(type(expected.value)) as refused:
        write(path)
    assert (refused.value.errno, str(refused.value)) == (expected.value.errno, str(expected.value))
    assert dump.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pld.mtd", "pld.mtd.src"]


def test_permissions_are_those_of_open(fresh_python):
    # Run as an unprivileged user: a writable dump in a directory that takes
    # no new files is still rewritten (in place, there being nowhere to put a
    # replacement); a dump the user may not write is not replaced, although
    # the directory would allow a rename over it.
    out = fresh_python(
        """
        import os, shutil, stat, tempfile
        from zemlon.utils.mtdump import _get_environment_info, load_dump, save_dump
        _get_environment_info()
        locked, open_dir = tempfile.mkdtemp(), tempfile.mkdtemp()
        root = os.geteuid() == 0
        try:
            writable = os.path.join(locked, "m.mtd")
            save_dump([1], writable)
            os.chmod(writable, 0o666)
            os.chmod(locked, 0o555)
            protected = os.path.join(open_dir, "p.mtd")
            save_dump([1], protected)
            os.chmod(protected, 0o444)
            os.chmod(open_dir, 0o777)
            if root:
                os.setegid(65534)
                os.seteuid(65534)
            save_dump([2], writable)
            print(load_dump(writable), os.listdir(locked))
            try:
                save_dump([2], protected)
            except PermissionError as e:
                print(e.filename == protected, load_dump(protected), os.listdir(open_dir))
        finally:
            if root:
                os.seteuid(0)
                os.setegid(0)
            for d in (locked, open_dir):
                os.chmod(d, 0o700)
                shutil.rmtree(d)
        """
    ).stdout
    assert out.split("\n")[:2] == ["[2] ['m.mtd']", "True [1] ['p.mtd']"]


def test_replacement_keeps_owner_and_group(tmp_path):
    # In a shared group directory a colleague's save must leave the dump with
    # its owner and group (and mode), and still replace it whole.
    path = tmp_path / "shared.mtd"
    save_dump([1], path)
    os.chown(path, 4321, 8765)
    path.chmod(0o640)
    inode = path.stat().st_ino
    save_dump(OBJ, path)
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 8765, 0o640)
    assert st.st_ino != inode
    assert load_dump(path) == OBJ
    assert [p.name for p in tmp_path.iterdir()] == ["shared.mtd"]


def test_every_name_of_a_linked_dump_sees_the_new_one(tmp_path):
    first, second = tmp_path / "a.mtd", tmp_path / "b.mtd"
    save_dump([1], first)
    os.link(first, second)
    link = tmp_path / "via-symlink.mtd"
    link.symlink_to(second)
    for path, obj in [(first, OBJ), (link, [3])]:
        save_dump(obj, path)
        assert load_dump(first) == load_dump(second) == obj
        assert first.samefile(second)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.mtd", "b.mtd", "via-symlink.mtd"]


def test_unprivileged_saves_in_shared_and_drop_box_directories(fresh_python):
    # As an unprivileged user: a dump of a colleague that the user may write
    # but not take over is rewritten in place (owner and inode kept); in a
    # drop-box directory (add files, not list them) the directory sync after
    # the rename fails, and the save has succeeded all the same.
    out = fresh_python(
        """
        import json, os, shutil, tempfile
        from zemlon.utils.mtdump import _get_environment_info, load_dump, save_dump
        _get_environment_info()
        shared, drop_box = tempfile.mkdtemp(), tempfile.mkdtemp()
        try:
            colleague = os.path.join(shared, "colleague.mtd")
            save_dump([1], colleague)
            os.chown(colleague, 4321, 4321)
            os.chmod(colleague, 0o666)
            inode = os.stat(colleague).st_ino
            os.chmod(shared, 0o777)
            os.chmod(drop_box, 0o733)
            dropped = os.path.join(drop_box, "dropped.mtd")
            os.setegid(65534)
            os.seteuid(65534)
            try:
                outcomes = []
                for path, obj in [(colleague, [2]), (dropped, [3]), (dropped, [4])]:
                    try:
                        outcomes.append(save_dump(obj, path)["path"] == path)
                    except OSError as e:
                        outcomes.append(repr(e))
            finally:
                os.seteuid(0)
                os.setegid(0)
            st = os.stat(colleague)
            print(json.dumps({
                "outcomes": outcomes,
                "colleague": [load_dump(colleague), st.st_uid, st.st_gid, st.st_ino == inode],
                "dropped": [load_dump(dropped), os.stat(dropped).st_uid],
                "left over": sorted(os.listdir(shared) + os.listdir(drop_box)),
            }))
        finally:
            for d in (shared, drop_box):
                os.chmod(d, 0o700)
                shutil.rmtree(d)
        """
    ).stdout
    assert json.loads(out) == {
        "outcomes": [True, True, True],
        "colleague": [[2], 4321, 4321, True],
        "dropped": [[4], 65534],
        "left over": ["colleague.mtd", "dropped.mtd"],
    }


def test_save_from_an_atexit_handler_writes_the_dump(tmp_path, fresh_python):
    """At shutdown a library's import can fail with RuntimeError (it registers its own exit
    handler); the environment block records it as absent and the dump is written."""
    path = tmp_path / "exit.mtd"
    fresh_python(
        f"""
        import atexit
        from zemlon.utils.mtdump import save_dump
        atexit.register(lambda: save_dump({{"a": 1}}, {str(path)!r}))
        """
    )
    obj, info = load_dump(path, return_info=True)
    assert obj == {"a": 1}
    assert list(info["environment"]) == ["python", "scipy", "numpy", "pandas", "scikit-learn", "torch", "xgboost"]
