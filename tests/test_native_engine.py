"""The native engine of predict_curves_for_devices: real fitted scikit-learn models, compared with
the models' own predict (engine="models") within the engine's tolerance, or bit for bit where the
engine hands a model to its own predict."""

import functools
import gc
import weakref
import sys
import warnings

import numpy as np
import pytest
from sklearn.compose import ColumnTransformer, TransformedTargetRegressor
from sklearn.ensemble import (ExtraTreesRegressor, GradientBoostingRegressor, HistGradientBoostingRegressor,
                              RandomForestRegressor, VotingRegressor)
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNet, Lasso, LinearRegression, Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.neural_network import MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, StandardScaler
from sklearn.tree import DecisionTreeRegressor

from curve_helpers import NLD_RAW, PLD_COLS
from zemlon.curve import mos_utils as mu


def devices_of(device_type, n=5, seed=0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    cols = PLD_COLS if device_type == "PLD" else NLD_RAW
    return pd.DataFrame(rng.uniform(0.2, 2.0, size=(n, len(cols))), columns=cols,
                        index=[f"d{i}" for i in range(n)])


def front(n_features):
    """Inputs passed through, the last column (x) as log10 of its clipped magnitude, a scaled slice."""
    log_x = make_pipeline(FunctionTransformer(np.abs), FunctionTransformer(np.clip, kw_args={"a_min": 1e-3,
                                                                                              "a_max": None}),
                          FunctionTransformer(np.log10))
    return ColumnTransformer([("inputs", "passthrough", list(range(n_features - 1))),
                              ("gone", "drop", [0]),
                              ("log_x", log_x, [n_features - 1]),
                              ("scaled", MinMaxScaler(clip=True), slice(0, 2)),
                              ("roots", FunctionTransformer(np.sqrt), np.array([1, 2]))],
                             remainder="passthrough")


def demo_front(n_features, clip_x=False):
    """Inputs passed through, then the last column (x) as log10 of max(x, floor), as log10 of
    -expm1(-x / 0.026) held at 1e-6, and a column marking x == 0, with the functions written as the
    demo writes them (partials of numpy ufuncs with scalar arguments)."""
    def clip(at=1e-3):
        return FunctionTransformer(np.clip, kw_args={"a_min": at, "a_max": None})

    columns = [("inputs", "passthrough", list(range(n_features - 1))),
               ("x", clip() if clip_x else "passthrough", [n_features - 1]),
               ("log_x", make_pipeline(clip(), FunctionTransformer(np.log10)), [n_features - 1]),
               ("log_sub", make_pipeline(FunctionTransformer(functools.partial(np.multiply, -1 / 0.026)),
                                         FunctionTransformer(np.expm1), FunctionTransformer(np.negative),
                                         clip(1e-6), FunctionTransformer(np.log10)), [n_features - 1])]
    if not clip_x:
        columns.append(("at_zero", FunctionTransformer(functools.partial(np.isclose, b=0.0, atol=0.0)),
                        [n_features - 1]))
    return ColumnTransformer(columns)


def mlp(activation, width=12, seed=0):
    return MLPRegressor(hidden_layer_sizes=(width, width - 4), activation=activation, max_iter=40, random_state=seed)


# kind: a function of (n_features, submodel index) giving an unfitted submodel
KINDS = {
    "mlp-tanh-front": lambda n, i: make_pipeline(front(n), StandardScaler(), mlp("tanh", 8 + 4 * i, i)),
    "mlp-relu": lambda n, i: make_pipeline(StandardScaler(), mlp("relu", seed=i)),
    "mlp-logistic-minmax": lambda n, i: make_pipeline(MinMaxScaler(), mlp("logistic", seed=i)),
    "mlp-identity": lambda n, i: mlp("identity", seed=i),
    # no hidden layer: the output layer reads the unpadded input row
    "mlp-no-hidden": lambda n, i: make_pipeline(StandardScaler(), MLPRegressor(hidden_layer_sizes=(), max_iter=30,
                                                                             random_state=i)),
    "linear": lambda n, i: LinearRegression(),
    "ridge": lambda n, i: Ridge(alpha=0.3 + i),
    "lasso": lambda n, i: Lasso(alpha=0.01 * (i + 1)),
    "elastic-net": lambda n, i: ElasticNet(alpha=0.01, l1_ratio=0.3),
    "scaled-ridge": lambda n, i: make_pipeline(StandardScaler(with_mean=False), MinMaxScaler(clip=True), Ridge()),
    "tree": lambda n, i: DecisionTreeRegressor(max_depth=6, random_state=i),
    "forest": lambda n, i: RandomForestRegressor(n_estimators=4, max_depth=5, random_state=i),
    "extra": lambda n, i: ExtraTreesRegressor(n_estimators=4, max_depth=5, random_state=i),
    "gbr": lambda n, i: GradientBoostingRegressor(n_estimators=15, max_depth=3, random_state=i),
    "gbr-zero-huber": lambda n, i: GradientBoostingRegressor(n_estimators=10, loss="huber", init="zero",
                                                             random_state=i),
    # Trees of each depth laid out level by level (one to four), and deep uneven ones walked node by node.
    "gbr-depths": lambda n, i: GradientBoostingRegressor(n_estimators=6, max_depth=(1, 2, 4)[i], random_state=i),
    "deep-forest": lambda n, i: RandomForestRegressor(n_estimators=3, max_depth=None, random_state=i),
    "one-leaf": lambda n, i: DecisionTreeRegressor(min_samples_split=10**6),
    "ttr-mlp": lambda n, i: TransformedTargetRegressor(
        regressor=make_pipeline(front(n), StandardScaler(), mlp("tanh", seed=i)), func=np.log, inverse_func=np.exp),
    "ttr-ridge": lambda n, i: TransformedTargetRegressor(regressor=Ridge(), func=np.log, inverse_func=np.exp),
    "ttr-demo": lambda n, i: TransformedTargetRegressor(
        regressor=make_pipeline(demo_front(n), StandardScaler(), mlp("tanh", seed=i)), func=np.positive,
        inverse_func=functools.partial(np.maximum, -0.5), check_inverse=False),
    "ttr-demo-companion": lambda n, i: TransformedTargetRegressor(
        regressor=make_pipeline(demo_front(n, clip_x=True), StandardScaler(), mlp("tanh", seed=i)), func=np.log,
        inverse_func=np.exp),
    "ridge-partials": lambda n, i: make_pipeline(
        FunctionTransformer(functools.partial(np.add, 0.25)), FunctionTransformer(functools.partial(np.minimum, 2.5)),
        FunctionTransformer(np.positive), FunctionTransformer(functools.partial(np.isclose, b=0, atol=0.0, rtol=1e-3)),
        MinMaxScaler(), Ridge()),
}
# Evaluated by their own predict: other estimators, subclasses, unknown functions.
class OwnMLP(MLPRegressor):
    pass


class OwnPartial(functools.partial):
    pass


FALLBACK_KINDS = {
    "knn": lambda n, i: KNeighborsRegressor(n_neighbors=3),
    "hist-gbr": lambda n, i: HistGradientBoostingRegressor(max_iter=10, random_state=i),
    "subclass": lambda n, i: make_pipeline(StandardScaler(), OwnMLP(hidden_layer_sizes=(6,), max_iter=20,
                                                                    random_state=i)),
    "unknown-function": lambda n, i: make_pipeline(FunctionTransformer(np.tanh), Ridge()),
    "isclose-with-atol": lambda n, i: make_pipeline(
        FunctionTransformer(functools.partial(np.isclose, b=0.0, atol=1e-9)), Ridge()),
    "isclose-equal-nan": lambda n, i: make_pipeline(
        FunctionTransformer(functools.partial(np.isclose, b=0.0, atol=0.0, equal_nan=True)), Ridge()),
    "boolean-then-function": lambda n, i: make_pipeline(
        FunctionTransformer(functools.partial(np.isclose, b=0.0, atol=0.0)), FunctionTransformer(np.log1p), Ridge()),
    "partial-of-unknown-ufunc": lambda n, i: make_pipeline(FunctionTransformer(functools.partial(np.power, 2.0)),
                                                           Ridge()),
    "partial-with-array": lambda n, i: make_pipeline(
        FunctionTransformer(functools.partial(np.multiply, np.array([2.0]))), Ridge()),
    "partial-subclass": lambda n, i: make_pipeline(FunctionTransformer(OwnPartial(np.multiply, 2.0)), Ridge()),
    "custom-kw-args": lambda n, i: make_pipeline(FunctionTransformer(np.clip, kw_args={"a_min": 0.5, "a_max": None,
                                                                                 "casting": "same_kind"}),
                                                 Ridge()),
    # A ufunc's keyword, a bound array or float32 scalar, a zero test other than x == 0, and a zero
    # test's bools given to a function (log1p of a bool is a float16).
    "partial-keyword": lambda n, i: make_pipeline(FunctionTransformer(functools.partial(np.multiply, 2.0,
                                                                                        dtype=np.float32)), Ridge()),
    "partial-array": lambda n, i: make_pipeline(FunctionTransformer(functools.partial(np.add, np.array([1.0]))),
                                                Ridge()),
    "partial-float32": lambda n, i: make_pipeline(FunctionTransformer(functools.partial(np.multiply,
                                                                                        np.float32(0.1))), Ridge()),
    "isclose-to-one": lambda n, i: make_pipeline(with_zero_test(n, FunctionTransformer(
        functools.partial(np.isclose, b=1.0, atol=0.0))), Ridge()),
    "isclose-into-log1p": lambda n, i: make_pipeline(with_zero_test(n, make_pipeline(
        FunctionTransformer(functools.partial(np.isclose, b=0.0, atol=0.0)), FunctionTransformer(np.log1p))),
        Ridge()),
}


def with_zero_test(n_features, test):
    return ColumnTransformer([("inputs", "passthrough", slice(0, n_features - 1)), ("zero", test, [-1])])


def voting(kind, n_features, seed, positive=False, makers=None):
    make = (makers or KINDS)[kind]
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.1, 3.0, size=(160, n_features))
    y = np.sin(X @ rng.normal(size=n_features) / 2) + 0.02 * rng.normal(size=160)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return VotingRegressor([(f"m{i}", make(n_features, i)) for i in range(3)]).fit(X, np.exp(y) if positive else y)


