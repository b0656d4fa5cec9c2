"""Dumps in object storage through fsspec, one suite over every store: memory://, file:// through fsspec, a real S3
server (moto's standalone one) and a real GCS server (JSON API), both processes on 127.0.0.1.

Cases that hold for every store take `store` (one row per backend) or `location` (one row per form a location
takes in each backend); cases about one protocol's own machinery (S3 multipart uploads, a relay's faults) take
that protocol's fixtures.
"""

import hashlib
import json
import os
import pickle
import signal
import threading
import traceback
import tracemalloc

import numpy as np
import pytest

# The GCS server speaks the JSON API only; gcsfs would otherwise first ask over gRPC what kind of bucket it talks
# to (a minute's timeout per bucket). Read when gcsfs is imported.
os.environ.setdefault("GCSFS_EXPERIMENTAL_ZB_HNS_SUPPORT", "false")

import fsspec  # noqa: E402
from literal_paths import outcome  # noqa: E402
from upath import UPath  # noqa: E402

from zemlon.utils import mtd_loader, mtdump  # noqa: E402
from zemlon.utils.mtdump import (  # noqa: E402
    MTDChecksumError,
    dump_imports,
    load_dump,
    load_dump_trusted,
    read_dump_info,
    rekey_dump,
    save_dump,
    verify_dump,
)

# gcsfs hands aiohttp each upload chunk as bytes, which aiohttp warns about for large bodies; the warning is about
# that library pair, whoever writes.
pytestmark = pytest.mark.filterwarnings("ignore:Sending a large body directly:ResourceWarning")

OBJ = {"name": "pld", "weights": np.arange(1000.0), "nested": {"t": (1, 2), "raw": b"\x00\xff"}}
KEY_ID, SECRET = "AKIDNEVERSHOWN7", "s3cr3t-NEVER-shown-9f2"


def same(a, b):
    return pickle.dumps(a) == pickle.dumps(b)


def memory_url(name: str) -> str:
    return f"memory://zemlon-{os.urandom(4).hex()}/{name}"


def secret_free(error: BaseException) -> str:
    text = "".join(traceback.format_exception(error))
    assert SECRET not in text and KEY_ID not in text, text
    return text


# ---- the stores ---------------------------------------------------------------------


class Store:
    """A store as the suite sees it: URLs of its objects, the storage options a reader of a str URL needs, and a
    look at its objects from outside the package."""

    relay = None  # the S3 row's requests go through a Relay, which sees them

    def url(self, name: str) -> str:
        return f"{self.root}/{name}"

    def options(self) -> dict | None:
        return None

    def upath(self, name: str) -> UPath:
        return UPath(self.url(name), **(self.options() or {}))

    def configure(self, monkeypatch):
        """Make a str URL reach the store with no storage options, through the library's own configuration."""

    def cli_options(self) -> list[str]:
        return []

    def put(self, name: str, data: bytes):
        self.fs.pipe_file(self.path(name), data)

    def get(self, name: str) -> bytes:
        return self.fs.cat_file(self.path(name))

    def names(self) -> set[str]:
        return {p.rstrip("/").rsplit("/", 1)[-1] for p in self.fs.ls(self.path(""), detail=False)}

    def path(self, name: str) -> str:
        return self.fs._strip_protocol(self.url(name))

    def leftovers(self) -> list[str]:
        """Uploads begun and neither completed nor aborted."""
        return []


class MemoryStore(Store):
    kind = "memory"

    def __init__(self):
        self.root = f"memory://zemlon-{os.urandom(4).hex()}"
        self.missing_root = f"memory://zemlon-no-such-{os.urandom(4).hex()}"
        self.fs = fsspec.filesystem("memory")
        self.fs.mkdir(self.path(""))


class FileStore(Store):
    kind = "file"

    def __init__(self, folder):
        folder.mkdir()
        self.root = folder.as_uri()
        self.missing_root = (folder / "no-such-folder").as_uri()
        self.fs = fsspec.filesystem("file")


