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
    "other-error-while-importing": (  # a library that cannot be imported, whatever the reason, is absent
        """
        class Failing:
            def find_spec(self, name, path=None, target=None):
                if name in ("xgboost", "pandas"):
                    raise OSError("disk gone") if name == "xgboost" else RuntimeError("at shutdown")
        sys.meta_path.insert(0, Failing())
        """,
        {"xgboost": None, "pandas": None, "scipy": "<real>"},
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


# ---- the distribution scan against the literal per-name lookups -------------

# Helpers run in the fresh interpreter of each scenario below.
CAPTURE_HELPERS = r'''
import importlib, importlib.metadata, json, os, site, sys, types
import zemlon.utils.mtdump as m

def dist(root, folder, metadata=None, files=None):
    path = os.path.join(root, folder)
    if folder.endswith(".egg-info") and files is None and metadata is not None:
        with open(path, "w", encoding="utf-8") as f:  # an egg-info file rather than a folder
            f.write(metadata)
        return path
    os.makedirs(path)
    if metadata is not None:
        with open(os.path.join(path, "METADATA"), "w", encoding="utf-8") as f:
            f.write(metadata)
    for name, text in (files or {}).items():
        with open(os.path.join(path, name), "w", encoding="utf-8") as f:
            f.write(text)
    return path

def meta(name, version, extra=""):
    return f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n{extra}\nA long description.\n"

def literal():
    names = sorted({n.split(".")[0] for n in list(sys.modules) if not n.startswith("_")})
    out = {}
    for n in names:
        try:
            out[n] = importlib.metadata.version(n)
        except importlib.metadata.PackageNotFoundError:
            pass
    return out

def capture():
    """The package's result, and how many times importlib.metadata.version ran."""
    code = importlib.metadata.version.__code__
    calls = []
    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            calls.append(event)
    sys.setprofile(profile)
    try:
        result = m._get_loaded_modules_info()
    finally:
        sys.setprofile(None)
    return result, len(calls)

def literal_by_the_package():
    """The package's result with its `importlib` replaced: the literal calls, one per name."""
    saved = m.importlib
    m.importlib = types.SimpleNamespace(metadata=importlib.metadata, import_module=importlib.import_module)
    try:
        return capture()
    finally:
        m.importlib = saved

def names_count():
    return len({n.split(".")[0] for n in list(sys.modules) if not n.startswith("_")})
'''

LAYOUT = r'''
root = {root!r}
first, second, src = (os.path.join(root, d) for d in ("first", "second", "src"))
for d in (first, second, src):
    os.makedirs(d)
dist(first, "alpha-1.0.dist-info", meta("alpha", "1.0"))
dist(first, "Beta_Pkg-2.0.dist-info", meta("Beta-Pkg", "2.0"))
dist(first, "gamma-3.0.dist-info", "Name: gamma\nVersion: 3.0\n  .post1\n\nbody\n")      # folded field
dist(first, "delta-1.0.dist-info", files={{"PKG-INFO": meta("delta", "1.5")}})          # no METADATA
dist(first, "eps-0.1.egg-info", meta("eps", "0.1"))                                      # egg-info file
dist(first, "zeta-9.dist-info", "name: zeta\nVERSION:\t 9.0 \n\n")                         # case, blanks
dist(first, "noversion-1.0.dist-info", "Name: noversion\n\n")                            # no Version
dist(first, "fromline-1.0.dist-info", "From someone\nVersion: 4\n\n")                    # envelope line
dist(first, "dup-1.0.dist-info", meta("dup", "1.0"))
dist(second, "dup-2.0.dist-info", meta("dup", "2.0"))                                    # shadowed
dist(first, "caf\u00e9-1.2.dist-info", meta("caf\u00e9", "1.2"))                          # beyond ASCII
dist(first, "nsdist-0.5.dist-info", meta("nsdist", "0.5"))
# Namespace packages: one with a distribution of its name, one without.
for pkg in ("nsdist", "nsonly"):
    os.makedirs(os.path.join(second, pkg))
    with open(os.path.join(second, pkg, "mod.py"), "w") as f:
        f.write("X = 1\n")
# Editable installs as installers lay them out: metadata in the site folder, the
# code elsewhere, reached through a .pth path entry or through an import finder.
dist(first, "proj-1.4.dist-info", meta("proj", "1.4"),
     {{"direct_url.json": json.dumps({{"url": "file://" + src, "dir_info": {{"editable": True}}}})}})
with open(os.path.join(first, "__editable__.proj-1.4.pth"), "w") as f:
    f.write(src + "\n")
os.makedirs(os.path.join(src, "proj"))
with open(os.path.join(src, "proj", "__init__.py"), "w") as f:
    f.write("")
dist(first, "edfind-0.3.dist-info", meta("edfind", "0.3"),
     {{"direct_url.json": json.dumps({{"url": "file://" + src, "dir_info": {{"editable": True}}}})}})
os.makedirs(os.path.join(src, "edfind"))
with open(os.path.join(src, "edfind", "__init__.py"), "w") as f:
    f.write("")
with open(os.path.join(first, "__editable___edfind_finder.py"), "w") as f:
    f.write(
        "import importlib.util, sys\n"
        "class Finder:\n"
        "    @classmethod\n"
        "    def find_spec(cls, name, path=None, target=None):\n"
        "        if name == 'edfind':\n"
        f"            return importlib.util.spec_from_file_location(name, {{os.path.join(src, 'edfind', '__init__.py')!r}})\n"
        "def install():\n"
        "    sys.meta_path.append(Finder)\n"
    )
with open(os.path.join(first, "__editable___edfind.pth"), "w") as f:
    f.write("import __editable___edfind_finder; __editable___edfind_finder.install()\n")
site.addsitedir(first)
sys.path.insert(0, first)
sys.path.append(second)
import nsdist.mod, nsonly.mod, proj, edfind
for name in ("alpha", "beta_pkg", "Beta-Pkg.sub", "gamma", "delta", "eps", "zeta", "noversion", "fromline",
             "dup", "caf\u00e9", "nodist", "Upper"):
    sys.modules[name] = types.ModuleType(name)
'''


def test_scan_gives_what_the_literal_lookups_give(fresh_python, tmp_path):
    proc = fresh_python(
        CAPTURE_HELPERS
        + LAYOUT.format(root=str(tmp_path))
        + r'''
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # version() of a folder without a Version field
fast, fast_calls = capture()
slow, slow_calls = literal_by_the_package()
print(json.dumps({"fast": list(fast.items()), "slow": list(slow.items()), "by_hand": list(literal().items()),
                  "fast_calls": fast_calls, "slow_calls": slow_calls, "names": names_count(),
                  "edfind_finder": any(type(f).__name__ == "type" and f.__name__ == "Finder" for f in sys.meta_path)}))
'''
    )
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["fast"] == out["slow"] == out["by_hand"]
    found = dict(out["fast"])
    assert {k: found.get(k) for k in ("alpha", "beta_pkg", "zeta", "dup", "café", "nsdist", "proj", "edfind")} == {
        "alpha": "1.0", "beta_pkg": "2.0", "zeta": "9.0 ", "dup": "1.0", "café": "1.2", "nsdist": "0.5",
        "proj": "1.4", "edfind": "0.3",
    }
    assert found["delta"] == "1.5" and found["eps"] == "0.1" and found["noversion"] is None
    assert "3.0" in found["gamma"] and found["fromline"] == "4"
    assert found["Beta-Pkg"] == "2.0"  # the host's name matching: "-", "_" and "." alike, any case
    assert not {"nodist", "nsonly", "Upper"} & set(found)
    assert out["edfind_finder"]
    # The literal path asks once per name; the scan only for the cases it leaves to version():
    # the folded field, the missing METADATA, the egg-info file, no Version, the envelope line.
    assert out["slow_calls"] == out["names"]
    assert out["fast_calls"] == 5


SCAN_REFUSED = {
    # A finder with distributions of its own, which the scan cannot see.
    "finder-with-its-own-distributions": r'''
class Phantom(importlib.metadata.Distribution):
    def read_text(self, filename):
        return "Name: phantom\nVersion: 7.7\n\n" if filename == "METADATA" else None
    def locate_file(self, path):
        return path
class PhantomFinder:
    def find_spec(self, *a):
        return None
    def find_distributions(self, context=importlib.metadata.DistributionFinder.Context()):
        return [Phantom()] if context.name in (None, "phantom") else []
sys.meta_path.append(PhantomFinder())
''',
    # The standard library's own lookup replaced.
    "version-replaced-in-importlib-metadata": r'''
real = importlib.metadata.version
importlib.metadata.version = lambda name: "0+patched" if name == "phantom" else real(name)
''',
    # The dump module's own `importlib` replaced: its lookups are the ones made.
    "module-importlib-replaced": r'''
real = importlib.metadata.version
def version(name):
    try:
        return real(name)
    except importlib.metadata.PackageNotFoundError:
        if name == "phantom":
            return "0+module"
        raise
m.importlib = types.SimpleNamespace(metadata=types.SimpleNamespace(
    version=version, PackageNotFoundError=importlib.metadata.PackageNotFoundError))
''',
    "discovery-method-replaced": r'''
real = importlib.metadata.FastPath.search
importlib.metadata.FastPath.search = lambda self, prepared: real(self, prepared)
''',
}


@pytest.mark.parametrize("case", list(SCAN_REFUSED))
def test_lookups_the_scan_does_not_know_take_the_literal_path(fresh_python, tmp_path, case):
    proc = fresh_python(
        CAPTURE_HELPERS
        + LAYOUT.format(root=str(tmp_path))
        + SCAN_REFUSED[case]
        + r'''
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
sys.modules["phantom"] = types.ModuleType("phantom")
result, calls = capture()
print(json.dumps({"result": list(result.items()), "by_hand": list(literal().items()),
                  "calls": calls, "names": names_count()}))
'''
    )
    out = json.loads(proc.stdout.splitlines()[-1])
    # By hand means through importlib.metadata, which the module-level replacement bypasses.
    assert [kv for kv in out["result"] if kv[0] != "phantom"] == [kv for kv in out["by_hand"] if kv[0] != "phantom"]
    assert out["calls"] == out["names"]
    expected = {
        "finder-with-its-own-distributions": "7.7",
        "version-replaced-in-importlib-metadata": "0+patched",
        "module-importlib-replaced": "0+module",
    }
    assert dict(out["result"]).get("phantom") == expected.get(case)


def test_install_upgrade_and_removal_between_two_captures_are_seen(fresh_python, tmp_path):
    proc = fresh_python(
        CAPTURE_HELPERS
        + r'''
import shutil
root = sys.argv[1] if len(sys.argv) > 1 else {root!r}
sys.path.insert(0, root)
sys.modules["pkgx"] = types.ModuleType("pkgx")
stamp = [os.stat(root).st_mtime_ns]
def changed():
    # An installer's change comes later than the previous one; the standard library keys its own
    # listing cache on the folder's modification time, whose clock ticks only every few ms.
    stamp[0] += 10**9
    os.utime(root, ns=(stamp[0], stamp[0]))
def step():
    fast, _ = capture()
    by_hand = literal()
    assert fast == by_hand, (fast, by_hand)
    return fast.get("pkgx")
seen = [step()]
dist(root, "pkgx-1.0.dist-info", meta("pkgx", "1.0")); changed()
seen.append(step())
shutil.rmtree(os.path.join(root, "pkgx-1.0.dist-info"))
dist(root, "pkgx-2.0.dist-info", meta("pkgx", "2.0")); changed()
seen.append(step())
with open(os.path.join(root, "pkgx-2.0.dist-info", "METADATA"), "w") as f:
    f.write(meta("pkgx", "2.0.1"))  # rewritten in place: the folder's listing is unchanged
seen.append(step())
shutil.rmtree(os.path.join(root, "pkgx-2.0.dist-info")); changed()
seen.append(step())
print(json.dumps(seen))
'''.replace("{root!r}", repr(str(tmp_path)))
    )
    assert json.loads(proc.stdout.splitlines()[-1]) == [None, "1.0", "2.0", "2.0.1", None]


SCAN_ERRORS = {
    # METADATA that is not UTF-8: version() raises the decoder's error.
    "metadata-not-utf8": r'''
os.makedirs(os.path.join(root, "badtext-1.0.dist-info"))
with open(os.path.join(root, "badtext-1.0.dist-info", "METADATA"), "wb") as f:
    f.write(b"Name: badtext\nVersion: 1.0\n\n\xff\xfe")
sys.modules["badtext"] = types.ModuleType("badtext")
''',
    # A loaded name whose top level is empty: version("") raises ValueError.
    "empty-top-level-name": r'''
sys.modules[".hidden"] = types.ModuleType(".hidden")
''',
}


@pytest.mark.parametrize("case", list(SCAN_ERRORS))
def test_scan_and_literal_path_raise_the_same_errors(fresh_python, tmp_path, case):
    proc = fresh_python(
        CAPTURE_HELPERS
        + f"root = {str(tmp_path)!r}\nsys.path.insert(0, root)\n"
        + SCAN_ERRORS[case]
        + r'''
def outcome(fn):
    try:
        fn()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None
print(json.dumps([outcome(capture), outcome(literal_by_the_package), outcome(literal)]))
'''
    )
    fast, slow, by_hand = json.loads(proc.stdout.splitlines()[-1])
    assert fast == slow == by_hand and fast is not None
    assert fast[0] == {"metadata-not-utf8": "UnicodeDecodeError", "empty-top-level-name": "ValueError"}[case]
