"""zemlon.curve.mos_utils: device table, smooth step, single-curve and curve-set prediction.

The numbers are compared bit for bit with a small Python rendering of the same
algorithm (REFERENCE below), run on real fitted scikit-learn models.
"""

import inspect
import math
import types
import typing
import weakref
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from scipy.special import comb
from sklearn.dummy import DummyRegressor
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

from curve_helpers import PLD_COLS, fit, pld_inputs, ref_smoothstep, voting
from zemlon.curve import mos_utils as mu

NLD_COLS = ["A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"]
PLD_CURVES = ["breakdown", "id-vg-sat", "id-vg-lin", "id-vd-0", "id-vd-3.3"]
VB = [0.0, 0.82, 1.65, 2.48, 3.3]
VG = [-0.5, -1.2, -1.9, -2.6, -3.3]
RECORD_KEYS = ["curve_type", "curve_variant", "_variant_dict", "x_coords", "y_coords", "y_coords_std", "_y_coords",
               "x_label", "x_unit", "y_label", "y_unit"]


# ---- reference: the algorithm as plain Python ------------------------------------------

def ref_transform(d):
    return pd.Series({
        "W": 10, "Nf": 2, "A": d["A"], "B": d["B"],
        "C+D+E": d["C"] + d["D"] + d["E"],
        "C/(C+D+E)": d["C"] / (d["C"] + d["D"] + d["E"]),
        "(C+D)/(C+D+E)": (d["C"] + d["D"]) / (d["C"] + d["D"] + d["E"]),
        "S": d["D"] + d["E"],
        "HP": 0.77 + d["A"] + d["B"] + d["C"] + d["D"] + d["E"] + 0.1,
    })


def ref_submodels(model, X):
    if isinstance(model, VotingRegressor):
        return np.array([est.predict(X) for est in model.estimators_])
    return np.array([model.predict(X)])


def ref_query(device_inputs, device, variant, x_coords):
    statics = device["INPUT_TRANSFORM"](device_inputs) if "INPUT_TRANSFORM" in device else device_inputs
    base = statics[device["BASE_INPUT_COLS"]]
    joined = pd.concat([base, pd.Series(variant)]) if variant else pd.concat([base])
    return np.hstack([np.tile(joined.values, (len(x_coords), 1)), x_coords.reshape(-1, 1)])


def ref_single(models, device_inputs, device_type, curve_type, variant, x_coords, device, auto_linear_blend=0):
    X = ref_query(device_inputs, device, variant, x_coords)
    main = ref_submodels(models[device_type][curve_type], X)
    name = f"{curve_type}.linear"
    if not (auto_linear_blend > 0 and name in models[device_type]):
        return main
    lin = np.log10(np.clip(ref_submodels(models[device_type][name], X), 1e-14, None))
    n_log, n_lin = len(main), len(lin)
    if n_log < n_lin:
        main = np.tile(main, (int(np.ceil(n_lin / n_log)), 1))[:n_lin]
    elif n_lin < n_log:
        lin = np.tile(lin, (int(np.ceil(n_log / n_lin)), 1))[:n_log]
    w = ref_smoothstep(np.linspace(0, 1, num=len(x_coords)), x_min=0, x_max=1, N=int(auto_linear_blend))
    return np.array([a * (1 - w) + b * w for a, b in zip(main, lin)])


def ref_curves(models, device_inputs, device_type, device):
    params = device.get("PREDICTION_PARAMS", {})
    out = []
    for curve_type, info in device["CURVE_INFO"].items():
        for label, variant in info["variants"].items():
            y = ref_single(models, device_inputs, device_type, curve_type, variant, info["x_range"], device, **params)
            out.append({
                "curve_type": curve_type, "curve_variant": None if label == "default" else label,
                "_variant_dict": variant, "x_coords": info["x_range"].tolist(),
                "y_coords": np.mean(y, axis=0).tolist(), "y_coords_std": np.std(y, axis=0).tolist(),
                "_y_coords": y.tolist(), "x_label": info["x_label"], "x_unit": info["x_unit"],
                "y_label": info["y_label"], "y_unit": info["y_unit"],
            })
    return out


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.dtype == object:  # compare the elements, not their addresses
        return [(type(v), v) for v in a.ravel()] == [(type(v), v) for v in b.ravel()]
    return a.tobytes() == b.tobytes()


# ---- models and inputs ------------------------------------------------------------------

class Recorder:
    """A model that keeps every query matrix it is asked for and predicts a constant."""

    def __init__(self, log, name, value=0.0):
        self.log, self.name, self.value = log, name, value

    def predict(self, X):
        self.log.append((self.name, np.array(X, copy=True)))
        return np.full(len(X), self.value)


def recorders(device_type, names, value=0.0):
    log = []
    return {device_type: {n: Recorder(log, n, value) for n in names}}, log


def nld_inputs():
    return pd.Series({"A": 1.1, "B": 0.3, "C": 2.2, "D": 0.7, "E": 1.9})


@pytest.fixture(scope="module")
def nld_models():
    return {"NLD": {"id-vg": voting("gbr", 2, 8, seed=1), "id-vd": fit(LinearRegression(), 8, seed=2),
                    "id-vg.linear": voting("ridge", 3, 8, seed=3, positive=True)}}