class S3Store(Store):
    kind = "s3"

    def __init__(self, bucket, relay):
        self.bucket, self.relay = bucket, relay
        self.root = f"s3://{bucket.name}"
        self.missing_root = f"s3://zemlon-no-such-{os.urandom(4).hex()}"

    def options(self, **more):
        # Credentials the server takes as any other, and no error may show.
        return self.bucket.options(self.relay.endpoint, key=KEY_ID, secret=SECRET, **more)

    def configure(self, monkeypatch):
        # The server's own endpoint: fsspec keeps the file system a str URL without options made, whose endpoint
        # must outlive this test's relay.
        for name, value in {"AWS_ENDPOINT_URL": self.bucket.server.endpoint, "AWS_ACCESS_KEY_ID": KEY_ID,
                            "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_DEFAULT_REGION": "us-east-1"}.items():
            monkeypatch.setenv(name, value)

    def cli_options(self):
        return ["--storage-option", f"key={KEY_ID}", "--storage-option", f"secret={SECRET}",
                "--storage-option", json.dumps({"endpoint_url": self.relay.endpoint, "region_name": "us-east-1"})
                .join(["client_kwargs=", ""]), "--storage-option", "default_block_size=5242880"]

    def put(self, name, data):
        self.bucket.put(name, data)

    def get(self, name):
        return self.bucket.get(name)

    def names(self):
        return set(self.bucket.objects())

    def leftovers(self):
        return self.bucket.uploads()


class GCSStore(Store):
    kind = "gcs"

    def __init__(self, server):
        import gcsfs

        self.gcs_options = {"endpoint_url": server.endpoint, "token": "anon", "project": "zemlon"}
        self.fs = gcsfs.GCSFileSystem(**self.gcs_options)
        name = f"zemlon-{os.urandom(6).hex()}"
        self.fs.mkdir(name)
        self.root = f"gs://{name}"
        self.missing_root = f"gs://zemlon-no-such-{os.urandom(4).hex()}"

    def options(self):
        return dict(self.gcs_options)

    def configure(self, monkeypatch):
        # fsspec's configuration gives every new GCS file system these options.
        monkeypatch.setitem(fsspec.config.conf, "gcs", self.options())

    def cli_options(self):
        return [f"--storage-option={k}={v}" for k, v in self.gcs_options.items()]

    def names(self):
        self.fs.invalidate_cache()
        return super().names()

    def get(self, name):
        self.fs.invalidate_cache()
        return super().get(name)


STORES = ["memory", "file", "s3", "gcs"]


def make_store(kind, request, tmp_path, monkeypatch):
    if kind == "memory":
        return MemoryStore()
    if kind == "file":
        return FileStore(tmp_path / "store")
    monkeypatch.setenv("no_proxy", "*")
    if kind == "s3":
        return S3Store(request.getfixturevalue("s3_bucket"), request.getfixturevalue("s3_relay"))
    pytest.importorskip("gcsfs")
    return GCSStore(request.getfixturevalue("gcs_server"))


@pytest.fixture(params=STORES)
def store(request, tmp_path, monkeypatch):
    """A new, empty place in each store (a Store)."""
    return make_store(request.param, request, tmp_path, monkeypatch)


@pytest.fixture(params=["memory-url", "memory-upath", "file-url", "s3-upath", "s3-url-options", "s3-url-config",
                        "gcs-upath", "gcs-url-options", "gcs-url-config", "chain-url-options"])
def location(request, tmp_path, monkeypatch):
    """(where to save, storage_options a reader needs with it) for each form a dump location takes in each store:
    a UPath carries its options; a str URL is saved through the library's own configuration and read with the
    options given or with that configuration; a chained URL reads through a local cache."""
    kind, _, form = request.param.partition("-")
    if kind == "chain":
        inner = make_store("s3", request, tmp_path, monkeypatch)
        inner.configure(monkeypatch)
        return "simplecache::" + inner.url("pld.mtd"), {"s3": inner.options(),
                                                        "simplecache": {"cache_storage": str(tmp_path / "cache")}}
    store = make_store(kind, request, tmp_path, monkeypatch)
    if form == "upath":
        return store.upath("pld.mtd"), None
    store.configure(monkeypatch)
    return store.url("pld.mtd"), (store.options() if form == "url-options" else None)


# ---- every dump function, every store ---------------------------------------------------


