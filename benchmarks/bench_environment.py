"""Cost of the loaded-module capture (_get_loaded_modules_info) of save_dump.

In one interpreter that has loaded what a model dump typically brings in
(numpy, pandas, scipy, scikit-learn, the dump module's libraries), times,
alternating, (1) the capture as the package makes it (one scan of the
installed distributions), (2) the same capture on the literal path (the
module's `importlib` replaced, so one importlib.metadata.version call per
name), (3) those literal calls written by hand in Python, and (4) a save_dump
of a 1 KB object, whose cost the capture used to dominate. All three captures
are checked to agree before anything is timed.

Run: python benchmarks/bench_environment.py [--repeats N]
"""

import argparse
import importlib
import importlib.metadata
import os
import statistics
import sys
import tempfile
import time
import types

import numpy as np
import pandas  # noqa: F401
import scipy  # noqa: F401
import sklearn.ensemble  # noqa: F401

import zemlon.utils.mtdump as mtdump


def by_hand():
    names = sorted({n.split(".")[0] for n in list(sys.modules) if not n.startswith("_")})
    out = {}
    for n in names:
        try:
            out[n] = importlib.metadata.version(n)
        except importlib.metadata.PackageNotFoundError:
            pass
    return out


def literal_path():
    saved = mtdump.importlib
    mtdump.importlib = types.SimpleNamespace(metadata=importlib.metadata, import_module=importlib.import_module)
    try:
        return mtdump._get_loaded_modules_info()
    finally:
        mtdump.importlib = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=50)
    args = parser.parse_args()

    mtdump._get_environment_info()  # as save_dump does first: loads the six libraries
    scan = mtdump._get_loaded_modules_info()
    assert list(scan.items()) == list(literal_path().items()) == list(by_hand().items())

    obj = np.random.default_rng(0).standard_normal(1024 // 8 - 20)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "one_kb.mtd")
        cases = {
            "capture (scan)": mtdump._get_loaded_modules_info,
            "capture (literal path)": literal_path,
            "version() per name, by hand": by_hand,
            "save_dump 1 KB": lambda: mtdump.save_dump(obj, path),
        }
        times = {k: [] for k in cases}
        for _ in range(args.repeats):
            for name, fn in cases.items():
                t = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t)

    names = len({n.split(".")[0] for n in list(sys.modules) if not n.startswith("_")})
    print(f"{len(sys.modules)} modules loaded, {names} top-level names, {len(scan)} with a distribution")
    best = {k: min(v) * 1e3 for k, v in times.items()}
    for name, v in times.items():
        print(f"{name:30s} best {best[name]:8.3f} ms   median {statistics.median(v) * 1e3:8.3f} ms")
    print(f"literal path / scan: {best['capture (literal path)'] / best['capture (scan)']:.1f}x")


if __name__ == "__main__":
    main()