# ---- the device table -------------------------------------------------------------------

def test_module_binds_its_names_in_order_without_all():
    names = [n for n in vars(mu) if not n.startswith("__")]
    assert names == ["Optional", "np", "pd", "comb", "VotingRegressor", "_smoothstep", "_DEVICE_CONFIG",
                     "_predict_from_submodels", "_predict_single_curve", "predict_curves_for_inputs",
                     # many devices at once, bound after the functions it builds on
                     "predict_curves_for_devices", "_predict_devices_partition", "device_inputs",
                     "curve_queries", "device_curve_types",
                     # the fast paths and the names each stands for, bound last
                     "_FAST_PATHS"]
    assert not hasattr(mu, "__all__")
    assert mu.Optional is typing.Optional and mu.np is np and mu.pd is pd and mu.comb is comb
    assert mu.VotingRegressor is VotingRegressor


def test_table_orders():
    cfg = mu._DEVICE_CONFIG
    assert type(cfg) is dict and list(cfg) == ["PLD", "NLD"]
    assert list(cfg["PLD"]) == ["BASE_INPUT_COLS", "CURVE_INFO", "PREDICTION_PARAMS"]
    assert list(cfg["NLD"]) == ["BASE_INPUT_COLS", "CURVE_INFO", "INPUT_TRANSFORM", "PREDICTION_PARAMS"]
    assert cfg["PLD"]["BASE_INPUT_COLS"] == PLD_COLS and cfg["NLD"]["BASE_INPUT_COLS"] == NLD_COLS
    assert cfg["PLD"]["PREDICTION_PARAMS"] == {"auto_linear_blend": 5}
    assert cfg["NLD"]["PREDICTION_PARAMS"] == {"auto_linear_blend": 3}
    assert list(cfg["PLD"]["CURVE_INFO"]) == PLD_CURVES
    assert list(cfg["NLD"]["CURVE_INFO"]) == ["id-vg", "id-vd"]
    for device in cfg.values():
        for curve in device["CURVE_INFO"].values():
            assert list(curve) == ["input_cols", "x_col", "y_col", "x_label", "y_label", "x_unit", "y_unit",
                                   "variants", "x_range"]


def labelled(prefix, values):
    return [(f"{prefix}={v:.2f}", {prefix: v}) for v in values]


DEFAULT = [("default", {})]
CURVES = [
    ("PLD", "breakdown", [], "Neg_Vd_curve", "Log10_Neg_Clipped_Id_curve", "-Vd", "log10(-Id)", DEFAULT, (0, 15)),
    ("PLD", "id-vg-sat", ["Vb"], "Neg_Vg_curve", "Log10_Neg_Clipped_Id_curve", "-Vg", "log10(-Id)",
     labelled("Vb", VB), (-0.1, 3.65)),
    ("PLD", "id-vg-lin", ["Vb"], "Neg_Vg_curve", "Log10_Neg_Clipped_Id_curve", "-Vg", "log10(-Id)",
     labelled("Vb", VB), (-0.1, 3.65)),
    ("PLD", "id-vd-0", ["Vg"], "Neg_Vd_curve", "Log10_Neg_Clipped_Id_curve", "-Vd", "log10(-Id)",
     labelled("Vg", VG), (0, 3.65)),
    ("PLD", "id-vd-3.3", ["Vg"], "Neg_Vd_curve", "Log10_Neg_Clipped_Id_curve", "-Vd", "log10(-Id)",
     labelled("Vg", VG), (0, 3.65)),
    ("NLD", "id-vg", [], "VG_curve", "Log10_Clipped_ID_curve", "Vg", "log10(Id)", DEFAULT, (0, 6)),
    ("NLD", "id-vd", [], "VD_curve", "Log10_Clipped_ID_curve", "Vd", "log10(Id)", DEFAULT, (0, 100)),
]


@pytest.mark.parametrize("device,curve,input_cols,x_col,y_col,x_label,y_label,variants,grid", CURVES)
def test_curve_entries(device, curve, input_cols, x_col, y_col, x_label, y_label, variants, grid):
    entry = mu._DEVICE_CONFIG[device]["CURVE_INFO"][curve]
    assert entry["input_cols"] == input_cols
    assert (entry["x_col"], entry["y_col"], entry["x_label"], entry["y_label"]) == (x_col, y_col, x_label, y_label)
    assert (entry["x_unit"], entry["y_unit"]) == ("V", "log10(A)")
    assert list(entry["variants"].items()) == variants
    for _, mapping in entry["variants"].items():
        assert all(type(v) is float for v in mapping.values())
    x = entry["x_range"]
    assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.shape == (101,)
    assert np.array_equal(x, np.linspace(*grid, 101))


def test_variant_labels_and_own_mappings():
    curves = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]
    assert list(curves["id-vg-sat"]["variants"]) == ["Vb=0.00", "Vb=0.82", "Vb=1.65", "Vb=2.48", "Vb=3.30"]
    assert curves["id-vg-sat"]["variants"]["Vb=3.30"] == {"Vb": 3.3}
    assert list(curves["id-vd-3.3"]["variants"]) == ["Vg=-0.50", "Vg=-1.20", "Vg=-1.90", "Vg=-2.60", "Vg=-3.30"]
    # Curves that share a layout still own their variants, lists and grids.
    for a, b in [("id-vg-sat", "id-vg-lin"), ("id-vd-0", "id-vd-3.3")]:
        assert curves[a]["variants"] is not curves[b]["variants"]
        assert all(curves[a]["variants"][k] is not curves[b]["variants"][k] for k in curves[a]["variants"])
        assert curves[a]["input_cols"] is not curves[b]["input_cols"]
        assert curves[a]["x_range"] is not curves[b]["x_range"]