def models_for(device_type, kind, companion, makers=None):
    entry = mu._DEVICE_CONFIG[device_type]
    width = len(entry["BASE_INPUT_COLS"])
    models = {}
    for k, (name, curve) in enumerate(entry["CURVE_INFO"].items()):
        n_features = width + len(curve["input_cols"]) + 1
        positive = kind.startswith("ttr")
        models[name] = voting(kind, n_features, seed=k, positive=positive, makers=makers)
        if companion:
            models[name + ".linear"] = voting(companion, n_features, seed=20 + k, positive=True, makers=makers)
    return {device_type: models}


def assert_close(got, want):
    assert got[["device", "curve_type", "curve_variant", "x"]].equals(want[["device", "curve_type", "curve_variant",
                                                                            "x"]])
    for column in ("y", "y_std"):
        a, b = got[column].to_numpy(), want[column].to_numpy()
        assert np.all(np.abs(a - b) <= 1e-12 * np.maximum(1.0, np.abs(want["y"].to_numpy()))), column


def assert_same_bits(got, want):
    assert got.equals(want)
    for column in ("y", "y_std"):
        assert got[column].to_numpy().tobytes() == want[column].to_numpy().tobytes()


class OwnPredictCalls:
    """Counts calls of scikit-learn's predict methods, without replacing them."""

    def __init__(self):
        self.count = 0

    def __call__(self, frame, event, arg):
        if event == "call" and frame.f_code.co_name == "predict" and "sklearn" in frame.f_code.co_filename:
            self.count += 1

    def __enter__(self):
        sys.setprofile(self)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)


