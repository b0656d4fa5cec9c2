"""predict_curves_for_devices: the curves of a table of devices, against the per-device function.

Every comparison is with predict_curves_for_inputs on each device's row, on real fitted
scikit-learn ensembles: bit for bit where the models are trees, within 1e-12 relative where
they use BLAS (ridge, neighbours), whose rounding may depend on how many rows one call sees.
"""

import builtins
import inspect
import pydoc
import re
import types
import typing
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.ensemble import (ExtraTreesRegressor, GradientBoostingRegressor, HistGradientBoostingRegressor,
                              VotingRegressor)
from sklearn.linear_model import Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.neural_network import MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor
from threadpoolctl import threadpool_limits

from curve_helpers import NLD_RAW, PLD_COLS
from zemlon.curve import mos_utils as mu
from zemlon.utils.mtdump import MTDChecksumError, save_dump

COLUMNS = ["device", "curve_type", "curve_variant", "x", "y", "y_std"]


# ---- models and devices -------------------------------------------------------------------

@pytest.fixture(autouse=True, scope="module")
def one_thread_per_model():
    """The reference calls predict some thousand times on 101 rows; a thread pool started per call
    (OpenMP, BLAS) costs far more than those predictions on a shared machine."""
    with threadpool_limits(limits=1):
        yield


MAKERS = {
    "tree": lambda i: DecisionTreeRegressor(max_depth=5, random_state=i),
    "extra": lambda i: ExtraTreesRegressor(n_estimators=8, max_depth=6, random_state=i, n_jobs=1),
    "hgb": lambda i: HistGradientBoostingRegressor(max_iter=15, random_state=i),
    "gbr": lambda i: GradientBoostingRegressor(n_estimators=12, max_depth=2, random_state=i),
    "ridge": lambda i: Ridge(alpha=0.5 + i),
    "knn": lambda i: make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=3 + i, weights="distance")),
    "mlp": lambda i: make_pipeline(StandardScaler(), MLPRegressor(hidden_layer_sizes=(40, 40), activation="tanh",
                                                                  max_iter=20, random_state=i)),
}


def ensemble(kinds, n_features, seed, positive=False):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 3, size=(150, n_features))
    y = np.sin(X @ rng.normal(size=n_features)) + 0.1 * X[:, -1]
    model = VotingRegressor([(f"{k}{i}", MAKERS[k](i)) for i, k in enumerate(kinds)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # a few epochs make a network enough for these tests
        return model.fit(X, np.exp(y) * 1e-3 if positive else y)


def models_for(device_type, main, companion=None, companion_curves=None):
    """The models mapping of a device type: `main` kinds per curve, `companion` kinds on some curves."""
    entry = mu._DEVICE_CONFIG[device_type]
    width = len(entry["BASE_INPUT_COLS"])
    models = {}
    for k, (name, curve) in enumerate(entry["CURVE_INFO"].items()):
        n_features = width + len(curve["input_cols"]) + 1
        models[name] = ensemble(main, n_features, seed=k)
        if companion and (companion_curves is None or name in companion_curves):
            models[name + ".linear"] = ensemble(companion, n_features, seed=50 + k, positive=True)
    return {device_type: models}


def pld_devices(n, seed=0, index=None):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.uniform(0.1, 2.5, size=(n, 7)), columns=PLD_COLS)
    frame.index = index if index is not None else [f"pld-{i:03d}" for i in range(n)]
    return frame


def nld_devices(n, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(0.2, 2.0, size=(n, 5)), columns=NLD_RAW,
                        index=pd.Index(np.arange(100, 100 + n), name="die"))


def reference(models, devices, device_type, curve_types=None, config=None):
    """The long frame built device by device from predict_curves_for_inputs."""
    parts = {c: [] for c in COLUMNS}
    for label, (_, row) in zip(devices.index, devices.iterrows()):
        for record in mu.predict_curves_for_inputs(models, row, device_type, curve_types, config):
            n = len(record["x_coords"])
            parts["device"] += [label] * n
            parts["curve_type"] += [record["curve_type"]] * n
            parts["curve_variant"] += [record["curve_variant"] or "default"] * n
            for key, column in (("x_coords", "x"), ("y_coords", "y"), ("y_coords_std", "y_std")):
                parts[column].append(np.asarray(record[key], dtype=float))
    for column in ("x", "y", "y_std"):
        parts[column] = np.concatenate(parts[column]) if parts[column] else np.zeros(0)
    return parts


def assert_matches(got, want, exact):
    assert list(got.columns) == COLUMNS
    assert len(got) == len(want["x"])
    assert got["device"].tolist() == want["device"]
    assert got["curve_type"].astype(object).tolist() == want["curve_type"]
    assert got["curve_variant"].astype(object).tolist() == want["curve_variant"]
    assert got["x"].to_numpy().tobytes() == want["x"].tobytes()
    for column in ("y", "y_std"):
        values = got[column].to_numpy()
        assert values.dtype == np.float64
        if exact:
            assert values.tobytes() == want[column].tobytes(), column
        else:
            scale = np.abs(want["y"]).max()
            np.testing.assert_allclose(values, want[column], rtol=1e-12, atol=1e-12 * scale)


@pytest.fixture(scope="module")
def pld_trees():
    """Three kinds of trees per curve; tree companions on the id-vg curves, a plain regressor on one id-vd curve."""
    models = models_for("PLD", ["tree", "extra", "hgb"], ["tree", "tree"], {"id-vg-sat", "id-vg-lin"})
    entry = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vd-0"]
    models["PLD"]["id-vd-0.linear"] = ensemble(["gbr"], 8 + len(entry["input_cols"]), seed=9,
                                                positive=True).estimators_[0]
    return models


# ---- the numbers: the per-device function, device by device -------------------------------

CASES = {
    # name: (device type, main kinds, companion kinds, bit for bit)
    "pld-trees": ("PLD", ["tree", "extra", "hgb"], None, True),
    "pld-trees-tree-companions": ("PLD", ["tree", "gbr"], ["tree", "extra", "tree"], True),
    "pld-trees-ridge-companions": ("PLD", ["hgb", "extra", "tree"], ["ridge"] * 5, False),
    "pld-demo-kinds": ("PLD", ["hgb", "extra", "knn"], ["ridge"], False),
    "nld-trees-tree-companions": ("NLD", ["gbr", "tree", "hgb"], ["tree"] * 2, True),
    "nld-ridge-knn": ("NLD", ["ridge", "knn"], ["ridge"] * 3, False),
}


@pytest.mark.parametrize("case", CASES)
def test_equals_the_per_device_function(case):
    device_type, main, companion, exact = CASES[case]
    models = models_for(device_type, main, companion)
    devices = pld_devices(5) if device_type == "PLD" else nld_devices(5)
    want = reference(models, devices, device_type)
    # batches of 2 devices: two full ones and a short last one
    got = mu.predict_curves_for_devices(models, devices, device_type, batch_size=2)
    assert_matches(got, want, exact)


def test_mixed_companions_and_batch_sizes_give_the_same_bits(pld_trees):
    devices = pld_devices(9, seed=3)
    want = reference(pld_trees, devices, "PLD")
    results = [mu.predict_curves_for_devices(pld_trees, devices, "PLD", batch_size=b) for b in (1, 2, 9, 1024)]
    for got in results:
        assert_matches(got, want, exact=True)


DEFAULT_BATCH_CASES = {
    # name: (kinds, batches the default makes of 60 devices, bit for bit). Trees give their bits whatever
    # the batch; a network's matrix products may round a row by how many rows one call has.
    "trees": (["tree", "extra", "hgb"], 1, True),
    "networks": (["mlp", "mlp", "mlp"], 2, False),
}


@pytest.mark.parametrize("case", DEFAULT_BATCH_CASES)
def test_the_default_batches_are_sized_from_the_work(case, monkeypatch):
    kinds, batches, exact = DEFAULT_BATCH_CASES[case]
    models = models_for("PLD", kinds, kinds[:2], {"id-vd-0", "id-vg-sat"})
    devices = pld_devices(60, seed=5)
    calls = []
    original = mu._predict_from_submodels
    monkeypatch.setattr(mu, "_predict_from_submodels", lambda model, X: calls.append(len(X)) or original(model, X))
    default = mu.predict_curves_for_devices(models, devices, "PLD")
    # Narrow trees take the whole table at once; the networks' 40-wide layers cut it in two.
    assert len(calls) == batches * (len(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]) + 2)
    monkeypatch.undo()
    want = reference(models, devices, "PLD")
    assert_matches(default, want, exact)
    for size in (1, 7, 60):
        assert_matches(mu.predict_curves_for_devices(models, devices, "PLD", batch_size=size), want, exact)


