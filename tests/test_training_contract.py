"""What a model of a curve is asked (curve_queries), and the mistakes of a models mapping or a
device table named before any model is asked."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import VotingRegressor
from sklearn.tree import DecisionTreeRegressor

from curve_helpers import NLD_RAW, PLD_COLS
from zemlon.curve import mos_utils as mu

NLD_DERIVED = ["A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"]


class Keeper:
    """A model that keeps every query it is asked."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def predict(self, X):
        self.log.append((self.name, np.array(X, copy=True)))
        return np.full(len(X), 1e-3)


def keepers(device_type, names):
    log = []
    return {device_type: {n: Keeper(log, n) for n in names}}, log


def pld_devices(n, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(0.1, 2.5, size=(n, 7)), columns=PLD_COLS, index=[f"d{i}" for i in range(n)])


def nld_devices(n, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(0.2, 2.0, size=(n, 5)), columns=NLD_RAW,
                        index=pd.Index(np.arange(100, 100 + n), name="die"))


# ---- curve_queries: the very matrix the models get ---------------------------------------

QUERY_CASES = {
    # name: (device type, devices, curve, its companion is asked too, columns)
    "pld-transfer": ("PLD", pld_devices(5), "id-vg-sat", True, PLD_COLS + ["Vb", "Neg_Vg_curve"]),
    "pld-breakdown": ("PLD", pld_devices(5), "breakdown", False, PLD_COLS + ["Neg_Vd_curve"]),
    "nld-output": ("NLD", nld_devices(4), "id-vd", True, NLD_DERIVED + ["VD_curve"]),
}


@pytest.mark.parametrize("case", QUERY_CASES)
@pytest.mark.parametrize("batch_size", [2, 1024])
def test_curve_queries_are_what_the_models_receive(case, batch_size):
    device_type, devices, curve, companion, columns = QUERY_CASES[case]
    names = [curve] + ([curve + ".linear"] if companion else [])
    models, log = keepers(device_type, names)
    mu.predict_curves_for_devices(models, devices, device_type, [curve], batch_size=batch_size)
    queries = mu.curve_queries(devices, device_type, curve)
    assert list(queries.columns) == columns
    for name in names:
        asked = np.vstack([X for who, X in log if who == name])
        assert asked.tobytes() == queries.to_numpy().tobytes(), name
    entry = mu._DEVICE_CONFIG[device_type]["CURVE_INFO"][curve]
    variants = list(entry["variants"])
    points = len(entry["x_range"])
    assert queries.index.names == ["device", "curve_variant", "point"]
    assert queries.index.get_level_values("device").tolist() == [d for d in devices.index
                                                                  for _ in range(len(variants) * points)]
    assert queries.index.get_level_values("curve_variant").tolist() == [v for v in variants
                                                                         for _ in range(points)] * len(devices)
    assert queries.index.get_level_values("point").tolist() == list(range(points)) * len(devices) * len(variants)
    units = queries.attrs["units"]
    assert list(units) == columns and units[columns[-1]] == "V"
    assert all(units[c] is None for c in columns[:7])
    assert queries.attrs["target"] == {"column": entry["y_col"], "label": entry["y_label"], "unit": "log10(A)"}
    assert (queries.attrs["device_type"], queries.attrs["curve_type"]) == (device_type, curve)


def test_nld_queries_hold_the_derived_inputs():
    devices = nld_devices(3)
    queries = mu.curve_queries(devices, "NLD", "id-vg")
    first = queries.loc[devices.index[0]].iloc[0]
    d = devices.iloc[0]
    total = d["C"] + d["D"] + d["E"]
    want = [d["A"], d["B"], total, d["C"] / total, (d["C"] + d["D"]) / total, d["D"] + d["E"],
            0.77 + d["A"] + d["B"] + d["C"] + d["D"] + d["E"] + 0.1, 0.0]
    np.testing.assert_allclose(first.to_numpy(), want, rtol=1e-15)