def test_table_built_once_at_import_with_seven_grids(fresh_python):
    fresh_python("""
        import numpy as np, pandas, scipy.special, sklearn.ensemble  # their own imports use linspace too
        calls = []
        real = np.linspace
        np.linspace = lambda *a, **k: calls.append(a) or real(*a, **k)
        import zemlon.curve.mos_utils as mu
        assert calls == [(0, 15, 101), (-0.1, 3.65, 101), (-0.1, 3.65, 101), (0, 3.65, 101), (0, 3.65, 101),
                         (0, 6, 101), (0, 100, 101)], calls
        import zemlon.curve.mos_utils
        assert len(calls) == 7
        import sys
        assert "zemlon.curve.mos_utils" in sys.modules and mu.__name__ == "zemlon.curve.mos_utils"
    """)


def test_transform_example_values():
    transform = mu._DEVICE_CONFIG["NLD"]["INPUT_TRANSFORM"]
    assert transform.__name__ == "<lambda>" and transform.__qualname__ == "<lambda>"
    assert transform.__module__ == "zemlon.curve.mos_utils"
    assert all(value is not transform for value in vars(mu).values())
    assert list(inspect.signature(transform).parameters) == ["d"]
    out = transform(pd.Series({"A": 1, "B": 2, "C": 3, "D": 4, "E": 5}))
    assert isinstance(out, pd.Series)
    assert list(out.index) == ["W", "Nf", "A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"]
    assert out.tolist() == [10, 2, 1, 2, 12, 0.25, 0.5833333333333334, 9, 15.87]


@pytest.mark.parametrize("make", [
    lambda v: pd.Series(dict(zip("ABCDE", v))),
    lambda v: dict(zip("ABCDE", v)),
    lambda v: {k: np.float64(x) for k, x in zip("ABCDE", v)},
    lambda v: {k: np.float32(x) for k, x in zip("ABCDE", v)},
    lambda v: pd.Series({**dict(zip("EDCBA", v[::-1])), "Z": "ignored", "W": -1.0}),
], ids=["series", "floats", "float64", "float32", "reordered-extra"])
def test_transform_bit_exact(make):
    transform = mu._DEVICE_CONFIG["NLD"]["INPUT_TRANSFORM"]
    rng = np.random.default_rng(7)
    for _ in range(20):
        d = make(rng.uniform(0.01, 9.0, size=5).tolist())
        got, want = transform(d), ref_transform(d)
        assert list(got.index) == list(want.index) and got.dtype == want.dtype
        assert same_bits(got.values, want.values)


def test_transform_errors():
    transform = mu._DEVICE_CONFIG["NLD"]["INPUT_TRANSFORM"]
    with pytest.raises(KeyError, match="C"):
        transform({"A": 1.0, "B": 1.0, "D": 1.0, "E": 1.0})
    with pytest.raises(ZeroDivisionError):
        transform({"A": 1.0, "B": 1.0, "C": 0.0, "D": 0.0, "E": 0.0})
    with pytest.warns(RuntimeWarning):
        out = transform({k: np.float64(0.0) for k in "ABCDE"})
    assert math.isnan(out["C/(C+D+E)"]) and math.isnan(out["(C+D)/(C+D+E)"])


# ---- _smoothstep --------------------------------------------------------------------------

CLOSED_FORMS = {
    1: lambda t: 3 * t**2 - 2 * t**3,
    3: lambda t: t**4 * (35 - 84 * t + 70 * t**2 - 20 * t**3),
    5: lambda t: t**6 * (462 - 1980 * t + 3465 * t**2 - 3080 * t**3 + 1386 * t**4 - 252 * t**5),
}


@pytest.mark.parametrize("N", [1, 3, 5])
def test_smoothstep_closed_forms(N):
    t = np.linspace(0, 1, 101)
    got = mu._smoothstep(t, N=N)
    np.testing.assert_allclose(got, CLOSED_FORMS[N](t), rtol=1e-12, atol=1e-14)
    assert same_bits(got, ref_smoothstep(t, N=N))
    assert got[0] == 0.0 and got[-1] == 1.0


