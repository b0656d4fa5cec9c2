"""The fast paths of zemlon.curve.mos_utils against their literal paths.

While the names listed in the module's `_FAST_PATHS` hold their originals
(numpy's clip, linspace, array, mean and std, scipy's comb, the built-in
range, the module's own functions), the smooth step, the blend and a record's
mean and spread are computed natively. The tests that take `literal` run each
case beside its literal path, once for every listed name replaced by a plain
wrapper of its original and once with all of them replaced, and require the
same bits, the same shapes and the same floating-point warnings and errors. A
plain Python rendering of the smooth step is a third witness.
"""

import functools
import json
import os
import subprocess
import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy.special import comb
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import Ridge

from curve_helpers import PLD_COLS, pld_inputs, ref_smoothstep
from literal_paths import EVERY_NAME, literal_params, outcome, replace_name, resolve
from zemlon.curve import mos_utils as mu

FAST_PATH_MODULES = {mu: ()}


def runs_for(*paths):
    """A test's runs beside the literal paths of the names that the fast paths it reaches stand for."""
    return pytest.mark.parametrize("literal", literal_params(FAST_PATH_MODULES, *paths), indirect=True)


SMOOTH_STEP_RUNS = runs_for("smooth_step")
BLEND_RUNS = runs_for("smooth_step", "kept_weights", "blend_grid", "blend_rows", "companion_floor")
# Tables of many cases run once, beside the whole literal path; lighter tests that reach the same
# fast paths run once per name as well.
WHOLE_LITERAL_RUN = pytest.mark.parametrize("literal", [EVERY_NAME], indirect=True)


class WrappedNumpy(types.ModuleType):
    """numpy's attributes, with every function behind a wrapper: same results, other objects."""

    def __init__(self, calls):
        super().__init__("wrapped_numpy")
        self._calls = calls

    def __getattr__(self, name):
        value = getattr(np, name)
        if callable(value) and not isinstance(value, type):
            calls = self._calls

            @functools.wraps(value)
            def wrapper(*args, **kwargs):
                calls.append(name)
                return value(*args, **kwargs)

            return wrapper
        return value


def test_fast_path_table_lists_names_the_module_reads():
    assert isinstance(mu._FAST_PATHS, types.MappingProxyType)
    for path, names in mu._FAST_PATHS.items():
        assert isinstance(names, tuple) and names, path
        for name in names:
            assert resolve(mu, name) is not None, (path, name)


def leaf_types(value):
    """The types of a nested list's leaves, with the types of the lists themselves."""
    if isinstance(value, list):
        return {type(value)}.union(*(leaf_types(v) for v in value))
    return {type(value)}


def bits(value):
    """Type, dtype, shape and bytes of an array, or leaf types, shape and bytes of a (nested) list of floats."""
    if isinstance(value, list):
        a = np.array(value, dtype=float)
        return ("list", sorted(t.__name__ for t in leaf_types(value)), a.shape, a.tobytes())
    a = np.asarray(value)
    return (type(value), a.dtype, a.shape, a.tobytes())


def code_of(f):
    """The code object behind a Python function or a numpy dispatcher."""
    return getattr(f, "__wrapped__", f).__code__


def python_calls(fn):
    """fn() while recording the code objects of every Python function that runs."""
    seen = set()

    def profile(frame, event, arg):
        if event == "call":
            seen.add(frame.f_code)

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return seen


# ---- the smooth step ------------------------------------------------------------------------

TABLE_POINTS = sorted({len(c["x_range"]) for d in mu._DEVICE_CONFIG.values() for c in d["CURVE_INFO"].values()})
TABLE_ORDERS = sorted({d["PREDICTION_PARAMS"]["auto_linear_blend"] for d in mu._DEVICE_CONFIG.values()})
POINTS = sorted(set(TABLE_POINTS) | set(range(0, 140)) | {255, 256, 257, 1000, 1001, 4097, 20001})
EDGES = np.array([0.0, -0.0, 1.0, 0.5, 2.0**-61, 2.0**-60, 2.0**-59, 1e-300, 5e-324, 1 - 2.0**-53, 1 + 2.0**-52,
                  -3.0, 7.0, 1e308, -1e308, np.inf, -np.inf])
