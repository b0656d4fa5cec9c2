"""predict_curves_for_devices on Dask DataFrames, run by a real LocalCluster with worker processes."""

import builtins
import copyreg
import pickle
import re

# Importing Dask (tblib, through it) and distributed registers a pickling of exception classes with
# copyreg for the whole process, which makes dill's output for an exception vary from call to call.
# The table as it was before is put back once this module's tests are done.
PICKLING_BEFORE = dict(copyreg.dispatch_table)

import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from sklearn.ensemble import ExtraTreesRegressor, VotingRegressor  # noqa: E402
from sklearn.tree import DecisionTreeRegressor  # noqa: E402

from curve_helpers import PLD_COLS  # noqa: E402
from zemlon.curve import mos_utils as mu  # noqa: E402
from zemlon.utils.mtdump import save_dump  # noqa: E402

TIMEOUT = 120  # seconds for any one computation on the cluster


@pytest.fixture(scope="module", autouse=True)
def pickling_restored():
    yield
    copyreg.dispatch_table.clear()
    copyreg.dispatch_table.update(PICKLING_BEFORE)


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes; they reach the test's HTTP servers on 127.0.0.1 directly."""
    from distributed import Client, LocalCluster

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("no_proxy", "*")
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                          worker_dashboard_address=":0") as cluster:
            with Client(cluster, timeout=TIMEOUT) as client:
                client.wait_for_workers(2, timeout=TIMEOUT)
                yield client


@pytest.fixture(scope="module")
def models():
    rng = np.random.default_rng(4)
    out = {}
    for k, (name, curve) in enumerate(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items()):
        n_features = 8 + len(curve["input_cols"])
        X = rng.uniform(0, 3, size=(120, n_features))
        y = np.sin(X @ rng.normal(size=n_features))
        out[name] = VotingRegressor([("tree", DecisionTreeRegressor(max_depth=5, random_state=k)),
                                     ("extra", ExtraTreesRegressor(n_estimators=5, random_state=k, n_jobs=1))]).fit(X, y)
        if name.startswith("id-vd"):
            out[name + ".linear"] = DecisionTreeRegressor(max_depth=3, random_state=k).fit(X, np.exp(y) * 1e-4)
    return {"PLD": out}


@pytest.fixture(scope="module")
def devices():
    rng = np.random.default_rng(8)
    return pd.DataFrame(rng.uniform(0.1, 2.0, size=(14, 7)), columns=PLD_COLS,
                        index=pd.Index([f"w1-{i:02d}" for i in range(14)], name="die"))


def frame_of(devices, npartitions):
    # sort=False keeps the devices in their order (Dask would sort the labels).
    return dd.from_pandas(devices, npartitions=npartitions, sort=False)


def computed(client, result):
    return client.compute(result).result(timeout=TIMEOUT).reset_index(drop=True)


def assert_same_rows(got, want):
    """Equal columns and values; the device column holds the same labels (Dask keeps its own text dtype)."""
    assert list(got.columns) == list(want.columns)
    assert got["device"].tolist() == want["device"].tolist()
    pd.testing.assert_frame_equal(got.drop(columns="device"), want.drop(columns="device"))
    for column in ("y", "y_std"):
        assert got[column].to_numpy().tobytes() == want[column].to_numpy().tobytes()


def test_dask_frame_gives_a_lazy_dask_frame_equal_to_the_pandas_result(client, models, devices):
    scattered_before = set(client.who_has())
    result = mu.predict_curves_for_devices(models, frame_of(devices, 3), "PLD", batch_size=2)
    assert isinstance(result, dd.DataFrame)
    want = mu.predict_curves_for_devices(models, devices, "PLD")
    assert list(result.columns) == list(want.columns)
    assert list(result._meta.dtypes.astype(str))[1:] == list(want.dtypes.astype(str))[1:]
    assert list(result._meta["curve_variant"].cat.categories) == list(want["curve_variant"].cat.categories)
    # The models went to the workers as one scattered piece of data that every task refers to by key.
    new = [key for key in client.who_has() if key not in scattered_before]
    assert len(new) == 1 and client.who_has()[new[0]]
    assert sum(1 for task in dict(result.__dask_graph__()).values()
               if new[0] in getattr(task, "dependencies", ())) == 3
    assert_same_rows(computed(client, result), want)


def test_models_dump_is_loaded_once_per_worker_process(client, models, devices, http_server, tmp_path):
    saved = save_dump(models, tmp_path / "pld.mtd", passphrase="auto")
    http_server.files["pld.mtd"] = (tmp_path / "pld.mtd").read_bytes()
    dump = {**saved, "path": http_server.url("pld.mtd")}
    want = mu.predict_curves_for_devices(models, devices, "PLD", ["id-vd-0", "breakdown"])

    table = frame_of(devices, 7)
    for _ in range(2):
        got = computed(client, mu.predict_curves_for_devices(dump, table, "PLD", ["id-vd-0", "breakdown"]))
        assert_same_rows(got, want)
    # seven partitions, twice, on two worker processes: each process fetched the dump at most once
    assert 1 <= len(http_server.requests) <= 2