CASES = [
    # (device type, main kind, companion kind)
    ("PLD", "mlp-tanh-front", None),
    ("PLD", "mlp-tanh-front", "ttr-mlp"),
    ("NLD", "mlp-tanh-front", "ttr-ridge"),
    ("PLD", "mlp-relu", "forest"),
    ("NLD", "mlp-logistic-minmax", None),
    ("PLD", "mlp-identity", "gbr"),
    ("NLD", "mlp-no-hidden", "mlp-relu"),
    ("PLD", "linear", None),
    ("NLD", "ridge", "extra"),
    ("PLD", "lasso", "tree"),
    ("PLD", "elastic-net", None),
    ("NLD", "scaled-ridge", "gbr-zero-huber"),
    ("PLD", "tree", "ridge"),
    ("NLD", "forest", None),
    ("PLD", "extra", "ttr-ridge"),
    ("NLD", "gbr", "tree"),
    ("PLD", "gbr-zero-huber", None),
    ("PLD", "gbr-depths", "deep-forest"),
    ("NLD", "deep-forest", "one-leaf"),
    ("NLD", "ttr-mlp", None),
    ("PLD", "ttr-demo", "ttr-demo-companion"),
    ("NLD", "ttr-demo", "ridge-partials"),
]


@pytest.mark.parametrize("device_type, kind, companion", CASES, ids=["-".join(map(str, c)) for c in CASES])
def test_recognised_models_match_their_own_predict(device_type, kind, companion):
    models = models_for(device_type, kind, companion)
    devices = devices_of(device_type)
    want = mu.predict_curves_for_devices(models, devices, device_type)
    with OwnPredictCalls() as calls:
        got = mu.predict_curves_for_devices(models, devices, device_type, engine="native")
    assert calls.count == 0  # every submodel was evaluated natively
    assert_close(got, want)


