"""What the curve tests share: the input labels, one device's inputs, fitted ensembles and the
smooth step written as plain Python (the reference the native one is held to)."""

import numpy as np
import pandas as pd
from scipy.special import comb
from sklearn.ensemble import GradientBoostingRegressor, VotingRegressor
from sklearn.linear_model import Ridge
from sklearn.tree import DecisionTreeRegressor

PLD_COLS = ["Finger Width", "Length", "nf", "Si pitch", "A", "C", "E"]
NLD_RAW = ["A", "B", "C", "D", "E"]


def ref_smoothstep(x, x_min=0, x_max=1, N=1):
    t = np.clip((x - x_min) / (x_max - x_min), 0, 1)
    result = 0
    for n in range(0, N + 1):
        result += comb(N + n, n) * comb(2 * N + 1, N - n) * (-t) ** n
    return result * t ** (N + 1)


def pld_inputs():
    return pd.Series({"Finger Width": 1.5, "Length": 0.35, "nf": 4.0, "Si pitch": 0.9, "A": 0.12, "C": 2.5,
                      "E": 7.25})


def fit(estimator, n_features, seed, positive=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(80, n_features))
    y = X @ rng.normal(size=n_features) + 0.05 * rng.normal(size=80)
    return estimator.fit(X, np.exp(y / 3) if positive else y)


MAKERS = {
    "gbr": lambda i: GradientBoostingRegressor(n_estimators=10, max_depth=2, random_state=i),
    "tree": lambda i: DecisionTreeRegressor(max_depth=4, random_state=i),
    "ridge": lambda i: Ridge(alpha=0.3 + i),
}


def voting(make, n, n_features, seed, positive=False):
    """A fitted VotingRegressor of n submodels; `make` is a kind of MAKERS or a function of the index."""
    maker = MAKERS[make] if isinstance(make, str) else make
    name = make if isinstance(make, str) else "m"
    return fit(VotingRegressor([(f"{name}{i}", maker(i)) for i in range(n)]), n_features, seed, positive)


def pld_tree_models():
    """Per curve 3 tree submodels; companions (5 Ridge) on the two id-vg curves only."""
    from zemlon.curve import mos_utils as mu

    models = {}
    for k, (name, curve) in enumerate(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items()):
        n_features = 8 + len(curve["input_cols"])
        models[name] = voting("tree", 3, n_features, seed=k)
        if name.startswith("id-vg"):
            models[name + ".linear"] = voting("ridge", 5, n_features, seed=10 + k, positive=True)
    return {"PLD": models}


def pld_boosted_models():
    """Per curve 5 boosted models (some curves 3 trees), companions of 5 or 2 Ridge models."""
    from zemlon.curve import mos_utils as mu

    models = {}
    for k, (name, curve) in enumerate(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items()):
        n_features = 8 + len(curve["input_cols"])
        if k % 2:
            models[name] = voting(lambda i: DecisionTreeRegressor(max_depth=4, random_state=i), 3, n_features, k)
        else:
            models[name] = voting(lambda i: GradientBoostingRegressor(n_estimators=10, random_state=i), 5,
                                  n_features, k)
        models[name + ".linear"] = voting(lambda i: Ridge(alpha=0.3 + i), 5 if k < 3 else 2, n_features, 10 + k,
                                          positive=True)
    return {"PLD": models}
