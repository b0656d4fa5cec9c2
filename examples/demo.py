"""zemlon demo: train MOS curve models, ship them as an encrypted dump over HTTP, predict many devices.

1. Synthetic measurements of "PLD" devices (p-channel) from a compact physical current model:
   smooth subthreshold-to-strong-inversion transition, body effect, channel-length modulation,
   drain leakage, avalanche breakdown and 3 % measurement noise. The training devices cover the
   process window of one design around a nominal device.
2. Per curve type one scikit-learn VotingRegressor of three small neural networks, fitted on
   log10|Id| (floored at 1e-14 A) over the whole voltage grid, on the rows curve_queries gives for
   the training devices. Output and breakdown curves see log10|Vd| and log10(1 - exp(-|Vd|/VT))
   beside |Vd|, and a mark of Vd = 0, where no current flows: a channel conducts Id ~ Vd near
   Vd = 0 and a device below threshold follows the second, so on those axes the rise from the
   floor is smooth and no longer a jump between the first two grid points. The output curves also get a linear
   companion (networks like the main ones, predicting Id in A) fitted on the upper part of the
   sweep only, where the blend gives it weight.
3. The models are saved with save_dump(..., passphrase="auto", meta=...) to out/pld_models.mtd,
   served from a local HTTP server on 127.0.0.1, read back with load_dump(url, **keys) and shown
   with `zemlon info`.
4. predict_curves_for_devices predicts all 21 curves of a nominal device and of a Monte-Carlo set
   of devices around it in one call; output and breakdown curves become their running maximum
   along |Vd|, since |Id| never falls there while the networks' curves may dip by a few
   thousandths of a decade. The long table (with the synthetic truth beside each prediction)
   goes to out/demo_curves.parquet, its columns' meanings and units in the file's metadata (CSV
   with them in a comment at its head, without a parquet engine), the key figures of the nominal
   device are printed, and out/demo_curves.png shows, per curve type, the nominal curves with the
   model spread and the device-to-device spread of the Monte-Carlo set: transfer and breakdown
   curves on log axes (the transfer curves zoomed on their rise too), output curves on linear
   axes. Every current shown (figures, criteria, panels) is per µm of width.

Run it with `bash tools/dev.sh demo` (it installs matplotlib, tqdm and pyarrow). --passphrase-env
NAME encrypts the dump under the key in that environment variable: 32 random bytes as Base64
text, as `zemlon keygen` prints them; the demo checks it before it trains.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import functools
import http.server
import json
import os
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
from joblib import Parallel, delayed
from scipy.stats import qmc
from sklearn.compose import ColumnTransformer, TransformedTargetRegressor
from sklearn.ensemble import VotingRegressor
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler
from threadpoolctl import threadpool_limits

from zemlon.curve import mos_utils
from zemlon.utils import mtdump
from zemlon.utils.hash import obj_to_hash

OUT_DIR = Path(__file__).resolve().parent.parent / "out"
DEVICE_TYPE = "PLD"
BASE_COLS = mos_utils.device_inputs(DEVICE_TYPE)
CURVES = mos_utils.device_curve_types(DEVICE_TYPE)
VT = 0.02585  # thermal voltage at 300 K, V

# The nominal device and the process spread (one standard deviation) of its inputs. nf is a
# design choice, not a process spread.
NOMINAL = {"Finger Width": 5.0, "Length": 0.5, "nf": 2.0, "Si pitch": 1.0, "A": 0.5, "C": 0.5, "E": 0.5}
SPREAD = {"Finger Width": 0.1, "Length": 0.015, "nf": 0.0, "Si pitch": 0.03, "A": 0.04, "C": 0.04, "E": 0.05}
WINDOW = 4.0  # training devices span the nominal +- 4 spreads; Monte-Carlo draws stay within 3
TRAINING_DEVICES = 120
EPOCHS = 24  # passes over the training rows per network
# The output curves are read in linear current, where an error of 0.02 decade is 5 % of the
# saturated current: their networks (and the companions') take more passes.
OUTPUT_EPOCHS = 64
MONTE_CARLO_DEVICES = 300
NOISE = 0.03  # relative measurement noise of |Id|
# Per curve type: how many first points of the sweep sit on the leakage floor, and how many more
# times their rows go into the fit.
FLOOR = {"breakdown": (2, 6), "id-vg-sat": (8, 6), "id-vg-lin": (8, 6), "id-vd-0": (1, 16), "id-vd-3.3": (1, 16)}
LOG_VD_FLOOR = 1e-3  # V: |Vd| below this counts as this on the log10|Vd| axis
# A: the smallest current the targets stand for, the floor the package's blend puts under a
# companion's prediction; at Vd = 0, where no current flows, a curve is at this floor.
FLOOR_CURRENT = 1e-14

# How the figure and the table speak of each input.
INPUT_NAMES = {
    "Finger Width": ("finger width", "µm"),
    "Length": ("gate length", "µm"),
    "nf": ("fingers", ""),
    "Si pitch": ("Si pitch", "µm"),
    "A": ("A (oxide: tox = 2 + 4·A nm)", ""),
    "C": ("C (channel doping)", "10¹⁷ cm⁻³"),
    "E": ("E (drift length)", "µm"),
}
# Curves swept in |Vd|: their |Id| never falls as |Vd| rises.
SWEPT_IN_VD = ("breakdown", "id-vd-0", "id-vd-3.3")

# What the columns of the curves table mean, and their units: written into the parquet file's
# metadata (and as a comment at the head of the CSV).
COLUMNS = {
    "device": ("device label: 'nominal', or 'mc000'... for the Monte-Carlo devices", ""),
    "curve_type": ("curve: id-vg-sat, id-vg-lin (transfer at Vd = -3.3 V / -0.05 V), id-vd-0, id-vd-3.3 "
                   "(output at Vb = 0 V / 3.3 V), breakdown (Vg = Vb = 0 V)", ""),
    "curve_variant": ("bias of the curve, in V: 'Vb=...' body bias of a transfer curve, 'Vg=...' gate voltage "
                      "of an output curve, 'default' for breakdown", "V"),
    "x": ("swept voltage, negated for the p-channel device: -Vg for id-vg-*, -Vd for id-vd-* and breakdown", "V"),
    "y": ("predicted log10 of |Id| in A, the mean over the model's submodels; output and breakdown curves are "
          "the running maximum along |Vd| of the models' curves", "log10(A)"),
    "y_std": ("standard deviation over the model's submodels of their log10 |Id|", "decade"),
    "y_true": ("synthetic truth: log10 of |Id| in A from the demo's physical model, without noise, floored at "
               "1e-14 A (where no current flows, at Vd = 0)", "log10(A)"),
}
TABLE_NOTE = ("Curves predicted by the zemlon demo for p-channel (PLD) devices: one row per device, curve and "
              "point. |Id| is the whole device's current; per µm of width divide by Finger Width x nf "
              "(10 µm for the nominal device).")

PANELS = {  # curve type: (title, bias in words, legend label of a variant, unit of the current axis)
    "id-vg-sat": ("Transfer, saturation", "Vd = −3.3 V", "Vb", "A/µm"),
    "id-vg-lin": ("Transfer, linear", "Vd = −0.05 V", "Vb", "A/µm"),
    "breakdown": ("Breakdown", "Vg = 0 V, Vb = 0 V", None, "A/µm"),
    "id-vd-0": ("Output, Vb = 0 V", "", "Vg", "µA/µm"),
    "id-vd-3.3": ("Output, Vb = 3.3 V", "", "Vg", "µA/µm"),
}
# Every current the demo shows is per µm of device width W = Finger Width x nf: a panel's unit
# gives the factor from A/µm and the axis scale. Output curves go on a linear axis, where their
# linear region and the slow rise of the saturated current (channel-length modulation) show; the
# others span decades.
CURRENT_AXES = {"A/µm": (1.0, "log"), "µA/µm": (1e6, "linear")}
# The transfer curves again, zoomed (x range in V, |Id|/W range in A/µm) on their rise from the
# leakage floor, where the Monte-Carlo devices differ most (by their threshold voltages) and the
# 5–95 % band is wide enough to read.
ZOOMS = {"id-vg-sat": ((0.1, 1.3), (3e-12, 3e-7)), "id-vg-lin": ((0.1, 1.3), (3e-13, 3e-8))}


# ---------------------------------------------------------------- physics ---
# A device is a mapping of its inputs; each value is a number or an array of shape (n, 1), so
# that one call gives the curves of n devices on a grid of shape (P,).
def drain_current(dev, vgs, vds, vbs) -> np.ndarray:
    """|Id| in A: EKV-style interpolation between weak and strong inversion (voltages negated)."""
    vgs, vds, vbs = (np.asarray(v, float) for v in (vgs, vds, vbs))
    w = dev["Finger Width"] * dev["nf"] * 1e-6
    length = dev["Length"] * 1e-6
    cox = 3.45e-11 / ((2.0 + 4.0 * dev["A"]) * 1e-9)  # F/m^2
    beta = 0.012 * cox * w / length  # mobility 120 cm^2/Vs
    phi, gamma = 0.8, 0.35 + 0.25 * dev["C"]
    vth = 0.35 + 0.25 * dev["A"] + 0.15 * dev["C"] + gamma * (np.sqrt(phi + vbs) - np.sqrt(phi))
    n = 1.25 + 0.2 * dev["C"]
    i_spec = 2.0 * n * beta * VT**2
    f = np.logaddexp(0.0, (vgs - vth) / (2 * n * VT)) ** 2
    r = np.logaddexp(0.0, (vgs - vth - n * vds) / (2 * n * VT)) ** 2
    clm = 1.0 + (0.04 / dev["Length"]) * vds
    # Leakage rises with |Vd| like a subthreshold current: no current flows at Vd = 0.
    leak = 1e-13 * w * 1e6 * -np.expm1(-vds / VT) * (1.0 + vds) * (0.5 + dev["Si pitch"])
    return i_spec * (f - r) * clm + leak


def breakdown_voltage(dev):
    """Avalanche voltage in V: grows with the drift knob E, falls with the channel doping C."""
    return 9.0 + 4.0 * dev["E"] - 1.5 * dev["C"]


def breakdown_current(dev, vds) -> np.ndarray:
    """Off-state |Id| in A up to and through avalanche."""
    vds = np.asarray(vds, float)
    off = drain_current(dev, 0.0, vds, 0.0)
    return off + 1e-9 * dev["nf"] * np.exp((vds - breakdown_voltage(dev)) / 0.35)


def curve_current(curve: str, dev, variant: dict, x: np.ndarray) -> np.ndarray:
    """The measured quantity of one curve (x is the negated swept terminal voltage of a PLD)."""
    if curve == "breakdown":
        return breakdown_current(dev, x)
    if curve in ("id-vg-sat", "id-vg-lin"):
        vds = 3.3 if curve == "id-vg-sat" else 0.05
        return drain_current(dev, x, vds, variant["Vb"])
    vbs = 0.0 if curve == "id-vd-0" else 3.3
    return drain_current(dev, -variant["Vg"], x, vbs)


def columns_of(devices: pd.DataFrame) -> dict:
    """The devices' inputs as (n, 1) columns, for the physics above."""
    return {k: devices[k].to_numpy(float)[:, None] for k in BASE_COLS}