@pytest.mark.parametrize("N", [0, 1, 2, 3, 5, 8])
def test_smoothstep_midpoint_and_clamping(N):
    assert mu._smoothstep(0.5, N=N) == 0.5
    x = np.array([-3.0, -0.1, 0.0, 1.0, 1.5, 40.0])
    assert mu._smoothstep(x, N=N).tolist() == [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
    x = np.linspace(-1, 4, 37)
    assert same_bits(mu._smoothstep(x, 0.5, 3.0, N), ref_smoothstep(x, 0.5, 3.0, N))


def test_smoothstep_arguments():
    assert mu._smoothstep(2.0, x_min=1, x_max=3) == 0.5
    assert mu._smoothstep(0.25) == ref_smoothstep(0.25)
    assert mu._smoothstep.__defaults__ == (0, 1, 1)
    with pytest.raises(TypeError):
        mu._smoothstep(0.5, N=2.0)


# ---- _predict_from_submodels ----------------------------------------------------------------

def test_submodels_keep_their_own_rows():
    X = np.random.default_rng(3).normal(size=(101, 4))
    ensemble = fit(VotingRegressor([("lr", LinearRegression()), ("tree", DecisionTreeRegressor(max_depth=3)),
                                    ("ridge", Ridge(alpha=5.0))], weights=[5, 1, 1]), 4, seed=4)
    rows = mu._predict_from_submodels(ensemble, X)
    assert rows.shape == (3, 101)
    for row, est in zip(rows, ensemble.estimators_):
        assert same_bits(row, est.predict(X))
    assert not np.allclose(rows.mean(axis=0), ensemble.predict(X))

    plain = fit(Ridge(), 4, seed=5)
    one = mu._predict_from_submodels(plain, X)
    assert one.shape == (1, 101) and same_bits(one[0], plain.predict(X))


def test_submodels_errors_and_late_bound_class(monkeypatch):
    with pytest.raises(ValueError, match=r"^Model must have a 'predict' method or be a VotingRegressor\.$"):
        mu._predict_from_submodels(object(), np.zeros((2, 2)))
    ensemble = voting("ridge", 3, 4, seed=6)
    X = np.ones((5, 4))
    # With another class under the name, an ensemble is just an object with predict.
    monkeypatch.setattr(mu, "VotingRegressor", DummyRegressor)
    assert same_bits(mu._predict_from_submodels(ensemble, X), np.array([ensemble.predict(X)]))


# ---- query matrices -------------------------------------------------------------------------

PLD_NAMES = PLD_CURVES + [c + ".linear" for c in PLD_CURVES]


def single(models, inputs, device_type, curve, variant, config=None, **kw):
    x = mu._DEVICE_CONFIG[device_type]["CURVE_INFO"][curve]["x_range"] if device_type in mu._DEVICE_CONFIG \
        else config["CURVE_INFO"][curve]["x_range"]
    return mu._predict_single_curve(models, inputs, device_type, curve, variant, x, config, **kw)


def test_query_pld_default_and_bias():
    models, log = recorders("PLD", PLD_NAMES)
    inputs = pld_inputs()
    single(models, inputs, "PLD", "breakdown", {})
    single(models, inputs, "PLD", "id-vg-sat", {"Vb": 0.82})
    (n1, X1), (n2, X2) = log
    assert (n1, n2) == ("breakdown", "id-vg-sat")
    curves = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]
    assert X1.shape == (101, 8) and X1.dtype == np.float64
    assert (X1[:, :7] == inputs[PLD_COLS].to_numpy()).all()
    assert np.array_equal(X1[:, 7], curves["breakdown"]["x_range"])
    assert X2.shape == (101, 9)
    assert (X2[:, :7] == inputs[PLD_COLS].to_numpy()).all() and (X2[:, 7] == 0.82).all()
    assert np.array_equal(X2[:, 8], curves["id-vg-sat"]["x_range"])


def test_query_nld_uses_derived_inputs():
    models, log = recorders("NLD", ["id-vg", "id-vd"])
    inputs = nld_inputs()
    single(models, inputs, "NLD", "id-vd", {})
    [(_, X)] = log
    derived = ref_transform(inputs)
    assert X.shape == (101, 8)
    assert same_bits(X[:, :7], np.tile(derived[NLD_COLS].to_numpy(), (101, 1)))  # no "W", no "Nf"
    assert np.array_equal(X[:, 7], np.linspace(0, 100, 101))


# Device inputs and variants of every kind build the query that pandas builds.
INPUT_FORMS = {
    "float64": lambda s: s,
    "reordered-extra": lambda s: pd.concat([pd.Series({"zz": 9.0}), s[::-1], pd.Series({"Vb": 123.0})]),
    "int64": lambda s: (s * 100).round().astype("int64"),
    "float32": lambda s: s.astype("float32"),
    "object": lambda s: s.astype(object),
    "subclass": lambda s: type("MySeries", (pd.Series,), {})(s),
    "nullable": lambda s: s.astype("Float64"),
}
VARIANTS = {
    "empty": {},
    "float": {"Vb": 0.82},
    "int": {"Vb": 2},
    "float64": {"Vb": np.float64(1.65)},
    "ordered": OrderedDict([("Vb", 3.3)]),
    "two": {"Vb": 0.5, "Vg": -1.2},
}


@pytest.mark.parametrize("variant", VARIANTS.values(), ids=VARIANTS.keys())
@pytest.mark.parametrize("form", INPUT_FORMS.values(), ids=INPUT_FORMS.keys())
def test_query_matches_pandas(form, variant):
    models, log = recorders("PLD", PLD_NAMES)
    inputs = form(pld_inputs())
    single(models, inputs, "PLD", "id-vg-lin", variant)
    [(_, X)] = log
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-lin"]["x_range"]
    assert same_bits(X, ref_query(inputs, mu._DEVICE_CONFIG["PLD"], variant, x))


