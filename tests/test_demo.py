"""The demo that the README's first command runs: trains, dumps, serves, predicts many devices,
tabulates and plots; and its models are physically sound on its own synthetic devices."""

import base64
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from zemlon.curve.mos_utils import predict_curves_for_devices
from zemlon.utils.mtdump import load_dump

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

# Tolerances in decades of |Id|. The measurements carry 3 % noise (0.013 decade): curves of
# neighbouring biases may cross by a little more than that, never by a visible step. Output and
# breakdown curves never fall as |Vd| rises, beyond the rounding of a float.
DIP = 0.03
ROUNDING = 1e-12
ERROR = {"max": 0.2, "p99": 0.08, "mean": 0.02}
KEY = base64.b64encode(bytes(range(32))).decode()


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    env = dict(os.environ, DEMO_TEST_KEY=KEY)
    proc = subprocess.run([sys.executable, str(DEMO), "--out", str(out), "--passphrase-env", "DEMO_TEST_KEY"],
                          capture_output=True, text=True, timeout=600, cwd=out, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return out, proc.stdout


@pytest.fixture(scope="module")
def curves(demo_run):
    out, _ = demo_run
    frame = pd.read_parquet(out / "demo_curves.parquet")
    assert list(frame.columns) == ["device", "curve_type", "curve_variant", "x", "y", "y_std", "y_true"]
    for col in ("curve_type", "curve_variant"):
        frame[col] = frame[col].astype(str)
    return frame


def test_demo_writes_its_outputs_and_shows_the_dump(demo_run):
    out, stdout = demo_run
    assert "read back from http://127.0.0.1:" in stdout
    assert f"$ zemlon info {out / 'pld_models.mtd'}" in stdout and '"device_type": "PLD"' in stdout
    models = load_dump(out / "pld_models.mtd", passphrase=KEY)
    assert set(models["PLD"]) == {"breakdown", "id-vg-sat", "id-vg-lin", "id-vd-0", "id-vd-3.3",
                                 "id-vd-0.linear", "id-vd-3.3.linear"}
    png = out / "demo_curves.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 50_000
    figures = [line.split() for line in stdout.splitlines() if line.split()[:1] in (["threshold"], ["on-current"],
                                                                                   ["off-current"], ["breakdown"])]
    assert len(figures) == 4


def test_the_key_figures_of_the_nominal_device_match_the_truth(demo_run):
    _, stdout = demo_run
    # one normalisation, said once: every current and current criterion per µm of width
    assert "every current per µm of width (W = finger width × fingers = 10 µm)" in stdout
    units = {line.split()[0]: line.split()[-1] for line in stdout.splitlines()
             if line.split()[:1] in (["threshold"], ["on-current"], ["off-current"], ["breakdown"])}
    assert units == {"threshold": "V", "on-current": "µA/µm", "off-current": "pA/µm", "breakdown": "V"}
    criteria = [line for line in stdout.splitlines() if line.startswith(("threshold", "breakdown"))]
    assert all("µA/µm at" in line for line in criteria)
    rows = {line.split()[0]: line.split() for line in stdout.splitlines()
            if line.split()[:1] in (["threshold"], ["on-current"], ["off-current"], ["breakdown"])}
    # name ... predicted truth unit: the two numbers stand before the unit
    value = {k: (float(v[-3]), float(v[-2])) for k, v in rows.items()}
    assert abs(value["threshold"][0] - value["threshold"][1]) < 0.02  # V
    assert abs(value["breakdown"][0] - value["breakdown"][1]) < 0.1  # V
    for name in ("on-current", "off-current"):
        assert abs(np.log10(value[name][0] / value[name][1])) < 0.05  # decades


def test_every_device_gets_every_curve(curves):
    per_device = curves.groupby("device", observed=True).size()
    assert per_device.index.size == 301 and (per_device == 21 * 101).all()
    assert curves[["y", "y_std", "y_true"]].notna().all().all() and (curves["y_std"] >= 0).all()


def matrix(curves, curve_type):
    """y of one curve type as (device, variant, point), variants in the table's order."""
    rows = curves[curves["curve_type"] == curve_type]
    variants = list(dict.fromkeys(rows["curve_variant"]))
    cube = rows.set_index(["device", "curve_variant"])["y"].groupby(level=[0, 1], sort=False, observed=True).apply(np.asarray)
    devices = list(dict.fromkeys(rows["device"]))
    return variants, np.array([[cube[(d, v)] for v in variants] for d in devices])


@pytest.mark.parametrize("curve_type", ["id-vd-0", "id-vd-3.3", "breakdown"])
def test_curves_never_fall_as_the_drain_voltage_rises(curves, curve_type):
    _, y = matrix(curves, curve_type)
    assert np.diff(y, axis=-1).min() >= -ROUNDING


@pytest.mark.parametrize(
    ("curve_type", "order"),
    [
        ("id-vd-0", ["Vg=-3.30", "Vg=-2.60", "Vg=-1.90", "Vg=-1.20", "Vg=-0.50"]),  # more gate drive, more current
        ("id-vd-3.3", ["Vg=-3.30", "Vg=-2.60", "Vg=-1.90", "Vg=-1.20", "Vg=-0.50"]),
        ("id-vg-sat", ["Vb=0.00", "Vb=0.82", "Vb=1.65", "Vb=2.48", "Vb=3.30"]),  # body bias raises |Vth|
        ("id-vg-lin", ["Vb=0.00", "Vb=0.82", "Vb=1.65", "Vb=2.48", "Vb=3.30"]),
    ],
)
def test_curves_are_ordered_by_their_bias_at_every_point(curves, curve_type, order):
    variants, y = matrix(curves, curve_type)
    y = y[:, [variants.index(v) for v in order]]
    assert np.diff(y, axis=1).max() < DIP


@pytest.mark.parametrize("curve_type", ["breakdown", "id-vg-sat", "id-vg-lin", "id-vd-0", "id-vd-3.3"])
def test_predictions_follow_the_synthetic_truth_over_the_whole_grid(curves, curve_type):
    rows = curves[curves["curve_type"] == curve_type]
    error = (rows["y"] - rows["y_true"]).abs()
    assert error.max() < ERROR["max"] and error.quantile(0.99) < ERROR["p99"] and error.mean() < ERROR["mean"]
    # the first points of the sweep too, where the current rises from the leakage floor
    low = rows[rows["x"] <= rows["x"].min() + 0.15]
    assert (low["y"] - low["y_true"]).abs().max() < ERROR["max"]


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("zemlon_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_companions_bring_the_output_curves_closer_to_the_truth(demo_run, demo):
    out, _ = demo_run
    models = load_dump(out / "pld_models.mtd", passphrase=KEY)
    alone = {"PLD": {k: v for k, v in models["PLD"].items() if not k.endswith(".linear")}}
    devices = demo.monte_carlo_devices(40, seed=5)
    error = {}
    for name, mapping in (("blended", models), ("alone", alone)):
        curves = predict_curves_for_devices(mapping, devices, "PLD", ["id-vd-0", "id-vd-3.3"])
        upper = demo.with_truth(curves, devices).query("x >= 1.8")  # where the companions weigh most
        error[name] = (upper["y"] - upper["y_true"]).abs().mean()
    assert error["blended"] < error["alone"]


def test_the_running_maximum_only_irons_out_small_dips(demo_run, demo):
    """The models' own output and breakdown curves dip by less than the noise; the running maximum
    along |Vd| changes nothing else."""
    out, _ = demo_run
    models = load_dump(out / "pld_models.mtd", passphrase=KEY)
    raw = predict_curves_for_devices(models, demo.monte_carlo_devices(40, seed=5), "PLD")
    ironed = demo.monotone_in_vd(raw)
    change = ironed["y"] - raw["y"]
    swept = raw["curve_type"].isin(["id-vd-0", "id-vd-3.3", "breakdown"])
    assert change.min() >= 0 and change.max() < DIP and (change[~swept] == 0).all()
    assert ironed.drop(columns="y").equals(raw.drop(columns="y"))


# What the table's columns hold and in which unit, as its file says.
UNITS = {"device": "", "curve_type": "", "curve_variant": "V", "x": "V", "y": "log10(A)", "y_std": "decade",
         "y_true": "log10(A)"}
MEANINGS = {"x": ["-Vg", "-Vd"], "y": ["log10", "|Id|", "running maximum"], "y_std": ["standard deviation"],
            "y_true": ["truth"]}


def test_the_parquet_table_carries_its_columns_meanings_and_units(demo_run):
    import pyarrow.parquet as pq

    out, _ = demo_run
    schema = pq.read_schema(out / "demo_curves.parquet")
    described = json.loads(schema.metadata[b"columns"])
    assert list(described) == schema.names == list(UNITS)
    for field in schema:
        assert field.metadata[b"unit"].decode() == described[field.name]["unit"] == UNITS[field.name]
        meaning = field.metadata[b"description"].decode()
        assert meaning == described[field.name]["description"]
        assert all(word in meaning for word in MEANINGS.get(field.name, [])), meaning
    assert b"per \xc2\xb5m of width" in schema.metadata[b"description"]


def test_the_curves_go_to_csv_without_a_parquet_engine(demo, tmp_path, monkeypatch):
    curves = pd.DataFrame({"device": ["nominal"] * 2, "curve_type": pd.Categorical(["breakdown"] * 2),
                           "curve_variant": pd.Categorical(["default"] * 2), "x": [0.0, 0.15],
                           "y": [-11.8, -11.7], "y_std": [0.01, 0.01], "y_true": [-11.81, -11.72]})
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "pyarrow", None)
        path = demo.write_curves(curves, tmp_path)
    assert path == tmp_path / "demo_curves.csv" and not (tmp_path / "demo_curves.parquet").exists()
    assert pd.read_csv(path, comment="#").equals(curves.astype({"curve_type": str, "curve_variant": str}))
    head = [line[2:] for line in path.read_text(encoding="utf-8").splitlines() if line.startswith("# ")]
    units = {line.split(":")[0]: line.rpartition(" [")[2].rstrip("]") if line.endswith("]") else ""
             for line in head[1:]}
    assert units == UNITS and "per µm of width" in head[0]


# The figure's panels by title: the scale and label of the current axis, every current per µm of
# width. Output curves on a linear axis; transfer curves (and their zoom) and breakdown on log.
PANEL_AXES = {
    "Transfer, saturation (Vd = −3.3 V)": ("log", "|Id|/W (A/µm)"),
    "Transfer, linear (Vd = −0.05 V)": ("log", "|Id|/W (A/µm)"),
    "Breakdown (Vg = 0 V, Vb = 0 V)": ("log", "|Id|/W (A/µm)"),
    "Output, Vb = 0 V": ("linear", "|Id|/W (µA/µm)"),
    "Output, Vb = 3.3 V": ("linear", "|Id|/W (µA/µm)"),
    "Transfer, saturation (Vd = −3.3 V), grey box zoomed": ("log", "|Id|/W (A/µm)"),
    "Transfer, linear (Vd = −0.05 V), grey box zoomed": ("log", "|Id|/W (A/µm)"),
}


@pytest.fixture(scope="module")
def demo_figure(curves, demo):
    devices = demo.monte_carlo_devices(demo.MONTE_CARLO_DEVICES, seed=2026)
    fig = demo.figure(curves, devices, demo.MONTE_CARLO_DEVICES, demo.key_figures(curves, "nominal", demo.NOMINAL))
    yield {ax.get_title(): ax for ax in fig.axes if ax.get_title()}
    import matplotlib.pyplot as plt

    plt.close(fig)


def test_each_panel_draws_the_current_on_its_axis(demo_figure):
    assert {title: (ax.get_yscale(), ax.get_ylabel()) for title, ax in demo_figure.items()} == PANEL_AXES
    for title in ("Output, Vb = 0 V", "Output, Vb = 3.3 V"):  # from zero current up, Vd = 0 included
        assert demo_figure[title].get_ylim()[0] == 0.0


def band_coverage(ax) -> float:
    """The share of the panel's area that its Monte-Carlo bands cover, everything else hidden."""
    fig = ax.figure
    shown = {a: a.get_visible() for other in fig.axes for a in other.get_children()}
    try:
        for a in shown:
            a.set_visible(a.get_gid() == "monte-carlo band" and a.axes is ax)
        fig.canvas.draw()
        box = ax.get_window_extent()
        pixels = np.asarray(fig.canvas.buffer_rgba())[::-1][int(box.y0) + 1:int(box.y1) - 1,
                                                              int(box.x0) + 1:int(box.x1) - 1, :3]
        return float((pixels < 250).any(axis=-1).mean())
    finally:
        for a, visible in shown.items():
            a.set_visible(visible)


@pytest.mark.parametrize("curve", ["Transfer, saturation (Vd = −3.3 V)", "Transfer, linear (Vd = −0.05 V)"])
def test_the_monte_carlo_band_of_the_transfer_curves_is_plain_to_see(demo_figure, curve):
    coverage = max(band_coverage(ax) for title, ax in demo_figure.items() if title.startswith(curve))
    assert coverage > 0.15


def test_output_curves_are_within_5_percent_of_their_largest_current(curves):
    """Read in linear current, as on the output panels: on the nominal device's output curves the
    error is at most 5 % of each curve's largest current (against the table's own y_true); the
    Monte-Carlo devices, out to 3 process spreads from it, stay within 7 %."""
    rows = curves[curves["curve_type"].isin(["id-vd-0", "id-vd-3.3"])]
    current = rows.assign(i=10 ** rows["y"], t=10 ** rows["y_true"])
    per_curve = current.groupby(["device", "curve_type", "curve_variant"], observed=True)[["i", "t"]]
    error = per_curve.apply(lambda c: (c["i"] - c["t"]).abs().max() / c["t"].max())
    assert len(error.loc["nominal"]) == 10 and error.loc["nominal"].max() <= 0.05
    assert error.max() <= 0.07


def test_no_current_flows_at_zero_drain_voltage(curves, demo):
    """At Vd = 0 the truth is 0 (the floor of 1e-14 A in log10), and so is the prediction."""
    start = curves[curves["curve_type"].isin(["id-vd-0", "id-vd-3.3", "breakdown"]) & (curves["x"] == 0.0)]
    assert len(start) == 301 * 11 and (start["y_true"] == -14.0).all()
    assert (start["y"] - start["y_true"]).abs().max() < ERROR["max"]
    truth = demo.drain_current(demo.NOMINAL, 3.3, np.array([0.0, 1e-3]), 0.0)
    assert truth[0] == 0.0 and truth[1] > 0.0


def test_every_variant_legend_covers_no_curve(demo_figure):
    """Each legend sits where no line of its panel passes."""
    for title, ax in demo_figure.items():
        legend = ax.get_legend()
        if legend is None:
            continue
        ax.figure.canvas.draw()
        box = legend.get_window_extent()
        for line in ax.get_lines():
            points = ax.transData.transform(np.column_stack(line.get_data()))
            points = points[np.isfinite(points).all(axis=1)]
            inside = ((points[:, 0] > box.x0) & (points[:, 0] < box.x1) & (points[:, 1] > box.y0)
                      & (points[:, 1] < box.y1))
            assert not inside.any(), title


@pytest.mark.parametrize(("value", "shown"), [
    ("my demo secret", "is not a key"),
    (base64.b64encode(bytes(16)).decode(), "is not a key"),
    (None, "is not set"),
])
def test_the_demo_checks_its_key_before_it_trains(tmp_path, value, shown):
    env = {k: v for k, v in os.environ.items() if k != "DEMO_BAD_KEY"}
    if value is not None:
        env["DEMO_BAD_KEY"] = value
    proc = subprocess.run([sys.executable, str(DEMO), "--out", str(tmp_path), "--passphrase-env", "DEMO_BAD_KEY"],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)
    assert proc.returncode == 2 and proc.stdout == ""
    assert shown in proc.stderr and "32 random bytes" in proc.stderr and "zemlon keygen" in proc.stderr
    if value:
        assert value not in proc.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_inputs_shown_carry_their_units(demo):
    text = demo.device_text(demo.NOMINAL)
    assert "C (channel doping) = 0.5 ± 0.04 10¹⁷ cm⁻³" in text and "E (drift length) = 0.5 ± 0.05 µm" in text