@pytest.mark.parametrize("kind", FALLBACK_KINDS)
def test_other_models_predict_with_their_own_bits(kind):
    models = models_for("PLD", kind, "ridge", makers={**KINDS, **FALLBACK_KINDS})
    devices = devices_of("PLD")
    want = mu.predict_curves_for_devices(models, devices, "PLD")
    with OwnPredictCalls() as calls:
        got = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    assert calls.count > 0
    assert_close(got, want)
    only_fallback = models_for("PLD", kind, None, makers=FALLBACK_KINDS)
    assert_same_bits(mu.predict_curves_for_devices(only_fallback, devices, "PLD", engine="native"),
                     mu.predict_curves_for_devices(only_fallback, devices, "PLD"))


@pytest.fixture(scope="module")
def mixed_models():
    models = models_for("PLD", "mlp-tanh-front", "forest")
    models["PLD"]["id-vd-0"] = models_for("PLD", "gbr", None)["PLD"]["id-vd-0"]
    return models


def test_threads_and_batch_sizes_do_not_change_bits(mixed_models):
    devices = devices_of("PLD", n=23, seed=3)
    first = mu.predict_curves_for_devices(mixed_models, devices, "PLD", engine="native")
    for kwargs in ({"n_jobs": 3}, {"n_jobs": -1}, {"batch_size": 1}, {"batch_size": 7, "n_jobs": 2},
                   {"batch_size": 10_000, "n_jobs": 8}):
        assert_same_bits(mu.predict_curves_for_devices(mixed_models, devices, "PLD", engine="native", **kwargs),
                         first)


def test_default_engine_accepts_n_jobs(mixed_models):
    devices = devices_of("PLD")
    assert_same_bits(mu.predict_curves_for_devices(mixed_models, devices, "PLD", n_jobs=-1),
                     mu.predict_curves_for_devices(mixed_models, devices, "PLD"))