@pytest.mark.parametrize("form", ["upath", "url"])
def test_a_bucket_dump_is_loaded_once_per_worker_process(form, client, models, devices, s3_bucket, s3_relay):
    from upath import UPath

    options = s3_bucket.options(s3_relay.endpoint)
    saved = save_dump(models, UPath(s3_bucket.url("pld.mtd"), **options), passphrase="auto")
    dump = saved if form == "upath" else {**saved, "path": s3_bucket.url("pld.mtd"), "storage_options": options}
    want = mu.predict_curves_for_devices(models, devices, "PLD", ["id-vd-0", "breakdown"])
    s3_relay.requests.clear()

    table = frame_of(devices, 7)
    for _ in range(2):
        got = computed(client, mu.predict_curves_for_devices(dump, table, "PLD", ["id-vd-0", "breakdown"]))
        assert_same_rows(got, want)
    # every load opens the object once (HEAD, then its bytes): at most one load per worker process
    opened = [line for line in s3_relay.requests if line.startswith("HEAD ")]
    assert 1 <= len(opened) <= 2, s3_relay.requests


def test_checks_run_on_the_client_before_anything_is_computed(client, models, devices):
    with pytest.raises(KeyError, match=re.escape("['Si pitch'] not in index")):
        mu.predict_curves_for_devices(models, frame_of(devices.drop(columns="Si pitch"), 2), "PLD")
    with pytest.raises(KeyError, match="id-vg-lin"):
        mu.predict_curves_for_devices({"PLD": {"breakdown": models["PLD"]["breakdown"]}}, frame_of(devices, 2),
                                      "PLD", ["breakdown", "id-vg-lin"])
    with pytest.raises(ValueError, match="batch_size must be a positive integer"):
        mu.predict_curves_for_devices(models, frame_of(devices, 2), "PLD", batch_size=0)


def test_without_a_distributed_scheduler_the_models_go_as_they_are(client, models, devices):
    want = mu.predict_curves_for_devices(models, devices, "PLD", ["id-vg-sat"])
    with dask.config.set(scheduler="synchronous"):
        result = mu.predict_curves_for_devices(models, frame_of(devices, 4), "PLD", ["id-vg-sat"])
        got = result.compute().reset_index(drop=True)
    assert_same_rows(got, want)


def test_missing_dask_names_the_extra(models, devices, monkeypatch):
    table = frame_of(devices, 2)
    real_import = builtins.__import__

    def no_dask(name, *args, **kwargs):
        if name.split(".")[0] in ("dask", "distributed"):
            raise ModuleNotFoundError(f"No module named {name!r}")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_dask)
    with pytest.raises(ImportError, match=re.escape("""'pip install "dask[dataframe,distributed]"' (zemlon's 'dask' extra)""")) as info:
        mu.predict_curves_for_devices(models, table, "PLD")
    assert isinstance(info.value.__context__, ModuleNotFoundError)


def test_progress_on_a_dask_frame_warns_that_it_does_not_apply(client, models, devices):
    with pytest.warns(UserWarning, match=re.escape("progress=True does not apply to a Dask DataFrame")) as seen:
        result = mu.predict_curves_for_devices(models, frame_of(devices, 2), "PLD", ["breakdown"], progress=True)
    assert len(seen) == 1 and seen[0].filename == __file__  # pointed at the caller's line
    assert_same_rows(computed(client, result), mu.predict_curves_for_devices(models, devices, "PLD", ["breakdown"]))


def test_mistakes_are_named_on_the_client_and_one_curve_may_be_a_str(client, models, devices):
    with pytest.raises(KeyError, match=re.escape("models has no device type 'PLD' (its keys are 'breakdown'")):
        mu.predict_curves_for_devices(models["PLD"], frame_of(devices, 2), "PLD")
    with pytest.raises(KeyError, match=re.escape("unknown device type 'PMOS': the known device types are")):
        mu.predict_curves_for_devices(models, frame_of(devices, 2), "PMOS")
    got = computed(client, mu.predict_curves_for_devices(models, frame_of(devices, 3), "PLD", "id-vd-0"))
    assert_same_rows(got, mu.predict_curves_for_devices(models, devices, "PLD", ["id-vd-0"]))


def test_computed_device_column_is_categorical_with_every_label(client, models, devices):
    result = mu.predict_curves_for_devices(models, frame_of(devices, 3), "PLD", ["breakdown"])
    assert result._meta["device"].dtype == "category"
    got = computed(client, result)
    assert got["device"].dtype == "category" and list(got["device"].cat.categories) == list(devices.index)
    assert got["device"].astype(object).tolist() == devices.index.repeat(101).tolist()