def test_every_dump_function_works_on_every_location(location):
    where, options = location
    saved = save_dump(OBJ, where, passphrase="auto", meta={"run": 7})
    assert saved["path"] is where and set(saved) == {"path", "checksum", "passphrase"}
    assert same(load_dump(**saved, storage_options=options), OBJ)
    obj, info = load_dump(**saved, return_info=True, storage_options=options)
    assert same(obj, OBJ) and info["meta"] == {"run": 7}
    assert same(mtd_loader.load_dump(**saved, storage_options=options), OBJ)
    assert read_dump_info(where, options) == info
    assert verify_dump(where, saved["passphrase"], saved["checksum"], options) == info
    names = dump_imports(where, saved["passphrase"], storage_options=options)
    assert "numpy.dtype" in names
    assert same(load_dump_trusted(where, names, saved["passphrase"], storage_options=options), OBJ)
    with pytest.raises(MTDChecksumError):
        load_dump(where, saved["passphrase"], "0" * 64, storage_options=options)

    if options is None:  # rekey_dump reads with the location's own configuration
        rekeyed = rekey_dump(where, saved["passphrase"])
        assert rekeyed["path"] is where and rekeyed["passphrase"] != saved["passphrase"]
        assert same(load_dump(**rekeyed), OBJ)


@pytest.mark.parametrize("passphrase", [None, "auto"])
def test_a_large_compressed_save_reaches_the_store_whole(location, passphrase):
    # Large frames are written to a local file while they are compressed; a store takes them whole.
    where, options = location
    obj = {"w": np.random.default_rng(6).random(1 << 20), "n": 1}  # 8 MB, above the parallel threshold
    saved = save_dump(obj, where, passphrase=passphrase)
    loaded = load_dump(**saved, storage_options=options)
    np.testing.assert_array_equal(loaded["w"], obj["w"])
    assert verify_dump(**saved, storage_options=options)["dump"]["checksum"] == saved["checksum"]


def test_rekey_between_a_store_and_disk(store, tmp_path):
    saved = save_dump(OBJ, store.upath("a.mtd"), passphrase="auto")
    on_disk = rekey_dump(store.upath("a.mtd"), saved["passphrase"], None, tmp_path / "plain.mtd")
    assert on_disk["path"] == tmp_path / "plain.mtd" and "passphrase" not in on_disk
    back = rekey_dump(tmp_path / "plain.mtd", None, "auto", store.upath("b.mtd"))
    assert same(load_dump(**back), OBJ)
    assert store.names() == {"a.mtd", "b.mtd"} and store.leftovers() == []


def test_chained_urls_read_through_the_chain(store, tmp_path):
    saved = save_dump(OBJ, store.upath("pld.mtd"))
    chained = "simplecache::" + store.url("pld.mtd")
    options = {"simplecache": {"cache_storage": str(tmp_path / "cache")}}
    if store.options():
        options[store.url("").split(":", 1)[0]] = store.options()
    assert same(load_dump(chained, checksum=saved["checksum"], storage_options=options), OBJ)
    assert any((tmp_path / "cache").iterdir())


# ---- errors -------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda p, o: load_dump(p, storage_options=o),
    lambda p, o: read_dump_info(p, o),
    lambda p, o: verify_dump(p, storage_options=o),
    lambda p, o: mtd_loader.load_dump(p, storage_options=o),
])
def test_missing_objects_and_buckets_name_the_url(call, store):
    for url in (store.url("missing.mtd"), store.missing_root + "/pld.mtd"):
        with pytest.raises(FileNotFoundError) as info:
            call(url, store.options())
        assert url in str(info.value)
        secret_free(info.value)
    with pytest.raises(FileNotFoundError) as info:
        call(UPath(store.missing_root + "/pld.mtd", **(store.options() or {})), None)
    assert store.missing_root + "/pld.mtd" in secret_free(info.value)


@pytest.mark.parametrize("kind", ["s3", "gcs"])  # the stores whose objects live in buckets that must exist
def test_saving_to_a_missing_bucket_names_it(kind, request, tmp_path, monkeypatch):
    store = make_store(kind, request, tmp_path, monkeypatch)
    where = UPath(store.missing_root + "/pld.mtd", **store.options())
    with pytest.raises(FileNotFoundError) as info:
        save_dump(OBJ, where)
    assert store.missing_root + "/pld.mtd" in secret_free(info.value)


def test_file_urls_are_replaced_safely_on_disk(tmp_path):
    target = tmp_path / "pld.mtd"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    saved = save_dump(OBJ, target.as_uri())
    assert same(load_dump(target), OBJ) and load_dump(**saved) is not None
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pld.mtd"]