@pytest.mark.parametrize("kwargs, text", [
    ({"engine": "onnx"}, "engine must be"),
    ({"engine": None}, "engine must be"),
    ({"n_jobs": 0}, "n_jobs must be"),
    ({"n_jobs": 1.5}, "n_jobs must be"),
    ({"n_jobs": True}, "n_jobs must be"),
    ({"n_jobs": 10**30}, "n_jobs must be"),
])
def test_bad_engine_or_n_jobs(mixed_models, kwargs, text):
    with pytest.raises(ValueError, match=text):
        mu.predict_curves_for_devices(mixed_models, devices_of("PLD"), "PLD", **kwargs)


def refit(model, n_features, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.1, 3.0, size=(160, n_features))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, np.cos(X.sum(axis=1)))


def first_submodel(models, name="id-vg-lin"):
    return models["PLD"][name].estimators_[0]


# Changes after a first native call; each must be seen by the next one.
CHANGES = {
    "refit": lambda m, n: refit(m, n, 99),
    "partial-fit-in-place": lambda m, n: m[-1].partial_fit(np.ones((4, m[-1].n_features_in_)), np.ones(4)),
    "layer-replaced": lambda m, n: m[-1].coefs_.__setitem__(1, m[-1].coefs_[1] * 2),
    "weights-edited-in-place": lambda m, n: m[-1].coefs_[0].__imul__(0.5),
    "scaler-edited": lambda m, n: m[-2].scale_.__imul__(3),
    "clip-bound-changed": lambda m, n: m[0].transformers_[2][1][1].kw_args.__setitem__("a_min", 0.5),
    "step-replaced": lambda m, n: m.steps.__setitem__(-2, ("standardscaler", "passthrough")),
    "clip-keywords-renamed": lambda m, n: rename_clip_keywords(m[0].transformers_[2][1][1].kw_args),
}


def rename_clip_keywords(kw_args):
    """The same number of keywords under other names: the old names are no longer there to read."""
    kw_args.clear()
    kw_args.update(min=0.5, max=None)


@pytest.mark.parametrize("change", CHANGES)
def test_a_changed_model_is_compiled_again(change):
    models = models_for("PLD", "mlp-tanh-front", None)
    devices = devices_of("PLD")
    before = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    sub = first_submodel(models)
    CHANGES[change](sub, sub.n_features_in_)
    want = mu.predict_curves_for_devices(models, devices, "PLD")
    with OwnPredictCalls() as calls:
        got = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    assert calls.count == 0  # still a model the engine compiles
    assert not got["y"].equals(before["y"])
    assert_close(got, want)


# Changes to the demo's partials after a first native call.
PARTIAL_CHANGES = {
    "factor-replaced": lambda ct: ct.transformers_[3][1][0].func.__setstate__((np.multiply, (-2 / 0.026,), {}, None)),
    "isclose-atol-edited": lambda ct: ct.transformers_[4][1].func.keywords.__setitem__("atol", 0.5),
    "multiply-keyword-added": lambda ct: ct.transformers_[3][1][0].func.keywords.__setitem__("dtype", np.float32),
}


@pytest.mark.parametrize("change", PARTIAL_CHANGES)
def test_a_changed_partial_is_compiled_again(change):
    models = models_for("PLD", "ttr-demo", None)
    devices = devices_of("PLD")
    before = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    for member in models["PLD"]["id-vd-0"].estimators_:
        PARTIAL_CHANGES[change](member.regressor_[0])
    want = mu.predict_curves_for_devices(models, devices, "PLD")
    got = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    assert not got["y"].equals(before["y"])
    assert_close(got, want)


