"""Throughput of predict_curves_for_devices against a loop of predict_curves_for_inputs.

Everything that is compared is measured side by side in one run, on this machine:

  (1) "PLD" devices with the ensembles the demo trains (examples/demo.py: per curve a
      VotingRegressor of three small neural networks on log10|Id|; companions of the same kind on
      the output curves): predict_curves_for_devices on N devices (default 1000) against the
      loop `for row in devices: predict_curves_for_inputs(models, row, "PLD")` on the same
      devices (the loop runs on the first --loop-devices of them, default all, and its time
      per device is scaled to N). Goal: at least 20 times the loop's throughput.
  (2) The same with per curve 5 x GradientBoostingRegressor(n_estimators=100) and a companion
      of 5 x Ridge (all 21 records blended). Goal: at least 5 times.
  (3) Peak memory for 100,000 devices at the default batch size, in a fresh process: the
      result's own size and the peak resident memory above the process's size before the
      call. Cheap models (3 decision trees, a ridge companion) and the five "id-vg-sat"
      records keep this to a couple of minutes; the batch's working memory does not depend
      on how many devices there are.
  (4) Dask: a LocalCluster of 1, 2 and 4 single-threaded worker processes, the models of (1)
      as a dump served over HTTP on 127.0.0.1: devices per second, and the cost of loading the
      dump once in each worker (the first computation against a second one).

(1) and (2) run with the libraries' thread pools (OpenMP, BLAS) limited to one thread, as Dask's
worker processes have them; a thread pool woken for every 101-row predict costs the loop far more on a
busy machine (seconds per call were seen here), and (1) is repeated with the default pools on a few
devices (--default-threads-devices) to show it.

  (5) The result and the batched path, in one run, with the demo's models and one thread per library:
      - the result's size per curve point (memory_usage(deep=True) / rows) for --devices devices;
        goal: at most 32 bytes (x, y and y_std are 24);
      - predict_curves_for_devices against the models' own batched predicts on the very query rows
        it hands them (recorded through `_predict_from_submodels`, then replayed: every submodel's
        predict on the same stacked matrices); goal: within 5 %.
  (6) Dask against in-process on the same 800 devices in 8 partitions, the models mapping given
      directly (scattered to the workers once): 1 worker process against in-process (goal: at least
      0.85 of its throughput) and 4 workers against 1 (goal: at least 3.5 times). In-process is
      timed both at the default batch_size (sized from the work, as in each partition) and at
      batch_size=100 (one batch per partition). Each Dask time is split into the call
      (checks, meta, the models scattered), the workers' share and the result's trip to the client;
      the workers' thread pools are printed, and one more worker runs without Distributed's
      MALLOC_TRIM_THRESHOLD_. The same clusters run the native engine (engine="native", one thread in
      each worker) against the native engine in-process: 4 workers against 1, goal at least 3.5 times.
      Every cluster but the last is also timed through a client made with direct_to_workers=True, which
      fetches the result straight from the worker that holds it instead of through the scheduler.
  (6') The models' own predicts of one of those partitions (the query rows the package hands them,
      recorded, then replayed without the package or Dask) in one process and in as many processes
      side by side as the largest cluster has workers: how far the models' own work scales across
      processes on this machine, the ceiling of the workers' share in (6); 4 workers against one
      over that ceiling (goal: at least 0.9).
  (7) (5), (6) and (6') again in a child process restricted to two cores (`taskset -c 0,1`), with 1 and 2
      workers.

  (8) Engines, one thread per library, the demo's models on --engine-devices devices: scikit-learn (the
      models' own predicts through predict_curves_for_devices) at the default batch size and at the best
      of a sweep of explicit ones (goal: the default within 1.1 of the best); onnxruntime in float64 and
      in float32 on the same query rows (each network converted by skl2onnx, the column transforms and
      the target's inverse run by scikit-learn and numpy as before); and the floor: the networks' FLOPs
      over this machine's measured GEMM rate on their own layer shapes, plus their tanh count times the
      measured cost of one tanh. onnxruntime and skl2onnx are benchmark-only (zemlon's 'bench' extra:
      pip install onnxruntime skl2onnx); without them their rows are skipped. Other engines add their
      rows through ENGINE_ROWS: the native engine on one thread and on all cores.
  (9) The native engine on tree ensembles (boosting, linear companions) against scikit-learn at its best
      batch size, on one thread and on all cores (--tree-devices, 0 skips it).

Run: python benchmarks/bench_devices.py [--devices N] [--loop-devices N] [--skip-dask] [--skip-memory]
     [--skip-loop] [--skip-two-cores] [--only-engines] [--engine-devices N]
The machine's core count and load average are printed: on a shared machine the times move with the load.
"""

