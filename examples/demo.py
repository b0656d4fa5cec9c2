"""zemlon demo: train MOS curve models, ship them as an encrypted dump over HTTP, predict curves.

1. Synthetic measurements of "PLD" devices from a compact physical current model
   (smooth subthreshold-to-strong-inversion transition, body effect, channel-length
   modulation, drain-induced leakage and avalanche breakdown, measurement noise).
2. One scikit-learn VotingRegressor per curve type (three different regressors each) and,
   for the output curves, a linear companion model of the current in amperes.
3. The models mapping is saved with save_dump(..., passphrase="auto", meta=...), served from a
   local HTTP server on 127.0.0.1 and read back with load_dump(url, **keys).
4. predict_curves_for_inputs gives all 21 curves of a new device; a table is printed and a
   PNG with one panel per curve type (mean curve and +-1 std band per variant) is written.

Run it with `bash tools/dev.sh demo` (it installs matplotlib); the PNG goes to out/.
"""

from __future__ import annotations

import argparse
import functools
import http.server
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.compose import TransformedTargetRegressor
from sklearn.ensemble import ExtraTreesRegressor, HistGradientBoostingRegressor, VotingRegressor
from sklearn.linear_model import Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import PolynomialFeatures, StandardScaler

from zemlon.curve import mos_utils
from zemlon.curve.mos_utils import predict_curves_for_inputs
from zemlon.utils.hash import obj_to_hash
from zemlon.utils.mtdump import load_dump, save_dump

OUT_DIR = Path(__file__).resolve().parent.parent / "out"
BASE_COLS = mos_utils._DEVICE_CONFIG["PLD"]["BASE_INPUT_COLS"]
VT = 0.02585  # thermal voltage at 300 K, V


# ---------------------------------------------------------------- physics ---
def random_devices(rng: np.random.Generator, n: int) -> pd.DataFrame:
    """Geometry and process inputs of n devices, under the model's input labels."""
    return pd.DataFrame(
        {
            "Finger Width": rng.uniform(1.0, 10.0, n),  # um
            "Length": rng.uniform(0.18, 1.0, n),  # um
            "nf": rng.integers(1, 5, n).astype(float),  # fingers
            "Si pitch": rng.uniform(0.5, 2.0, n),  # um
            "A": rng.uniform(0.0, 1.0, n),  # oxide thickness knob
            "C": rng.uniform(0.0, 1.0, n),  # channel doping knob
            "E": rng.uniform(0.0, 1.0, n),  # drift-region knob
        }
    )[BASE_COLS]


def drain_current(dev: pd.Series, vgs, vds, vbs) -> np.ndarray:
    """|Id| in A of a device: EKV-style interpolation between weak and strong inversion."""
    vgs, vds = np.asarray(vgs, float), np.asarray(vds, float)
    w = dev["Finger Width"] * dev["nf"] * 1e-6
    length = dev["Length"] * 1e-6
    cox = 3.45e-11 / ((2.0 + 4.0 * dev["A"]) * 1e-9)  # F/m^2
    beta = 0.012 * cox * w / length  # mobility 120 cm^2/Vs
    phi, gamma = 0.8, 0.35 + 0.25 * dev["C"]
    vth = 0.35 + 0.25 * dev["A"] + 0.15 * dev["C"] + gamma * (np.sqrt(phi + vbs) - np.sqrt(phi))
    n = 1.25 + 0.2 * dev["C"]
    i_spec = 2.0 * n * beta * VT**2
    f = np.log1p(np.exp((vgs - vth) / (2 * n * VT))) ** 2
    r = np.log1p(np.exp((vgs - vth - n * vds) / (2 * n * VT))) ** 2
    clm = 1.0 + (0.04 / dev["Length"]) * vds
    leak = 1e-13 * w * 1e6 * (1.0 + vds) * (0.5 + dev["Si pitch"])
    return i_spec * (f - r) * clm + leak


def breakdown_current(dev: pd.Series, vds) -> np.ndarray:
    """Off-state |Id| up to avalanche: the breakdown voltage grows with the drift knob E."""
    vds = np.asarray(vds, float)
    bv = 9.0 + 4.0 * dev["E"] - 1.5 * dev["C"]
    off = drain_current(dev, 0.0, vds, 0.0)
    return off + 1e-9 * dev["nf"] * np.exp((vds - bv) / 0.35)


def curve_current(curve: str, dev: pd.Series, variant: dict, x: np.ndarray) -> np.ndarray:
    """The measured quantity of one curve (x is the negated terminal voltage of a PLD)."""
    if curve == "breakdown":
        return breakdown_current(dev, x)
    if curve in ("id-vg-sat", "id-vg-lin"):
        vds = 3.3 if curve == "id-vg-sat" else 0.05
        return drain_current(dev, x, vds, variant["Vb"])
    vbs = 0.0 if curve == "id-vd-0" else 3.3
    return drain_current(dev, -variant["Vg"], x, vbs)