@pytest.mark.parametrize("inputs,cols", [
    (pd.Series({"Finger Width": 1.0}), PLD_COLS),
    (pld_inputs(), ["Length", "nope"]),
    (pd.concat([pld_inputs(), pd.Series({"A": 5.0})]), ["A", "nope"]),
], ids=["missing", "unknown-col", "duplicate-index"])
def test_query_missing_label_is_pandas_keyerror(inputs, cols):
    models, log = recorders("PLD", PLD_NAMES)
    config = {**mu._DEVICE_CONFIG["PLD"], "BASE_INPUT_COLS": cols}
    with pytest.raises(KeyError) as got:
        single(models, inputs, "PLD", "breakdown", {}, config)
    with pytest.raises(KeyError) as want:
        inputs[cols]
    assert str(got.value) == str(want.value) and log == []


def test_query_duplicate_labels_follow_pandas():
    models, log = recorders("PLD", PLD_NAMES)
    inputs = pd.concat([pld_inputs(), pd.Series({"A": 5.0})])
    single(models, inputs, "PLD", "breakdown", {})
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["breakdown"]["x_range"]
    assert log[0][1].shape == (101, 9)
    assert same_bits(log[0][1], ref_query(inputs, mu._DEVICE_CONFIG["PLD"], {}, x))


SWAPPED = {"Length": "nf", "nf": "Length"}
# Changes a model makes to the device inputs while it predicts: every record reads them anew.
INPUT_CHANGES = {
    "relabel": lambda s: setattr(s, "index", pd.Index(list(s.index[1:]) + [s.index[0]])),
    "swap-labels": lambda s: setattr(s, "index", pd.Index([SWAPPED.get(k, k) for k in s.index])),
    "equal-index": lambda s: setattr(s, "index", pd.Index(list(s.index))),
    "set-value": lambda s: s.__setitem__("Length", s["Length"] + 1.0),
}


class ChangingRecorder(Recorder):
    def __init__(self, log, name, inputs, change):
        super().__init__(log, name)
        self.inputs, self.change = inputs, change

    def predict(self, X):
        result = super().predict(X)
        self.change(self.inputs)
        return result


@pytest.mark.parametrize("change", INPUT_CHANGES.values(), ids=INPUT_CHANGES.keys())
def test_inputs_changed_between_records_match_pandas(change, monkeypatch):
    def queries():
        log, inputs = [], pld_inputs()
        models = {"PLD": {n: ChangingRecorder(log, n, inputs, change) for n in PLD_NAMES}}
        mu.predict_curves_for_inputs(models, inputs, "PLD")
        return log

    fast = queries()
    # pandas' own concat behind a wrapper: every query is built by pandas.
    monkeypatch.setattr(mu, "pd", types.SimpleNamespace(concat=lambda *a, **k: pd.concat(*a, **k), Series=pd.Series))
    slow = queries()
    assert [n for n, _ in fast] == [n for n, _ in slow]
    assert all(same_bits(a, b) for (_, a), (_, b) in zip(fast, slow))


def test_inputs_index_released_while_another_is_read():
    """Letting go of the index read before runs Python code that reads a third one; each query has its own labels."""
    models, log = recorders("PLD", PLD_NAMES)
    first, second = pld_inputs(), pld_inputs()[::-1]
    third = pd.concat([pld_inputs()[2:], pld_inputs()[:2]])
    single(models, first, "PLD", "breakdown", {})
    # The module now holds the only reference to first's index.
    released = weakref.ref(first.index, lambda _: single(models, third, "PLD", "breakdown", {}))
    del first
    single(models, second, "PLD", "breakdown", {})
    single(models, third, "PLD", "breakdown", {})
    assert released() is None and len(log) == 4
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["breakdown"]["x_range"]
    for (_, X), inputs in zip(log, [pld_inputs(), third, second, third]):
        assert same_bits(X, ref_query(inputs, mu._DEVICE_CONFIG["PLD"], {}, x))


# ---- blending ---------------------------------------------------------------------------------

def blend_models(n_main, n_lin, seed=0, companion_kind="ridge"):
    main = voting("tree", n_main, 9, seed) if n_main > 1 else fit(DecisionTreeRegressor(max_depth=4), 9, seed)
    if n_lin == 0:
        return {"PLD": {"id-vg-sat": main}}
    lin = voting(companion_kind, n_lin, 9, seed + 1, positive=True) if n_lin > 1 else \
        fit(Ridge(), 9, seed + 1, positive=True)
    return {"PLD": {"id-vg-sat": main, "id-vg-sat.linear": lin}}


@pytest.mark.parametrize("n_main,n_lin", [(3, 3), (3, 5), (5, 3), (1, 4), (4, 1), (2, 7)])
@pytest.mark.parametrize("order", [1, 3, 5])
def test_blend_bit_exact_and_aligned(n_main, n_lin, order):
    models = blend_models(n_main, n_lin)
    inputs, variant = pld_inputs(), {"Vb": 1.65}
    got = single(models, inputs, "PLD", "id-vg-sat", variant, auto_linear_blend=order)
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]["x_range"]
    want = ref_single(models, inputs, "PLD", "id-vg-sat", variant, x, mu._DEVICE_CONFIG["PLD"], order)
    assert same_bits(got, want)
    assert got.shape == (max(n_main, n_lin), 101)

    X = ref_query(inputs, mu._DEVICE_CONFIG["PLD"], variant, x)
    main = ref_submodels(models["PLD"]["id-vg-sat"], X)
    lin = np.log10(np.clip(ref_submodels(models["PLD"]["id-vg-sat.linear"], X), 1e-14, None))
    rows = max(n_main, n_lin)
    # Row i of the shorter side serves rows i, i + smaller, ...
    assert same_bits(got[:, 0], main[np.arange(rows) % n_main, 0])
    assert same_bits(got[:, -1], lin[np.arange(rows) % n_lin, -1])


