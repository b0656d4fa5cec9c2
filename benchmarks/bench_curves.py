"""Cost of predict_curves_for_inputs against the bare predict calls it makes.

For a "PLD" device (21 curve records) the script first records the query
matrices that predict_curves_for_inputs hands to the models, then times, in
one run and alternating, (1) the full call and (2) only the submodels'
predict calls on those same matrices, and prints the ratio of the two.

Cases:
  (a) per curve a VotingRegressor of 5 GradientBoostingRegressor(n_estimators=100)
      and a linear companion: a VotingRegressor of 5 Ridge models (blended);
  (b) per curve a VotingRegressor of 3 DecisionTreeRegressor, no companions.

Run: python benchmarks/bench_curves.py [--repeats N]
"""

import argparse
import statistics
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingRegressor, VotingRegressor
from sklearn.linear_model import Ridge
from sklearn.tree import DecisionTreeRegressor

from zemlon.curve import mos_utils

DEVICE = "PLD"


def device_inputs():
    cols = mos_utils._DEVICE_CONFIG[DEVICE]["BASE_INPUT_COLS"]
    return pd.Series({c: 1.0 + 0.5 * i for i, c in enumerate(cols)})


def fit_models(main_factory, companion_factory, seed=0):
    rng = np.random.default_rng(seed)
    models = {}
    for curve_type, curve in mos_utils._DEVICE_CONFIG[DEVICE]["CURVE_INFO"].items():
        n_features = 7 + len(curve["input_cols"]) + 1
        X = rng.normal(size=(300, n_features))
        y = X @ rng.normal(size=n_features) + 0.1 * rng.normal(size=300)
        models[curve_type] = main_factory().fit(X, y)
        if companion_factory is not None:
            models[curve_type + ".linear"] = companion_factory().fit(X, np.exp(y / 4))
    return {DEVICE: models}


class Recorder:
    """Stands in for a model and keeps the query matrices it is asked to predict."""

    def __init__(self, name, seen):
        self.name, self.seen = name, seen

    def predict(self, X):
        self.seen.append((self.name, X))
        return np.zeros(len(X))


def recorded_queries(models, inputs):
    seen = []
    recorders = {DEVICE: {name: Recorder(name, seen) for name in models[DEVICE]}}
    mos_utils.predict_curves_for_inputs(recorders, inputs, DEVICE)
    return seen


def bare_calls(models, queries):
    calls = []
    for name, X in queries:
        for estimator in models[DEVICE][name].estimators_:
            calls.append((estimator.predict, X))
    return calls


def measure(label, models, repeats):
    inputs = device_inputs()
    queries = recorded_queries(models, inputs)
    calls = bare_calls(models, queries)
    records = mos_utils.predict_curves_for_inputs(models, inputs, DEVICE)
    assert len(records) == 21

    def bare():
        for predict, X in calls:
            predict(X)

    def full():
        mos_utils.predict_curves_for_inputs(models, inputs, DEVICE)

    bare()
    full()
    t_bare, t_full = [], []
    for _ in range(repeats):
        for fn, out in ((bare, t_bare), (full, t_full)):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    best = min(t_full) / min(t_bare)
    median = statistics.median(t_full) / statistics.median(t_bare)
    print(f"{label}")
    print(f"  predict calls per run: {len(calls)} on {len(queries)} query matrices of {queries[0][1].shape}")
    print(f"  bare predicts : best {min(t_bare) * 1e3:8.3f} ms  median {statistics.median(t_bare) * 1e3:8.3f} ms")
    print(f"  full call     : best {min(t_full) * 1e3:8.3f} ms  median {statistics.median(t_full) * 1e3:8.3f} ms")
    print(f"  ratio full/bare: best {best:.3f}  median {median:.3f}")
    blended = sum(1 for name, _ in queries if name.endswith(".linear"))
    if blended:
        order = int(mos_utils._DEVICE_CONFIG[DEVICE]["PREDICTION_PARAMS"]["auto_linear_blend"])
        grid = np.linspace(0, 1, num=101)
        t_weights = []
        for _ in range(repeats):
            start = time.perf_counter()
            for _ in range(blended):
                mos_utils._smoothstep(grid, x_min=0, x_max=1, N=order)
            t_weights.append(time.perf_counter() - start)
        print(f"  of which smooth-step weights ({blended} blended records, N={order}), timed alone: "
              f"best {min(t_weights) * 1e3:.3f} ms = {min(t_weights) / min(t_bare):.3f} of bare")
    return best, median


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=30)
    args = parser.parse_args()

    models_a = fit_models(
        lambda: VotingRegressor([(f"gb{i}", GradientBoostingRegressor(n_estimators=100, random_state=i)) for i in range(5)]),
        lambda: VotingRegressor([(f"ridge{i}", Ridge(alpha=0.5 + i)) for i in range(5)]),
    )
    models_b = fit_models(
        lambda: VotingRegressor([(f"tree{i}", DecisionTreeRegressor(max_depth=8, random_state=i)) for i in range(3)]),
        None,
    )
    best_a, median_a = measure("(a) 5 x GradientBoostingRegressor(n_estimators=100) + 5 x Ridge companions, blended",
                               models_a, args.repeats)
    measure("(b) 3 x DecisionTreeRegressor, no companions", models_b, args.repeats)
    goal = 1.15
    verdict = "met" if median_a <= goal else "NOT met"
    print(f"goal for (a): ratio <= {goal} -> {verdict} (median {median_a:.3f}, best {best_a:.3f})")


if __name__ == "__main__":
    main()