def query_current(curve: str, queries: pd.DataFrame) -> np.ndarray:
    """|Id| in A at every row of a curve's queries (curve_queries: the device inputs, the bias, x)."""
    dev = {k: queries[k].to_numpy(float) for k in BASE_COLS}
    bias = {name: queries[name].to_numpy(float) for name in queries.columns[len(BASE_COLS):-1]}
    return curve_current(curve, dev, bias, queries.iloc[:, -1].to_numpy(float))


def log_current(current: np.ndarray) -> np.ndarray:
    """log10 of |Id| in A, floored at FLOOR_CURRENT: what the main models learn and predict."""
    return np.log10(np.clip(current, FLOOR_CURRENT, None))


# ---------------------------------------------------------------- devices ---
def training_devices(n: int, seed: int) -> pd.DataFrame:
    """A Latin hypercube over the process window around the nominal device."""
    unit = qmc.LatinHypercube(d=len(BASE_COLS), seed=seed).random(n)
    return pd.DataFrame(
        {k: NOMINAL[k] + WINDOW * SPREAD[k] * (2.0 * unit[:, i] - 1.0) for i, k in enumerate(BASE_COLS)}
    )


def monte_carlo_devices(n: int, seed: int) -> pd.DataFrame:
    """The nominal device (index "nominal"), then n devices with Gaussian process spreads."""
    rng = np.random.default_rng(seed)
    draws = np.clip(rng.standard_normal((n, len(BASE_COLS))), -3.0, 3.0)
    mc = pd.DataFrame({k: NOMINAL[k] + SPREAD[k] * draws[:, i] for i, k in enumerate(BASE_COLS)},
                      index=[f"mc{i:03d}" for i in range(n)])
    return pd.concat([pd.DataFrame(NOMINAL, index=["nominal"]), mc])[BASE_COLS]