def test_result_columns_categories_and_order(pld_trees):
    devices = pld_devices(3)
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD")
    assert len(got) == 3 * 21 * 101
    assert isinstance(got.index, pd.RangeIndex)
    assert [str(t) for t in got.dtypes] == ["category"] * 3 + ["float64"] * 3
    # the labels once, in the table's order, and a small code per row: the labels the index gave, row by row
    assert list(got["device"].cat.categories) == list(devices.index) and got["device"].cat.codes.dtype == np.int8
    assert got["device"].astype(object).tolist() == devices.index.repeat(21 * 101).tolist()
    assert list(got["curve_type"].cat.categories) == list(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"])
    variants = list(got["curve_variant"].cat.categories)
    assert variants[:2] == ["default", "Vb=0.00"] and variants[-1] == "Vg=-3.30" and len(variants) == 11
    first = got.iloc[:101]
    assert set(first["device"]) == {"pld-000"} and set(first["curve_type"]) == {"breakdown"}
    assert first["x"].to_numpy().tobytes() == mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["breakdown"]["x_range"].tobytes()
    assert got["device"].iloc[21 * 101] == "pld-001"


@pytest.mark.parametrize("n", [126, 127, 40_000])
def test_device_codes_fit_any_number_of_devices(n):
    models, _ = recording_models(["breakdown"])
    config = {"BASE_INPUT_COLS": ["nf"], "CURVE_INFO": {"breakdown": {
        **mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["breakdown"], "x_range": np.array([0.0, 1.0])}}}
    devices = pd.DataFrame({"nf": np.arange(n, dtype=float)}, index=[f"d{i}" for i in range(n)])
    got = mu.predict_curves_for_devices(models, devices, "PLD", config=config)
    assert got["device"].astype(object).tolist() == devices.index.repeat(2).tolist()


@pytest.mark.parametrize(("index", "categorical"), [
    (pd.MultiIndex.from_tuples([("w1", 1), ("w1", 2), ("w2", 1)], names=["wafer", "die"]), True),  # tuples
    (pd.Index([1.5, np.nan, 2.5]), False),  # a missing label is no category: a label per row, as given
])
def test_other_device_labels_give_the_labels_row_by_row(pld_trees, index, categorical):
    devices = pld_devices(3, index=index)
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", ["breakdown"])
    assert (got["device"].dtype == "category") == categorical
    want = pd.DataFrame({"device": devices.index.repeat(101)})["device"].tolist()
    assert [repr(v) for v in got["device"].tolist()] == [repr(v) for v in want]
    reference_rows = reference(pld_trees, devices, "PLD", ["breakdown"])
    reference_rows["device"] = [repr(v) for v in reference_rows["device"]]
    assert_matches(got.assign(device=[repr(v) for v in got["device"]]), reference_rows, exact=True)


def test_integer_device_labels_are_kept(pld_trees):
    devices = pld_devices(4, index=[7, 12, 3, -1])
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", ["breakdown"])
    assert got["device"].cat.categories.dtype == np.int64
    assert got["device"].tolist() == [7] * 101 + [12] * 101 + [3] * 101 + [-1] * 101
    assert_matches(got, reference(pld_trees, devices, "PLD", ["breakdown"]), exact=True)


def test_columns_beyond_the_inputs_and_their_order_do_not_matter(pld_trees):
    devices = pld_devices(5)
    shuffled = devices[list(reversed(PLD_COLS))].assign(lot="L42", wafer=3)
    got = mu.predict_curves_for_devices(pld_trees, shuffled, "PLD", ["id-vg-sat", "breakdown"])
    assert_matches(got, reference(pld_trees, devices, "PLD", ["id-vg-sat", "breakdown"]), exact=True)


def test_curve_types_select_order_and_repeat(pld_trees):
    devices = pld_devices(3)
    chosen = ["id-vd-3.3", "breakdown", "id-vd-3.3"]
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", chosen, batch_size=2)
    assert_matches(got, reference(pld_trees, devices, "PLD", chosen), exact=True)
    assert list(got["curve_type"].cat.categories) == ["id-vd-3.3", "breakdown"]
    assert len(mu.predict_curves_for_devices(pld_trees, devices, "PLD", [])) == 0


def test_caller_config_for_a_new_device_type(pld_trees):
    entry = mu._DEVICE_CONFIG["PLD"]
    config = {
        "BASE_INPUT_COLS": ["Length", "A"],
        "CURVE_INFO": {"short": {**entry["CURVE_INFO"]["id-vg-sat"], "x_range": np.linspace(0, 1, 7),
                                 "variants": {"low": {"Vb": 0.1}, 2.5: {"Vb": 2.5}}}},
        "PREDICTION_PARAMS": {"auto_linear_blend": 2},
    }
    models = {"MINI": {"short": ensemble(["tree", "extra"], 4, seed=3),
                       "short.linear": ensemble(["tree"], 4, seed=4, positive=True)}}
    devices = pld_devices(5)
    got = mu.predict_curves_for_devices(models, devices, "MINI", config=config, batch_size=3)
    want = reference(models, devices, "MINI", config=config)
    want["curve_variant"] = [str(v) for v in want["curve_variant"]]  # the label 2.5 becomes "2.5"
    assert_matches(got, want, exact=True)
    # An empty config selects the table's entry, as for one device.
    assert_matches(mu.predict_curves_for_devices(pld_trees, devices, "PLD", ["breakdown"], {}),
                   reference(pld_trees, devices, "PLD", ["breakdown"], {}), exact=True)


def test_one_point_curves_of_many_submodels_match():
    # numpy reduces a single column pairwise over its rows, unlike a stacked matrix
    # (row by row): such curves go device by device and keep their bits.
    entry = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["breakdown"]
    config = {"BASE_INPUT_COLS": PLD_COLS,
              "CURVE_INFO": {"spot": {**entry, "x_range": np.array([7.5])},
                             "pair": {**entry, "x_range": np.array([1.0, 2.0])}}}
    rng = np.random.default_rng(5)
    X, y = rng.uniform(0, 3, size=(200, 8)), rng.normal(size=200)
    deep = VotingRegressor([(f"t{i}", DecisionTreeRegressor(max_depth=6, random_state=i, max_features=0.5))
                            for i in range(13)]).fit(X, y)
    models = {"ONE": {"spot": deep, "pair": deep}}
    devices = pld_devices(30, seed=6)
    got = mu.predict_curves_for_devices(models, devices, "ONE", config=config, batch_size=7)
    assert_matches(got, reference(models, devices, "ONE", config=config), exact=True)


def test_nld_transform_applies_per_device():
    models = models_for("NLD", ["tree", "gbr"])
    devices = nld_devices(6)
    devices.loc[103, "C"] = 0.0  # each device's own derived inputs
    got = mu.predict_curves_for_devices(models, devices, "NLD", batch_size=4)
    assert_matches(got, reference(models, devices, "NLD"), exact=True)
    assert got["device"].tolist()[:202] == [100] * 202


# ---- one predict call per submodel and batch -----------------------------------------------

class Recorder:
    """A model that keeps the shape of every query it is asked for and predicts a constant."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def predict(self, X):
        self.log.append((self.name, X.shape))
        return np.full(len(X), self.value)


def recording_models(names, value=1e-3):
    log = []
    return {"PLD": {n: Recorder(log, n, value) for n in names}}, log


def test_each_model_predicts_once_per_curve_and_batch():
    models, log = recording_models(["breakdown", "id-vg-sat", "id-vg-sat.linear"])
    devices = pld_devices(10)
    got = mu.predict_curves_for_devices(models, devices, "PLD", ["breakdown", "id-vg-sat"], batch_size=4)
    per_batch = [[("breakdown", (n * 101, 8)), ("id-vg-sat", (n * 5 * 101, 9)), ("id-vg-sat.linear", (n * 5 * 101, 9))]
                 for n in (4, 4, 2)]
    assert log == [call for batch in per_batch for call in batch]
    assert len(got) == 10 * 6 * 101


class Raises:
    def __get__(self, obj, owner):
        raise RuntimeError("not fitted")


# What a model's attributes may hold where the default batch size looks for its width, and the devices
# per call it then gives 80 devices' "id-vg-sat" queries (5 x 101 rows each). An attribute that cannot
# be read counts as absent (a 64-wide model is assumed); none fails the call or changes its rows.
ODD_WIDTHS = {
    "raising-attribute": ({"n_features_in_": Raises()}, [32, 32, 16]),
    "not-sizes": ({"n_features_in_": "wide", "coefs_": [object(), np.zeros(3)]}, [80]),
    "huge-layer": ({"coefs_": (np.empty((0, 2**40), dtype=np.uint8),)}, [16] * 5),
    "negative": ({"n_features_in_": -5, "coefs_": [np.zeros((8, 0))]}, [80]),
    "in-a-pipeline": ({"steps": [("a", None)] * 3 + [("net", types.SimpleNamespace(coefs_=[np.zeros((8, 4096))]))]},
                      [16] * 5),
    "cycle": ({"estimators_": None}, [32, 32, 16]),
}


@pytest.mark.parametrize("case", ODD_WIDTHS)
def test_odd_model_attributes_only_size_the_batches(case):
    attributes, per_call = ODD_WIDTHS[case]
    log = []
    model_type = type("Odd", (Recorder,), {k: v for k, v in attributes.items() if isinstance(v, Raises)})
    model = model_type(log, "id-vg-sat", 1e-3)
    for name, value in attributes.items():
        if not isinstance(value, Raises):
            setattr(model, name, value)
    if case == "cycle":
        model.estimators_ = [model, model]
    got = mu.predict_curves_for_devices({"PLD": {"id-vg-sat": model}}, pld_devices(80), "PLD", ["id-vg-sat"])
    assert [shape[0] // 505 for _, shape in log] == per_call
    assert (got["y"] == 1e-3).all()


def test_stacked_query_rows_are_the_per_device_queries():
    queries = []

    class Keeper:
        def predict(self, X):
            queries.append(np.array(X, copy=True))
            return np.zeros(len(X))

    models = {"PLD": {"id-vd-0": Keeper()}}
    devices = pld_devices(3)
    mu.predict_curves_for_devices(models, devices, "PLD", ["id-vd-0"])
    (stacked,) = queries
    queries.clear()
    for _, row in devices.iterrows():
        mu.predict_curves_for_inputs(models, row, "PLD", ["id-vd-0"])
    assert stacked.tobytes() == np.vstack(queries).tobytes()


class NumpyBehindWrappers(types.ModuleType):
    """numpy's attributes, each function behind a wrapper: the module then builds every query literally."""

    def __getattr__(self, name):
        value = getattr(np, name)
        if callable(value) and not isinstance(value, type):
            return lambda *args, **kwargs: value(*args, **kwargs)
        return value


def unaligned_table(frame):
    raw = bytearray(frame.to_numpy().nbytes + 3)
    values = np.frombuffer(raw, dtype=np.float64, count=frame.size, offset=3).reshape(frame.shape)
    values[...] = frame.to_numpy()
    out = pd.DataFrame(values, index=frame.index, columns=frame.columns, copy=False)
    assert not out.iloc[1].to_numpy().flags.aligned
    return out


QUERY_ROUTES = {
    "shortcut": lambda mp, config, devices: (config, devices),
    "numpy-behind-wrappers": lambda mp, config, devices: (
        mp.setattr(mu, "np", NumpyBehindWrappers("wrapped")), config, devices)[1:],
    "int-bias-value": lambda mp, config, devices: (
        {**config, "CURVE_INFO": {"c": {**config["CURVE_INFO"]["c"], "variants": {"one": {"Vg": 1}, "two": {"Vg": 2}}}}},
        devices),
    "unaligned-table": lambda mp, config, devices: (config, unaligned_table(devices)),
    # Each device's inputs come with labels of their own, in one of two orders.
    "labels-in-each-devices-order": lambda mp, config, devices: (
        {**config, "INPUT_TRANSFORM": lambda row: row.iloc[::-1] if row["Length"] > 1.0 else row}, devices),
}


@pytest.mark.parametrize("route", QUERY_ROUTES)
def test_stacked_queries_are_the_per_device_queries_on_every_route(route, monkeypatch):
    queries = []

    class Keeper:
        def predict(self, X):
            queries.append(np.array(X, copy=True))
            return np.zeros(len(X))

    entry = mu._DEVICE_CONFIG["PLD"]
    config = {"BASE_INPUT_COLS": PLD_COLS, "CURVE_INFO": {"c": entry["CURVE_INFO"]["id-vd-0"]}}
    config, devices = QUERY_ROUTES[route](monkeypatch, config, pld_devices(4))
    models = {"PLD": {"c": Keeper()}}
    mu.predict_curves_for_devices(models, devices, "PLD", config=config, batch_size=3)
    stacked = np.vstack(queries)
    queries.clear()
    for _, row in devices.iterrows():
        mu.predict_curves_for_inputs(models, row, "PLD", None, config)
    assert stacked.dtype == np.float64 and stacked.tobytes() == np.vstack(queries).tobytes()


# ---- errors: the per-device function's, before any work -----------------------------------

def test_missing_input_columns_are_named_before_any_prediction():
    models, log = recording_models(["breakdown"])
    with pytest.raises(KeyError, match=re.escape("['Length', 'E'] not in index")):
        mu.predict_curves_for_devices(models, pld_devices(3).drop(columns=["Length", "E"]), "PLD", ["breakdown"])
    nld = {"NLD": {"id-vg": Recorder(log, "id-vg", 0.0), "id-vd": Recorder(log, "id-vd", 0.0)}}
    with pytest.raises(KeyError, match=re.escape("['C', 'D'] not in index")):
        mu.predict_curves_for_devices(nld, nld_devices(3).drop(columns=["C", "D"]), "NLD")
    assert log == []


@pytest.mark.parametrize(("models", "args", "error", "text"), [
    ({"PLD": {"breakdown": Recorder([], "breakdown", 0.0)}}, ("PLD", ["breakdown", "id-vg-sat"]), KeyError,
     "id-vg-sat"),
    ({"PLD": {}}, ("PLD", ["no-such-curve"]), KeyError, "no-such-curve"),
    ({"PLD": {"breakdown": object()}}, ("PLD", ["breakdown"]), ValueError,
     "Model must have a 'predict' method or be a VotingRegressor."),
])
def test_model_and_table_errors_match_the_per_device_function(models, args, error, text):
    devices = pld_devices(2)
    with pytest.raises(error, match=re.escape(text)) as batched:
        mu.predict_curves_for_devices(models, devices, *args)
    # a missing model is found before any other model is asked
    assert all(model.log == [] for model in models.get("PLD", {}).values() if isinstance(model, Recorder))
    with pytest.raises(error) as single:
        mu.predict_curves_for_inputs(models, devices.iloc[0], *args)
    if error is KeyError:  # the batch function says what to do; the per-device one keeps its lookup's key
        assert single.value.args == (text,)
    else:
        assert str(batched.value) == str(single.value)


def _unnested(models):
    return models["PLD"]


PLD_NEEDS = "which needs the columns ['Finger Width', 'Length', 'nf', 'Si pitch', 'A', 'C', 'E'] (device_inputs('PLD'))"
MISTAKES = {
    # name: (change the models, change the table, further arguments, error, message)
    "models-not-nested": (_unnested, None, ("PLD",), KeyError,
                          "models has no device type 'PLD' (its keys are 'breakdown', 'id-vg-sat', 'id-vg-sat.linear';"
                          " it maps curve types to models itself: give it as {'PLD': models}): models must map each device type to a mapping from curve type to fitted model, e.g. "
                          "{'PLD': {'breakdown': model, ...}}"),
    "models-empty": (lambda m: {}, None, ("PLD",), KeyError,
                     "models has no device type 'PLD' (it is empty): models must map each device type to a mapping "
                     "from curve type to fitted model, e.g. {'PLD': {'breakdown': model, ...}}"),
    "unknown-device-type": (None, None, ("PMOS",), KeyError,
                            "unknown device type 'PMOS': the known device types are 'PLD', 'NLD' (or pass config, "
                            "a device entry of your own)"),
    "missing-column": (None, lambda d: d.drop(columns=["Length"]), ("PLD",), KeyError,
                       "['Length'] not in index: the devices table lacks these input columns of device type 'PLD', "
                       + PLD_NEEDS),
    "missing-columns-own-config": (None, lambda d: d.drop(columns=["E", "nf"]),
                                   ("PLD", ["breakdown"], {**mu._DEVICE_CONFIG["PLD"]}), KeyError,
                                   "['nf', 'E'] not in index: the devices table lacks these input columns of device "
                                   "type 'PLD', " + PLD_NEEDS.replace("('PLD')", "('PLD', config)")),
    "duplicate-labels": (None, lambda d: d.set_axis(["a", "b", "a", "c", "b", "a"]), ("PLD",), ValueError,
                         "device labels must be unique, since they tell the devices apart in the result; repeated: "
                         "'a', 'b'. Give each device a label of its own (e.g. devices.reset_index(drop=True))."),
    "huge-negative-batch": (None, None, ("PLD",), ValueError, "batch_size must be a positive integer, got -" + str(2**70)),
}


@pytest.mark.parametrize("case", MISTAKES)
def test_mistakes_say_what_to_do_before_any_model_is_asked(case):
    change_models, change_table, args, error, text = MISTAKES[case]
    models, log = recording_models(["breakdown", "id-vg-sat", "id-vg-sat.linear"])
    models = change_models(models) if change_models else models
    devices = pld_devices(6)
    devices = change_table(devices) if change_table else devices
    kwargs = {"batch_size": -2**70} if case == "huge-negative-batch" else {}
    if len(args) == 1:
        args = (*args, ["breakdown", "id-vg-sat"])
    with pytest.raises(error) as raised:
        mu.predict_curves_for_devices(models, devices, *args, **kwargs)
    message = raised.value.args[0]
    assert message == text
    assert log == []


def test_per_device_function_keeps_its_lookup_errors():
    # The per-device function's errors are those of its lookups, as its callers know them.
    models, log = recording_models(["breakdown"])
    row = pld_devices(1).iloc[0]
    for bad_models, device_type, key in ((models["PLD"], "PLD", "PLD"), ({}, "PLD", "PLD"), (models, "PMOS", "PMOS")):
        with pytest.raises(KeyError) as raised:
            mu.predict_curves_for_inputs(bad_models, row, device_type)
        assert raised.value.args == (key,)
    with pytest.raises(KeyError) as raised:  # a str of curve types is taken letter by letter here
        mu.predict_curves_for_inputs(models, row, "PLD", "breakdown")
    assert raised.value.args == ("b",)
    assert log == []


def test_a_table_given_to_the_per_device_function_points_to_the_batch_one():
    models, log = recording_models(["breakdown"])
    for table in (pld_devices(3), pld_devices(1)):
        with pytest.raises(TypeError, match=re.escape(
                "takes the inputs of one device as a pandas Series (e.g. devices.iloc[0]); for a DataFrame of "
                "devices, one row each, use predict_curves_for_devices")):
            mu.predict_curves_for_inputs(models, table, "PLD", ["breakdown"])
    assert log == []


def test_one_curve_type_given_as_a_str_is_that_curve(pld_trees):
    devices = pld_devices(3)
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", "id-vg-sat")
    assert_matches(got, reference(pld_trees, devices, "PLD", ["id-vg-sat"]), exact=True)


def test_a_batch_larger_than_any_table_is_one_batch(pld_trees):
    models, log = recording_models(["breakdown"])
    mu.predict_curves_for_devices(models, pld_devices(7), "PLD", ["breakdown"], batch_size=2**70)
    assert log == [("breakdown", (7 * 101, 8))]
    devices = pld_devices(5)
    for size in (2**63 - 1, 2**63, 2**70):
        got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", batch_size=size)
        assert_matches(got, reference(pld_trees, devices, "PLD"), exact=True)


def test_a_failing_model_fails_the_call(pld_trees):
    class Broken:
        def predict(self, X):
            raise RuntimeError("model fell over")

    models = {"PLD": {**pld_trees["PLD"], "id-vg-lin": Broken()}}
    with pytest.raises(RuntimeError, match="model fell over"):
        mu.predict_curves_for_devices(models, pld_devices(3), "PLD")


@pytest.mark.parametrize(("kwargs", "error", "text"), [
    ({"batch_size": 0}, ValueError, "batch_size must be a positive integer, got 0"),
    ({"batch_size": -5}, ValueError, "batch_size must be a positive integer, got -5"),
    ({"batch_size": 2.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"batch_size": "8"}, TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_bad_batch_size(pld_trees, kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        mu.predict_curves_for_devices(pld_trees, pld_devices(2), "PLD", **kwargs)


@pytest.mark.parametrize("devices", [pld_devices(1).iloc[0], {"A": [1.0]}, None, np.zeros((2, 7))])
def test_devices_must_be_a_dataframe(pld_trees, devices):
    with pytest.raises(TypeError, match="devices must be a pandas DataFrame"):
        mu.predict_curves_for_devices(pld_trees, devices, "PLD")


def test_empty_table_gives_an_empty_frame_without_asking_the_models():
    models, log = recording_models(list(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]))
    got = mu.predict_curves_for_devices(models, pld_devices(1).iloc[:0], "PLD")
    assert list(got.columns) == COLUMNS and len(got) == 0 and log == []
    full = mu.predict_curves_for_devices(models, pld_devices(1), "PLD")
    assert (got.dtypes.astype(str) == full.dtypes.astype(str)).all() and len(got["device"].cat.categories) == 0
    assert list(got["curve_type"].cat.categories) == list(full["curve_type"].cat.categories)


# ---- late binding: replaced names change what the call does --------------------------------

def test_replaced_single_curve_function_is_used_device_by_device(pld_trees, monkeypatch):
    calls = []
    original = mu._predict_single_curve

    def doubled(*args, **kwargs):
        calls.append(args[3])
        return original(*args, **kwargs) * 2

    monkeypatch.setattr(mu, "_predict_single_curve", doubled)
    devices = pld_devices(3)
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", ["breakdown", "id-vg-sat"])
    assert calls.count("breakdown") == 3 and calls.count("id-vg-sat") == 15
    assert_matches(got, reference(pld_trees, devices, "PLD", ["breakdown", "id-vg-sat"]), exact=True)


def test_replaced_curve_set_function_is_used_device_by_device(pld_trees, monkeypatch):
    seen = []
    original = mu.predict_curves_for_inputs

    def spy(models, row, *rest):
        seen.append(row.name)
        return original(models, row, *rest)

    monkeypatch.setattr(mu, "predict_curves_for_inputs", spy)
    devices = pld_devices(4)
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", ["id-vd-0"], batch_size=3)
    assert seen == list(devices.index)
    monkeypatch.setattr(mu, "predict_curves_for_inputs", original)
    assert_matches(got, reference(pld_trees, devices, "PLD", ["id-vd-0"]), exact=True)


@pytest.mark.parametrize("weights", [
    lambda x, x_min=0, x_max=1, N=1: x ** 2,  # an array of the curve's length
    lambda x, x_min=0, x_max=1, N=1: 0.25,  # a scalar weight broadcasts along the curve
])
def test_replaced_smoothstep_sets_the_batch_weights(pld_trees, monkeypatch, weights):
    calls = []

    def counted(*args, **kwargs):
        calls.append(kwargs["N"])
        return weights(*args, **kwargs)

    monkeypatch.setattr(mu, "_smoothstep", counted)
    devices = pld_devices(5)
    got = mu.predict_curves_for_devices(pld_trees, devices, "PLD", ["id-vg-sat"], batch_size=2)
    assert calls == [5, 5, 5]  # once per curve and batch
    assert_matches(got, reference(pld_trees, devices, "PLD", ["id-vg-sat"]), exact=True)


def test_replaced_submodel_function_sees_the_stacked_queries(pld_trees, monkeypatch):
    shapes = []
    original = mu._predict_from_submodels

    def spy(model, X):
        shapes.append(X.shape)
        return original(model, X)

    monkeypatch.setattr(mu, "_predict_from_submodels", spy)
    got = mu.predict_curves_for_devices(pld_trees, pld_devices(6), "PLD", ["id-vg-lin"], batch_size=4)
    assert shapes == [(4 * 505, 9), (4 * 505, 9), (2 * 505, 9), (2 * 505, 9)]
    monkeypatch.setattr(mu, "_predict_from_submodels", original)
    assert_matches(got, reference(pld_trees, pld_devices(6), "PLD", ["id-vg-lin"]), exact=True)


def test_models_predicting_the_wrong_shape_raise_not_crash():
    class Wide:
        def predict(self, X):
            return np.zeros((len(X), 2))

    class Short:
        def predict(self, X):
            return np.zeros(3)

    for model in (Wide(), Short()):
        with pytest.raises(ValueError):
            mu.predict_curves_for_devices({"PLD": {"breakdown": model}}, pld_devices(2), "PLD", ["breakdown"])


class NumpyOwnSpread(types.ModuleType):
    """numpy, with mean and std asked of numpy itself on every call (no longer numpy's own objects)."""

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def mean(*args, **kwargs):
        return np.mean(*args, **kwargs)

    @staticmethod
    def std(*args, **kwargs):
        return np.std(*args, **kwargs)


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_the_spread_written_into_the_result_is_numpys(pld_trees, monkeypatch, n_jobs):
    # The mean and spread over the submodels are computed straight into the result (on the
    # engine's threads with n_jobs); with mean and std replaced, numpy's own are asked instead.
    devices = pld_devices(6)
    native = mu.predict_curves_for_devices(pld_trees, devices, "PLD", n_jobs=n_jobs, batch_size=4)
    monkeypatch.setattr(mu, "np", NumpyOwnSpread("numpy_own_spread"))
    by_numpy = mu.predict_curves_for_devices(pld_trees, devices, "PLD", n_jobs=n_jobs, batch_size=4)
    for column in ("y", "y_std"):
        assert native[column].to_numpy().tobytes() == by_numpy[column].to_numpy().tobytes()


def test_numpy_giving_short_buffers_raises_not_crash(pld_trees, monkeypatch):
    # The result and the stacked queries are written through buffers of arrays made by the
    # module's `np`: a replacement that hands back too few elements is refused before any write.
    class ShortNumpy(types.ModuleType):
        def __getattr__(self, name):
            if name == "empty":
                return lambda *args, **kwargs: np.zeros(1)
            return getattr(np, name)

    monkeypatch.setattr(mu, "np", ShortNumpy("short_numpy"))
    with pytest.raises(ValueError):
        mu.predict_curves_for_devices(pld_trees, pld_devices(3), "PLD", ["id-vg-sat"])


# ---- progress bar -------------------------------------------------------------------------

def test_progress_bar_over_batches(pld_trees, capsys):
    mu.predict_curves_for_devices(pld_trees, pld_devices(5), "PLD", ["breakdown"], batch_size=2, progress=True)
    err = capsys.readouterr().err
    assert "predict_curves_for_devices" in err and "5/5" in err and "device" in err


def test_progress_without_tqdm_names_the_extra(pld_trees, monkeypatch):
    real_import = builtins.__import__

    def no_tqdm(name, *args, **kwargs):
        if name == "tqdm" or name.startswith("tqdm."):
            raise ModuleNotFoundError("No module named 'tqdm'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_tqdm)
    with pytest.raises(ImportError, match=re.escape("'pip install tqdm' (zemlon's 'progress' extra)")) as info:
        mu.predict_curves_for_devices(pld_trees, pld_devices(2), "PLD", progress=True)
    assert isinstance(info.value.__context__, ModuleNotFoundError) and info.value.__cause__ is None
    assert len(mu.predict_curves_for_devices(pld_trees, pld_devices(2), "PLD", ["breakdown"])) == 202


def test_pandas_use_imports_neither_dask_nor_tqdm(fresh_python):
    proc = fresh_python("""
        import sys
        import numpy as np, pandas as pd
        from sklearn.tree import DecisionTreeRegressor
        from zemlon.curve import mos_utils as mu
        model = DecisionTreeRegressor(max_depth=2).fit(np.random.rand(20, 8), np.random.rand(20))
        devices = pd.DataFrame(np.random.rand(3, 7), columns=mu._DEVICE_CONFIG["PLD"]["BASE_INPUT_COLS"])
        out = mu.predict_curves_for_devices({"PLD": {"breakdown": model}}, devices, "PLD", ["breakdown"])
        print(len(out), sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "distributed", "tqdm")))
    """)
    assert proc.stdout.strip() == "303 []"


# ---- a models dump in place of the models -------------------------------------------------

@pytest.fixture
def served_dump(http_server, tmp_path, pld_trees):
    result = save_dump(pld_trees, tmp_path / "pld.mtd", passphrase="auto")
    http_server.files["pld.mtd"] = (tmp_path / "pld.mtd").read_bytes()
    return {**result, "path": http_server.url("pld.mtd")}, http_server


def test_models_dump_is_loaded_once_per_process_and_verified(served_dump, pld_trees):
    dump, server = served_dump
    devices = pld_devices(4)
    want = mu.predict_curves_for_devices(pld_trees, devices, "PLD")
    for _ in range(3):
        assert mu.predict_curves_for_devices(dump, devices, "PLD").equals(want)
    assert len(server.requests) == 1

    # Another checksum is another dump: loaded again, and refused when the content does not match.
    wrong = {**dump, "checksum": "0" * 64}
    with pytest.raises(MTDChecksumError):
        mu.predict_curves_for_devices(wrong, devices, "PLD")
    assert len(server.requests) == 2
    # A passphrase that differs is not served from what the right one loaded.
    with pytest.raises(Exception):
        mu.predict_curves_for_devices({**dump, "passphrase": None}, devices, "PLD")
    assert len(server.requests) == 3


def test_models_dump_needs_its_checksum_and_an_empty_table_loads_nothing(served_dump):
    dump, server = served_dump
    with pytest.raises(ValueError, match="needs the 'checksum' that save_dump returned"):
        mu.predict_curves_for_devices({"path": dump["path"], "passphrase": dump["passphrase"]}, pld_devices(2), "PLD")
    assert mu.predict_curves_for_devices(dump, pld_devices(0), "PLD").empty
    assert server.requests == []


# ---- device_inputs: the columns a device type needs --------------------------------------

@pytest.mark.parametrize(("device_type", "config", "want"), [
    ("PLD", None, PLD_COLS),
    ("NLD", None, NLD_RAW),  # the raw labels the table's transform reads, not its output labels
    ("PLD", {}, PLD_COLS),  # an empty config selects the table's entry
    ("MINI", {"BASE_INPUT_COLS": ("Length", "A"), "CURVE_INFO": {}}, ["Length", "A"]),
    ("NLD", {**mu._DEVICE_CONFIG["NLD"], "BASE_INPUT_COLS": ["A"]}, NLD_RAW),
])
def test_device_inputs_lists_the_columns_in_order(device_type, config, want):
    got = mu.device_inputs(device_type, config)
    assert type(got) is list and got == want
    got.append("changed")  # a new list: the table is not touched
    assert mu.device_inputs(device_type, config) == want


@pytest.mark.parametrize("device_type", ["PLD", "NLD"])
def test_device_inputs_are_exactly_what_prediction_needs(device_type):
    models = models_for(device_type, ["tree"])
    devices = pld_devices(3) if device_type == "PLD" else nld_devices(3)
    table = devices.assign(extra=1.0)[mu.device_inputs(device_type)]
    got = mu.predict_curves_for_devices(models, table, device_type)
    assert_matches(got, reference(models, devices, device_type), exact=True)
    for missing in mu.device_inputs(device_type):
        with pytest.raises(KeyError, match=re.escape(missing)):
            mu.predict_curves_for_inputs(models, table.iloc[0].drop(missing), device_type)


def test_device_inputs_reads_the_table_at_call_time_and_says_what_it_cannot_tell(monkeypatch):
    monkeypatch.setitem(mu._DEVICE_CONFIG, "TINY", {"BASE_INPUT_COLS": ["nf"], "CURVE_INFO": {}})
    assert mu.device_inputs("TINY") == ["nf"]
    with pytest.raises(KeyError, match=r"unknown device type 'PMOS': the known device types are 'PLD', 'NLD', 'TINY'"):
        mu.device_inputs("PMOS")
    own = {**mu._DEVICE_CONFIG["NLD"], "INPUT_TRANSFORM": lambda d: d}
    with pytest.raises(ValueError, match="INPUT_TRANSFORM is not the table's own"):
        mu.device_inputs("NLD", own)


# ---- the function itself ------------------------------------------------------------------

def test_signature_help_and_keyword_only_options():
    f = mu.predict_curves_for_devices
    P = inspect.Parameter
    assert list(inspect.signature(f).parameters.values()) == [
        P("models", P.POSITIONAL_OR_KEYWORD, annotation=dict),
        P("devices", P.POSITIONAL_OR_KEYWORD, annotation=pd.DataFrame),
        P("device_type", P.POSITIONAL_OR_KEYWORD, annotation=str),
        P("curve_types", P.POSITIONAL_OR_KEYWORD, default=None, annotation=typing.Optional[list]),
        P("config", P.POSITIONAL_OR_KEYWORD, default=None, annotation=typing.Optional[dict]),
        P("batch_size", P.KEYWORD_ONLY, default=None, annotation=typing.Optional[int]),
        P("progress", P.KEYWORD_ONLY, default=False, annotation=bool),
        P("engine", P.KEYWORD_ONLY, default="models", annotation=str),
        P("n_jobs", P.KEYWORD_ONLY, default=1, annotation=int),
    ]
    assert inspect.signature(f).return_annotation is pd.DataFrame
    assert f.__defaults__ == (None, None) and f.__kwdefaults__ == {"batch_size": None, "progress": False,
                                                                 "engine": "models", "n_jobs": 1}
    text = " ".join(pydoc.render_doc(f, renderer=pydoc.plaintext).split())
    assert ("config: Optional[dict] = None, *, batch_size: Optional[int] = None, progress: bool = False, "
            "engine: str = 'models', n_jobs: int = 1") in text
    assert "long DataFrame" in text


def test_keyword_only_binding_errors_are_the_interpreters_own(pld_trees):
    def predict_curves_for_devices(models, devices, device_type, curve_types=None, config=None, *,
                                   batch_size=1024, progress=False, engine="models", n_jobs=1):
        pass

    patterns = [
        ((1, 2, 3, 4, 5, 6), {}),
        ((1, 2, 3, 4, 5, 6), {"batch_size": 3}),
        ((1, 2, 3, 4, 5, 6), {"batch_size": 3, "progress": True}),
        ((1, 2, 3), {"batch_siz": 3}),
        ((1, 2, 3), {"progress": 1, "progres": 2}),
        ((), {"batch_size": 2}),
    ]
    for args, kwargs in patterns:
        with pytest.raises(TypeError) as want:
            predict_curves_for_devices(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            mu.predict_curves_for_devices(*args, **kwargs)
        expected = str(want.value).replace(predict_curves_for_devices.__qualname__, "predict_curves_for_devices")
        assert str(got.value) == expected, (args, kwargs)
    # A replaced __kwdefaults__ changes the defaults, as for a def; without it the options are required.
    f = mu.predict_curves_for_devices
    saved = f.__kwdefaults__
    try:
        f.__kwdefaults__ = None
        with pytest.raises(TypeError, match=re.escape(
                "predict_curves_for_devices() missing 4 required keyword-only arguments: 'batch_size', 'progress', "
                "'engine', and 'n_jobs'")):
            f(pld_trees, pld_devices(1), "PLD")
        f.__kwdefaults__ = {"batch_size": 0, "progress": False, "engine": "models", "n_jobs": 1}
        with pytest.raises(ValueError, match="got 0"):
            f(pld_trees, pld_devices(1), "PLD")
    finally:
        f.__kwdefaults__ = saved