import argparse
import functools
import http.server
import importlib.util
import json
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingRegressor, VotingRegressor
from sklearn.linear_model import Ridge
from threadpoolctl import threadpool_limits

from zemlon.curve import mos_utils
from zemlon.utils.mtdump import load_dump, save_dump

ROOT = Path(__file__).resolve().parent.parent


def load_demo():
    spec = importlib.util.spec_from_file_location("zemlon_demo", ROOT / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo


def demo_models(demo):
    """The models mapping the demo trains, on the demo's own synthetic devices."""
    return demo.fit_models(demo.training_rows(demo.training_devices(demo.TRAINING_DEVICES, seed=7),
                                              np.random.default_rng(7)))


def boosting_models(seed=0):
    rng = np.random.default_rng(seed)
    models = {}
    for curve_type, curve in mos_utils._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items():
        n_features = 7 + len(curve["input_cols"]) + 1
        X = rng.normal(size=(300, n_features))
        y = X @ rng.normal(size=n_features) + 0.1 * rng.normal(size=300)
        models[curve_type] = VotingRegressor(
            [(f"gb{i}", GradientBoostingRegressor(n_estimators=100, random_state=i)) for i in range(5)]).fit(X, y)
        models[curve_type + ".linear"] = VotingRegressor(
            [(f"ridge{i}", Ridge(alpha=0.5 + i)) for i in range(5)]).fit(X, np.exp(y / 4))
    return {"PLD": models}


def devices(n, seed=2026):
    rng = np.random.default_rng(seed)
    cols = mos_utils._DEVICE_CONFIG["PLD"]["BASE_INPUT_COLS"]
    frame = pd.DataFrame(
        {"Finger Width": rng.uniform(1.0, 10.0, n), "Length": rng.uniform(0.18, 1.0, n),
         "nf": rng.integers(1, 5, n).astype(float), "Si pitch": rng.uniform(0.5, 2.0, n),
         "A": rng.uniform(0.0, 1.0, n), "C": rng.uniform(0.0, 1.0, n), "E": rng.uniform(0.0, 1.0, n)})[cols]
    frame.index = [f"dev{i:06d}" for i in range(n)]
    return frame


def compare(label, models, table, loop_devices, goal):
    n = len(table)
    start = time.perf_counter()
    result = mos_utils.predict_curves_for_devices(models, table, "PLD")
    batched = time.perf_counter() - start

    subset = table.iloc[:loop_devices]
    start = time.perf_counter()
    for _, row in subset.iterrows():
        mos_utils.predict_curves_for_inputs(models, row, "PLD")
    loop = (time.perf_counter() - start) * n / len(subset)

    # The same numbers (trees bit for bit, BLAS within rounding) on the devices both ran.
    first = result.iloc[: len(subset) * 21 * 101]["y"].to_numpy()
    ref = np.concatenate([np.concatenate([r["y_coords"] for r in mos_utils.predict_curves_for_inputs(models, row, "PLD")])
                          for _, row in subset.head(3).iterrows()])
    assert np.allclose(first[: len(ref)], ref, rtol=1e-12, atol=1e-12)

    ratio = loop / batched
    print(label)
    print(f"  predict_curves_for_devices: {n} devices in {batched:8.2f} s = {n / batched:9.1f} devices/s")
    print(f"  loop of predict_curves_for_inputs ({len(subset)} devices timed, scaled to {n}): "
          f"{loop:8.2f} s = {n / loop:9.1f} devices/s")
    print(f"  speed-up {ratio:.1f}x (goal >= {goal}x: {'met' if ratio >= goal else 'NOT met'})")
    return ratio


MEMORY_CHILD = r"""
import json, resource, sys, time
import numpy as np, pandas as pd
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import Ridge
from sklearn.tree import DecisionTreeRegressor
from zemlon.curve import mos_utils

n = int(sys.argv[1])
rng = np.random.default_rng(0)
X = rng.uniform(0, 3, size=(400, 9)); y = np.sin(X.sum(axis=1))
models = {"PLD": {
    "id-vg-sat": VotingRegressor([(f"t{i}", DecisionTreeRegressor(max_depth=8, random_state=i)) for i in range(3)]).fit(X, y),
    "id-vg-sat.linear": Ridge().fit(X, np.exp(y) * 1e-4)}}
cols = mos_utils._DEVICE_CONFIG["PLD"]["BASE_INPUT_COLS"]
table = pd.DataFrame(rng.uniform(0.1, 2.0, size=(n, 7)), columns=cols)
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS"))
before = rss()
start = time.perf_counter()
out = mos_utils.predict_curves_for_devices(models, table, "PLD", ["id-vg-sat"])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"rows": len(out), "result": int(out.memory_usage(deep=True).sum()), "before": before,
                  "peak": peak, "seconds": seconds}))
"""


def memory(n):
    proc = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n)], capture_output=True, text=True, check=True)
    m = json.loads(proc.stdout)
    mb = 1024 * 1024
    extra = m["peak"] - m["before"] - m["result"]
    print(f"(3) peak memory, {n} devices x 5 'id-vg-sat' records = {m['rows']} rows, default batch size "
          f"({m['seconds']:.1f} s)")
    print(f"  result {m['result'] / mb:8.1f} MB; peak RSS above the process before the call "
          f"{(m['peak'] - m['before']) / mb:8.1f} MB; beyond the result: {extra / mb:8.1f} MB")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def dask_runs(models, table, workers_list):
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as tmp:
        saved = save_dump(models, Path(tmp) / "pld.mtd", passphrase="auto")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=tmp))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dump = {**saved, "path": f"http://127.0.0.1:{server.server_port}/pld.mtd"}
        start = time.perf_counter()
        load_dump(**dump)
        load = time.perf_counter() - start
        size = os.path.getsize(Path(tmp) / "pld.mtd") / 1024 / 1024
        print(f"(4) Dask, {len(table)} devices in {2 * max(workers_list)} partitions; models dump {size:.1f} MB, "
              f"load_dump over HTTP in this process {load:.2f} s")
        try:
            for workers in workers_list:
                with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  worker_dashboard_address=":0") as cluster, Client(cluster) as client:
                    frame = dd.from_pandas(table, npartitions=2 * max(workers_list), sort=False)
                    # Warm the workers (imports, first calls) with the models sent as they are.
                    client.compute(mos_utils.predict_curves_for_devices(models, frame.partitions[: workers], "PLD",
                                                                        ["breakdown"])).result()
                    times = []
                    for batch_size in (1024, 1023):  # two graphs: the second run recomputes everything
                        start = time.perf_counter()
                        result = mos_utils.predict_curves_for_devices(dump, frame, "PLD", batch_size=batch_size)
                        client.compute(result).result()
                        times.append(time.perf_counter() - start)
                    print(f"  {workers} worker process(es): {len(table) / times[1]:8.1f} devices/s "
                          f"(first run, loading the dump in each worker: {times[0]:.2f} s; second: {times[1]:.2f} s; "
                          f"difference {times[0] - times[1]:+.2f} s)")
        finally:
            server.shutdown()
            server.server_close()