# ---------------------------------------------------------------- training --
def training_rows(devices: pd.DataFrame, rng: np.random.Generator) -> dict:
    """Per curve type: the query rows its models see for these devices (curve_queries: the whole
    grid of the curve in every bias), the noisy measured |Id| in A, and the curve's x grid."""
    data = {}
    for curve in CURVES:
        queries = mos_utils.curve_queries(devices, DEVICE_TYPE, curve)
        current = query_current(curve, queries)
        current = current * rng.lognormal(0.0, NOISE, current.shape)
        X = queries.to_numpy()
        point = queries.index.get_level_values("point").to_numpy()
        x_grid = X[: point.max() + 1, -1]  # the first device's first variant
        # The first points of the sweep, where the currents of all biases meet on the leakage
        # floor, are few among many rows: repeat them so that the fit does not neglect them.
        points, repeat = FLOOR[curve]
        floor = point < points
        data[curve] = (np.vstack([X] + [X[floor]] * repeat), np.concatenate([current] + [current[floor]] * repeat),
                       x_grid)
    return data


def scaled(factor: float) -> FunctionTransformer:
    return FunctionTransformer(functools.partial(np.multiply, factor))


def with_log_vd(n_columns: int, floor: float = LOG_VD_FLOOR, clip_vd: bool = False) -> ColumnTransformer:
    """The query columns (|Vd| last) and, after them, log10(max(|Vd|, floor)) and log10 of the
    subthreshold factor 1 - exp(-|Vd|/VT), which a current below threshold follows near Vd = 0;
    with clip_vd, |Vd| itself is held at the floor too, so that a model fitted above it stays flat
    below it, and otherwise a last column marks Vd = 0, where no current flows."""
    def clip(at: float = floor):
        return FunctionTransformer(np.clip, kw_args={"a_min": at, "a_max": None})

    columns = [
        ("inputs", "passthrough", list(range(n_columns - 1))),
        ("vd", clip() if clip_vd else "passthrough", [n_columns - 1]),
        ("log_vd", make_pipeline(clip(), FunctionTransformer(np.log10)), [n_columns - 1]),
        ("log_sub", make_pipeline(scaled(-1.0 / VT), FunctionTransformer(np.expm1), FunctionTransformer(np.negative),
                                  clip(1e-6), FunctionTransformer(np.log10)), [n_columns - 1]),
    ]
    if not clip_vd:
        columns.append(("at_zero", FunctionTransformer(functools.partial(np.isclose, b=0.0, atol=0.0)),
                        [n_columns - 1]))
    return ColumnTransformer(columns)