def test_unknown_protocols_and_doubled_options_are_value_errors():
    with pytest.raises(ValueError, match="Unknown storage protocol 'nosuchfs' in nosuchfs://bucket/pld.mtd"):
        load_dump("nosuchfs://bucket/pld.mtd")
    with pytest.raises(ValueError, match="Unknown storage protocol 'nosuchfs'"):
        save_dump(OBJ, "simplecache::nosuchfs://bucket/pld.mtd")
    where = UPath(memory_url("pld.mtd"))
    save_dump(OBJ, where)
    for call in (lambda: load_dump(where, storage_options={"anon": True}), lambda: read_dump_info(where, {"anon": True})):
        with pytest.raises(ValueError, match="storage_options cannot be given with a UPath"):
            call()
    # Empty options add nothing to what the UPath carries.
    assert same(load_dump(where, storage_options={}), OBJ)


@pytest.mark.parametrize("url, absent, extra", [
    ("s3://team/pld.mtd", "s3fs", "s3"), ("s3://team/pld.mtd", "fsspec", "s3"),
    ("gs://team/pld.mtd", "gcsfs", "gcs"), ("gs://team/pld.mtd", "fsspec", "gcs"),
])
def test_an_absent_library_names_the_extra(url, absent, extra, fresh_python):
    out = fresh_python(
        f"""
        import builtins
        real_import = builtins.__import__
        def guarded(name, *args, **kwargs):
            if name.split(".")[0] == {absent!r}:
                raise ImportError("No module named " + repr(name))
            return real_import(name, *args, **kwargs)
        builtins.__import__ = guarded
        from zemlon.utils.mtdump import load_dump, save_dump
        for call in (lambda: load_dump({url!r}), lambda: save_dump(1, {url!r})):
            try:
                call()
            except ImportError as e:
                print(e)
        """
    ).stdout.splitlines()
    want = f'The location {url} needs {absent}, which is not installed: pip install "zemlon[{extra}]"'
    assert out == [want, want]


def test_the_command_names_the_extra_for_storage_options_without_universal_pathlib(fresh_python):
    proc = fresh_python(
        """
        import builtins
        real_import = builtins.__import__
        def guarded(name, *args, **kwargs):
            if name.split(".")[0] == "upath":
                raise ModuleNotFoundError("No module named " + repr(name))
            return real_import(name, *args, **kwargs)
        builtins.__import__ = guarded
        from zemlon.cli import main
        print(main(["rekey", "s3://team/pld.mtd?X-Amz-Signature=abc", "--storage-option", "key=x"]))
        """
    )
    assert proc.stdout.splitlines() == ["1"]
    assert proc.stderr.splitlines() == ['zemlon: error: ImportError: The location s3://team/pld.mtd needs '
                                        'universal-pathlib, which is not installed: pip install "zemlon[s3]"']