def recorded_predicts(models, table):
    """The (model, query rows) of every `_predict_from_submodels` call of one predict_curves_for_devices."""
    recorded = []
    original = mos_utils._predict_from_submodels

    def spy(model, X):
        recorded.append((model, X))
        return original(model, X)

    mos_utils._predict_from_submodels = spy
    try:
        mos_utils.predict_curves_for_devices(models, table, "PLD")
    finally:
        mos_utils._predict_from_submodels = original
    return recorded


def result_and_batches(models, table):
    """(5): bytes per curve point, and the batched path against the models' own batched predicts."""
    from sklearn.ensemble import VotingRegressor as Voting

    with threadpool_limits(limits=1):
        mos_utils.predict_curves_for_devices(models, table.iloc[:4], "PLD")
        result = mos_utils.predict_curves_for_devices(models, table, "PLD")
        per_point = result.memory_usage(deep=True).sum() / len(result)
        by_column = {c: result[c].memory_usage(deep=True, index=False) / len(result) for c in result.columns}
        print(f"(5) result of {len(table)} devices: {len(result)} rows, {per_point:.1f} bytes per curve point "
              f"(goal <= 32: {'met' if per_point <= 32 else 'NOT met'}); by column "
              + ", ".join(f"{c} {b:.1f}" for c, b in by_column.items()))

        recorded = recorded_predicts(models, table)
        del result
        # Taken in turns, three times each, the fastest of each counted: on a shared machine the
        # load moves between two measurements taken one after the other.
        ours, own = [], []
        for _ in range(3):
            start = time.perf_counter()
            mos_utils.predict_curves_for_devices(models, table, "PLD")
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            for model, X in recorded:
                for estimator in (model.estimators_ if isinstance(model, Voting) else [model]):
                    estimator.predict(X)
            own.append(time.perf_counter() - start)
        del recorded
        ratio = min(ours) / min(own)
        print(f"  predict_curves_for_devices {min(ours):.2f} s (runs {', '.join(f'{t:.2f}' for t in ours)}); the "
              f"models' own predicts on the same query rows {min(own):.2f} s (runs {', '.join(f'{t:.2f}' for t in own)}); "
              f"ratio {ratio:.3f} (goal <= 1.05: {'met' if ratio <= 1.05 else 'NOT met'})")


