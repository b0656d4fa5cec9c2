"""The standalone loader: the dump module's reader without return_info, pickle only, its own errors."""

import re
from pathlib import Path

import numpy as np
import pytest

from zemlon.utils import mtd_loader, mtdump
from zemlon.utils.mtd_loader import load_dump

KEY = bytes(range(32))
GOLDEN = Path(__file__).parent / "golden"
GOLDEN_OBJ = {
    "name": "golden",
    "values": [1, 2.5, -3, None, True],
    "nested": {"tuple": (1, "two"), "bytes": b"\x00\x01\xfe\xff", "set": {3, 4}},
    "text": "Grüße, 世界",
}
DILL_MESSAGE = "Unsupported serializer: dill. This loader only supports 'pickle'."


@pytest.mark.parametrize(
    "kwargs", [{}, {"compression": None}, {"passphrase": "auto"}, {"passphrase": KEY, "compression": None}]
)
def test_reads_what_the_dump_module_writes(tmp_path, fitted_voting_regressor, kwargs):
    model, x = fitted_voting_regressor
    obj = {"model": model, "x": x, "label": "nld"}
    result = mtdump.save_dump(obj, tmp_path / "m.mtd", **kwargs)
    here, there = load_dump(**result), mtdump.load_dump(**result)
    for loaded in (here, there):
        assert loaded["label"] == "nld"
        np.testing.assert_array_equal(loaded["x"], x)
        np.testing.assert_array_equal(loaded["model"].predict(x), model.predict(x))


@pytest.mark.parametrize("name, kwargs", [("plain_pickle.mtd", {}), ("zstd_pickle.mtd", {}),
                                          ("encrypted_pickle.mtd", {"passphrase": KEY})])
def test_golden_files(name, kwargs):
    assert load_dump(GOLDEN / name, **kwargs) == GOLDEN_OBJ


def test_dill_is_refused_only_after_verification(tmp_path):
    with pytest.raises(ValueError, match=re.escape(DILL_MESSAGE)):
        load_dump(GOLDEN / "dill_function.mtd")

    result = mtdump.save_dump({"f": lambda v: v}, tmp_path / "d.mtd", serializer="dill", passphrase="auto")
    with pytest.raises(mtd_loader.MTDDecryptionError, match="no passphrase was provided"):
        load_dump(tmp_path / "d.mtd")
    with pytest.raises(mtd_loader.MTDChecksumError, match="^Checksum mismatch: expected 0+, got "):
        load_dump(**{**result, "checksum": "0" * 64})
    with pytest.raises(ValueError, match=re.escape(DILL_MESSAGE)) as info:
        load_dump(**result)
    assert type(info.value) is ValueError


def test_error_families_are_distinct(tmp_path):
    (tmp_path / "bad.mtd").write_bytes(b"NOPE")
    with pytest.raises(mtd_loader.MTDFormatError, match=r"^Not a valid \.mtd file\.$") as info:
        load_dump(tmp_path / "bad.mtd")
    assert not isinstance(info.value, mtdump.MTDError)
    assert type(info.value).__module__ == "zemlon.utils.mtd_loader"
    with pytest.raises(mtdump.MTDFormatError) as info:
        mtdump.load_dump(tmp_path / "bad.mtd")
    assert not isinstance(info.value, mtd_loader.MTDError)

    result = mtdump.save_dump([1, 2], tmp_path / "ok.mtd")
    try:
        load_dump(result["path"], checksum="wrong")
    except mtdump.MTDChecksumError:
        pytest.fail("the dump module's handler caught the loader's error")
    except mtd_loader.MTDError as e:
        assert isinstance(e, mtd_loader.MTDChecksumError) and isinstance(e, Exception)


def test_signature_differs_from_the_dump_module(tmp_path, http_server):
    result = mtdump.save_dump([1, 2], tmp_path / "s.mtd")
    with pytest.raises(TypeError) as info:
        load_dump(result["path"], return_info=True)
    assert str(info.value) == "load_dump() got an unexpected keyword argument 'return_info'"

    http_server.files["s.mtd"] = (tmp_path / "s.mtd").read_bytes()
    assert load_dump(http_server.url("s.mtd"), None, None, {"X-Fourth": "storage"}) == [1, 2]
    assert http_server.last_headers()["X-Fourth"] == "storage"


def test_loader_uses_its_own_namespace(tmp_path, monkeypatch):
    result = mtdump.save_dump([3], tmp_path / "n.mtd")
    calls = []
    monkeypatch.setattr(mtd_loader, "_calculate_checksum", lambda data: calls.append("loader") or result["checksum"])
    monkeypatch.setattr(mtdump, "_calculate_checksum", lambda data: calls.append("mtdump") or result["checksum"])
    assert load_dump(**result) == [3]
    assert calls == ["loader"]


@pytest.mark.parametrize("missing", ["zstandard", "cryptography"])
def test_does_not_import_without_its_libraries(fresh_python, missing):
    out = fresh_python(
        f"""
        import sys
        sys.modules[{missing!r}] = None
        import zemlon.utils.mtdump as mtdump
        try:
            import zemlon.utils.mtd_loader
        except ImportError as e:
            print(type(e).__name__, "zemlon.utils.mtd_loader" in sys.modules)
        """
    ).stdout.split()
    assert out == ["ModuleNotFoundError", "False"]
