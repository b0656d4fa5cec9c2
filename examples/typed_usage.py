"""A small, fully typed program using zemlon: checked with `mypy --strict` in the test suite."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from zemlon.utils import mtd_loader
from zemlon.utils.hash import obj_to_hash
from zemlon.utils.mtdump import MTDChecksumError, MTDError, load_dump, save_dump


def save_and_reload(obj: dict[str, Any], folder: Path) -> tuple[str, Any]:
    result = save_dump(obj, folder / "model.mtd", passphrase="auto", meta={"owner": "typed"})
    checksum = result["checksum"]
    assert isinstance(checksum, str)
    try:
        loaded, info = load_dump(result["path"], passphrase=str(result["passphrase"]), checksum=checksum,
                                 return_info=True)
    except MTDChecksumError:
        raise
    except MTDError as exc:
        raise RuntimeError("unusable dump") from exc
    assert isinstance(info, dict)
    key = str(result["passphrase"])
    return obj_to_hash(loaded, size=8), mtd_loader.load_dump(folder / "model.mtd", key, checksum)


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