@pytest.mark.parametrize("constant", [0.0, -2.5, 1e-20])
def test_blend_companion_floor(constant):
    main = voting("tree", 2, 9, seed=8)
    lin = DummyRegressor(strategy="constant", constant=constant).fit(np.zeros((3, 9)), np.zeros(3))
    models = {"PLD": {"id-vg-sat": main, "id-vg-sat.linear": lin}}
    got = single(models, pld_inputs(), "PLD", "id-vg-sat", {"Vb": 0.0}, auto_linear_blend=5)
    assert got.shape == (2, 101) and (got[:, -1] == -14.0).all()


@pytest.mark.parametrize("kwargs,n_lin", [({}, 5), ({"auto_linear_blend": 0}, 5), ({"auto_linear_blend": -2}, 5),
                                          ({"auto_linear_blend": 5}, 0), ({"other": 1}, 5)])
def test_no_blend(kwargs, n_lin):
    models = blend_models(3, n_lin)
    inputs = pld_inputs()
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]["x_range"]
    got = single(models, inputs, "PLD", "id-vg-sat", {"Vb": 0.82}, **kwargs)
    want = ref_submodels(models["PLD"]["id-vg-sat"], ref_query(inputs, mu._DEVICE_CONFIG["PLD"], {"Vb": 0.82}, x))
    assert same_bits(got, want)


def test_blend_single_point_keeps_main():
    models = blend_models(3, 2)
    config = {"BASE_INPUT_COLS": PLD_COLS, "CURVE_INFO": {"id-vg-sat": {"x_range": np.array([0.7])}}}
    got = mu._predict_single_curve(models, pld_inputs(), "PLD", "id-vg-sat", {"Vb": 1.0}, np.array([0.7]), config,
                                   auto_linear_blend=4)
    X = ref_query(pld_inputs(), config, {"Vb": 1.0}, np.array([0.7]))
    main = ref_submodels(models["PLD"]["id-vg-sat"], X)
    assert same_bits(got, main[[0, 1, 2]])


def test_single_curve_lookups_and_errors():
    models, log = recorders("PLD", PLD_NAMES)
    with pytest.raises(KeyError, match="XLD"):
        mu._predict_single_curve(models, pld_inputs(), "XLD", "breakdown", {}, np.zeros(3))
    with pytest.raises(KeyError, match="breakdown"):
        mu._predict_single_curve({"PLD": {"breakdown.linear": models["PLD"]["breakdown.linear"]}}, pld_inputs(),
                                 "PLD", "breakdown", {}, np.zeros(3), None, auto_linear_blend=5)
    with pytest.raises(ValueError, match="predict"):
        mu._predict_single_curve({"PLD": {"breakdown": object()}}, pld_inputs(), "PLD", "breakdown", {},
                                 np.zeros(3))
    assert log == []


# ---- curve sets -------------------------------------------------------------------------------

def assert_records_equal(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert list(g) == RECORD_KEYS
        for key in RECORD_KEYS:
            assert type(g[key]) is type(w[key]), key
            if key.endswith("coords"):
                assert same_bits(np.array(g[key]), np.array(w[key])), key
            else:
                assert g[key] == w[key], key


def test_pld_curve_set(pld_models):
    inputs = pld_inputs()
    records = mu.predict_curves_for_inputs(pld_models, inputs, "PLD")
    assert [(r["curve_type"], r["curve_variant"]) for r in records] == \
        [("breakdown", None)] + [(c, f"Vb={v:.2f}") for c in ("id-vg-sat", "id-vg-lin") for v in VB] + \
        [(c, f"Vg={v:.2f}") for c in ("id-vd-0", "id-vd-3.3") for v in VG]
    assert_records_equal(records, ref_curves(pld_models, inputs, "PLD", mu._DEVICE_CONFIG["PLD"]))
    breakdown = records[0]
    assert breakdown["_variant_dict"] == {} and len(breakdown["x_coords"]) == 101
    assert breakdown["x_coords"][0] == 0.0 and breakdown["x_coords"][-1] == 15.0
    assert (breakdown["x_label"], breakdown["x_unit"], breakdown["y_label"], breakdown["y_unit"]) == \
        ("-Vd", "V", "log10(-Id)", "log10(A)")
    # Blended curves have as many rows as the larger side (5 Ridge companions), the others 3.
    assert [len(r["_y_coords"]) for r in records] == [3] + [5] * 10 + [3] * 10
    # _variant_dict is the table's own mapping.
    table = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]
    assert records[1]["_variant_dict"] is table["id-vg-sat"]["variants"]["Vb=0.00"]
    assert records[20]["_variant_dict"] is table["id-vd-3.3"]["variants"]["Vg=-3.30"]