def network(width: int, seed: int, epochs: int) -> MLPRegressor:
    return MLPRegressor(hidden_layer_sizes=(width, width), activation="tanh", batch_size=256,
                        learning_rate_init=3e-3, max_iter=epochs, tol=0.0, random_state=seed)


def main_model(curve: str, n_columns: int) -> VotingRegressor:
    """Three small networks that differ in size and seed; their disagreement is the model spread.
    Their predictions of log10|Id| stop at the floor, log10 of FLOOR_CURRENT."""
    swept_in_vd = curve in SWEPT_IN_VD
    front = [with_log_vd(n_columns)] if swept_in_vd else []
    # breakdown has a fifth of the rows of the other curves
    epochs = EPOCHS * 5 if curve == "breakdown" else OUTPUT_EPOCHS if swept_in_vd else EPOCHS

    def member(width: int, seed: int):
        fitted = make_pipeline(*front, StandardScaler(), network(width, seed, epochs))
        return TransformedTargetRegressor(regressor=fitted, func=np.positive, check_inverse=False,
                                          inverse_func=functools.partial(np.maximum, np.log10(FLOOR_CURRENT)))

    return VotingRegressor([(f"mlp{w}", member(w, seed)) for seed, w in enumerate((24, 32, 40))])


def companion_model(n_columns: int, vd_min: float) -> VotingRegressor:
    """Three networks like the main model's for ln|Id|, each predicting |Id| in A, fitted from
    vd_min on; below it they see vd_min, where the blend gives them no weight anyway."""
    def member(width: int, seed: int):
        in_log = make_pipeline(with_log_vd(n_columns, vd_min, clip_vd=True), StandardScaler(),
                               network(width, seed, OUTPUT_EPOCHS))
        return TransformedTargetRegressor(regressor=in_log, func=np.log, inverse_func=np.exp)

    return VotingRegressor([(f"mlp{w}", member(w, 10 + seed)) for seed, w in enumerate((24, 32, 40))])


# Output curves get a companion fitted on the upper part of the sweep only, where the blend uses
# it: the blend weights it by the point index along the curve, and at the 19th of 101 points
# (|Vd| = 0.66 V), where its fit begins, its share is still below 1 %. Its networks spend all of
# their fit on that part, and the blended curves are closer to the truth there than the main
# models alone.
COMPANIONS = {"id-vd-0": 18, "id-vd-3.3": 18}


def fit_one(name: str, model, X: np.ndarray, y: np.ndarray) -> tuple:
    # One thread per fit: the fits already run side by side, and the same arithmetic on any
    # machine gives the same models.
    with warnings.catch_warnings(), threadpool_limits(1):
        # A fixed number of epochs is the demo's time budget, not a failure to converge.
        warnings.simplefilter("ignore", ConvergenceWarning)
        return name, model.fit(X, y)


