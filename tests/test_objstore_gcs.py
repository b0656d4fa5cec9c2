"""Dumps in Google Cloud Storage through gcsfs, against a real GCS-compatible server process on 127.0.0.1.

The S3 tests cover the store paths in depth; these show that a second cloud protocol, with its own
library, upload protocol and errors, works through the same code: every dump function, both location
forms, the command, and the errors a user meets first.
"""

import json
import os
import pickle
import re

import numpy as np
import pytest

# The server speaks GCS's JSON API only; gcsfs would otherwise first ask over gRPC what kind of bucket it
# talks to (a minute's timeout per bucket). Read when gcsfs is imported.
os.environ.setdefault("GCSFS_EXPERIMENTAL_ZB_HNS_SUPPORT", "false")
pytest.importorskip("gcsfs")
from upath import UPath  # noqa: E402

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

# gcsfs hands aiohttp each upload chunk as bytes, which aiohttp warns about for large bodies; the
# warning is about that library pair, whoever writes.
pytestmark = pytest.mark.filterwarnings("ignore:Sending a large body directly:ResourceWarning")

OBJ = {"name": "nld", "weights": np.linspace(0.0, 1.0, 300_000), "raw": b"\x00\xff"}


def same(a, b):
    return pickle.dumps(a) == pickle.dumps(b)


@pytest.fixture
def gcs_bucket(gcs_server, monkeypatch):
    """(bucket name, storage options) of a new, empty bucket."""
    import gcsfs

    monkeypatch.setenv("no_proxy", "*")
    options = {"endpoint_url": gcs_server.endpoint, "token": "anon", "project": "zemlon"}
    name = f"zemlon-{os.urandom(6).hex()}"
    gcsfs.GCSFileSystem(**options).mkdir(name)
    return name, options


@pytest.mark.parametrize("form", ["url", "upath"])
def test_every_dump_function_works_in_a_gcs_bucket(form, gcs_bucket):
    bucket, options = gcs_bucket
    url = f"gs://{bucket}/models/nld.mtd"
    where, read_options = (url, options) if form == "url" else (UPath(url, **options), None)
    if form == "url":
        # save_dump takes no options: a str URL reaches the server through gcsfs's own configuration.
        import gcsfs

        saved = save_dump(OBJ, UPath(url, **options), passphrase="auto", meta={"run": 3})
        assert gcsfs.GCSFileSystem(**options).exists(f"{bucket}/models/nld.mtd")
        saved = {**saved, "path": url}
    else:
        saved = save_dump(OBJ, where, passphrase="auto", meta={"run": 3})
        assert saved["path"] is where
    assert same(load_dump(**saved, storage_options=read_options), OBJ)
    info = read_dump_info(where, read_options)
    assert info["meta"] == {"run": 3}
    assert verify_dump(where, saved["passphrase"], saved["checksum"], read_options) == info
    names = dump_imports(where, saved["passphrase"], storage_options=read_options)
    assert same(load_dump_trusted(where, names, saved["passphrase"], storage_options=read_options), OBJ)
    with pytest.raises(MTDChecksumError):
        load_dump(where, saved["passphrase"], "0" * 64, storage_options=read_options)
    if form == "upath":
        rekeyed = rekey_dump(where, saved["passphrase"])
        assert rekeyed["passphrase"] != saved["passphrase"]
        assert same(load_dump(**rekeyed), OBJ)


def test_missing_objects_and_buckets_in_gcs_name_the_url(gcs_bucket):
    bucket, options = gcs_bucket
    for url in (f"gs://{bucket}/absent.mtd", f"gs://zemlon-no-such-{os.urandom(4).hex()}/absent.mtd"):
        with pytest.raises(FileNotFoundError) as caught:
            load_dump(url, storage_options=options)
        assert url in str(caught.value)


@pytest.mark.parametrize("read", [load_dump, verify_dump])
@pytest.mark.parametrize("cut", [0, 1000])
def test_a_large_gcs_dump_loads_as_the_file_does(cut, read, gcs_bucket, tmp_path):
    # A payload this large is read by ranged requests while it is decoded.
    import gcsfs

    bucket, options = gcs_bucket
    array = np.random.default_rng(11).random(1 << 20)
    save_dump(array, str(tmp_path / "big.mtd"))
    data = (tmp_path / "big.mtd").read_bytes()
    data = data[: len(data) - cut]
    (tmp_path / "big.mtd").write_bytes(data)
    gcsfs.GCSFileSystem(**options).pipe_file(f"{bucket}/big.mtd", data)
    if cut:
        with pytest.raises(Exception) as local:
            read(str(tmp_path / "big.mtd"))
        with pytest.raises(type(local.value), match=re.escape(str(local.value))):
            read(f"gs://{bucket}/big.mtd", storage_options=options)
    elif read is load_dump:
        np.testing.assert_array_equal(read(f"gs://{bucket}/big.mtd", storage_options=options), array)
    else:
        assert read(f"gs://{bucket}/big.mtd", storage_options=options) == read(str(tmp_path / "big.mtd"))


class Exploding:
    """Pickles as a call that raises, after a large array has gone into the stream."""

    def __reduce__(self):
        raise RuntimeError("pickling stopped")


def test_a_failed_save_to_gcs_leaves_the_previous_object(gcs_bucket):
    bucket, options = gcs_bucket
    where = UPath(f"gs://{bucket}/nld.mtd", **options)
    previous = save_dump(OBJ, where)
    with pytest.raises(RuntimeError, match="pickling stopped"):
        save_dump([np.ones(4_000_000), Exploding()], where)
    assert same(load_dump(**previous), OBJ)
    assert {p.name for p in UPath(f"gs://{bucket}", **options).iterdir()} == {"nld.mtd"}


def test_the_command_reads_a_gcs_dump_with_storage_options(gcs_bucket, capsys):
    from zemlon.cli import main

    bucket, options = gcs_bucket
    url = f"gs://{bucket}/nld.mtd"
    saved = save_dump(OBJ, UPath(url, **options), meta={"owner": "lab"})
    args = [f"--storage-option={k}={v}" for k, v in options.items()]
    assert main(["info", url, "--json", *args]) == 0
    assert json.loads(capsys.readouterr().out)["meta"] == {"owner": "lab"}
    assert main(["verify", url, *args]) == 0 and capsys.readouterr().out == f"OK {saved['checksum']}\n"
    assert main(["rekey", url, "--out", f"gs://{bucket}/keyed.mtd", *args]) == 0
    key = capsys.readouterr().out.strip()
    assert same(load_dump(f"gs://{bucket}/keyed.mtd", key, saved["checksum"], storage_options=options), OBJ)
