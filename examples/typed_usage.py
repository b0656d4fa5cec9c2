"""A small, fully typed program using zemlon: checked with `mypy --strict` in the test suite."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from zemlon.utils import mtd_loader
from zemlon.utils.hash import obj_to_hash
import zemlon
from zemlon.cli import main
from zemlon.utils.mtdump import (
    MTDChecksumError,
    MTDError,
    MTDUntrustedError,
    dump_imports,
    load_dump,
    load_dump_trusted,
    read_dump_info,
    rekey_dump,
    save_dump,
    verify_dump,
)


def save_and_reload(obj: dict[str, Any], folder: Path) -> tuple[str, Any]:
    result = save_dump(obj, folder / "model.mtd", passphrase="auto", meta={"owner": "typed"})
    try:
        loaded, info = load_dump(**result, return_info=True)  # path, checksum and the new key
    except MTDChecksumError:
        raise
    except MTDError as exc:
        raise RuntimeError("unusable dump") from exc
    assert isinstance(info, dict)
    key: str = result["passphrase"]
    return obj_to_hash(loaded, size=8), mtd_loader.load_dump(folder / "model.mtd", key, result["checksum"])


def fingerprint(values: list[float]) -> str:
    text: str = obj_to_hash(values)
    return text


def curves_of_devices(models: dict[str, Any], rows: list[dict[str, float]]) -> list[float]:
    import pandas as pd

    from zemlon.curve.mos_utils import predict_curves_for_devices

    table = pd.DataFrame(rows, index=[f"dev{i}" for i in range(len(rows))])
    curves = predict_curves_for_devices(models, table, "PLD", ["breakdown"], batch_size=256)
    values: list[float] = curves["y"].tolist()
    return values


def audit_then_load(path: Path, key: str, reviewed: set[str]) -> Any:
    header: dict[str, Any] = read_dump_info(path)
    assert header["dump"]["encrypted"] is True
    verify_dump(path, passphrase=key)
    names: list[str] = dump_imports(path, passphrase=key)
    if not set(names) <= reviewed:
        raise RuntimeError("unreviewed imports: " + ", ".join(sorted(set(names) - reviewed)))
    try:
        return load_dump_trusted(path, names, passphrase=key)
    except MTDUntrustedError:
        raise


def rotate(path: Path, key: str) -> tuple[str, int]:
    result = rekey_dump(path, passphrase=key, out=path.with_suffix(".new.mtd"))
    verify_dump(**result)
    new_key: str = result["passphrase"]
    status: int = main(["verify", str(result["path"]), "--checksum", result["checksum"]])
    return new_key + zemlon.__version__, status