@pytest.mark.parametrize("name", ["my::model.mtd", "C:model.mtd", "HTTP:__x.mtd", "a b::c.mtd"])
def test_local_names_that_look_a_little_like_urls_stay_local(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    saved = save_dump(OBJ, name)
    assert (tmp_path / name).exists() and same(load_dump(**saved), OBJ)
    assert read_dump_info(name)["dump"]["checksum"] == saved["checksum"]


# ---- memory and transfer --------------------------------------------------------


def test_forged_lengths_cost_no_memory_and_the_checksum_comes_before_unpickling(store, mtd_frame):
    big = os.urandom(8_000_000)
    serialized = pickle.dumps(big, protocol=5)
    header = json.dumps({"version": 1, "environment": {}, "modules": {}, "meta": {},
                         "dump": {"checksum": hashlib.sha256(serialized).hexdigest(), "compression": None,
                                  "encrypted": False, "serializer": "pickle"}}).encode()
    cases = {
        "info.mtd": (mtd_frame(header, b"", info_len=2**63), json.JSONDecodeError),
        "cut.mtd": (mtd_frame(header, serialized[:-1], payload_len=2**64 - 1), MTDChecksumError),
        "whole.mtd": (mtd_frame(header, serialized, payload_len=2**63), None),
    }
    options = store.options()
    for name, (data, _) in cases.items():
        store.put(name, data)
    for name, (_, error) in cases.items():
        tracemalloc.start()
        try:
            if error is None:
                assert load_dump(store.url(name), storage_options=options) == big
            else:
                with pytest.raises(error):
                    load_dump(store.url(name), storage_options=options)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < 4 * 8_000_000, (name, peak)

    # Inspection holds the header to what a header may have, and names the URL.
    with pytest.raises(mtdump.MTDFormatError, match=store.url("info.mtd")):
        read_dump_info(store.url("info.mtd"), options)

    # A payload whose unpickling would run code is never unpickled when its checksum differs.
    ran = []
    evil = pickle.dumps(Trap(ran))
    store.put("evil.mtd", mtd_frame(header, evil))
    with pytest.raises(MTDChecksumError):
        load_dump(store.url("evil.mtd"), storage_options=options)
    assert ran == []


class Trap:
    def __init__(self, ran):
        self.ran = ran

    def __reduce__(self):
        return (list.append, (self.ran, "unpickled"))


# ---- nothing partial is ever visible ----------------------------------------------


class PicklingFails:
    """Pickles as tens of MB of data, then fails with `error` (Exception or KeyboardInterrupt)."""

    def __init__(self, error):
        self.data = np.random.default_rng(3).bytes(40 << 20)
        self.error = error

    def __reduce__(self):
        raise self.error("pickling failed after the data")


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
def test_a_failure_while_pickling_leaves_the_previous_object(error, compression, store):
    where = store.upath("pld.mtd")
    previous = save_dump({"previous": True}, where)
    data = store.get("pld.mtd")
    failing = PicklingFails(error)
    with pytest.raises(error, match="pickling failed"):
        save_dump([np.zeros(1 << 20), failing.data, failing.data[::-1], failing], where, compression=compression)
    if compression and store.relay:  # the frame went up in parts while it was pickled: the upload it began is aborted
        assert any(line.startswith("POST") and "?uploads" in line for line in store.relay.requests)
        assert any(line.startswith("DELETE") and "uploadId=" in line for line in store.relay.requests)
    assert store.get("pld.mtd") == data and store.names() == {"pld.mtd"} and store.leftovers() == []
    assert load_dump(**previous) == {"previous": True}


# ---- streamed loads and saves: the local file's bits and errors ----------------------


@pytest.fixture(scope="module")
def large_dump(tmp_path_factory):
    """(object, dump bytes) of a dump whose zstd payload is large enough to be read while it is decoded."""
    obj = {"w": np.random.default_rng(8).random(1 << 20), "n": 1}  # 8 MB
    path = tmp_path_factory.mktemp("large") / "large.mtd"
    save_dump(obj, str(path))
    return obj, path.read_bytes()


def damaged(data: bytes, case: str, mtd_file, frame) -> bytes:
    d = mtd_file(data)
    if case == "truncated":
        return data[:-1000]
    if case == "damaged":
        middle = len(d.payload) // 2
        return frame(d.header, d.payload[:middle] + bytes([d.payload[middle] ^ 0xFF]) + d.payload[middle + 1 :])
    if case == "long length":  # more than the object holds: only what is there is read
        return frame(d.header, d.payload, payload_len=2**40)
    if case == "short length":  # the frame is cut where the length says, the rest is trailing bytes
        return frame(d.header, d.payload, payload_len=len(d.payload) - 1000)
    return data


@pytest.mark.parametrize("read", [load_dump, verify_dump])
@pytest.mark.parametrize("case, loads", [("intact", True), ("long length", True), ("wrong checksum", False),
                                         ("truncated", False), ("damaged", False), ("short length", False)])
def test_streamed_store_loads_match_the_file(case, loads, read, large_dump, store, tmp_path, mtd_file, mtd_frame):
    obj, data = large_dump
    data = damaged(data, case, mtd_file, mtd_frame)
    checksum = "0" * 64 if case == "wrong checksum" else None
    local = tmp_path / "large.mtd"
    local.write_bytes(data)
    store.put("large.mtd", data)
    expected, _ = outcome(lambda: read(str(local), checksum=checksum))
    options = store.options()
    read_dump_info(store.url("large.mtd"), options)  # the client is set up outside the count
    before = len(store.relay.requests) if store.relay else 0
    tracemalloc.start()
    try:
        got, _ = outcome(lambda: read(store.url("large.mtd"), checksum=checksum, storage_options=options))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert got[0] == expected[0] and (expected[0] == "ok") == loads and peak < 4 * len(data)
    if loads and read is load_dump:
        assert same(got[1], obj) and same(expected[1], obj)
    else:
        assert got[1:] == expected[1:]
    if store.relay:  # the header's block, then the payload as one stream
        assert [line.split()[0] for line in store.relay.requests[before:]] == ["HEAD", "GET", "GET"]


@pytest.mark.parametrize("passphrase", [None, "auto"])
def test_verifying_a_large_store_dump_holds_a_few_pieces(passphrase, store):
    # Random bytes do not compress: the payload is as large as the data, and verify keeps none of it.
    data = np.random.default_rng(12).bytes(96 << 20)
    saved = save_dump(data, store.upath("big.mtd"), passphrase=passphrase)
    del data
    read_dump_info(saved["path"])  # the client is set up outside the count
    tracemalloc.start()
    try:
        info = verify_dump(**saved)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert info["dump"]["checksum"] == saved["checksum"]
    assert peak < 32 << 20, peak


@pytest.mark.parametrize("mb", [8, 40])  # S3: one PUT; parts, the last one short
def test_a_streamed_save_stores_the_local_files_bytes(mb, store, tmp_path, mtd_file):
    obj = np.random.default_rng(9).random(mb << 17)
    local = mtd_file.read(save_dump(obj, str(tmp_path / "a.mtd"))["path"])
    saved = save_dump(obj, store.upath("a.mtd"))
    stored = mtd_file(store.get("a.mtd"))
    assert stored.payload == local.payload and stored.trailing == b"" and saved["checksum"] == local.info["dump"]["checksum"]
    for info in (stored.info, local.info):
        del info["dump"]["created_on"]
    assert stored.info == local.info and store.leftovers() == []
    if store.relay:
        assert any("partNumber=" in line for line in store.relay.requests) == (mb > 32)


# ---- the command ----------------------------------------------------------------


def test_the_command_takes_storage_options(store, capsys):
    from zemlon.cli import main

    saved = save_dump(OBJ, store.upath("pld.mtd"), meta={"owner": "lab-3"})
    options = store.cli_options()
    url = store.url("pld.mtd")
    assert main(["info", url, "--json", *options]) == 0
    assert json.loads(capsys.readouterr().out)["meta"] == {"owner": "lab-3"}
    assert main(["info", url, *options]) == 0
    out = capsys.readouterr().out
    assert any(line.startswith("source:") and url in line for line in out.splitlines()) and SECRET not in out
    assert f"file bytes:     {len(store.get('pld.mtd'))}" in out.splitlines()
    assert main(["verify", url, *options]) == 0 and capsys.readouterr().out == f"OK {saved['checksum']}\n"
    assert main(["imports", url, *options]) == 0 and "numpy.dtype" in capsys.readouterr().out.splitlines()
    assert main(["rekey", url, "--out", store.url("keyed.mtd"), *options]) == 0
    key = capsys.readouterr().out.strip()
    assert same(load_dump(store.url("keyed.mtd"), key, saved["checksum"], storage_options=store.options()), OBJ)

    # A generated key that cannot be delivered leaves the store as it was, with no upload behind.
    before = store.get("pld.mtd")
    assert main(["rekey", url, "--new-passphrase-file", "/nonexistent-zemlon-dir/key.txt", *options]) == 1
    assert "could not be delivered" in capsys.readouterr().err
    assert store.get("pld.mtd") == before and store.leftovers() == []

    assert main(["info", store.url("missing.mtd"), *options]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zemlon: error: FileNotFoundError") and store.url("missing.mtd") in err
    assert SECRET not in err


def test_a_storage_option_without_a_value_is_a_usage_error_that_does_not_show_it(capsys):
    from zemlon.cli import main

    with pytest.raises(SystemExit) as info:
        main(["info", "s3://team/pld.mtd", "--storage-option", SECRET])
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert "expected KEY=VALUE" in err and SECRET not in err


# ---- S3's own machinery: multipart uploads, ranged reads, refused and dropped requests ------------------


def test_refused_access_is_a_permission_error(s3_bucket, s3_relay):
    saved = save_dump(OBJ, UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()))
    body = b"<?xml version='1.0' encoding='UTF-8'?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
    s3_relay.refuse = lambda line: (b"HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\n"
                                    b"Content-Length: %d\r\n\r\n%s" % (len(body), body if not line.startswith("HEAD") else b""))
    where = UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options(s3_relay.endpoint, key=KEY_ID, secret=SECRET))
    for call in (lambda: load_dump(where, checksum=saved["checksum"]), lambda: read_dump_info(where)):
        with pytest.raises(PermissionError) as info:
            call()
        assert s3_bucket.url("pld.mtd") in secret_free(info.value)