def test_device_curve_types_and_an_empty_table():
    assert mu.device_curve_types("PLD") == ["breakdown", "id-vg-sat", "id-vg-lin", "id-vd-0", "id-vd-3.3"]
    assert mu.device_curve_types("NLD") == ["id-vg", "id-vd"]
    empty = mu.curve_queries(pld_devices(0), "PLD", "id-vd-0")
    assert empty.shape == (0, 9) and empty.dtypes.eq(np.float64).all()


@pytest.mark.parametrize(("args", "error", "text"), [
    ((pld_devices(1).iloc[0], "PLD", "breakdown"), TypeError, "curve_queries takes a pandas DataFrame of devices"),
    ((pld_devices(1), "PLD", ["breakdown"]), TypeError, "curve_type must be one curve type (a str), not list"),
    ((pld_devices(1), "PLD", "id-vg"), KeyError, "unknown curve type 'id-vg' for device type 'PLD'"),
    ((pld_devices(1).drop(columns="nf"), "PLD", "breakdown"), KeyError, "['nf'] not in index"),
])
def test_curve_queries_name_their_mistakes(args, error, text):
    with pytest.raises(error, match=re.escape(text)):
        mu.curve_queries(*args)


# ---- models that do not take their curve's queries ---------------------------------------

def tree(n_features, columns=None, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(0, 3, size=(60, n_features))
    y = X @ rng.normal(size=n_features)
    data = pd.DataFrame(X, columns=columns) if columns is not None else X
    return DecisionTreeRegressor(max_depth=4, random_state=seed).fit(data, y)


TRANSFER = PLD_COLS + ["Vb", "Neg_Vg_curve"]
SHUFFLED = ["Vb"] + PLD_COLS + ["Neg_Vg_curve"]

WIDTH_CASES = {
    # name: (models of "PLD", message)
    "main-too-narrow": ({"id-vg-sat": tree(8)},
                        "the model 'id-vg-sat' of device type 'PLD' was fitted on 8 features, but the queries of curve "
                        "'id-vg-sat' have 9 columns: 'Finger Width', 'Length', 'nf', 'Si pitch', 'A', 'C', 'E', 'Vb', "
                        "'Neg_Vg_curve'"),
    "companion-too-wide": ({"id-vg-sat": tree(9), "id-vg-sat.linear": tree(10)},
                           "the model 'id-vg-sat.linear' of device type 'PLD' was fitted on 10 features, but the "
                           "queries of curve 'id-vg-sat' have 9 columns"),
    "columns-in-another-order": ({"id-vg-sat": tree(9, SHUFFLED)},
                                 "the model 'id-vg-sat' of device type 'PLD' was fitted on the columns of curve "
                                 "'id-vg-sat''s queries in another order ('Vb', 'Finger Width'"),
}


@pytest.mark.parametrize("case", WIDTH_CASES)
def test_models_that_do_not_fit_their_curves_queries_are_named_before_any_is_asked(case):
    models, message = WIDTH_CASES[case]
    log = []
    models = {"PLD": {"breakdown": Keeper(log, "breakdown"), **models}}
    with pytest.raises(ValueError, match=re.escape(message)):
        mu.predict_curves_for_devices(models, pld_devices(3), "PLD", ["breakdown", "id-vg-sat"])
    assert log == []


def test_a_submodel_of_another_width_is_named():
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(40, 9))
    ensemble = VotingRegressor([("a", DecisionTreeRegressor(max_depth=2)), ("b", DecisionTreeRegressor(max_depth=3))])
    ensemble.fit(X, X.sum(axis=1))
    ensemble.estimators_[1] = tree(7)
    with pytest.raises(ValueError, match="fitted on 7 features, but the queries of curve 'id-vg-sat' have 9"):
        mu.predict_curves_for_devices({"PLD": {"id-vg-sat": ensemble}}, pld_devices(2), "PLD", "id-vg-sat")