BOUNDS = [(0, 1), (0.5, 3.0), (1, 3), (-2, 5.5), (3, 1), (0.1, 0.7), (-(2**52), 2**52), (2**53, 2**53 + 4),
          (0, 1e-300)]


def test_table_points_and_orders_are_covered():
    assert TABLE_POINTS == [101] and TABLE_ORDERS == [3, 5]
    assert set(TABLE_POINTS) <= set(POINTS) and set(TABLE_ORDERS) <= set(range(16))


@pytest.mark.parametrize("N", range(16))
@WHOLE_LITERAL_RUN
def test_smoothstep_on_grids_same_bits(N, literal):
    for P in POINTS:
        x = np.linspace(0, 1, num=P)
        fast = mu._smoothstep(x, x_min=0, x_max=1, N=N)
        slow, _ = literal(lambda: mu._smoothstep(x, x_min=0, x_max=1, N=N))
        assert bits(fast) == bits(slow) == bits(ref_smoothstep(x, 0, 1, N)), P


@pytest.mark.parametrize("N", [0, 1, 2, 3, 5, 8, 12, 13])
@pytest.mark.parametrize("x_min,x_max", BOUNDS)
@WHOLE_LITERAL_RUN
def test_smoothstep_dense_and_edge_values_same_bits(N, x_min, x_max, literal):
    rng = np.random.default_rng(N)
    span = x_max - x_min
    with np.errstate(all="ignore"):  # the extreme values overflow; the warnings are compared below
        x = np.concatenate([np.linspace(x_min - 0.25 * span, x_max + 0.25 * span, 20001),
                            x_min + span * rng.random(5000), x_min + span * EDGES, EDGES])
        fast = mu._smoothstep(x, x_min, x_max, N)
        slow, _ = literal(lambda: mu._smoothstep(x, x_min, x_max, N))
        assert bits(fast) == bits(slow) == bits(ref_smoothstep(x, x_min, x_max, N))
    inner = x[np.isfinite(x) & (np.abs(x) < 1e300)]
    assert outcome(lambda: bits(mu._smoothstep(inner, x_min, x_max, N))) == \
        literal(lambda: outcome(lambda: bits(mu._smoothstep(inner, x_min, x_max, N))))[0]


@pytest.mark.parametrize("x", [
    pytest.param(np.linspace(-0.2, 1.2, 60).reshape(3, 4, 5), id="3-d"),
    pytest.param(np.linspace(-0.2, 1.2, 61)[::3], id="strided"),
    pytest.param(np.asfortranarray(np.linspace(0, 1, 30).reshape(5, 6)), id="fortran"),
    pytest.param(np.linspace(0, 1, 11, dtype=np.float32), id="float32"),
    pytest.param(np.arange(-2, 4), id="int"),
    pytest.param(np.array(0.3), id="0-d"),
    pytest.param(0.3, id="float"),
    pytest.param(np.float64(0.7), id="numpy-scalar"),
    pytest.param(np.array([0.1, np.nan, 0.9, -np.nan]), id="nan"),
    pytest.param(np.array([], dtype=float), id="empty"),
    pytest.param(np.linspace(0, 1, 11).astype(">f8"), id="big-endian"),
])
@pytest.mark.parametrize("N", [0, 3, 5])
@SMOOTH_STEP_RUNS
def test_smoothstep_other_inputs_same_bits(x, N, literal):
    fast = mu._smoothstep(x, N=N)
    slow, _ = literal(lambda: mu._smoothstep(x, N=N))
    assert bits(fast) == bits(slow) == bits(ref_smoothstep(x, N=N))