def test_read_dump_info_moves_only_the_header(s3_bucket, s3_relay):
    big = np.random.default_rng(1).bytes(20 << 20)
    save_dump(big, UPath(s3_bucket.url("big.mtd"), **s3_bucket.options()), compression=None)
    before = s3_relay.down
    info = read_dump_info(s3_bucket.url("big.mtd"), s3_bucket.options(s3_relay.endpoint))
    assert info["dump"]["compression"] is None
    assert s3_relay.down - before < 16 << 10
    assert [line.split()[0] for line in s3_relay.requests] == ["GET", "GET"]


def failing_options(s3_bucket, s3_relay):
    # One attempt per request from botocore: a refused request fails at once, after s3fs's own few retries.
    return s3_bucket.options(s3_relay.endpoint, config_kwargs={"retries": {"max_attempts": 1}})


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("failure", ["interrupt", "dropped connection", "completion refused"])
def test_a_failure_during_the_upload_aborts_it(failure, compression, s3_bucket, s3_relay, previous):
    payload = np.random.default_rng(4).bytes(48 << 20)
    fired = threading.Event()

    def on_upload(total):
        if total < 18 << 20 or fired.is_set():
            return
        fired.set()
        if failure == "interrupt":
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        elif failure == "dropped connection":
            s3_relay.refuse = lambda line: line.startswith("PUT")
            s3_relay.drop_all()

    if failure == "completion refused":
        s3_relay.refuse = lambda line: line.startswith("POST") and "uploadId=" in line
    else:
        s3_relay.on_upload = on_upload
    where = UPath(s3_bucket.url("pld.mtd"), **failing_options(s3_bucket, s3_relay))
    # SIGINT must mean KeyboardInterrupt here, whatever a library loaded earlier installed.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt if failure == "interrupt" else Exception):
            save_dump(payload, where, compression=compression)
    finally:
        signal.signal(signal.SIGINT, handler)
    # the upload had begun: parts went to the server before the failure
    assert any("partNumber=" in line for line in s3_relay.requests)
    assert any(line.startswith("DELETE") and "uploadId=" in line for line in s3_relay.requests)
    previous.assert_intact()