# ---------------------------------------------------------------- training --
def training_rows(devices: pd.DataFrame, rng: np.random.Generator):
    """Per curve type: the query matrix rows the models see (base inputs, variant, x) and
    log10 and linear targets with 3% multiplicative measurement noise."""
    table = mos_utils._DEVICE_CONFIG["PLD"]["CURVE_INFO"]
    data = {}
    for curve, entry in table.items():
        xs, ys = [], []
        x_grid = entry["x_range"][::4]
        for _, dev in devices.iterrows():
            for variant in entry["variants"].values():
                current = curve_current(curve, dev, variant, x_grid)
                current = current * rng.lognormal(0.0, 0.03, current.shape)
                static = np.concatenate([dev.to_numpy(float), np.array(list(variant.values()), float)])
                xs.append(np.hstack([np.tile(static, (len(x_grid), 1)), x_grid.reshape(-1, 1)]))
                ys.append(current)
        data[curve] = (np.vstack(xs), np.concatenate(ys))
    return data


def fit_models(data) -> dict:
    models = {}
    for curve, (X, current) in data.items():
        ensemble = VotingRegressor(
            [
                ("hgb", HistGradientBoostingRegressor(max_iter=150, learning_rate=0.1, random_state=0)),
                ("trees", ExtraTreesRegressor(n_estimators=40, min_samples_leaf=2, random_state=0, n_jobs=1)),
                ("knn", make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=4, weights="distance"))),
            ]
        )
        models[curve] = ensemble.fit(X, np.log10(current))
        if curve.startswith("id-vd"):
            # Past pinch-off the output current is a smooth function of the inputs: a quadratic
            # ridge fitted on ln(Id) there, predicting amperes, takes over the high-Vd end of
            # the curve from the trees, which plateau in steps.
            companion = TransformedTargetRegressor(
                regressor=make_pipeline(StandardScaler(), PolynomialFeatures(2), Ridge(alpha=1e-2)),
                func=np.log,
                inverse_func=np.exp,
            )
            saturated = X[:, -1] >= 1.0
            models[curve + ".linear"] = companion.fit(X[saturated], current[saturated])
    return {"PLD": models}


# ---------------------------------------------------------------- serving ---
class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:  # keep the demo's output to the table
        pass


def serve(directory: Path):
    handler = functools.partial(QuietHandler, directory=str(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---------------------------------------------------------------- report ----
def print_table(records: list[dict]) -> None:
    print(f"{'curve':<11} {'variant':<9} {'y min':>8} {'y max':>8} {'mean std':>9}  ({records[0]['y_unit']})")
    for r in records:
        y = np.asarray(r["y_coords"])
        print(
            f"{r['curve_type']:<11} {r['curve_variant'] or '-':<9} {y.min():8.3f} {y.max():8.3f} "
            f"{np.mean(r['y_coords_std']):9.4f}"
        )


def plot(records: list[dict], device: pd.Series, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    curves = list(dict.fromkeys(r["curve_type"] for r in records))
    fig, axes = plt.subplots(1, len(curves), figsize=(4.2 * len(curves), 4.0), constrained_layout=True)
    for ax, curve in zip(axes, curves):
        for r in (r for r in records if r["curve_type"] == curve):
            x, y, s = (np.asarray(r[k]) for k in ("x_coords", "y_coords", "y_coords_std"))
            (line,) = ax.plot(x, y, lw=1.6, label=r["curve_variant"] or "default")
            ax.fill_between(x, y - s, y + s, color=line.get_color(), alpha=0.25, lw=0)
        ax.set_title(curve)
        ax.set_xlabel(f"{r['x_label']} ({r['x_unit']})")
        ax.set_ylabel(f"{r['y_label']} ({r['y_unit']})")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=7)
    geometry = ", ".join(f"{k}={device[k]:.3g}" for k in BASE_COLS)
    fig.suptitle(f"PLD device ({geometry}): mean of the submodels, band = +-1 std", fontsize=9)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=OUT_DIR, help="folder for the PNG (default: out/)")
    out_dir = parser.parse_args(argv).out
    t0 = time.perf_counter()
    rng = np.random.default_rng(7)
    devices = random_devices(rng, 40)
    models = fit_models(training_rows(devices, rng))
    print(f"trained {len(models['PLD'])} models on {len(devices)} synthetic devices "
          f"({time.perf_counter() - t0:.1f} s)")

    with tempfile.TemporaryDirectory() as tmp:
        result = save_dump(
            models,
            Path(tmp) / "pld_models.mtd",
            passphrase="auto",
            meta={"device_type": "PLD", "training_devices": len(devices), "source": "zemlon demo"},
        )
        keys = {k: v for k, v in result.items() if k != "path"}
        server = serve(Path(tmp))
        try:
            url = f"http://127.0.0.1:{server.server_port}/pld_models.mtd"
            loaded, info = load_dump(url, return_info=True, **keys)
        finally:
            server.shutdown()
            server.server_close()
    print(f"saved {Path(result['path']).name}, checksum {result['checksum'][:16]}..., encrypted; "
          f"read back from {url} (meta: {info['meta']})")

    device = random_devices(np.random.default_rng(2026), 1).iloc[0]
    records = predict_curves_for_inputs(loaded, device, "PLD")
    print(f"device fingerprint {obj_to_hash(device.to_dict())}: {len(records)} curves\n")
    print_table(records)

    out_dir.mkdir(parents=True, exist_ok=True)
    png = out_dir / "demo_curves.png"
    plot(records, device, png)
    print(f"\nwrote {png} ({time.perf_counter() - t0:.1f} s in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