def test_models_fitted_on_named_columns_in_order_give_the_same_bits_as_on_arrays():
    """Fitted on a DataFrame of the query's columns, a model is asked with those names (no warning
    about missing feature names), and predicts what the same model fitted on the array does."""
    devices = pld_devices(6)
    queries = mu.curve_queries(devices, "PLD", "id-vg-sat")
    rng = np.random.default_rng(2)
    y = queries.to_numpy() @ rng.normal(size=9)

    def fitted(data):
        return VotingRegressor([(f"t{i}", DecisionTreeRegressor(max_depth=6, random_state=i)) for i in range(3)]
                               ).fit(data, y)

    named = {"PLD": {"id-vg-sat": fitted(queries), "id-vg-sat.linear": fitted(queries).estimators_[0]}}
    plain = {"PLD": {"id-vg-sat": fitted(queries.to_numpy()), "id-vg-sat.linear": fitted(queries.to_numpy()).estimators_[0]}}
    got = mu.predict_curves_for_devices(named, devices, "PLD", "id-vg-sat", batch_size=4)
    want = mu.predict_curves_for_devices(plain, devices, "PLD", "id-vg-sat", batch_size=4)
    assert got.equals(want)


# ---- mistakes of the mapping and the table ------------------------------------------------

def _nested_too_deep(models):
    return {"PLD": models}


MAPPING_MISTAKES = {
    # name: (change the models, message of the batch function, note of the per-device one)
    "curve-missing": (lambda m: {"PLD": {"breakdown": m["PLD"]["breakdown"]}},
                      "models['PLD'] has no model for curve type 'id-vg-sat' (its keys are 'breakdown'): each curve "
                      "asked for needs its fitted model under its curve type",
                      "models['PLD'] has no model for curve type 'id-vg-sat' (it holds 'breakdown')"),
    "nested-too-deep": (_nested_too_deep,
                        "models['PLD'] has no model for curve type 'breakdown' (its keys are 'PLD'; it holds the device "
                        "type again, one level too deep: give models['PLD'] in its place)",
                        "models['PLD'] has no model for curve type 'breakdown' (it holds 'PLD'); it holds the device "
                        "type again, one level too deep"),
    "flat": (lambda m: m["PLD"],
             "models has no device type 'PLD' (its keys are 'breakdown', 'id-vg-sat'; it maps curve types to models "
             "itself: give it as {'PLD': models})",
             "models has no device type 'PLD' (it holds 'breakdown', 'id-vg-sat')"),
}


@pytest.mark.parametrize("case", MAPPING_MISTAKES)
def test_mapping_mistakes_name_the_curve_and_what_the_mapping_holds(case):
    change, message, note = MAPPING_MISTAKES[case]
    models, log = keepers("PLD", ["breakdown", "id-vg-sat"])
    models = change(models)
    devices = pld_devices(3)
    with pytest.raises(KeyError) as batched:
        mu.predict_curves_for_devices(models, devices, "PLD", ["breakdown", "id-vg-sat"])
    assert batched.value.args[0].startswith(message)
    assert log == []
    # The per-device function keeps its lookup's KeyError, with a note.
    with pytest.raises(KeyError) as single:
        mu.predict_curves_for_inputs(models, devices.iloc[0], "PLD", ["breakdown", "id-vg-sat"])
    assert len(single.value.args) == 1 and single.value.args[0] in ("PLD", "breakdown", "id-vg-sat")
    assert note in single.value.__notes__[0]


@pytest.mark.parametrize("case", MAPPING_MISTAKES)
def test_mapping_mistakes_are_named_on_the_dask_path_too(case):
    dd = pytest.importorskip("dask.dataframe")
    change, message, _ = MAPPING_MISTAKES[case]
    models, log = keepers("PLD", ["breakdown", "id-vg-sat"])
    table = dd.from_pandas(pld_devices(4), npartitions=2, sort=False)
    with pytest.raises(KeyError) as raised:
        mu.predict_curves_for_devices(change(models), table, "PLD", ["breakdown", "id-vg-sat"])
    assert raised.value.args[0].startswith(message)
    assert log == []