def test_nld_curve_set(nld_models):
    inputs = nld_inputs()
    records = mu.predict_curves_for_inputs(nld_models, inputs, "NLD")
    assert [(r["curve_type"], r["curve_variant"]) for r in records] == [("id-vg", None), ("id-vd", None)]
    assert_records_equal(records, ref_curves(nld_models, inputs, "NLD", mu._DEVICE_CONFIG["NLD"]))
    plain = records[1]  # a single LinearRegression, not blended
    assert len(plain["_y_coords"]) == 1 and plain["y_coords"] == plain["_y_coords"][0]
    assert plain["y_coords_std"] == [0.0] * 101


def test_std_uses_population_divisor():
    models = {"PLD": {"breakdown": voting("tree", 2, 8, seed=9)}}
    [record] = mu.predict_curves_for_inputs(models, pld_inputs(), "PLD", ["breakdown"])
    a, b = (np.array(row) for row in record["_y_coords"])
    np.testing.assert_allclose(record["y_coords_std"], np.abs(a - b) / 2, rtol=1e-12, atol=1e-15)
    assert record["y_coords"] == ((a + b) / 2).tolist()


def test_curve_types_selection(pld_models):
    inputs = pld_inputs()
    models, log = recorders("PLD", PLD_NAMES)
    assert mu.predict_curves_for_inputs(models, inputs, "PLD", []) == [] and log == []

    records = mu.predict_curves_for_inputs(pld_models, inputs, "PLD", ["id-vg-sat"])
    assert [r["curve_variant"] for r in records] == ["Vb=0.00", "Vb=0.82", "Vb=1.65", "Vb=2.48", "Vb=3.30"]
    assert [r["_variant_dict"] for r in records] == [{"Vb": v} for v in VB]

    twice = mu.predict_curves_for_inputs(models, inputs, "PLD", ("breakdown", "id-vd-0", "breakdown"))
    assert [r["curve_type"] for r in twice] == ["breakdown"] + ["id-vd-0"] * 5 + ["breakdown"]
    assert twice[0] == twice[-1] and twice[0]["_y_coords"] is not twice[-1]["_y_coords"]

    log.clear()
    with pytest.raises(KeyError, match="nope"):
        mu.predict_curves_for_inputs(models, inputs, "PLD", ["breakdown", "nope"])
    assert [name for name, _ in log] == ["breakdown", "breakdown.linear"]  # reached in order


def test_caller_config_and_empty_config(pld_models):
    inputs = pld_inputs()
    curve = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]
    config = {"BASE_INPUT_COLS": ["Length", "A"],
              "CURVE_INFO": {"only": {**curve, "variants": {"hi": {"Vb": 2.0}}, "x_range": np.linspace(1, 2, 7),
                                      "x_label": "X"}},
              "PREDICTION_PARAMS": {"auto_linear_blend": 2}}
    models = {"XLD": {"only": voting("tree", 2, 4, seed=12),
                      "only.linear": fit(Ridge(), 4, seed=13, positive=True)}}
    records = mu.predict_curves_for_inputs(models, inputs, "XLD", None, config)
    assert_records_equal(records, ref_curves(models, inputs, "XLD", config))
    assert records[0]["curve_variant"] == "hi" and records[0]["x_label"] == "X" and len(records[0]["x_coords"]) == 7

    assert_records_equal(mu.predict_curves_for_inputs(pld_models, inputs, "PLD", ["id-vd-0"], {}),
                         mu.predict_curves_for_inputs(pld_models, inputs, "PLD", ["id-vd-0"], None))
    with pytest.raises(KeyError, match="XLD"):
        mu.predict_curves_for_inputs(models, inputs, "XLD", None, {})


def test_config_without_params_and_with_bad_params():
    inputs = pld_inputs()
    models, log = recorders("PLD", PLD_NAMES, value=1.0)
    config = {"BASE_INPUT_COLS": PLD_COLS, "CURVE_INFO": {"id-vg-sat": mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]}}
    records = mu.predict_curves_for_inputs(models, inputs, "PLD", None, config)
    assert len(records) == 5 and [name for name, _ in log] == ["id-vg-sat"] * 5  # no blending without params
    with pytest.raises(TypeError, match=r"_predict_single_curve\(\) argument after \*\* must be a mapping, not list"):
        mu.predict_curves_for_inputs(models, inputs, "PLD", None, {**config, "PREDICTION_PARAMS": [1]})


def test_missing_models_raise_before_any_prediction():
    inputs = pld_inputs()
    models, log = recorders("PLD", ["breakdown.linear", "id-vg-sat", "id-vg-sat.linear"])
    with pytest.raises(KeyError, match="breakdown"):
        mu.predict_curves_for_inputs(models, inputs, "PLD")
    assert log == []
    with pytest.raises(KeyError, match="PLD"):
        mu.predict_curves_for_inputs({"NLD": {}}, inputs, "PLD")
    with pytest.raises(KeyError, match="ZZZ"):
        mu.predict_curves_for_inputs(models, inputs, "ZZZ")