class EditedTree:
    """A tree_ whose public arrays are edited, predicting with the intact tree it stands for."""

    def __init__(self, tree, **edits):
        self._tree = tree
        self.node_count = tree.node_count
        for name in ("children_left", "children_right", "feature", "threshold", "value"):
            setattr(self, name, edits.get(name, getattr(tree, name).copy()))

    def predict(self, X):
        return self._tree.predict(X)

    def __getattr__(self, name):
        return getattr(self._tree, name)


def edited(array, index, value):
    array = array.copy()
    array[index] = value
    return array


def split(tree):
    return int(np.flatnonzero(tree.children_left != -1)[1])


TREE_EDITS = {
    "negative-child": lambda t: {"children_left": edited(t.children_left, split(t), -7)},
    "child-beyond": lambda t: {"children_right": edited(t.children_right, split(t), 10**6)},
    "cycle": lambda t: {"children_left": edited(t.children_left, split(t), 0)},
    "self-loop": lambda t: {"children_right": edited(t.children_right, split(t), split(t))},
    "huge-feature": lambda t: {"feature": edited(t.feature, 0, 2**40)},
    "negative-feature": lambda t: {"feature": edited(t.feature, 0, -3)},
    "nan-threshold": lambda t: {"threshold": edited(t.threshold, 0, np.nan)},
    "short-array": lambda t: {"threshold": t.threshold[:-1].copy()},
    "int32-children": lambda t: {"children_left": t.children_left.astype(np.int32)},
    "value-shape": lambda t: {"value": t.value.reshape(-1)},
    "children-alike": lambda t: {"children_left": edited(t.children_left, split(t), t.children_right[split(t)])},
    # Every split leads to the next node on both sides: 2**node_count paths if shared children were copied.
    "shared-chain": lambda t: {"children_left": np.append(np.arange(1, t.node_count), -1),
                               "children_right": np.append(np.arange(1, t.node_count), -1),
                               "feature": np.zeros(t.node_count, dtype=np.int64)},
}


def assert_behaves_as_own_predict(models, devices, **kwargs):
    """The native engine gives what the models' own predicts give: the same bits, or the same error."""
    try:
        want = mu.predict_curves_for_devices(models, devices, "PLD", **kwargs)
    except Exception as error:
        with pytest.raises(type(error)):
            mu.predict_curves_for_devices(models, devices, "PLD", engine="native", **kwargs)
        return
    assert_same_bits(mu.predict_curves_for_devices(models, devices, "PLD", engine="native", **kwargs), want)


@pytest.mark.parametrize("edit", TREE_EDITS)
@pytest.mark.parametrize("kind", ["tree", "forest", "gbr"])
def test_edited_trees_never_crash_and_go_to_their_own_predict(kind, edit):
    models = models_for("PLD", kind, None)
    devices = devices_of("PLD")
    mu.predict_curves_for_devices(models, devices, "PLD", engine="native")  # compiled intact first
    for est in models["PLD"]["id-vg-lin"].estimators_:
        trees = [est] if kind == "tree" else list(np.ravel(est.estimators_))
        for tree in trees:
            tree.tree_ = EditedTree(tree.tree_, **TREE_EDITS[edit](tree.tree_))
    assert_behaves_as_own_predict(models, devices)


NETWORK_EDITS = {
    "layer-too-wide": lambda m: m.coefs_.__setitem__(1, np.zeros((m.coefs_[1].shape[0] + 3, 1))),
    "bias-too-short": lambda m: m.intercepts_.__setitem__(0, m.intercepts_[0][:-1].copy()),
    "float32-weights": lambda m: m.coefs_.__setitem__(0, m.coefs_[0].astype(np.float32)),
    "weights-as-list": lambda m: m.coefs_.__setitem__(0, m.coefs_[0].tolist()),
    "fortran-order": lambda m: m.coefs_.__setitem__(0, np.asfortranarray(m.coefs_[0])),
    "one-layer-missing": lambda m: m.coefs_.pop(),
    "three-dimensional": lambda m: m.coefs_.__setitem__(0, m.coefs_[0][:, :, None]),
    "unknown-activation": lambda m: setattr(m, "activation", "softplus"),
    "inf-weight": lambda m: m.coefs_[0].__setitem__((0, 0), np.inf),
}