def timed_dask_call(client, models, frame, engine="models"):
    """One whole Dask computation, in its three parts: the call (checks, meta, the models scattered to
    the workers), the workers' share (submitted until every task is done) and the result's trip to the
    client (one frame of 28 bytes per curve point)."""
    from distributed import wait

    start = time.perf_counter()
    lazy = mos_utils.predict_curves_for_devices(models, frame, "PLD", engine=engine)
    called = time.perf_counter()
    future = client.compute(lazy)
    wait(future)
    done = time.perf_counter()
    future.result()
    fetched = time.perf_counter()
    # The next run's graph has the same keys: it must not find this one's result still held.
    key = future.key
    future.release()
    while key in client.who_has():
        time.sleep(0.01)
    return {"total": fetched - start, "call": called - start, "workers": done - called, "fetch": fetched - done}


def worker_thread_pools(client):
    """The thread pools each worker's libraries run with (Distributed limits them through the environment)."""
    from threadpoolctl import threadpool_info

    pools = client.run(lambda: sorted({(p["internal_api"], p["num_threads"]) for p in threadpool_info()}))
    return sorted({pool for worker in pools.values() for pool in worker})


DASK_ENGINES = ("models", "native")


def dask_against_in_process(models, table, worker_counts, partitions=8):
    """(6): devices/s of a LocalCluster of single-threaded worker processes against the same call in-process,
    with the models' own predicts and with the native engine (one thread in each worker)."""
    import dask
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    n = len(table)
    with threadpool_limits(limits=1):
        in_process = {}
        for engine in DASK_ENGINES:
            mos_utils.predict_curves_for_devices(models, table.iloc[:4], "PLD", engine=engine)
            runs = [("default batch_size", {})]
            if engine == "models":
                runs.append((f"batch_size={n // partitions}", {"batch_size": n // partitions}))
            for label, kwargs in runs:
                in_process[engine, label] = timed_devices_call(models, table, engine=engine, **kwargs)[0]
    print(f"(6) {n} devices in {partitions} partitions; in-process (one thread per library): "
          + "; ".join(f"{engine} engine, {label} {t:.2f} s = {n / t:.1f} devices/s"
                      for (engine, label), t in in_process.items()))

    # Distributed starts its workers with MALLOC_TRIM_THRESHOLD_=65536 (glibc then maps and faults every
    # array above 128 KiB anew); the last cluster is one worker without it.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    clusters = [(workers, str(workers), {}, DASK_ENGINES) for workers in worker_counts]
    if 1 in worker_counts:
        clusters.append((1, "1 without MALLOC_TRIM_THRESHOLD_", {"distributed.nanny.pre-spawn-environ": environ},
                         ("models",)))
    runs = {}
    for workers, label, config, engines in clusters:
        with dask.config.set(config), \
                LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                             worker_dashboard_address=":0") as cluster, Client(cluster) as client:
            frame = dd.from_pandas(table, npartitions=partitions, sort=False)
            if label == "1":
                print(f"  the workers' thread pools (library, threads): {worker_thread_pools(client)}")
            for engine in engines:
                # Warm the workers (imports, first calls, every model compiled) and send the models once.
                client.compute(mos_utils.predict_curves_for_devices(models, frame.partitions[:workers], "PLD",
                                                                    engine=engine)).result()
                against = {lbl: t for (eng, lbl), t in in_process.items() if eng == engine}
                # A client's results come through the scheduler unless it is made with
                # direct_to_workers=True: then straight from the worker that holds them.
                for direct in (False, True) if config == {} else (False,):
                    fetching = Client(cluster, direct_to_workers=True) if direct else client
                    try:
                        times = [timed_dask_call(fetching, models, frame, engine) for _ in range(3)]
                    finally:
                        if direct:
                            fetching.close()
                    best = min(times, key=lambda t: t["total"])
                    if not direct:
                        runs[engine, label] = best
                    print(f"  {engine} engine, {label} worker process(es)"
                          + (", the client's direct_to_workers=True" if direct else "")
                          + f": {best['total']:.2f} s = {n / best['total']:.1f} devices/s (runs: "
                          f"{', '.join(f'{t['total']:.2f}' for t in times)} s; best: call {best['call']:.2f} s, "
                          f"workers {best['workers']:.2f} s, result to the client {best['fetch']:.2f} s); against "
                          "in-process: " + ", ".join(f"{against[lbl] / best['total']:.2f} ({lbl})" for lbl in against))
    for engine in DASK_ENGINES:
        if (engine, "1") not in runs:
            continue
        one = runs[engine, "1"]["total"]
        if engine == "models":
            print("  one worker against in-process: goal >= 0.85 of in-process at the default batch_size: "
                  + ("met" if in_process[engine, "default batch_size"] / one >= 0.85 else "NOT met"))
        for workers in worker_counts:
            if workers > 1:
                ratio = one / runs[engine, str(workers)]["total"]
                part = runs[engine, "1"]["workers"] / runs[engine, str(workers)]["workers"]
                print(f"  {engine} engine, {workers} workers against one: {ratio:.2f}x"
                      + (f" (goal >= 3.5x: {'met' if ratio >= 3.5 else 'NOT met'})" if workers == 4 else "")
                      + f"; the workers' share alone {part:.2f}x")
    return {label: one_run["total"] for (engine, label), one_run in runs.items() if engine == "models"}


SIDE_BY_SIDE_CHILD = r"""
import pickle, sys, time
from sklearn.ensemble import VotingRegressor
with open(sys.argv[1], "rb") as f:
    recorded = pickle.load(f)
def replay():
    for model, X in recorded:
        for estimator in (model.estimators_ if isinstance(model, VotingRegressor) else [model]):
            estimator.predict(X)
replay()
print("ready", flush=True)
sys.stdin.readline()
times = []
for _ in range(3):
    start = time.perf_counter()
    replay()
    times.append(time.perf_counter() - start)
print(min(times), sum(times) / len(times), flush=True)
"""


def models_side_by_side(models, table, counts=(1, 4)):
    """(6'): the models' own predicts of one partition (the query rows the package hands them,
    recorded), replayed in 1 and in 4 processes side by side, one thread each and no Dask or package
    code: how far the models' own work scales across processes on this machine, which bounds what the
    workers' share of a Dask computation can."""
    recorded = recorded_predicts(models, table)
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    means = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "recorded.pkl"
        path.write_bytes(pickle.dumps(recorded, protocol=5))
        for n in counts:
            children = [subprocess.Popen([sys.executable, "-c", SIDE_BY_SIDE_CHILD, str(path)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, env=env) for _ in range(n)]
            for child in children:
                child.stdout.readline()
            for child in children:  # all start together
                child.stdin.write("go\n")
                child.stdin.flush()
            outs = [child.communicate()[0].split() for child in children]
            means[n] = sum(float(o[1]) for o in outs) / n
    one = means[counts[0]]
    print(f"(6') the models' own predicts of one partition ({len(table)} devices, {len(recorded)} calls), one thread "
          "per process, no Dask: " + "; ".join(f"{n} side by side {t:.3f} s each" if n > 1 else f"alone {t:.3f} s"
                                             for n, t in means.items()))
    for n, t in means.items():
        if n > 1:
            print(f"  each of {n} takes {t / one:.2f} times as long as one alone: their work scales at most "
                  f"{n * one / t:.2f}x across {n} processes")
    return {n: n * one / t for n, t in means.items()}


# ---- (8) engines -------------------------------------------------------------------------

def best_of(run, times):
    seconds = []
    for _ in range(times):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    return min(seconds)


def submodels(model):
    from sklearn.ensemble import VotingRegressor as Voting

    return list(model.estimators_) if isinstance(model, Voting) else [model]


def network_parts(estimator):
    """(the steps before the network, the network, the target's inverse) of a demo submodel, or None."""
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.neural_network import MLPRegressor
    from sklearn.pipeline import Pipeline

    inverse = None
    if isinstance(estimator, TransformedTargetRegressor):
        inverse, estimator = estimator.inverse_func, estimator.regressor_
    steps = [step for _, step in estimator.steps] if isinstance(estimator, Pipeline) else [estimator]
    if not isinstance(steps[-1], MLPRegressor):
        return None
    return steps[:-1], steps[-1], inverse


def network_graph(mlp, dtype):
    """The network as an ONNX graph of its own products, bias additions and activations: what skl2onnx
    makes of an MLPRegressor, for a scikit-learn that skl2onnx does not import with."""
    from onnx import TensorProto, helper, numpy_helper

    elem = TensorProto.DOUBLE if dtype == np.float64 else TensorProto.FLOAT
    activation = {"tanh": "Tanh", "relu": "Relu", "logistic": "Sigmoid", "identity": "Identity"}[mlp.activation]
    nodes, weights, last = [], [], "X"
    for k, (W, b) in enumerate(zip(mlp.coefs_, mlp.intercepts_)):
        weights += [numpy_helper.from_array(W.astype(dtype), f"W{k}"), numpy_helper.from_array(b.astype(dtype), f"b{k}")]
        nodes += [helper.make_node("MatMul", [last, f"W{k}"], [f"m{k}"]), helper.make_node("Add", [f"m{k}", f"b{k}"], [f"a{k}"])]
        last = f"a{k}"
        if k < len(mlp.coefs_) - 1:
            nodes.append(helper.make_node(activation, [last], [f"h{k}"]))
            last = f"h{k}"
    graph = helper.make_graph(nodes, "mlp", [helper.make_tensor_value_info("X", elem, [None, mlp.n_features_in_])],
                              [helper.make_tensor_value_info(last, elem, [None, 1])], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def onnx_converter():
    """(how an MLPRegressor becomes an ONNX model, and its name), or None without onnxruntime."""
    try:
        import onnxruntime  # noqa: F401
    except ImportError:
        return None
    try:
        from skl2onnx import convert_sklearn
        from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
    except ImportError:  # skl2onnx missing, or not importable with this scikit-learn
        try:
            import onnx  # noqa: F401
        except ImportError:
            return None
        return network_graph, "the networks' own graph (skl2onnx does not import here)"

    def convert(mlp, dtype):
        tensor = DoubleTensorType if dtype == np.float64 else FloatTensorType
        return convert_sklearn(mlp, initial_types=[("X", tensor([None, mlp.n_features_in_]))])
    return convert, "skl2onnx"


def onnx_replay(recorded, dtype):
    """A replay of the recorded predicts with every network run by onnxruntime in `dtype`, or None
    where onnxruntime is not installed or a submodel is not a network."""
    converter = onnx_converter()
    if converter is None:
        return None
    import onnxruntime as ort

    convert, _ = converter
    options = ort.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    sessions = {}
    plan = []
    for model, X in recorded:
        calls = []
        for estimator in submodels(model):
            parts = network_parts(estimator)
            if parts is None:
                return None
            before, mlp, inverse = parts
            if id(mlp) not in sessions:
                onx = convert(mlp, dtype)
                sessions[id(mlp)] = ort.InferenceSession(onx.SerializeToString(), options,
                                                         providers=["CPUExecutionProvider"])
            calls.append((before, sessions[id(mlp)], inverse))
        plan.append((calls, X))

    def replay(keep=False):
        kept = []
        for calls, X in plan:
            for before, session, inverse in calls:
                Z = X
                for step in before:
                    Z = step.transform(Z)
                y = session.run(None, {"X": np.ascontiguousarray(Z, dtype=dtype)})[0].ravel()
                if inverse is not None:
                    y = inverse(y)
                if keep:
                    kept.append(y)
        return kept
    return replay


def floor_estimate(recorded):
    """Seconds the recorded predicts need at least on one core: FLOPs over the GEMM rate measured on
    the networks' own layer shapes (8,192 rows a product), plus tanh count times one tanh's cost."""
    flops = activations = 0
    shapes = set()
    for model, X in recorded:
        for estimator in submodels(model):
            parts = network_parts(estimator)
            if parts is None:
                return None
            mlp = parts[1]
            for k, W in enumerate(mlp.coefs_):
                flops += 2 * len(X) * W.shape[0] * W.shape[1]
                if k < len(mlp.coefs_) - 1:
                    activations += len(X) * W.shape[1]
                shapes.add(W.shape)
    rng = np.random.default_rng(0)
    rows = 8192
    gemm_flops = gemm_seconds = 0.0
    for shape in sorted(shapes):
        A, W = rng.normal(size=(rows, shape[0])), rng.normal(size=shape)
        out = np.empty((rows, shape[1]))
        gemm_seconds += best_of(lambda: [np.matmul(A, W, out=out) for _ in range(20)], 5) / 20
        gemm_flops += 2 * rows * shape[0] * shape[1]
    H = rng.normal(size=(rows, 40))
    tanh_cost = best_of(lambda: [np.tanh(H, out=H) for _ in range(20)], 5) / 20 / H.size
    rate = gemm_flops / gemm_seconds
    return {"seconds": flops / rate + activations * tanh_cost, "gflop": flops / 1e9, "gflops_rate": rate / 1e9,
            "tanh_millions": activations / 1e6, "tanh_ns": tanh_cost * 1e9}


# Further engines: callables (models, table, recorded) -> [(label, seconds, note)], measured with one
# thread per library like the rows above.
ENGINE_ROWS = []


def engines(models, table, batch_sizes=(16, 32, 64, 128, 256, 1024)):
    """(8): the default batch size against the best explicit one, onnxruntime and the floor."""
    n = len(table)
    run = functools.partial(mos_utils.predict_curves_for_devices, models, table, "PLD")
    rows = []
    with threadpool_limits(limits=1):
        mos_utils.predict_curves_for_devices(models, table.iloc[:4], "PLD")
        sweep = {size: best_of(functools.partial(run, batch_size=size), 2) for size in batch_sizes}
        default = best_of(run, 3)
        best = min(sweep, key=sweep.get)
        print(f"(8) engines, {n} PLD devices, the demo's models, one thread per library; scikit-learn by explicit "
              "batch size: " + ", ".join(f"{size}: {t:.2f} s" for size, t in sweep.items()))
        ratio = default / sweep[best]
        rows.append(("scikit-learn, default batch size", default,
                     f"{ratio:.2f} of the best explicit (goal <= 1.1: {'met' if ratio <= 1.1 else 'NOT met'})"))
        rows.append((f"scikit-learn, batch_size={best} (best of the sweep)", sweep[best], ""))
        recorded = recorded_predicts(models, table)
        own = best_of(lambda: [e.predict(X) for model, X in recorded for e in submodels(model)], 3)
        rows.append(("the models' own predicts on the default's query rows (no package)", own, ""))
        for dtype in (np.float64, np.float32):
            replay = onnx_replay(recorded, dtype)
            if replay is None:
                print(f"  onnxruntime {np.dtype(dtype).name}: skipped (pip install onnxruntime skl2onnx)")
                continue
            got = np.concatenate([np.asarray(y).ravel() for y in replay(keep=True)])
            want = np.concatenate([e.predict(X) for model, X in recorded for e in submodels(model)])
            error = np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))
            rows.append((f"onnxruntime {np.dtype(dtype).name}, same query rows", best_of(replay, 3),
                         f"converted by {onnx_converter()[1]}; largest |d| / max(1, |y|) {error:.1e}"))
        floor = floor_estimate(recorded)
        if floor:
            rows.append(("floor: FLOPs / GEMM rate + tanh count x tanh cost", floor["seconds"],
                         f"{floor['gflop']:.1f} GFLOP at {floor['gflops_rate']:.1f} GFLOP/s, "
                         f"{floor['tanh_millions']:.0f} M tanh at {floor['tanh_ns']:.2f} ns"))
        for more in ENGINE_ROWS:
            rows.extend(more(models, table, recorded))
    reference = sweep[best]
    for label, seconds, note in rows:
        print(f"  {label}: {seconds:.2f} s = {n / seconds:.1f} devices/s, {reference / seconds:.2f}x scikit-learn at "
              f"its best batch size" + (f"; {note}" if note else ""))


# ---- the native engine ---------------------------------------------------------------------

def timed_devices_call(models, table, repeat=2, **kwargs):
    """The best of `repeat` calls of predict_curves_for_devices: (seconds, result)."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = mos_utils.predict_curves_for_devices(models, table, "PLD", **kwargs)
        best = min(best, time.perf_counter() - start)
    return best, result


def largest_difference(got, want):
    return float(np.max(np.abs(got["y"].to_numpy() - want["y"].to_numpy()) /
                        np.maximum(1.0, np.abs(want["y"].to_numpy()))))


def native_rows(models, table, recorded):
    """(8)'s rows of the native engine on one thread and on all cores (its own threads are the
    only ones: the libraries stay at one thread each)."""
    cores = len(os.sched_getaffinity(0))
    want = mos_utils.predict_curves_for_devices(models, table, "PLD")
    one, got = timed_devices_call(models, table, repeat=3, engine="native")
    many, _ = timed_devices_call(models, table, repeat=3, engine="native", n_jobs=-1)
    return [("native engine, 1 thread", one, f"largest |d| / max(1, |y|) {largest_difference(got, want):.1e}"),
            (f"native engine, {cores} threads", many,
             f"{one / many:.2f}x its one thread (goal >= {0.6 * cores:.1f}x: "
             f"{'met' if one / many >= 0.6 * cores else 'NOT met'})")]


ENGINE_ROWS.append(native_rows)


def native_trees(models, table, batch_sizes=(32, 64, 128, 256, 1024)):
    """(9): tree ensembles (boosting with linear companions), scikit-learn at the default and at its
    best batch size against the native engine on one thread (goal >= 2x the best) and on all cores."""
    cores = len(os.sched_getaffinity(0))
    n = len(table)
    with threadpool_limits(limits=1):
        default, want = timed_devices_call(models, table)
        by_batch = {b: timed_devices_call(models, table, batch_size=b)[0] for b in batch_sizes}
        best = min(by_batch, key=by_batch.get)
        one, got = timed_devices_call(models, table, engine="native")
        many, _ = timed_devices_call(models, table, engine="native", n_jobs=-1)
    print(f"(9) native engine on 5 x GradientBoosting(100) + 5 x Ridge companions, {n} PLD devices, one thread per "
          "library; scikit-learn by explicit batch size: " + ", ".join(f"{b}: {t:.2f} s" for b, t in by_batch.items()))
    print(f"  scikit-learn, default batch size: {default:.2f} s; best ({best}): {by_batch[best]:.2f} s")
    ratio = by_batch[best] / one
    print(f"  native, 1 thread: {one:.2f} s = {n / one:.1f} devices/s, {ratio:.2f}x scikit-learn at its best batch "
          f"size (goal >= 2.0x: {'met' if ratio >= 2.0 else 'NOT met'}); largest |d| / max(1, |y|) "
          f"{largest_difference(got, want):.1e}")
    print(f"  native, {cores} threads: {many:.2f} s, {one / many:.2f}x its one thread (goal >= {0.6 * cores:.1f}x: "
          f"{'met' if one / many >= 0.6 * cores else 'NOT met'})")


def two_cores(args):
    """(7): (5) and (6) in a child restricted to cores 0 and 1."""
    cmd = ["taskset", "-c", "0,1", sys.executable, __file__, "--devices", str(args.devices), "--skip-loop",
           "--skip-memory", "--skip-dask", "--skip-two-cores", "--skip-engines", "--tree-devices", "0",
           "--worker-counts", "1,2"]
    print("(7) the same on two cores: " + " ".join(cmd[:3]), flush=True)
    subprocess.run(cmd, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devices", type=int, default=1000)
    parser.add_argument("--loop-devices", type=int, default=None, help="devices the loop runs on (default: all)")
    parser.add_argument("--memory-devices", type=int, default=100_000)
    parser.add_argument("--dask-devices", type=int, default=400)
    parser.add_argument("--default-threads-devices", type=int, default=2)
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--skip-loop", action="store_true", help="skip (1) and (2)")
    parser.add_argument("--skip-two-cores", action="store_true", help="skip (7)")
    parser.add_argument("--worker-counts", default="1,4", help="workers of the clusters in (6)")
    parser.add_argument("--partitioned-devices", type=int, default=800)
    parser.add_argument("--engine-devices", type=int, default=800)
    parser.add_argument("--only-engines", action="store_true", help="run (8) alone")
    parser.add_argument("--skip-engines", action="store_true", help="skip (8)")
    parser.add_argument("--tree-devices", type=int, default=400, help="devices of (9); 0 skips it")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each figure as soon as it is measured

    print(f"cores: {os.cpu_count()} (this process may use {len(os.sched_getaffinity(0))}), load average: "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    table = devices(args.devices)
    loop_devices = min(args.loop_devices or args.devices, args.devices)
    demo = load_demo()
    start = time.perf_counter()
    models = demo_models(demo)
    print(f"trained the demo's models ({len(models['PLD'])}) in {time.perf_counter() - start:.1f} s")
    if args.only_engines:
        engines(models, devices(args.engine_devices, seed=11))
        return
    if not args.skip_loop:
        with threadpool_limits(limits=1):
            compare(f"(1) demo ensembles (three small neural networks per curve; companions on the output curves), "
                    f"{args.devices} PLD devices, one thread per library", models, table, loop_devices, goal=20)
            compare(f"(2) 5 x GradientBoosting(100) + 5 x Ridge companions, {args.devices} PLD devices, one thread "
                    "per library", boosting_models(), table, loop_devices, goal=5)
        if args.default_threads_devices:
            compare("(1') as (1) with the libraries' default thread pools", models, table,
                    args.default_threads_devices, goal=20)
    if not args.skip_memory:
        memory(args.memory_devices)
    if not args.skip_dask:
        dask_runs(models, devices(args.dask_devices, seed=5), [1, 2, 4])
    result_and_batches(models, table)
    partitioned = devices(args.partitioned_devices, seed=5)
    totals = dask_against_in_process(models, partitioned, [int(w) for w in args.worker_counts.split(",")])
    counts = [int(w) for w in args.worker_counts.split(",")]
    ceiling = models_side_by_side(models, partitioned.iloc[: len(partitioned) // 8], [1] + [w for w in counts if w > 1])
    for workers in counts:
        if workers > 1 and "1" in totals and str(workers) in totals:
            share = totals["1"] / totals[str(workers)] / ceiling[workers]
            print(f"  {workers} workers against one, over the ceiling of {ceiling[workers]:.2f}x: {share:.2f}"
                  + (f" (goal >= 0.9: {'met' if share >= 0.9 else 'NOT met'})" if workers == 4 else ""))
    if not args.skip_engines:
        engines(models, devices(args.engine_devices, seed=11))
    if args.tree_devices:
        native_trees(boosting_models(), devices(args.tree_devices, seed=8))
    if not args.skip_two_cores:
        two_cores(args)
    print(f"load average at the end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
