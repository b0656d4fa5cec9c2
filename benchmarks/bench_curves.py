"""Cost of predict_curves_for_inputs against the bare predict calls it makes.

For a "PLD" device (21 curve records) the script first records the query
matrices that predict_curves_for_inputs hands to the models, then times, in
one run and alternating, (1) only the submodels' predict calls on those same
matrices, (2) the full call, and (3) the full call with the module's `np` and
`comb` replaced by wrappers around the same functions, which makes the module
evaluate every numpy and scipy expression literally (its native shortcuts
apply only to the libraries' own objects). It prints best and median times
and the ratios to (1). The machine's core count and load average are printed
too: on a shared machine the medians move with the load, the best times less.

Cases:
  (a) per curve a VotingRegressor of 5 GradientBoostingRegressor(n_estimators=100)
      and a linear companion: a VotingRegressor of 5 Ridge models (blended);
  (b) per curve a VotingRegressor of 3 DecisionTreeRegressor, no companions.

Run: python benchmarks/bench_curves.py [--repeats N]
"""

import argparse
import functools
import os
import statistics
import time
import types

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingRegressor, VotingRegressor
from sklearn.linear_model import Ridge
from scipy.special import comb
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


class WrappedNumpy(types.ModuleType):
    """numpy's attributes, its functions behind wrappers: the same results through other objects."""

    def __init__(self):
        super().__init__("wrapped_numpy")

    def __getattr__(self, name):
        value = getattr(np, name)
        if callable(value) and not isinstance(value, type):
            return functools.wraps(value)(lambda *args, **kwargs: value(*args, **kwargs))
        return value


def literal(fn):
    """fn, run with mos_utils's np and comb wrapped (the literal evaluation)."""
    wrapped_np, wrapped_comb = WrappedNumpy(), lambda n, k: comb(n, k)

    def run():
        saved = mos_utils.np, mos_utils.comb
        mos_utils.np, mos_utils.comb = wrapped_np, wrapped_comb
        try:
            return fn()
        finally:
            mos_utils.np, mos_utils.comb = saved

    return run


def bare_calls(models, queries):
    calls = []
    for name, X in queries:
        for estimator in models[DEVICE][name].estimators_:
            calls.append((estimator.predict, X))
    return calls


def timed(fns, repeats):
    """Best and median seconds of each function, run alternately `repeats` times after one warm-up."""
    for fn in fns.values():
        fn()
    times = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: (min(t), statistics.median(t)) for name, t in times.items()}


def measure(label, models, repeats):
    inputs = device_inputs()
    queries = recorded_queries(models, inputs)
    calls = bare_calls(models, queries)
    fast = mos_utils.predict_curves_for_inputs(models, inputs, DEVICE)
    slow = literal(lambda: mos_utils.predict_curves_for_inputs(models, inputs, DEVICE))()
    assert len(fast) == 21 and fast == slow  # equal records (the tests compare their bits)

    def bare():
        for predict, X in calls:
            predict(X)

    full = lambda: mos_utils.predict_curves_for_inputs(models, inputs, DEVICE)  # noqa: E731
    results = timed({"bare predicts": bare, "full call": full, "full call, literal": literal(full)}, repeats)
    base_best, base_median = results["bare predicts"]
    print(label)
    print(f"  predict calls per run: {len(calls)} on {len(queries)} query matrices of {queries[0][1].shape}")
    for name, (best, median) in results.items():
        print(f"  {name:<20}: best {best * 1e3:8.3f} ms  median {median * 1e3:8.3f} ms   "
              f"ratio to bare: best {best / base_best:.3f}  median {median / base_median:.3f}")
    blended = sum(1 for name, _ in queries if name.endswith(".linear"))
    if blended:
        order = int(mos_utils._DEVICE_CONFIG[DEVICE]["PREDICTION_PARAMS"]["auto_linear_blend"])
        grid = np.linspace(0, 1, num=101)

        def weights():
            for _ in range(blended):
                mos_utils._smoothstep(grid, x_min=0, x_max=1, N=order)

        w = timed({"native": weights, "literal": literal(weights)}, repeats)
        # The full call computes them once per grid length and order and keeps them; this is
        # what taking them anew for every record would cost.
        print(f"  smooth-step weights, one _smoothstep call per record ({blended} blended records, N={order}): "
              f"best {w['native'][0] * 1e3:.3f} ms = {w['native'][0] / base_best:.3f} of bare "
              f"(literal: {w['literal'][0] * 1e3:.3f} ms = {w['literal'][0] / base_best:.3f})")
    best, median = results["full call"]
    return best / base_best, median / base_median


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=30)
    args = parser.parse_args()
    print(f"cores: {os.cpu_count()}, load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")

    models_a = fit_models(
        lambda: VotingRegressor([(f"gb{i}", GradientBoostingRegressor(n_estimators=100, random_state=i)) for i in range(5)]),
        lambda: VotingRegressor([(f"ridge{i}", Ridge(alpha=0.5 + i)) for i in range(5)]),
    )
    models_b = fit_models(
        lambda: VotingRegressor([(f"tree{i}", DecisionTreeRegressor(max_depth=8, random_state=i)) for i in range(3)]),
        None,
    )
    ratio_a = measure("(a) 5 x GradientBoostingRegressor(n_estimators=100) + 5 x Ridge companions, blended",
                      models_a, args.repeats)
    ratio_b = measure("(b) 3 x DecisionTreeRegressor, no companions", models_b, args.repeats)
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    goal = 1.10
    verdict = "met" if ratio_a[1] <= goal else "NOT met"
    print(f"goal for (a): full/bare <= {goal} -> {verdict} (median {ratio_a[1]:.3f}, best {ratio_a[0]:.3f}); "
          f"(b): median {ratio_b[1]:.3f}, best {ratio_b[0]:.3f}")


if __name__ == "__main__":
    main()