@pytest.mark.parametrize("edit", NETWORK_EDITS)
def test_edited_networks_never_crash_and_behave_as_their_own_predict(edit):
    models = {"PLD": {"id-vg-lin": models_for("PLD", "mlp-relu", None)["PLD"]["id-vg-lin"]}}
    devices = devices_of("PLD")
    kwargs = {"curve_types": ["id-vg-lin"]}
    mu.predict_curves_for_devices(models, devices, "PLD", engine="native", **kwargs)
    ensemble = models["PLD"]["id-vg-lin"]
    ensemble.estimators_ = ensemble.estimators_[1:2]  # the edited network alone
    NETWORK_EDITS[edit](ensemble.estimators_[0][-1])
    if edit == "fortran-order":  # still valid: copied and evaluated natively
        assert_close(mu.predict_curves_for_devices(models, devices, "PLD", engine="native", **kwargs),
                     mu.predict_curves_for_devices(models, devices, "PLD", **kwargs))
    else:
        assert_behaves_as_own_predict(models, devices, **kwargs)


def test_the_engine_keeps_no_model_alive():
    # A model the caller lets go is freed: the engine's cache holds it only weakly.
    models = models_for("PLD", "mlp-tanh-front", "gbr")
    devices = devices_of("PLD", n=3)
    mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    members = [weakref.ref(m) for model in models["PLD"].values() for m in model.estimators_]
    del models
    gc.collect()
    assert [ref for ref in members if ref() is not None] == []


def test_a_replaced_predict_is_used():
    models = models_for("PLD", "ridge", None)
    devices = devices_of("PLD")
    mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    ensemble = models["PLD"]["id-vg-lin"]
    ensemble.estimators_ = ensemble.estimators_[:1]
    ensemble.estimators_[0].predict = lambda X: np.full(len(X), 7.0)
    got = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    assert (got[got.curve_type == "id-vg-lin"]["y"] == 7.0).all()
    assert_close(got, mu.predict_curves_for_devices(models, devices, "PLD"))


def test_dask_workers_give_the_in_process_result(mixed_models):
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    devices = devices_of("PLD", n=12, seed=5)
    want = mu.predict_curves_for_devices(mixed_models, devices, "PLD", engine="native")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster):
            lazy = mu.predict_curves_for_devices(mixed_models, dd.from_pandas(devices, npartitions=3, sort=False), "PLD",
                                                 engine="native", n_jobs=2)
            got = lazy.compute().reset_index(drop=True)
    assert np.array_equal(got["y"].to_numpy(), want["y"].to_numpy())
    assert np.array_equal(got["y_std"].to_numpy(), want["y_std"].to_numpy())
    assert got["device"].astype(str).tolist() == want["device"].astype(str).tolist()