def fit_models(data: dict) -> dict:
    """The models mapping; the fits run side by side in worker processes."""
    jobs = []
    for curve, (X, current, x_grid) in data.items():
        jobs.append((curve, main_model(curve, X.shape[1]), X, log_current(current)))
        if curve in COMPANIONS:
            vd_min = x_grid[COMPANIONS[curve]]
            used = X[:, -1] >= vd_min
            companion = companion_model(X.shape[1], vd_min)
            jobs.append((curve + ".linear", companion, X[used], current[used]))
    fitted = Parallel(n_jobs=min(len(jobs), os.cpu_count() or 1))(delayed(fit_one)(*job) for job in jobs)
    return {DEVICE_TYPE: dict(fitted)}


# ---------------------------------------------------------------- serving ---
class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:  # keep the demo's output to its own lines
        pass


def serve(directory: Path):
    handler = functools.partial(QuietHandler, directory=str(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def show_dump_info(path: Path) -> None:
    """`zemlon info` of the dump: its header, read without deserialising anything."""
    print(f"\n$ zemlon info {path}")
    sys.stdout.flush()
    from zemlon.cli import main as zemlon_command

    zemlon_command(["info", str(path)])
    sys.stdout.flush()


# ---------------------------------------------------------------- results ---
def with_truth(curves: pd.DataFrame, devices: pd.DataFrame) -> pd.DataFrame:
    """Add y_true, the synthetic truth log10|Id| without noise (floored at FLOOR_CURRENT), beside
    each prediction. The rows of one curve type come in the order of its queries (device,
    variant, point), the order curve_queries gives them in."""
    curves = curves.copy()
    curves["y_true"] = np.nan
    for curve in pd.unique(curves["curve_type"]):
        rows = (curves["curve_type"] == curve).to_numpy()
        ids = pd.unique(curves.loc[rows, "device"])
        queries = mos_utils.curve_queries(devices.loc[ids], DEVICE_TYPE, curve)
        curves.loc[rows, "y_true"] = log_current(query_current(curve, queries))
    return curves


def monotone_in_vd(curves: pd.DataFrame) -> pd.DataFrame:
    """Output and breakdown curves as their running maximum along |Vd|: the truth never falls
    there, while the networks' curves may dip by a few thousandths of a decade where they are
    nearly flat. The rows of a curve lie in grid order, |Vd| rising."""
    curves = curves.copy()
    rows = curves["curve_type"].isin(SWEPT_IN_VD).to_numpy()
    swept = curves.loc[rows]
    keys = [swept["device"], swept["curve_type"], swept["curve_variant"]]
    curves.loc[rows, "y"] = swept["y"].groupby(keys, observed=True, sort=False).cummax()
    return curves


def write_curves(curves: pd.DataFrame, out_dir: Path) -> Path:
    """The long table as parquet, each column's meaning and unit in the file's metadata (the
    field's "description" and "unit", and all of them as JSON under "columns"); as CSV with the
    same in a comment at its head when no parquet engine is installed."""
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        path = out_dir / "demo_curves.csv"
        head = [TABLE_NOTE] + [f"{name}: {meaning}" + (f" [{unit}]" if unit else "")
                               for name, (meaning, unit) in COLUMNS.items()]
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write("".join(f"# {line}\n" for line in head))
            curves.to_csv(f, index=False)
    else:
        path = out_dir / "demo_curves.parquet"
        table = pa.Table.from_pandas(curves, preserve_index=False)
        fields = [field.with_metadata({"description": COLUMNS[field.name][0], "unit": COLUMNS[field.name][1]})
                  for field in table.schema]
        columns = {name: {"description": meaning, "unit": unit} for name, (meaning, unit) in COLUMNS.items()}
        metadata = dict(table.schema.metadata or {}, description=TABLE_NOTE, columns=json.dumps(columns))
        pq.write_table(pa.Table.from_arrays(table.columns, schema=pa.schema(fields, metadata=metadata)), path)
    return path


def curve_of(curves: pd.DataFrame, device: str, curve: str, label: str) -> tuple:
    rows = curves[(curves["device"] == device) & (curves["curve_type"] == curve) & (curves["curve_variant"] == label)]
    return rows["x"].to_numpy(), rows["y"].to_numpy(), rows["y_std"].to_numpy(), rows["y_true"].to_numpy()


def crossing(x: np.ndarray, log_id: np.ndarray, level: float) -> float:
    """The first x at which a rising log10|Id| curve reaches log10 of `level` (linear between points)."""
    above = np.nonzero(log_id >= np.log10(level))[0]
    if len(above) == 0 or above[0] == 0:
        return float("nan")
    i = above[0]
    return float(np.interp(np.log10(level), log_id[i - 1 : i + 1], x[i - 1 : i + 1]))


VTH_CRITERION = 2e-7  # A per µm of width: threshold where |Id|/W = 0.2 µA/µm at |Vd| = 0.05 V
BV_CRITERION = 1e-7  # A per µm of width: breakdown where |Id|/W = 0.1 µA/µm


def key_figures(curves: pd.DataFrame, device: str, dev: dict) -> list[tuple]:
    """Threshold voltage, on- and off-current and breakdown voltage, every current per µm of width:
    rows of (name, criterion, unit, number format, predicted, true)."""
    width = dev["Finger Width"] * dev["nf"]  # µm
    rows = []
    x, y, _, t = curve_of(curves, device, "id-vg-lin", "Vb=0.00")
    fine = np.linspace(x[0], x[-1], 20001)
    true_lin = np.log10(drain_current(dev, fine, 0.05, 0.0) / width)
    rows.append(("threshold voltage |Vth|", f"|Id| = {VTH_CRITERION * 1e6:.1f} µA/µm at Vd = −0.05 V", "V", ".3f",
                 crossing(x, y - np.log10(width), VTH_CRITERION), crossing(fine, true_lin, VTH_CRITERION)))
    x, y, _, _ = curve_of(curves, device, "id-vd-0", "Vg=-3.30")
    rows.append(("on-current |Ion|", "Vg = Vd = −3.3 V", "µA/µm", ".0f",
                 10 ** np.interp(3.3, x, y) * 1e6 / width, drain_current(dev, 3.3, 3.3, 0.0) * 1e6 / width))
    x, y, _, _ = curve_of(curves, device, "id-vg-sat", "Vb=0.00")
    rows.append(("off-current |Ioff|", "Vg = 0, Vd = −3.3 V", "pA/µm", ".3f",
                 10 ** np.interp(0.0, x, y) * 1e12 / width, drain_current(dev, 0.0, 3.3, 0.0) * 1e12 / width))
    x, y, _, _ = curve_of(curves, device, "breakdown", "default")
    fine = np.linspace(x[0], x[-1], 30001)
    rows.append(("breakdown voltage |BV|", f"|Id| = {BV_CRITERION * 1e6:.1f} µA/µm at Vg = 0", "V", ".2f",
                 crossing(x, y - np.log10(width), BV_CRITERION),
                 crossing(fine, np.log10(breakdown_current(dev, fine) / width), BV_CRITERION)))
    return rows


def print_key_figures(rows: list[tuple], dev: dict) -> None:
    width = dev["Finger Width"] * dev["nf"]
    print(f"\nnominal device: every current per µm of width (W = finger width × fingers = {width:g} µm)")
    print(f"{'':<24} {'criterion':<36} {'predicted':>10} {'truth':>10}")
    for name, criterion, unit, fmt, predicted, true in rows:
        print(f"{name:<24} {criterion:<36} {predicted:>10{fmt}} {true:>10{fmt}}  {unit}")


def device_text(dev: dict) -> str:
    lines = []
    for k in BASE_COLS:
        name, unit = INPUT_NAMES[k]
        spread = f" ± {SPREAD[k]:g}" if SPREAD[k] else ""
        lines.append(f"{name} = {dev[k]:g}{spread}{' ' + unit if unit else ''}")
    return "\n".join(lines)


def figure(curves: pd.DataFrame, devices: pd.DataFrame, n_mc: int, figures: list[tuple]):
    """The demo's figure: per curve type the nominal device's curves (model mean, ± 1 std of the
    submodels, the truth) and the 5–95 % band of the Monte-Carlo devices; transfer curves also
    zoomed on their rise, the key figures and the nominal device's inputs beside them."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, Rectangle

    plt.rcParams.update({"font.size": 12, "axes.titlesize": 14, "axes.labelsize": 12, "legend.fontsize": 10.5})
    fig, grid = plt.subplots(3, 3, figsize=(16, 15), constrained_layout=True)
    panels = {"id-vg-sat": grid[0, 0], "id-vg-lin": grid[0, 1], "breakdown": grid[0, 2],
              "id-vd-0": grid[2, 0], "id-vd-3.3": grid[2, 1]}
    zooms = {"id-vg-sat": grid[1, 0], "id-vg-lin": grid[1, 1]}
    # log10 of each row's device width in µm, to give currents per µm of width
    width = np.log10((devices["Finger Width"] * devices["nf"]).to_numpy(float))
    log_w = width[pd.Index(devices.index).get_indexer(curves["device"])]
    nominal_w = width[devices.index.get_loc("nominal")]
    mc = (curves["device"] != "nominal").to_numpy()
    table = curves[["curve_type", "curve_variant", "x"]].assign(y_w=curves["y"] - log_w)[mc]
    band = table.groupby(["curve_type", "curve_variant", "x"], observed=True, sort=False, dropna=False)[["y_w"]]
    low, high = band.quantile(0.05), band.quantile(0.95)

    def draw(ax, curve: str, zoomed: bool) -> None:
        title, bias, var_name, unit = PANELS[curve]
        factor, scale = CURRENT_AXES[unit]
        column, shift = "y_w", nominal_w
        labels = list(pd.unique(curves.loc[curves["curve_type"] == curve, "curve_variant"]))
        colours = plt.cm.viridis(np.linspace(0.0, 0.85, len(labels)))
        for label, colour in zip(labels, colours):
            x, y, s, t = curve_of(curves, "nominal", curve, label)
            name = f"{var_name} = {float(label.split('=')[1]):g} V".replace("-", "−") if var_name else None
            lo, hi = (factor * 10 ** q.loc[(curve, label), column].reindex(x).to_numpy() for q in (low, high))
            ax.fill_between(x, lo, hi, color=colour, alpha=0.3, lw=0, gid="monte-carlo band")
            ax.plot(x, lo, x, hi, color=colour, lw=0.7)
            ax.fill_between(x, factor * 10 ** (y - s - shift), factor * 10 ** (y + s - shift), color=colour,
                            alpha=0.6, lw=0)
            ax.plot(x, factor * 10 ** (t - shift), color="black", lw=0.9, ls=(0, (2, 2)))
            ax.plot(x, factor * 10 ** (y - shift), color=colour, lw=1.8, label=name)
        ax.set_yscale(scale)
        if scale == "linear":
            ax.set_ylim(bottom=0.0)
        if var_name and not zoomed:
            # Room above the curves for the legend, so that it covers none of them.
            low_y, high_y = ax.get_ylim()
            ax.set_ylim(low_y, high_y * 1.6 if scale == "linear" else high_y * (high_y / low_y) ** 0.45)
        ax.set_title(title + (f" ({bias})" if bias else "") + (", grey box zoomed" if zoomed else ""))
        ax.set_xlabel("−Vg (V)" if curve.startswith("id-vg") else "−Vd (V)")
        ax.set_ylabel(f"|Id|/W ({unit})")
        ax.grid(alpha=0.3, which="major")
        if var_name and not zoomed:
            ax.legend(loc="upper left", ncols=2, title=f"{var_name} (nominal device)")

    for curve, ax in panels.items():
        draw(ax, curve, zoomed=False)
    for curve, ax in zooms.items():
        draw(ax, curve, zoomed=True)
        (x0, x1), (y0, y1) = ZOOMS[curve]
        ax.set_xlim(x0, x1)
        ax.set_ylim(y0, y1)
        panels[curve].add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, edgecolor="0.35", lw=1.0))
    sample = plt.cm.viridis(0.42)
    styles = [
        Line2D([], [], color=sample, lw=1.8, label="model prediction, nominal device"),
        Patch(color=sample, alpha=0.6, lw=0, label="± 1 std of the model's submodels"),
        Patch(facecolor=(*sample[:3], 0.3), edgecolor=sample, lw=0.7,
              label=f"5–95 % of {n_mc} Monte-Carlo devices (model)"),
        Line2D([], [], color="black", lw=0.9, ls=(0, (2, 2)), label="synthetic truth, nominal device"),
    ]
    legend, info = grid[1, 2], grid[2, 2]
    legend.axis("off")
    info.axis("off")
    legend.legend(handles=styles, loc="upper left", frameon=False, fontsize=12, borderaxespad=0)
    legend.text(0.0, 0.55, "W = finger width × fingers; output and breakdown\ncurves: running maximum along |Vd| "
                "of the\nmodels' curves (|Id| never falls as |Vd| rises)", va="top", fontsize=11, linespacing=1.35)
    rows = "\n".join(f"{name:<24}{p:>9{fmt}}{t:>9{fmt}} {unit}" for name, _, unit, fmt, p, t in figures)
    info.text(0.0, 1.0, "Nominal device (± process spread, 1 std)\n" + device_text(NOMINAL), va="top",
              fontsize=11, linespacing=1.35)
    info.text(0.0, 0.36, f"{'':<24}{'model':>9}{'truth':>9}\n" + rows, va="top", family="monospace", fontsize=10)
    fig.suptitle("Synthetic p-channel devices (PLD): curves predicted by the models read back from the dump",
                 fontsize=15)
    return fig


def plot(curves: pd.DataFrame, devices: pd.DataFrame, path: Path, n_mc: int, figures: list[tuple]) -> None:
    import matplotlib.pyplot as plt

    fig = figure(curves, devices, n_mc, figures)
    fig.savefig(path, dpi=100)
    plt.close(fig)


KEY_HELP = ("a passphrase is a key of 32 random bytes, given as its Base64 text (not a password): make one "
            "with `zemlon keygen`, e.g. export {name}=$(zemlon keygen)")


def demo_key(parser: argparse.ArgumentParser, name: str | None) -> str:
    """The passphrase for save_dump: "auto" (a fresh key) without --passphrase-env, else the key in
    that environment variable, checked to be one before anything is trained. The value itself is
    never shown."""
    if not name:
        return "auto"
    if name not in os.environ:
        parser.error(f"--passphrase-env names the environment variable that holds the key, and {name!r} is not "
                     "set" + ("" if name.isidentifier() else " (it does not look like a variable name: give the "
                                                              "variable's name, not its value)")
                     + "; " + KEY_HELP.format(name="DEMO_KEY"))
    value = os.environ[name]
    try:
        key = base64.b64decode(value.strip(), validate=True)
    except (binascii.Error, ValueError):
        key = b""
    if len(key) != 32:
        parser.error(f"the value of ${name} is not a key: {KEY_HELP.format(name=name)}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=OUT_DIR, help="folder for the dump, the curves and the PNG")
    parser.add_argument("--devices", type=int, default=MONTE_CARLO_DEVICES, help="Monte-Carlo devices")
    parser.add_argument("--passphrase-env", metavar="NAME",
                        help="encrypt the dump under the key (Base64) in this environment variable, so that it "
                             "can be opened again; by default a fresh key is drawn and kept nowhere")
    args = parser.parse_args(argv)
    # The key is checked before minutes go into training: a wrong one would only fail at the save.
    passphrase = demo_key(parser, args.passphrase_env)
    out_dir = args.out
    out_dir.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()

    train = training_devices(TRAINING_DEVICES, seed=7)
    models = fit_models(training_rows(train, np.random.default_rng(7)))
    companions = sum(name.endswith(".linear") for name in models[DEVICE_TYPE])
    print(f"trained {len(models[DEVICE_TYPE]) - companions} models and {companions} linear companions "
          f"on {len(train)} synthetic devices "
          f"({time.perf_counter() - t0:.1f} s)")

    dump = out_dir / "pld_models.mtd"
    meta = {"device_type": DEVICE_TYPE, "training_devices": len(train), "nominal": NOMINAL, "source": "zemlon demo"}
    # The key is never written next to the dump: either the caller's own (from the environment)
    # or a fresh one that lives only in this process.
    result = mtdump.save_dump(models, dump, passphrase=passphrase, meta=meta)
    keys = {k: v for k, v in result.items() if k != "path"}
    server = serve(out_dir)
    try:
        url = f"http://127.0.0.1:{server.server_port}/{dump.name}"
        loaded = mtdump.load_dump(url, **keys)
    finally:
        server.shutdown()
        server.server_close()
    kept = f"key from ${args.passphrase_env}" if args.passphrase_env else "fresh key, kept nowhere"
    print(f"saved {dump} (encrypted, {kept}; checksum {result['checksum'][:16]}...); "
          f"read back from {url}")
    show_dump_info(dump)

    devices = monte_carlo_devices(args.devices, seed=2026)
    print(f"\nnominal device fingerprint {obj_to_hash(NOMINAL)}; predicting its curves and those of "
          f"{args.devices} Monte-Carlo devices")
    sys.stdout.flush()
    start = time.perf_counter()
    mos_utils.predict_curves_for_devices(loaded, devices, DEVICE_TYPE)
    by_models = time.perf_counter() - start
    start = time.perf_counter()
    curves = mos_utils.predict_curves_for_devices(loaded, devices, DEVICE_TYPE, progress=True, engine="native",
                                                  n_jobs=-1)
    native = time.perf_counter() - start
    print(f"predicted in {by_models:.2f} s by the models' own predict, in {native:.2f} s by the native engine "
          f"on all cores ({by_models / native:.1f}x)")
    curves = with_truth(monotone_in_vd(curves), devices)
    table = write_curves(curves, out_dir)
    print(f"wrote {table} ({curves['device'].nunique()} devices, "
          f"{curves.groupby(['device', 'curve_type', 'curve_variant'], observed=True).ngroups} curves, "
          f"{len(curves)} rows)")

    figures = key_figures(curves, "nominal", NOMINAL)
    print_key_figures(figures, NOMINAL)
    png = out_dir / "demo_curves.png"
    plot(curves, devices, png, args.devices, figures)
    print(f"\nwrote {png} ({time.perf_counter() - t0:.1f} s in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
