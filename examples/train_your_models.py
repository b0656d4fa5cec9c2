"""Train models that zemlon can use, from a long-form table of measured curves.

A measured table has one row per device, curve, bias and point: the device's label and inputs,
the curve type, the bias variant (as zemlon labels it: "Vb=0.82", "Vg=-2.60", "default"), the
swept voltage x (negated for "PLD": -Vg or -Vd, in V) and the measured drain current Id in A
(negative for the p-channel "PLD").

Per curve type:
1. curve_queries(devices, "PLD", curve) gives the very rows that the curve's models will be asked
   for those devices: the device inputs, the bias (Vb or Vg, V) and x (V), with named columns.
2. The measured currents are brought onto those rows (interpolated onto the curve's x grid).
3. The main model learns log10 of |Id| in A, floored at 1e-14 A (the floor the package's blend
   uses); a linear companion, stored under "<curve>.linear", learns |Id| itself in A, which the
   blend floors at 1e-14 A and turns into log10 before mixing it in along the curve.
The models mapping {"PLD": {curve: model, curve + ".linear": model}} is saved with save_dump,
loaded with load_dump and asked for the curves of new devices.

Run it with `.venv/bin/python examples/train_your_models.py [--out DIR]`.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor, VotingRegressor

from zemlon.curve.mos_utils import curve_queries, device_curve_types, device_inputs, predict_curves_for_devices
from zemlon.utils.mtdump import load_dump, save_dump

DEVICE_TYPE = "PLD"
FLOOR = 1e-14  # A: the smallest current a log10 target or a companion's prediction stands for
COMPANIONS = ("id-vd-0", "id-vd-3.3")  # the curves that get a linear companion


# ---- a stand-in for the lab: measured curves of some devices ------------------------------
def measured_current(dev: pd.Series, curve: str, bias: float, x: np.ndarray) -> np.ndarray:
    """|Id| in A of a p-channel device along x: a smooth square law, leakage and avalanche."""
    width = dev["Finger Width"] * dev["nf"]  # µm
    vth = 0.4 + 0.3 * dev["A"] + 0.1 * dev["C"]
    k = 2e-5 * width / dev["Length"] / (1 + dev["A"])  # A/V²
    if curve == "breakdown":
        return 1e-12 * width * (1 - np.exp(-x / 0.026)) + 1e-9 * np.exp((x - 9 - 4 * dev["E"]) / 0.4)
    if curve.startswith("id-vg"):
        vd = 3.3 if curve == "id-vg-sat" else 0.05
        vg, vth = x, vth + 0.1 * bias
    else:
        vd, vg = x, -bias
        vth = vth + (0.1 * 3.3 if curve == "id-vd-3.3" else 0.0)
    vov = 0.05 * np.logaddexp(0, (vg - vth) / 0.05)  # overdrive, smooth through threshold
    vds = np.minimum(vd, vov)
    return k * (vov - vds / 2) * vds * (1 + 0.05 * vd) + 1e-13 * width * (1 - np.exp(-vd / 0.026))


def measure(devices: pd.DataFrame, rng: np.random.Generator) -> pd.DataFrame:
    """The long-form table a lab would hand over: measured on a grid of its own (every 50 mV)."""
    parts = []
    for curve in device_curve_types(DEVICE_TYPE):
        grid = curve_queries(devices.iloc[:1], DEVICE_TYPE, curve)  # the curve's variants and x range
        x_name = grid.columns[-1]
        lab_x = np.arange(grid[x_name].min(), grid[x_name].max() + 1e-9, 0.05)
        for variant, rows in grid.groupby(level="curve_variant", sort=False):
            bias = float(rows.iloc[0, -2]) if rows.shape[1] > len(devices.columns) + 1 else 0.0
            for label, dev in devices.iterrows():
                current = measured_current(dev, curve, bias, lab_x) * rng.lognormal(0, 0.02, len(lab_x))
                parts.append(pd.DataFrame({"device": label, "curve_type": curve, "curve_variant": variant,
                                           "x": lab_x, "Id": -current}))
    return pd.concat(parts, ignore_index=True)


# ---- training ----------------------------------------------------------------------------
def targets(queries: pd.DataFrame, measured: pd.DataFrame, curve: str) -> np.ndarray:
    """|Id| in A at every query row: each measured curve interpolated onto the curve's x grid."""
    x_name = queries.columns[-1]
    mine = measured[measured["curve_type"] == curve]
    out = np.empty(len(queries))
    position = 0
    for (device, variant), rows in queries.groupby(level=["device", "curve_variant"], sort=False):
        lab = mine[(mine["device"] == device) & (mine["curve_variant"] == variant)]
        out[position:position + len(rows)] = np.interp(rows[x_name], lab["x"], np.abs(lab["Id"]))
        position += len(rows)
    return out