@pytest.mark.parametrize("x,x_min,x_max,N,state", [
    (np.linspace(0, 1, 11), 0.5, 0.5, 3, {}),                         # zero width: divide, invalid
    (np.array([1e-300, 0.5]), 0, 1, 5, {"under": "raise"}),          # powers underflow
    (np.array([1e-300, 0.5]), 0, 1, 5, {"under": "warn"}),
    (np.array([1e308, -1e308]), -1e308, 1e308, 2, {}),                # span overflows
    (np.array([0.25, 0.5]), 0, 1e-310, 2, {"over": "raise"}),         # quotient overflows
    (np.array([3e-310, 0.5]), 0, 1e10, 2, {"under": "raise"}),        # quotient underflows
    (np.array([0.25, 0.5]), 0, 1, 5, {"all": "raise"}),               # nothing to report
])
@SMOOTH_STEP_RUNS
def test_smoothstep_floating_point_conditions_match(x, x_min, x_max, N, state, literal):
    def run():
        with np.errstate(**state):
            return bits(mu._smoothstep(x, x_min, x_max, N))

    assert outcome(run) == literal(lambda: outcome(run))[0]


@SMOOTH_STEP_RUNS
def test_smoothstep_arguments_outside_the_fast_path_behave_alike(literal):
    x = np.linspace(0, 1, 5)
    for args in [(x, 0, 1, 2.0), (x, 0, 1, True), (x, 0, 1, -1), (x, "a", 1, 2), (x, 0, 1, 2**70),
                 (x, 0, 1, np.int64(3)), (x, np.float64(0.5), 2, 3), (x, 0, np.inf, 3)]:
        assert outcome(lambda: bits(mu._smoothstep(*args))) == \
            literal(lambda: outcome(lambda: bits(mu._smoothstep(*args))))[0], args


def test_smoothstep_fast_path_skips_the_library_calls():
    from scipy.special import _basic
    from numpy._core import fromnumeric

    x = np.linspace(0, 1, 101)
    skipped = {code_of(_basic.comb), code_of(fromnumeric.clip)}
    assert not skipped & python_calls(lambda: mu._smoothstep(x, N=5))
    # Outside the fast path's domain the same call runs them.
    assert skipped <= python_calls(lambda: mu._smoothstep(x, N=13))


def test_replaced_names_are_used(monkeypatch):
    x = np.linspace(0, 1, 101)
    want = mu._smoothstep(x, N=5)
    seen = []
    monkeypatch.setattr(mu, "comb", lambda n, k: (seen.append((n, k)), comb(n, k))[1])
    assert bits(mu._smoothstep(x, N=5)) == bits(want) and len(seen) == 12
    monkeypatch.undo()

    clipped = []
    real_clip = np.clip
    monkeypatch.setattr(np, "clip", lambda *a: (clipped.append(a), real_clip(*a))[1])
    assert bits(mu._smoothstep(x, N=5)) == bits(want) and len(clipped) == 1
    monkeypatch.undo()

    ranges = []
    monkeypatch.setattr(mu, "range", lambda *a: (ranges.append(a), range(*a))[1], raising=False)
    assert bits(mu._smoothstep(x, N=5)) == bits(want) and ranges == [(0, 6)]


# ---- blend and spread through real models ------------------------------------------------------

def record_bits(records):
    return [{k: bits(v) if k in ("x_coords", "y_coords", "y_coords_std", "_y_coords") else v
             for k, v in r.items()} for r in records]