def test_an_unknown_curve_lists_the_known_ones():
    models, log = keepers("PLD", ["breakdown"])
    devices = pld_devices(2)
    known = "'breakdown', 'id-vg-sat', 'id-vg-lin', 'id-vd-0', 'id-vd-3.3'"
    with pytest.raises(KeyError) as batched:
        mu.predict_curves_for_devices(models, devices, "PLD", ["breakdown", "nope"])
    assert batched.value.args[0] == ("unknown curve type 'nope' for device type 'PLD': the known curve types are "
                                     + known + " (device_curve_types('PLD'))")
    with pytest.raises(KeyError) as single:
        mu.predict_curves_for_inputs(models, devices.iloc[0], "PLD", ["breakdown", "nope"])
    assert single.value.args == ("nope",)
    assert single.value.__notes__ == ["unknown curve type 'nope' for device type 'PLD': the known curve types are "
                                      + known + " (device_curve_types('PLD'))"]


def test_a_dict_of_inputs_is_told_to_be_a_series():
    models, log = keepers("PLD", ["breakdown"])
    with pytest.raises(TypeError) as raised:
        mu.predict_curves_for_inputs(models, dict(pld_devices(1).iloc[0]), "PLD")
    assert "unhashable" in str(raised.value)  # the lookup's own error, kept
    assert raised.value.__notes__[0].startswith(
        "predict_curves_for_inputs takes the inputs of one device as a pandas Series indexed by input label "
        "(pd.Series(inputs)), not a dict")
    assert log == []


@pytest.mark.parametrize(("device_type", "column", "value"), [
    ("PLD", "Length", np.nan),
    ("PLD", "E", np.inf),
    ("NLD", "C", -np.inf),
    ("NLD", "A", np.nan),
])
def test_a_nan_or_infinite_input_names_the_device_and_column_before_any_model_runs(device_type, column, value):
    devices = pld_devices(5) if device_type == "PLD" else nld_devices(5)
    label = devices.index[3]
    devices.loc[label, column] = value
    devices.loc[devices.index[4], column] = value
    names = mu.device_curve_types(device_type)
    models, log = keepers(device_type, names)
    text = f"device {label!r} has {value} in its input column {column!r} (2 device(s) in all"
    with pytest.raises(ValueError, match=re.escape(text)):
        mu.predict_curves_for_devices(models, devices, device_type)
    with pytest.raises(ValueError, match=re.escape(text)):
        mu.curve_queries(devices, device_type, names[0])
    assert log == []


# ---- the examples -------------------------------------------------------------------------

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_the_training_example_runs_from_measured_curves_to_predictions(tmp_path):
    # One thread per fit: the example's boosted trees would otherwise start a pool per fit.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, str(EXAMPLES / "train_your_models.py"), "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=600, cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "queries of id-vd-0: Finger Width, Length, nf, Si pitch, A, C, E, Vg, Neg_Vd_curve" in proc.stdout
    assert "fitted: breakdown, id-vg-sat, id-vg-lin, id-vd-0, id-vd-0.linear, id-vd-3.3, id-vd-3.3.linear" in proc.stdout
    assert "predicted 2121 rows for the nominal device" in proc.stdout
    assert (tmp_path / "my_models.mtd").stat().st_size > 0


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_examples_use_public_names_only(example):
    text = (EXAMPLES / example).read_text(encoding="utf-8")
    private = re.findall(r"(?:import|\.)\s*(_[A-Za-z]\w*)", text)
    assert [name for name in private if not name.startswith("__")] == []


def test_a_missing_value_of_pandas_own_float_dtype_is_named_too():
    devices = pld_devices(3).astype({"Length": "Float64"})
    devices.loc["d1", "Length"] = pd.NA
    models, log = keepers("PLD", ["breakdown"])
    with pytest.raises(ValueError, match=re.escape("device 'd1' has nan in its input column 'Length'")):
        mu.predict_curves_for_devices(models, devices, "PLD", "breakdown")
    assert log == []
