"""Environment and loaded-module capture of the dump module."""

import importlib.metadata
import json
import sys
import textwrap
import types

import numpy
import pytest
import sklearn

import zemlon.utils.mtdump as mtdump

KEYS = ["python", "scipy", "numpy", "pandas", "scikit-learn", "torch", "xgboost"]


def test_environment_block_in_this_process():
    env = mtdump._get_environment_info()
    assert type(env) is dict and list(env) == KEYS
    assert env["python"] == sys.version
    assert env["numpy"] == numpy.__version__
    assert env["scikit-learn"] == sklearn.__version__
    assert all(v is None or type(v) is str for v in env.values())


# Each scenario prepares a fresh interpreter before the capture runs.
ENV_SCENARIOS = {
    "libraries-load-and-stay": (
        "",
        {"scipy": "<real>", "pandas": "<real>", "torch": None, "xgboost": None},
    ),
    "unimportable-gives-none": (
        """
        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] == "pandas":
                    raise ModuleNotFoundError(f"blocked {name}", name=name)
        sys.meta_path.insert(0, Blocker())
        sys.modules["xgboost"] = None
        """,
        {"pandas": None, "xgboost": None, "scipy": "<real>"},
    ),
    "version-attribute-decides": (
        """
        sys.modules["torch"] = types.ModuleType("torch")  # no __version__
        fake = types.ModuleType("xgboost"); fake.__version__ = "9.9.9-fake"
        sys.modules["xgboost"] = fake
        """,
        {"torch": None, "xgboost": "9.9.9-fake"},
    ),
    "import-error-while-reading-version": (
        """
        class Lazy(types.ModuleType):
            def __getattr__(self, name):
                raise ImportError("lazy attribute unavailable")
        sys.modules["torch"] = Lazy("torch")
        """,
        {"torch": None},
    ),
    "other-error-while-reading-version": (
        """
        class Broken(types.ModuleType):
            def __getattr__(self, name):
                raise RuntimeError("broken " + name)
        sys.modules["torch"] = Broken("torch")
        """,
        "RuntimeError: broken __version__",
    ),
    "other-error-while-importing": (
        """
        class Failing:
            def find_spec(self, name, path=None, target=None):
                if name == "xgboost":
                    raise OSError("disk gone")
        sys.meta_path.insert(0, Failing())
        """,
        "OSError: disk gone",
    ),
}

ENV_SCRIPT = """
import importlib, json, sys, types
{setup}
import zemlon.utils.mtdump as m
before = {{n: n in sys.modules for n in ("scipy", "pandas", "sklearn")}}
try:
    env = m._get_environment_info()
except Exception as e:
    print(json.dumps({{"error": f"{{type(e).__name__}}: {{e}}"}}))
else:
    real = {{k: importlib.import_module("sklearn" if k == "scikit-learn" else k).__version__
            for k in ("scipy", "pandas", "scikit-learn") if env[k] is not None}}
    after = {{n: n in sys.modules for n in ("scipy", "pandas", "sklearn")}}
    print(json.dumps({{"env": list(env.items()), "real": real, "before": before, "after": after,
                      "version": sys.version}}))
"""


@pytest.mark.parametrize("scenario", list(ENV_SCENARIOS))
def test_environment_block_in_a_fresh_process(fresh_python, scenario):
    setup, expected = ENV_SCENARIOS[scenario]
    out = json.loads(fresh_python(ENV_SCRIPT.format(setup=textwrap.dedent(setup))).stdout)
    if isinstance(expected, str):
        assert out == {"error": expected}
        return
    env = dict(out["env"])
    assert [k for k, _ in out["env"]] == KEYS and env["python"] == out["version"]
    for key, value in expected.items():
        assert env[key] == (out["real"][key] if value == "<real>" else value), key
    if scenario == "libraries-load-and-stay":
        # The capture imports what is missing, and leaves it loaded.
        assert not any(out["before"].values()) and all(out["after"].values())
        assert env["scikit-learn"] == out["real"]["scikit-learn"]


def test_modules_block_in_this_process():
    mods = mtdump._get_loaded_modules_info()
    names = list(mods)
    assert names == sorted(set(names)) and len(names) == len(set(names))
    assert not any(n.startswith("_") or "." in n for n in names)
    assert not set(names) & sys.stdlib_module_names
    assert mods["numpy"] == numpy.__version__
    # Loaded, but its distribution bears another name.
    assert "sklearn" in sys.modules and "sklearn" not in mods
    assert all(mods[n] == importlib.metadata.version(n) for n in names)


def _dist(root, name, version):
    info = root / f"{name}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


def test_modules_block_order_and_filtering(tmp_path, monkeypatch):
    # Real distributions in a folder on sys.path, and modules of those names loaded.
    for name, version in [("Zeta", "1.2"), ("alpha", "0.1"), ("_hidden", "1.0")]:
        _dist(tmp_path, name, version)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("alpha", "Zeta", "Zeta.sub", "Zeta.sub.deep", "_hidden", "nodist_module"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))

    mods = mtdump._get_loaded_modules_info()
    names = list(mods)
    assert mods["Zeta"] == "1.2" and mods["alpha"] == "0.1"
    # Code-point order: upper-case initials first; one entry per top-level name.
    assert names.index("Zeta") < names.index("alpha") and names.count("Zeta") == 1
    assert "_hidden" not in mods and "nodist_module" not in mods
    assert names == sorted(names)