def ensemble(seed: int) -> VotingRegressor:
    """Three boosted-tree submodels: their spread is the y_std of a prediction. No early stopping:
    its tolerance is absolute, and a companion's currents (1e-4 A) change its loss by less."""
    return VotingRegressor([(f"hgb{i}", HistGradientBoostingRegressor(max_iter=100, early_stopping=False,
                                                                       random_state=seed + i)) for i in range(3)])


def train(devices: pd.DataFrame, measured: pd.DataFrame) -> dict:
    models = {}
    for n, curve in enumerate(device_curve_types(DEVICE_TYPE)):
        queries = curve_queries(devices, DEVICE_TYPE, curve)  # named columns: fitted models keep the names
        current = targets(queries, measured, curve)
        log_current = np.log10(np.clip(current, FLOOR, None))  # the main model's target, log10(A)
        models[curve] = ensemble(10 * n).fit(queries, log_current)
        if curve in COMPANIONS:
            models[curve + ".linear"] = ensemble(10 * n + 5).fit(queries, current)  # |Id| in A
    return {DEVICE_TYPE: models}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=None, help="folder for the dump (default: a temporary one)")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(5)
    columns = device_inputs(DEVICE_TYPE)
    nominal = {"Finger Width": 5.0, "Length": 0.5, "nf": 2.0, "Si pitch": 1.0, "A": 0.5, "C": 0.5, "E": 0.5}
    devices = pd.DataFrame({c: nominal[c] * rng.uniform(0.8, 1.2, 24) for c in columns},
                           index=[f"train{i:02d}" for i in range(24)])
    measured = measure(devices, rng)
    print(f"measured {len(measured)} points of {measured['device'].nunique()} devices")

    queries = curve_queries(devices, DEVICE_TYPE, "id-vd-0")
    print("queries of id-vd-0:", ", ".join(queries.columns))
    print("their units:", queries.attrs["units"])
    print("the main model's target:", queries.attrs["target"])

    models = train(devices, measured)
    print("fitted:", ", ".join(models[DEVICE_TYPE]))

    with tempfile.TemporaryDirectory() as tmp:
        folder = args.out or Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)
        saved = save_dump(models, folder / "my_models.mtd", passphrase="auto", meta={"device_type": DEVICE_TYPE})
        loaded = load_dump(**saved)

    new = pd.DataFrame([nominal], index=["nominal"])[columns]
    curves = predict_curves_for_devices(loaded, new, DEVICE_TYPE)
    on = curves[(curves["curve_type"] == "id-vd-0") & (curves["curve_variant"] == "Vg=-3.30")]
    truth = measured_current(pd.Series(nominal), "id-vd-0", -3.3, on["x"].to_numpy())
    error = np.abs(10 ** on["y"].to_numpy() - truth).max() / truth.max()
    print(f"predicted {len(curves)} rows for the nominal device; on its output curve at Vg = -3.3 V the "
          f"largest error is {100 * error:.1f} % of the largest current")
    return 0


if __name__ == "__main__":
    sys.exit(main())