def test_late_bound_single_curve_and_table(monkeypatch):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return np.array([[1.0, 3.0]])

    monkeypatch.setattr(mu, "_predict_single_curve", spy)
    inputs = pld_inputs()
    records = mu.predict_curves_for_inputs({}, inputs, "NLD")
    device = mu._DEVICE_CONFIG["NLD"]
    assert len(calls) == 2
    args, kwargs = calls[0]
    assert args[:4] == ({}, inputs, "NLD", "id-vg") and args[4] is device["CURVE_INFO"]["id-vg"]["variants"]["default"]
    assert args[5] is device["CURVE_INFO"]["id-vg"]["x_range"] and args[6] is device
    assert kwargs == {"auto_linear_blend": 3} and kwargs is not device["PREDICTION_PARAMS"]
    assert records[0]["y_coords"] == [1.0, 3.0] and records[0]["y_coords_std"] == [0.0, 0.0]

    monkeypatch.setattr(mu, "_DEVICE_CONFIG", {"NLD": {"BASE_INPUT_COLS": [], "CURVE_INFO": {}}})
    assert mu.predict_curves_for_inputs({}, inputs, "NLD") == []


def test_late_bound_library_names(monkeypatch):
    inputs = pld_inputs()
    models = blend_models(3, 2)
    seen = []
    real_concat = pd.concat

    def concat(objs, *args, **kwargs):
        seen.append(len(objs))
        return real_concat(objs, *args, **kwargs)

    monkeypatch.setattr(pd, "concat", concat)
    first = mu.predict_curves_for_inputs(models, inputs, "PLD", ["id-vg-sat"])
    assert seen == [2] * 5
    monkeypatch.undo()
    # A weight of 0 everywhere leaves the main prediction (its rows repeated for the 3 vs 2 alignment).
    monkeypatch.setattr(mu, "_smoothstep", lambda x, x_min, x_max, N: np.zeros_like(x))
    flat = mu.predict_curves_for_inputs(models, inputs, "PLD", ["id-vg-sat"])
    for a, b in zip(first, flat):
        assert a["_y_coords"][0][0] == b["_y_coords"][0][0] and a["_y_coords"][0][-1] != b["_y_coords"][0][-1]
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]["x_range"]
    main = ref_submodels(models["PLD"]["id-vg-sat"], ref_query(inputs, mu._DEVICE_CONFIG["PLD"], {"Vb": 0.0}, x))
    assert same_bits(np.array(flat[0]["_y_coords"]), main)


# ---- signatures ---------------------------------------------------------------------------------

P = inspect.Parameter
E = inspect.Parameter.empty


def params(*items):
    """inspect.Parameter objects from (name, annotation, default); "pred_kwargs" is the **kwargs."""
    return [P(name, P.VAR_KEYWORD) if name == "pred_kwargs"
            else P(name, P.POSITIONAL_OR_KEYWORD, default=default, annotation=annotation)
            for name, annotation, default in items]


SIGNATURES = {
    "_smoothstep": (inspect.Signature(params(("x", E, E), ("x_min", E, 0), ("x_max", E, 1), ("N", E, 1))), {},
                    (0, 1, 1)),
    "_predict_from_submodels": (inspect.Signature(params(("model", E, E), ("X", E, E))), {}, None),
    "_predict_single_curve": (
        inspect.Signature(params(("models", dict, E), ("device_inputs", pd.Series, E), ("device_type", str, E),
                                 ("curve_type", str, E), ("variant", dict, E), ("x_coords", np.ndarray, E),
                                 ("config", typing.Optional[dict], None), ("pred_kwargs", E, E))),
        {"models": dict, "device_inputs": pd.Series, "device_type": str, "curve_type": str, "variant": dict,
         "x_coords": np.ndarray, "config": typing.Optional[dict]},
        (None,)),
    "predict_curves_for_inputs": (
        inspect.Signature(params(("models", dict, E), ("device_inputs", pd.Series, E), ("device_type", str, E),
                                 ("curve_types", list, None), ("config", typing.Optional[dict], None)),
                          return_annotation=list),
        {"models": dict, "device_inputs": pd.Series, "device_type": str, "curve_types": list,
         "config": typing.Optional[dict], "return": list},
        (None, None)),
    "device_inputs": (
        inspect.Signature(params(("device_type", str, E), ("config", typing.Optional[dict], None)),
                          return_annotation=list[str]),
        {"device_type": str, "config": typing.Optional[dict], "return": list[str]},
        (None,)),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures(name):
    signature, annotations, defaults = SIGNATURES[name]
    fn = getattr(mu, name)
    assert inspect.signature(fn) == signature
    assert fn.__annotations__ == annotations and list(fn.__annotations__) == list(annotations)
    assert fn.__defaults__ == defaults
    assert fn.__name__ == fn.__qualname__ == name and fn.__module__ == "zemlon.curve.mos_utils"
    assert fn.__doc__


def test_keyword_arguments_and_binding_errors():
    models = blend_models(2, 3)
    x = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]["x_range"]
    by_keyword = mu._predict_single_curve(models=models, device_inputs=pld_inputs(), device_type="PLD",
                                          curve_type="id-vg-sat", variant={"Vb": 0.82}, x_coords=x,
                                          auto_linear_blend=3, ignored=True)
    by_position = mu._predict_single_curve(models, pld_inputs(), "PLD", "id-vg-sat", {"Vb": 0.82}, x, None,
                                           auto_linear_blend=3)
    assert same_bits(by_keyword, by_position)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        mu.predict_curves_for_inputs({}, pld_inputs(), "PLD", bogus=1)