@pytest.mark.parametrize("partitions, keep", [(1, None), (3, None), (5, 1.2)])
def test_computed_result_is_the_in_process_result_index_included(client, models, devices, partitions, keep):
    table = devices if keep is None else devices[devices["Length"] < keep]
    frame = frame_of(devices, partitions)
    if keep is not None:  # some partitions may hold no device
        frame = frame[frame["Length"] < keep]
    want = mu.predict_curves_for_devices(models, table, "PLD", ["id-vd-0", "breakdown"])
    got = client.compute(mu.predict_curves_for_devices(models, frame, "PLD", ["id-vd-0", "breakdown"])
                         ).result(timeout=TIMEOUT)
    assert isinstance(got.index, pd.RangeIndex) and got.index.equals(want.index)
    assert_same_rows(got, want)


def test_models_go_to_the_workers_once_while_they_stay_the_same(client, devices):
    import gc

    rng = np.random.default_rng(1)
    X = rng.uniform(0, 3, size=(80, 8))
    tree = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, np.sin(X.sum(axis=1)))
    models = {"PLD": {"breakdown": tree}}
    table = frame_of(devices, 2)

    def held_models():
        # Scattered data is keyed by its type's name; the computation's own keys
        # (tuples, and the graph's names) are released at the scheduler's pace
        # and are not what this test counts.
        return {key for key in client.who_has() if isinstance(key, str) and key.startswith("dict-")}

    def run():
        before = held_models()
        got = computed(client, mu.predict_curves_for_devices(models, table, "PLD", ["breakdown"]))
        assert_same_rows(got, mu.predict_curves_for_devices(models, devices, "PLD", ["breakdown"]))
        return held_models() - before

    sent = run()
    assert len(sent) == 1
    assert run() == set()  # the same models: nothing sent again
    tree.fit(X, np.cos(X.sum(axis=1)))  # refitted in place: sent anew, and the result follows
    sent_again = run()
    assert len(sent_again) == 1 and sent_again != sent
    models["PLD"]["breakdown"] = DecisionTreeRegressor(max_depth=2).fit(X, X[:, 0])  # replaced
    assert len(run()) == 1
    # Once the caller's models are collected, the kept copy goes: the same models are then sent anew.
    same = pickle.dumps(models)
    del models, tree
    gc.collect()
    models = pickle.loads(same)
    assert len(run()) == 1


def test_native_engine_in_workers_gives_the_in_process_bits_and_compiles_each_model_once_per_process(client, devices):
    import gc
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    rng = np.random.default_rng(12)
    models = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        for k, (name, curve) in enumerate(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items()):
            X = rng.uniform(0, 3, size=(120, 8 + len(curve["input_cols"])))
            y = np.sin(X.sum(axis=1))
            network = make_pipeline(StandardScaler(), MLPRegressor(hidden_layer_sizes=(9, 5), activation="tanh", max_iter=30,
                                                                   random_state=k))
            models[name] = VotingRegressor([("net", network), ("tree", DecisionTreeRegressor(max_depth=4))]).fit(X, y)
    # Each submodel carries a mark of its own, so that its copies in a worker process can be told apart.
    for name, ensemble in models.items():
        for i, submodel in enumerate(ensemble.estimators_):
            submodel.copy_mark = f"{name}/{i}"
    models = {"PLD": models}
    want = mu.predict_curves_for_devices(models, devices, "PLD", engine="native")
    assert not want["y"].equals(mu.predict_curves_for_devices(models, devices, "PLD")["y"])  # the networks' own bits

    table = frame_of(devices, 6)
    for _ in range(2):
        got = client.compute(mu.predict_curves_for_devices(models, table, "PLD", engine="native")).result(TIMEOUT)
        assert got.index.equals(want.index)
        assert_same_rows(got, want)

    def copies_compiled():
        """Per mark, the weak references to each live copy of that submodel in this process (the
        engine's cache refers weakly to every estimator it compiled)."""
        import weakref

        from sklearn.base import BaseEstimator

        found = {}
        for o in gc.get_objects():
            mark = vars(o).get("copy_mark") if isinstance(o, BaseEstimator) else None
            if isinstance(mark, str):
                found.setdefault(mark, []).append(weakref.getweakrefcount(o))
        return found

    marks = {submodel.copy_mark for ensemble in models["PLD"].values() for submodel in ensemble.estimators_}
    per_worker = client.run(copies_compiled)
    assert len(per_worker) == 2
    for found in per_worker.values():
        # One copy of each submodel in each worker process, kept from one partition and one call to the next.
        assert set(found) == marks and all(len(refs) == 1 for refs in found.values()), found
    # Each process that ran partitions compiled its one copy there.
    assert any(all(refs[0] >= 1 for refs in found.values()) for found in per_worker.values()), per_worker