def test_curve_set_same_bits_and_skips_the_library_calls(pld_boosted_models, literal):
    from numpy._core import fromnumeric, function_base
    from scipy.special import _basic

    inputs = pld_inputs()
    fast = mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD")
    slow, calls = literal(lambda: mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD"))
    assert record_bits(fast) == record_bits(slow) and len(fast) == 21
    if literal.name == EVERY_NAME:
        assert {"np.linspace", "np.mean", "np.std", "np.array", "np.clip", "comb"} <= set(calls)

    skipped = {code_of(f) for f in (_basic.comb, function_base.linspace, fromnumeric.mean, fromnumeric.std)}
    assert not skipped & python_calls(lambda: mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD"))


@pytest.mark.parametrize("points", [1, 2, 3, 7, 64, 101, 257])
@pytest.mark.parametrize("order", [0, 1, 3, 5, 12, 13])
@WHOLE_LITERAL_RUN
def test_blend_orders_and_lengths_same_bits(points, order, pld_boosted_models, literal):
    x = np.linspace(-0.1, 3.65, points)
    config = {"BASE_INPUT_COLS": PLD_COLS, "PREDICTION_PARAMS": {"auto_linear_blend": order},
              "CURVE_INFO": {c: {**mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"][c], "x_range": x}
                             for c in ["id-vg-sat", "id-vd-0", "id-vd-3.3"]}}
    inputs = pld_inputs()
    fast = mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD", None, config)
    slow, _ = literal(lambda: mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD", None, config))
    assert record_bits(fast) == record_bits(slow)


class Fixed:
    """A submodel that predicts a fixed row, whatever the query."""

    def __init__(self, row):
        self.row = np.asarray(row, dtype=float)

    def predict(self, X):
        return self.row.copy()


def ensemble(matrix):
    model = VotingRegressor([("placeholder", Ridge())])
    model.estimators_ = [Fixed(row) for row in matrix]
    return model


def matrices():
    rng = np.random.default_rng(7)
    out = {}
    for rows in [1, 2, 3, 5, 8, 9, 17, 40, 70]:
        for cols in [1, 2, 3, 101]:
            scale = 10.0 ** rng.integers(-8, 12, size=(rows, 1))
            out[f"normal-{rows}x{cols}"] = rng.normal(size=(rows, cols)) * scale
    out["negative-zero"] = np.array([[-0.0, -0.0, 1.0], [-0.0, 0.0, -1.0]])
    out["single-negative-zero"] = np.array([[-0.0, -0.0, 2.5]])
    out["huge"] = np.array([[1e308, -1e308, 1e200], [1e308, 1e308, -1e200]])
    out["inf"] = np.array([[np.inf, 1.0, -np.inf], [2.0, np.inf, np.inf]])
    out["nan"] = np.array([[np.nan, 1.0, -np.nan], [-np.nan, 2.0, 3.0]])
    out["tiny"] = np.array([[5e-324, 1e-310, -2e-308], [1e-320, 3e-310, 2e-308]])
    out["cancel"] = np.array([[1e16, 1.0, -1e16], [1.0, 1e16, 1e16], [-1e16, -1e16, 1.0]])
    return out


MATRICES = matrices()


@runs_for("column_spread", "submodel_rows")
@pytest.mark.parametrize("state", [{"all": "ignore"}, {}, {"all": "raise"}, {"under": "warn", "over": "warn"}])
@pytest.mark.parametrize("name", MATRICES)
def test_spread_same_bits_and_conditions(name, state, literal):
    matrix = MATRICES[name]
    models = {"X": {"c": ensemble(matrix)}}
    config = {"BASE_INPUT_COLS": [], "CURVE_INFO": {"c": {
        "variants": {"default": {}}, "x_range": np.arange(matrix.shape[1], dtype=float),
        "x_label": "x", "x_unit": "V", "y_label": "y", "y_unit": "A"}}}

    def run():
        with np.errstate(**state):
            return record_bits(mu.predict_curves_for_inputs(models, pld_inputs(), "X", None, config))

    assert outcome(run) == literal(lambda: outcome(run))[0]


@pytest.mark.parametrize("main_rows,linear_rows", [
    ([[np.nan, 1.0, 2.0], [3.0, -np.nan, 4.0]], [[-np.nan, 1.0, 2.0], [2.0, np.nan, 1.0]]),
    ([[np.inf, 1.0, -np.inf]], [[1.0, 1.0, 1.0]]),
    ([[1e308, 1.0, -1e308], [1.0, 2.0, 3.0]], [[1e300, 1e-300, 1.0]]),
    ([[-0.0, -0.0, -0.0]], [[1e-14, 1e-14, 1e-14], [1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
    ([[1e-310, 2.0, 3.0]], [[0.5, 2e-300, 3e-300]]),
])
@pytest.mark.parametrize("state", [{"all": "ignore"}, {}, {"all": "raise"}])
@BLEND_RUNS
def test_blend_special_values_same_bits_and_conditions(main_rows, linear_rows, state, literal):
    models = {"X": {"c": ensemble(main_rows), "c.linear": ensemble(linear_rows)}}
    x = np.array([0.0, 1.0, 2.0])

    def run():
        with np.errstate(**state):
            return bits(mu._predict_single_curve(models, pld_inputs(), "X", "c", {}, x,
                                                 {"BASE_INPUT_COLS": []}, auto_linear_blend=3))

    assert outcome(run) == literal(lambda: outcome(run))[0]


# ---- the query, the stacked predictions and the companion floor ----------------------------------

class Logger:
    """A model that logs every query it receives and predicts a fixed result."""

    def __init__(self, log, result):
        self.log, self.result = log, result

    def predict(self, X):
        self.log.append((np.array(X, copy=True), X.dtype, X.shape, X.flags["C_CONTIGUOUS"]))
        return self.result(len(X)) if callable(self.result) else self.result


def logged_run(x_range, result, companion, variant):
    log = []
    main = VotingRegressor([("placeholder", Ridge())])
    main.estimators_ = [Logger(log, result), Logger(log, result)]
    models = {"X": {"c": main, "c.linear": Logger(log, companion)}}
    config = {"BASE_INPUT_COLS": PLD_COLS, "PREDICTION_PARAMS": {"auto_linear_blend": 3}, "CURVE_INFO": {"c": {
        "variants": {"default": {}, "v": variant}, "x_range": x_range,
        "x_label": "x", "x_unit": "V", "y_label": "y", "y_unit": "A"}}}
    records = mu.predict_curves_for_inputs(models, pld_inputs(), "X", None, config)
    return [(bits(X), dtype, shape, contiguous) for X, dtype, shape, contiguous in log], record_bits(records)


@pytest.mark.parametrize("x_range", [
    pytest.param(np.linspace(0, 3.65, 101), id="float64"),
    pytest.param(np.linspace(0, 3.65, 202)[::2], id="strided"),
    pytest.param(np.arange(5), id="int"),
    pytest.param(np.linspace(0, 1, 4, dtype=np.float32), id="float32"),
    pytest.param(np.array([]), id="empty"),
])
@pytest.mark.parametrize("result,companion", [
    pytest.param(lambda n: np.linspace(-3, 2, n), lambda n: np.linspace(-1e-13, 4.0, n), id="float64"),
    pytest.param(lambda n: np.arange(n), lambda n: np.arange(n) - 1, id="int"),
    pytest.param(lambda n: np.linspace(0, 1, n, dtype=np.float32), lambda n: np.ones(n, dtype=np.float32), id="f32"),
    pytest.param(lambda n: np.full(n, -0.0), lambda n: np.full(n, -0.0), id="negative-zero"),
    pytest.param(lambda n: np.full(n, np.nan), lambda n: np.linspace(-np.inf, np.inf, n), id="nan-inf"),
    pytest.param(lambda n: [0.5] * n, lambda n: [2.0] * n, id="lists"),
])
@pytest.mark.parametrize("variant", [{"Vb": 0.82}, {"Vb": 1}], ids=["float", "int"])
@runs_for("query_matrix", "static_inputs", "variant_inputs", "submodel_rows", "companion_floor")
def test_queries_and_predictions_same_bits(x_range, result, companion, variant, literal):
    def run():
        with np.errstate(all="ignore"):
            return outcome(lambda: logged_run(x_range, result, companion, variant))

    assert run() == literal(run)[0]


def test_many_devices_fast_or_literal_same_bits(pld_models, literal):
    # Trees predict each row on its own, so a batch of devices gives each device's bits.
    import pandas as pd

    trees = {"PLD": {name: m for name, m in pld_models["PLD"].items() if not name.endswith(".linear")}}
    rng = np.random.default_rng(5)
    devices = pd.DataFrame(rng.uniform(0.2, 3.0, size=(7, len(PLD_COLS))), columns=PLD_COLS)

    def run():
        got = mu.predict_curves_for_devices(trees, devices, "PLD", batch_size=3)
        return [bits(got[column].to_numpy()) for column in ("x", "y", "y_std")], got["curve_variant"].tolist()

    assert run() == literal(run)[0]


@pytest.mark.parametrize("x_range", [np.linspace(0, 3.65, 101), np.linspace(0, 3.65, 202)[::2], np.arange(4.0),
                                     np.array([-0.0, 5e-324, 1e30, -1e30, 0.5])],
                         ids=["table", "strided", "short", "special"])
def test_record_lists_are_the_arrays_tolist(x_range, pld_boosted_models):
    config = {**mu._DEVICE_CONFIG["PLD"], "CURVE_INFO": {
        c: {**info, "x_range": x_range} for c, info in mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items()}}
    inputs = pld_inputs()
    with np.errstate(all="ignore"):
        records = mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD", None, config)
        for r in records:
            y = mu._predict_single_curve(pld_boosted_models, inputs, "PLD", r["curve_type"], r["_variant_dict"], x_range,
                                         config, auto_linear_blend=5)
            assert bits(r["x_coords"]) == bits(x_range.tolist())
            assert bits(r["_y_coords"]) == bits(y.tolist())
            assert bits(r["y_coords"]) == bits(np.mean(y, axis=0).tolist())
            assert bits(r["y_coords_std"]) == bits(np.std(y, axis=0).tolist())


class Reshaper:
    """Cyclic garbage whose finalizer flips each array between its two shapes and leaves a successor behind."""

    def __init__(self, flips, active):
        self.flips, self.active, self.me = flips, active, self

    def __del__(self):
        if not self.active:
            return
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # numpy 2.5 deprecates setting a shape
            for a, (first, second) in self.flips:
                a.shape = first if a.shape == second else second
        Reshaper(self.flips, self.active)


def test_arrays_reshaped_by_finalizers_during_a_call(monkeypatch):
    """Arrays the caller can reach change shape whenever the collector runs; the call never crashes."""
    import gc

    x_range = np.linspace(0.0, 1.0, 6)
    kept = np.arange(6.0).reshape(1, 6)

    def array(obj, *args, **kwargs):  # np.array as the module sees it: hands out `kept` for the predictions
        value = np.array(obj, *args, **kwargs)
        if value.size != kept.size:
            return value
        kept.reshape(-1)[:] = value.reshape(-1)
        return kept

    wrapped = WrappedNumpy([])
    monkeypatch.setattr(wrapped, "array", array, raising=False)
    monkeypatch.setattr(mu, "np", wrapped)
    main = ensemble([[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]])
    config = {"BASE_INPUT_COLS": [], "CURVE_INFO": {"c": {
        "variants": {"default": {}}, "x_range": x_range, "x_label": "x", "x_unit": "V", "y_label": "y",
        "y_unit": "A"}}}
    threshold = gc.get_threshold()
    active = [True]
    Reshaper([(x_range, [(6,), (6, 1)]), (kept, [(1, 6), (2, 3)])], active)
    shapes = set()
    gc.set_threshold(1)
    try:
        for _ in range(60):
            records = mu.predict_curves_for_inputs({"X": {"c": main}}, pld_inputs(), "X", None, config)
            shapes.add((np.shape(records[0]["x_coords"]), np.shape(records[0]["_y_coords"])))
            assert sorted(np.ravel(records[0]["x_coords"]).tolist()) == np.linspace(0.0, 1.0, 6).tolist()
            assert sorted(np.ravel(records[0]["_y_coords"]).tolist()) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    finally:
        gc.set_threshold(*threshold)
        active.clear()
        gc.collect()
    assert len(shapes) > 1  # the shapes did change between calls


class Constant:
    """A model predicting one value at every point."""

    def __init__(self, value):
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


@WHOLE_LITERAL_RUN
def test_blend_grid_is_numpys_linspace(literal):
    # Order 0 (int(0.5)) makes the weights t ** 1, and a main prediction of 0 blended into a
    # companion of 10 (log10: 1.0) returns the weights themselves: the grid, bit for bit.
    main = VotingRegressor([("placeholder", Ridge())])
    main.estimators_ = [Constant(0.0)]
    models = {"X": {"c": main, "c.linear": Constant(10.0)}}
    for points in list(range(0, 1200)) + [4097, 20001, 100001]:
        x = np.zeros(points)

        def run():
            return mu._predict_single_curve(models, pld_inputs(), "X", "c", {}, x, {"BASE_INPUT_COLS": []},
                                            auto_linear_blend=0.5)

        got = run()
        assert bits(got) == bits(literal(run)[0]), points
        assert got.shape == (1, points) and got.tobytes() == np.linspace(0, 1, num=points).tobytes(), points


# ---- blend weights kept between calls ------------------------------------------------------------

def blend_config(points, order, curves=("id-vg-sat", "id-vd-0", "id-vd-3.3")):
    x = np.linspace(-0.1, 3.65, points)
    return {"BASE_INPUT_COLS": PLD_COLS, "PREDICTION_PARAMS": {"auto_linear_blend": order},
            "CURVE_INFO": {c: {**mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"][c], "x_range": x} for c in curves}}


# Each name the kept weights are computed through (and `np` as a whole, whose linspace then runs).
WEIGHT_NAMES = [*mu._FAST_PATHS["kept_weights"], *mu._FAST_PATHS["blend_grid"], "np"]


def replace_weight_name(m, name, seen):
    if name == "np":
        m.setattr(mu, "np", WrappedNumpy(seen))
    else:
        replace_name(m, mu, name, calls=seen)
    return "linspace" if name == "np" else name


@pytest.mark.parametrize("points,order", [(101, 5), (101, 3), (7, 0.5), (257, 12), (2, 1)])
@pytest.mark.parametrize("name", WEIGHT_NAMES)
def test_names_replaced_between_calls_are_used(name, points, order, pld_boosted_models, monkeypatch):
    config = blend_config(points, order)
    inputs = pld_inputs()

    def run():
        return record_bits(mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD", None, config))

    before = run()  # with the original names: the weights of (points, order) are now kept
    seen = []
    with monkeypatch.context() as m:
        used_as = replace_weight_name(m, name, seen)
        replaced = run()
    assert used_as in seen and replaced == before
    assert run() == before


class Overwriting(np.ndarray):
    """Prediction rows whose product writes into the other factor after computing it."""

    def __mul__(self, other):
        product = np.ndarray.__mul__(self, other)
        if isinstance(other, np.ndarray) and other.flags.writeable:
            other[...] = 0.25
        return product


class ArrayOfRows(types.ModuleType):
    """numpy itself, except that np.array makes Overwriting arrays (the blend then mixes rows literally)."""

    def __init__(self):
        super().__init__("overwriting_numpy")

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def array(*args, **kwargs):
        return np.array(*args, **kwargs).view(Overwriting)


def test_weights_written_into_do_not_reach_other_records(pld_boosted_models, monkeypatch):
    inputs = pld_inputs()
    config = blend_config(101, 5)
    monkeypatch.setattr(mu, "np", ArrayOfRows())

    def run():
        return record_bits(mu.predict_curves_for_inputs(pld_boosted_models, inputs, "PLD", None, config))

    first, second = run(), run()
    # With `_smoothstep` behind a wrapper nothing is kept: every record computes its own weights.
    replace_name(monkeypatch, mu, "_smoothstep")
    assert first == second == run()


# ---- inputs in unaligned buffers (a table unpickled from a network frame, as on a Dask worker) ------------

def unaligned(values):
    """A float64 array with the values of `values`, at an odd address."""
    values = np.asarray(values, dtype=np.float64)
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, dtype=np.float64, count=values.size, offset=1).reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned
    return out


def test_unaligned_inputs_take_the_fast_path_with_the_same_bits(pld_boosted_models):
    import pandas as pd

    inputs = pld_inputs()
    odd = pd.Series(unaligned(inputs.to_numpy()), index=inputs.index, copy=False)
    assert not odd.to_numpy().flags.aligned
    table = pd.DataFrame(unaligned(np.vstack([inputs.to_numpy(), inputs.to_numpy() * 1.5])), columns=inputs.index,
                         copy=False)
    assert not table.iloc[1].to_numpy().flags.aligned

    def both(row, rows):
        return (record_bits(mu.predict_curves_for_inputs(pld_boosted_models, row, "PLD")),
                bits(mu.predict_curves_for_devices(pld_boosted_models, rows, "PLD")[["y", "y_std"]].to_numpy()))

    aligned_rows = pd.DataFrame(table.to_numpy().copy(), columns=inputs.index)
    assert both(odd, table) == both(inputs, aligned_rows)
    # The query of every record is built natively: pandas' selection and concat are never called.
    calls = python_calls(lambda: both(odd, table))
    assert not {code_of(pd.concat), code_of(pd.Series.__getitem__)} & calls


REUSED_ARRAYS_SCRIPT = r"""
import hashlib, json, sys, warnings
import numpy as np, pandas as pd
from sklearn.ensemble import VotingRegressor
from sklearn.neural_network import MLPRegressor
sys.path.insert(0, sys.argv[1])
from curve_helpers import PLD_COLS, fit
from zemlon.curve import mos_utils as mu
try:
    from numpy._core.multiarray import get_handler_name
except ImportError:
    from numpy.core.multiarray import get_handler_name


class Recording:
    # A fitted network that keeps what it was asked and answered, and arrays that outlive the call.
    def __init__(self, model, fail_at=None):
        self.model, self.fail_at, self.calls, self.kept = model, fail_at, [], []

    def predict(self, X):
        if len(self.calls) == self.fail_at:
            raise RuntimeError("failing model")
        out = self.model.predict(X)
        grown = np.ones(X.shape[0])
        grown.resize(4 * X.shape[0], refcheck=False)
        self.kept.append(grown)
        self.calls.append((get_handler_name(), X.copy(), out.copy()))
        return out


models, recorders = {}, []
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for k, (name, curve) in enumerate(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items()):
        n_features = 8 + len(curve["input_cols"])
        for suffix in ("", ".linear") if name.startswith("id-vd") else ("",):
            ensemble = fit(VotingRegressor([(f"n{i}", MLPRegressor(hidden_layer_sizes=(16, 16), max_iter=40, random_state=i))
                                            for i in range(2)]), n_features, k, positive=bool(suffix))
            ensemble.estimators_ = [Recording(e) for e in ensemble.estimators_]
            recorders += ensemble.estimators_
            models[name + suffix] = ensemble
rng = np.random.default_rng(3)
table = pd.DataFrame(rng.uniform(0.2, 3.0, size=(40, len(PLD_COLS))), columns=PLD_COLS)
result = mu.predict_curves_for_devices({"PLD": models}, table, "PLD", batch_size=16)
after = get_handler_name()
inside = sorted({name for r in recorders for name, _, _ in r.calls})
replayed = all(np.array_equal(r.model.predict(X), out) for r in recorders for _, X, out in r.calls)
kept = all((a[: a.size // 4] == 1).all() for r in recorders for a in r.kept)
failing = models["breakdown"].estimators_[1]
failing.fail_at, failing.calls = 2, []
try:
    mu.predict_curves_for_devices({"PLD": models}, table, "PLD", batch_size=16)
except RuntimeError:
    pass
print(json.dumps({"bits": hashlib.sha256(result[["y", "y_std"]].to_numpy().tobytes()).hexdigest(),
                  "inside": inside,
                  "after": after, "after_error": get_handler_name(), "replayed": replayed, "kept": kept}))
"""


def test_reused_arrays_give_the_same_bits(tmp_path):
    """Where the environment fixes glibc's mmap threshold (as Distributed does in its workers), the
    models' arrays of a batched call come from memory kept within the call: the networks' answers and
    the result carry the same bits as in a process without that setting, arrays made inside outlive the
    call, and numpy's own allocator is back afterwards, also after a model's error."""
    tests = str(Path(__file__).resolve().parent)
    plain = {k: v for k, v in os.environ.items()
             if not k.startswith("MALLOC_") and k != "GLIBC_TUNABLES"}
    runs = {}
    for label, extra in (("plain", {}), ("trim", {"MALLOC_TRIM_THRESHOLD_": "65536"})):
        proc = subprocess.run([sys.executable, "-c", REUSED_ARRAYS_SCRIPT, tests], capture_output=True, text=True,
                              env={**plain, **extra}, timeout=300, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        runs[label] = json.loads(proc.stdout)
    assert runs["trim"]["inside"] == ["zemlon_batch_arrays"]
    assert runs["plain"]["inside"] == ["default_allocator"]
    assert runs["trim"]["bits"] == runs["plain"]["bits"]
    for run in runs.values():
        assert run["replayed"] and run["kept"]
        assert run["after"] == run["after_error"] == "default_allocator"