def test_a_large_save_uploads_in_parts(s3_bucket, s3_relay):
    payload = np.random.default_rng(5).bytes(120 << 20)
    saved = save_dump(payload, UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options(s3_relay.endpoint)),
                      compression=None)
    parts = [line for line in s3_relay.requests if "partNumber=" in line]
    assert len(parts) >= 2 and s3_bucket.uploads() == []
    assert load_dump(**saved) == payload


@pytest.mark.parametrize("read", ["load", "verify"])
@pytest.mark.parametrize("failure", ["interrupt", "dropped connection"])
def test_a_streamed_load_interrupted_or_cut_off(failure, read, s3_bucket, s3_relay):
    payload = np.random.default_rng(10).bytes(40 << 20)
    saved = save_dump(payload, UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()))
    fired = threading.Event()

    def on_download(total):
        if total < 10 << 20 or fired.is_set():
            return
        fired.set()
        if failure == "interrupt":
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        else:
            s3_relay.drop_all()

    s3_relay.on_download = on_download
    call, result = {"load": (load_dump, lambda got: got == payload),
                    "verify": (verify_dump, lambda got: got["dump"]["checksum"] == saved["checksum"])}[read]
    load = lambda: call(s3_bucket.url("pld.mtd"), checksum=saved["checksum"],  # noqa: E731
                        storage_options=s3_bucket.options(s3_relay.endpoint))
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        if failure == "interrupt":  # ends the load, its reading thread with it
            with pytest.raises(KeyboardInterrupt):
                load()
        else:  # the rest is read with ranged requests
            assert result(load())
            assert [line.split()[0] for line in s3_relay.requests].count("GET") >= 3  # header, stream, the rest
    finally:
        signal.signal(signal.SIGINT, handler)
    assert fired.is_set()
    assert load_dump(**saved) == payload