class BlasThreads:
    """A model of its own (so predicted by its own predict) that notes the BLAS pools' size."""

    def __init__(self):
        self.seen = []

    def predict(self, X):
        from threadpoolctl import threadpool_info

        self.seen.append(max(i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"))
        return np.zeros(len(X))


@pytest.mark.parametrize("engine, n_jobs, during", [("native", 2, 1), ("native", 1, 2), ("models", 2, 2)])
def test_blas_pools_are_held_to_one_thread_while_the_engine_runs_threads(engine, n_jobs, during):
    from threadpoolctl import threadpool_info, threadpool_limits

    model = BlasThreads()
    with threadpool_limits(limits=2, user_api="blas"):
        mu.predict_curves_for_devices({"PLD": {"id-vg-lin": model}}, devices_of("PLD"), "PLD", ["id-vg-lin"],
                                      engine=engine, n_jobs=n_jobs)
        after = max(i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas")
    assert set(model.seen) == {during} and after == 2


def test_a_model_fitted_on_named_columns_warns_as_its_own_predict_does():
    import pandas as pd

    n_features = 8 + len(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-lin"]["input_cols"])
    X = pd.DataFrame(np.random.default_rng(1).uniform(size=(50, n_features)), columns=list("abcdefghijklmn")[:n_features])
    models = {"PLD": {"id-vg-lin": VotingRegressor([("ridge", Ridge())]).fit(X, X.sum(axis=1))}}
    for engine in ("models", "native"):
        with pytest.warns(UserWarning, match="feature names"):
            mu.predict_curves_for_devices(models, devices_of("PLD"), "PLD", ["id-vg-lin"], engine=engine)


def test_daemon_threads_in_the_engine_at_interpreter_exit_end_cleanly():
    from conftest import run_python

    proc = run_python("""
        import threading, time, warnings
        import numpy as np, pandas as pd
        from sklearn.ensemble import VotingRegressor
        from sklearn.exceptions import ConvergenceWarning
        from sklearn.neural_network import MLPRegressor
        from zemlon.curve import mos_utils as mu

        warnings.simplefilter("ignore", ConvergenceWarning)
        n = 8 + len(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-lin"]["input_cols"])
        X = np.random.default_rng(0).uniform(size=(100, n))
        net = VotingRegressor([("m", MLPRegressor(hidden_layer_sizes=(64, 64), max_iter=5))]).fit(X, X.sum(axis=1))
        cols = mu.device_inputs("PLD")
        devices = pd.DataFrame(np.ones((400, len(cols))), columns=cols)
        started = threading.Event()

        def loop():
            while True:
                started.set()
                mu.predict_curves_for_devices({"PLD": {"id-vg-lin": net}}, devices, "PLD", ["id-vg-lin"],
                                              engine="native", n_jobs=3)

        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.3)
        print("exiting")
    """)
    assert proc.stdout.strip() == "exiting"


F32 = np.float32
BELOW_07 = float(F32(0.7))  # 0.7 rounds down to this float32
ABOVE_07 = float(np.nextafter(F32(0.7), F32(1)))
TINY = float(np.nextafter(F32(0), F32(1)))  # the smallest float32
FLOAT32_MAX = float(np.finfo(np.float32).max)
# A split's float64 threshold against inputs that are float32 values or fall between them: the
# estimators' predict compares the float32 input with it in float64.
THRESHOLDS = {
    "equal-to-a-float32": BELOW_07,
    "just-below-a-float32": float(np.nextafter(BELOW_07, -1.0)),
    "just-above-a-float32": float(np.nextafter(BELOW_07, 1.0)),
    "halfway-between-float32s": (BELOW_07 + ABOVE_07) / 2,
    "an-input-between-float32s": 0.7,
    "between-zero-and-the-smallest": TINY * 0.75,
    "just-below-zero": -1e-300,
    "float32-max": FLOAT32_MAX,
    "minus-float32-max": -FLOAT32_MAX,
    "beyond-float32": 1e300,
    "beyond-minus-float32": -1e300,
}


@pytest.mark.parametrize("threshold", THRESHOLDS.values(), ids=THRESHOLDS)
def test_trees_route_inputs_at_float32_boundaries_as_their_own_predict(threshold):
    devices = devices_of("PLD", n=8)
    devices.iloc[:, 0] = [BELOW_07, ABOVE_07, 0.7, 0.0, TINY, -0.5, 1.5, FLOAT32_MAX]
    models = models_for("PLD", "stump", None, makers={"stump": lambda n, i: DecisionTreeRegressor(max_depth=1)})
    for model in models["PLD"].values():
        for stump in model.estimators_:
            assert stump.tree_.value[1, 0, 0] != stump.tree_.value[2, 0, 0]
            stump.tree_.feature[0] = 0
            stump.tree_.threshold[0] = threshold
    assert_same_bits(mu.predict_curves_for_devices(models, devices, "PLD", engine="native"),
                     mu.predict_curves_for_devices(models, devices, "PLD"))