def test_a_large_rekey_whose_key_cannot_be_delivered_is_aborted(s3_bucket, s3_relay, capsys):
    from zemlon.cli import main

    # Not compressed: the rekeyed dump is collected, then uploaded in parts before the key is delivered.
    saved = save_dump(np.random.default_rng(13).bytes(24 << 20), UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()),
                      compression=None)
    before = s3_bucket.get("pld.mtd")
    options = ["--storage-option", json.dumps(s3_bucket.options(s3_relay.endpoint)["client_kwargs"])
               .join(["client_kwargs=", ""]), "--storage-option", "key=testing", "--storage-option", "secret=testing"]
    assert main(["rekey", s3_bucket.url("pld.mtd"), "--new-passphrase-file", "/nonexistent-zemlon-dir/key.txt",
                 *options]) == 1
    assert "could not be delivered" in capsys.readouterr().err
    assert any("partNumber=2" in line for line in s3_relay.requests)
    assert any(line.startswith("DELETE") and "uploadId=" in line for line in s3_relay.requests)
    assert s3_bucket.get("pld.mtd") == before and s3_bucket.uploads() == []
    assert len(load_dump(**saved)) == 24 << 20


# ---- file systems without a protocol of their own in the package ------------------


class InterruptedLocal:
    """A local file system under a protocol of its own (so it takes the generic, transactional way),
    whose writes can be made to stop with KeyboardInterrupt after some bytes."""

    limit = None

    @classmethod
    def register(cls):
        import fsspec
        from fsspec.implementations.local import LocalFileOpener, LocalFileSystem

        class Opener(LocalFileOpener):
            def write(self, data):
                if cls.limit is not None and self.f.tell() + len(data) > cls.limit:
                    raise KeyboardInterrupt("stopped mid-write")
                return super().write(data)

        class FileSystem(LocalFileSystem):
            protocol = "zemlonlocal"

            def _open(self, path, mode="rb", block_size=None, **kwargs):
                return Opener(self._strip_protocol(path), mode, fs=self, **kwargs)

        fsspec.register_implementation("zemlonlocal", FileSystem, clobber=True)


def test_other_file_systems_commit_only_a_complete_file(tmp_path):
    InterruptedLocal.register()
    where = f"zemlonlocal://{tmp_path}/pld.mtd"
    saved = save_dump({"previous": True}, where)
    previous = (tmp_path / "pld.mtd").read_bytes()
    InterruptedLocal.limit = 1 << 20
    try:
        with pytest.raises(KeyboardInterrupt):
            save_dump(np.random.default_rng(6).bytes(4 << 20), where, compression=None)
    finally:
        InterruptedLocal.limit = None
    assert (tmp_path / "pld.mtd").read_bytes() == previous and load_dump(**saved) == {"previous": True}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pld.mtd"]
    again = save_dump(OBJ, where)
    assert same(load_dump(**again), OBJ)


def test_a_large_dump_from_a_file_system_of_its_own_loads_while_the_interpreter_exits(fresh_python, tmp_path):
    # A file system without an event loop, read through fsspec's buffered file, from a finaliser
    # that runs while the interpreter shuts down: no new thread can take the GIL then, and the
    # payload is still read, whole, and the process ends.
    proc = fresh_python(f"""
        import os
        import fsspec
        from fsspec.spec import AbstractBufferedFile, AbstractFileSystem
        import zemlon.utils.mtdump as mtdump

        class File(AbstractBufferedFile):
            def _fetch_range(self, start, end):
                with open(self.path, "rb") as f:
                    f.seek(start)
                    return f.read(end - start)

        class FileSystem(AbstractFileSystem):
            protocol = "zemlonbuffered"

            def _open(self, path, mode="rb", block_size=None, **kwargs):
                return File(self, path, mode, block_size=block_size, size=os.path.getsize(path), **kwargs)

            def info(self, path, **kwargs):
                return {{"name": path, "size": os.path.getsize(path), "type": "file"}}

        fsspec.register_implementation("zemlonbuffered", FileSystem, clobber=True)
        data = bytes(range(256)) * (48 << 12)
        for compression in (None, "zstd"):
            path = {str(tmp_path)!r} + f"/{{compression}}.mtd"
            mtdump.save_dump(data, path, compression=compression)
            assert mtdump.load_dump("zemlonbuffered://" + path) == data

        class AtShutdown:
            def __del__(self, mtdump=mtdump, data=data, print=print):
                for compression in (None, "zstd"):
                    where = "zemlonbuffered://" + {str(tmp_path)!r} + f"/{{compression}}.mtd"
                    print("finaliser", compression, mtdump.load_dump(where) == data,
                          "dump" in mtdump.verify_dump(where), flush=True)

        # Collected by the collection that runs once the interpreter is shutting down.
        keeper = [AtShutdown()]
        keeper.append(keeper)
        del keeper
    """)
    assert proc.stdout.split("\n")[-3:] == ["finaliser None True True", "finaliser zstd True True", ""]
