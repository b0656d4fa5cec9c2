"""The package tree as a program sees it after importing: what each import creates, binds and pulls in,
how it behaves with optional libraries absent, and what the one extension file exports."""

import ast
import importlib
import shutil
import subprocess
import sys

import pytest

OUTSIDE_LIBRARIES = ("numpy", "pandas", "scipy", "sklearn", "dill", "cryptography", "zstandard")

# Code run at the start of a fresh interpreter: a finder in front of every other that makes the named
# modules (and their submodules) fail to import, the way a missing installation does, or with another
# error. `sys.meta_path.remove(BLOCKER)` brings them back.
BLOCKER = """
import sys

class Blocker:
    def __init__(self, names, error):
        self.names, self.error = names, error

    def find_spec(self, fullname, path=None, target=None):
        if any(fullname == n or fullname.startswith(n + ".") for n in self.names):
            if self.error is ModuleNotFoundError:
                raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
            raise self.error(f"{fullname} is broken")
        return None

BLOCKER = Blocker({names!r}, {error})
sys.meta_path.insert(0, BLOCKER)
"""


def blocked(names, error="ModuleNotFoundError"):
    return BLOCKER.replace("{names!r}", repr(tuple(names))).replace("{error}", error)


def last_line_value(proc):
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


# ---- the tree ---------------------------------------------------------------


def test_import_zemlon_creates_only_the_package(fresh_python):
    out = fresh_python(
        """
        import sys, zemlon
        print(sorted(k for k in sys.modules if k.startswith("zemlon")))
        print(hasattr(zemlon, "utils"), hasattr(zemlon, "curve"))
        print(sorted(k for k in vars(zemlon) if not k.startswith("__")))
        """
    ).stdout.split("\n")
    assert out[0] == "['zemlon']"
    assert out[1] == "False False"
    assert out[2] == "[]"


def test_import_utils_loads_hash_then_mtdump_but_not_the_loader(fresh_python):
    proc = fresh_python(
        """
        import sys, zemlon

        class Observer:
            # Records each module the import system starts to look for, and what of the tree is complete by then.
            log = []
            def find_spec(self, fullname, path=None, target=None):
                h = sys.modules.get("zemlon.utils.hash")
                self.log.append((fullname, h is not None and hasattr(h, "obj_to_hash")))
                return None

        sys.meta_path.insert(0, Observer())
        import zemlon.utils
        u = zemlon.utils
        print(repr((
            [name for name, _ in Observer.log],
            dict(Observer.log)["zemlon.utils.mtdump"],
            [k for k in sys.modules if k.startswith("zemlon")],
            u.hash is sys.modules["zemlon.utils.hash"], u.mtdump is sys.modules["zemlon.utils.mtdump"],
            hasattr(u, "mtd_loader"), hasattr(zemlon, "curve"),
            u.__all__, type(u.__all__).__name__,
        )))
        """
    )
    log, hash_done, modules, hash_bound, mtdump_bound, has_loader, has_curve, all_, all_type = last_line_value(proc)
    order = [n for n in log if n in ("zemlon.utils", "zemlon.utils.hash", "hashlib", "base64", "dill", "zemlon.utils.mtdump")]
    assert order == ["zemlon.utils", "zemlon.utils.hash", "hashlib", "base64", "dill", "zemlon.utils.mtdump"]
    assert hash_done, "zemlon.utils.hash was not complete when zemlon.utils.mtdump began"
    assert "zemlon.utils.mtd_loader" not in log
    # The package moves behind its submodules once its initialiser has run, as a Python package does.
    assert modules == ["zemlon", "zemlon.utils.hash", "zemlon.utils.mtdump", "zemlon.utils"]
    assert hash_bound and mtdump_bound
    assert not has_loader and not has_curve
    assert all_ == ["mtdump", "hash"] and all_type == "list"


def test_import_mtd_loader_imports_hash_and_mtdump_first(fresh_python):
    proc = fresh_python(
        """
        import sys
        before = set(sys.modules)
        import zemlon.utils.mtd_loader
        print([k for k in sys.modules if k.startswith("zemlon") and k not in before])
        """
    )
    assert last_line_value(proc) == [
        "zemlon",
        "zemlon.utils.hash",
        "zemlon.utils.mtdump",
        "zemlon.utils",
        "zemlon.utils.mtd_loader",
    ]


def test_star_import_binds_the_two_submodules_and_hides_builtin_hash(fresh_python):
    proc = fresh_python(
        """
        import sys
        ns = {}
        exec("from zemlon.utils import *", ns)
        print(repr((
            sorted(k for k in ns if k != "__builtins__"),
            ns["hash"] is sys.modules["zemlon.utils.hash"],
            ns["mtdump"] is sys.modules["zemlon.utils.mtdump"],
        )))
        """
    )
    assert last_line_value(proc) == (["hash", "mtdump"], True, True)


def test_curve_is_a_namespace_package_importing_nothing_outside(fresh_python):
    proc = fresh_python(
        f"""
        import sys, zemlon
        before = set(sys.modules)
        import zemlon.curve
        new = set(sys.modules) - before
        print(repr((
            sorted(k for k in new if k.split(".")[0] in {OUTSIDE_LIBRARIES!r}),
            sorted(k for k in sys.modules if k.startswith("zemlon")),
            zemlon.curve.__spec__.loader is None or type(zemlon.curve.__spec__.loader).__name__ == "NamespaceLoader",
            getattr(zemlon.curve, "__file__", None),
            list(zemlon.curve.__path__),
            sorted(k for k in vars(zemlon.curve) if not k.startswith("__")),
        )))
        """
    )
    outside, modules, namespace_loader, file, path, names = last_line_value(proc)
    assert outside == []
    assert modules == ["zemlon", "zemlon.curve"]
    assert namespace_loader and file is None and path == [] and names == []


def test_mos_utils_imports_its_libraries_in_order(fresh_python):
    proc = fresh_python(
        """
        import sys
        import zemlon.curve.mos_utils as mu
        import zemlon.curve
        print(repr((
            [k for k in vars(mu) if not k.startswith("__")][:5],
            [m for m in ("numpy", "pandas", "scipy", "scipy.special", "sklearn", "sklearn.ensemble") if m in sys.modules],
            mu.np is sys.modules["numpy"], mu.pd is sys.modules["pandas"],
            mu.comb is sys.modules["scipy.special"].comb,
            mu.VotingRegressor is sys.modules["sklearn.ensemble"].VotingRegressor,
            zemlon.curve.mos_utils is mu,
        )))
        """
    )
    names, loaded, *same = last_line_value(proc)
    assert names == ["Optional", "np", "pd", "comb", "VotingRegressor"]
    assert loaded == ["numpy", "pandas", "scipy", "scipy.special", "sklearn", "sklearn.ensemble"]
    assert all(same)


MTDUMP_IMPORTS = [
    "base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct", "sys", "io",
    "urlopen", "Request", "Path", "Any", "Dict", "Literal", "Optional", "Union",
    "Cipher", "algorithms", "modes", "padding", "default_backend", "CRYPTOGRAPHY_AVAILABLE",
    "zstd", "ZSTANDARD_AVAILABLE", "dill", "DILL_AVAILABLE",
]  # fmt: skip


MTDUMP_EXPECTED = """{
    "base64": base64, "datetime": datetime, "hashlib": hashlib, "importlib": importlib, "json": json, "os": os,
    "pickle": pickle, "struct": struct, "sys": sys, "io": io,
    "urlopen": urllib.request.urlopen, "Request": urllib.request.Request, "Path": pathlib.Path,
    "Any": typing.Any, "Dict": typing.Dict, "Literal": typing.Literal, "Optional": typing.Optional,
    "Union": typing.Union, "Cipher": ciphers.Cipher, "algorithms": ciphers.algorithms, "modes": ciphers.modes,
    "padding": cryptography.hazmat.primitives.padding,
    "default_backend": cryptography.hazmat.backends.default_backend, "zstd": zstandard, "dill": dill,
}"""


def test_hash_and_mtdump_bind_their_imports_in_order(fresh_python):
    # A fresh interpreter: the binding order is the namespace's insertion order, which tests that
    # replace module attributes in this process would disturb.
    proc = fresh_python(
        f"""
import base64, datetime, hashlib, importlib.metadata, io, json, os, pathlib, pickle, struct, sys, typing
import urllib.request
import cryptography.hazmat.backends, cryptography.hazmat.primitives.padding
import cryptography.hazmat.primitives.ciphers as ciphers
import dill, zstandard
import zemlon.utils.hash as h, zemlon.utils.mtdump as m

expected = {MTDUMP_EXPECTED}
print(repr((
    [k for k in vars(h) if not k.startswith("__")],
    (h.hashlib, h.base64, h.dill) == (hashlib, base64, dill),
    [k for k in vars(m) if not k.startswith("__")][:{len(MTDUMP_IMPORTS)}],
    [name for name, obj in expected.items() if getattr(m, name) is not obj],
    m.importlib.metadata is importlib.metadata,
    (m.CRYPTOGRAPHY_AVAILABLE, m.ZSTANDARD_AVAILABLE, m.DILL_AVAILABLE),
)))
"""
    )
    hash_names, hash_same, mtdump_names, mismatched, metadata_loaded, flags = last_line_value(proc)
    assert hash_names == ["hashlib", "base64", "dill", "obj_to_hash"] and hash_same
    assert mtdump_names == MTDUMP_IMPORTS
    assert mismatched == [] and metadata_loaded
    assert flags == (True, True, True)


@pytest.mark.parametrize(
    "name", ["zemlon.nothing", "zemlon.utils.nothing", "zemlon.curve.nothing", "zemlon.utils.hash.nothing", "zemlon.Utils"]
)
def test_names_outside_the_tree_are_not_found(name):
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module(name)
    assert info.value.name == name
    assert name not in sys.modules


def test_a_second_import_returns_the_same_module_and_runs_nothing():
    import zemlon.utils.mtdump

    functions = dict(vars(zemlon.utils.mtdump))
    again = importlib.import_module("zemlon.utils.mtdump")
    from zemlon.utils import mtdump

    assert again is mtdump is zemlon.utils.mtdump is sys.modules["zemlon.utils.mtdump"]
    assert all(vars(mtdump)[k] is v for k, v in functions.items())


# ---- optional libraries absent ----------------------------------------------


@pytest.mark.parametrize("target", ["zemlon.utils", "zemlon.utils.mtdump", "zemlon.utils.mtd_loader", "zemlon.utils.hash"])
def test_without_dill_nothing_under_utils_imports(fresh_python, target):
    proc = fresh_python(
        blocked(["dill"])
        + f"""
import importlib
try:
    importlib.import_module({target!r})
    outcome = None
except ModuleNotFoundError as e:
    outcome = (type(e).__name__, e.name)
left = sorted(k for k in sys.modules if k.startswith("zemlon"))
import zemlon, zemlon.curve
sys.meta_path.remove(BLOCKER)
retried = importlib.import_module({target!r}).__name__
import zemlon.utils
print(repr((outcome, left, retried, zemlon.utils.mtdump.DILL_AVAILABLE)))
"""
    )
    outcome, left, retried, dill_flag = last_line_value(proc)
    assert outcome == ("ModuleNotFoundError", "dill")
    assert left == ["zemlon"]  # neither zemlon.utils nor zemlon.utils.hash stays behind
    assert retried == target and dill_flag is True


@pytest.mark.parametrize(
    ("blocked_names", "flags", "bound", "unbound", "failing_statement"),
    [
        (["zstandard"], (True, False, True), ["Cipher", "default_backend", "dill"], ["zstd"], "import zstandard"),
        (
            ["cryptography"], (False, True, True), ["zstd", "dill"],
            ["Cipher", "algorithms", "modes", "padding", "default_backend"],
            "from cryptography.hazmat.primitives.ciphers import Cipher",
        ),
        # Names bound by the statements before the failing one stay bound.
        (
            ["cryptography.hazmat.backends"], (False, True, True), ["Cipher", "algorithms", "modes", "padding"],
            ["default_backend"], "from cryptography.hazmat.backends import default_backend",
        ),
        # A missing submodule named in a from-import is "cannot import name", an ImportError.
        (
            ["cryptography.hazmat.primitives.padding"], (False, True, True), ["Cipher", "algorithms", "modes"],
            ["padding", "default_backend"], "from cryptography.hazmat.primitives import padding",
        ),
    ],  # fmt: skip
    ids=["zstandard", "cryptography", "crypto-backends", "crypto-padding"],
)
def test_missing_optional_library_clears_its_flag_and_fails_the_loader(
    fresh_python, blocked_names, flags, bound, unbound, failing_statement
):
    proc = fresh_python(
        blocked(blocked_names)
        + f"""
def outcome(run):
    try:
        run()
    except ImportError as e:
        return (type(e).__name__, e.name, str(e))

import zemlon.utils.mtdump as m
flags = (m.CRYPTOGRAPHY_AVAILABLE, m.ZSTANDARD_AVAILABLE, m.DILL_AVAILABLE)
names = sorted(k for k in vars(m) if not k.startswith("__"))
loader = outcome(lambda: __import__("zemlon.utils.mtd_loader"))
reference = outcome(lambda: exec({failing_statement!r}, {{}}))
in_modules = "zemlon.utils.mtd_loader" in sys.modules
sys.meta_path.remove(BLOCKER)
import zemlon.utils.mtd_loader
print(repr((flags, names, loader, reference, in_modules, zemlon.utils.mtd_loader.__name__)))
"""
    )
    got_flags, names, loader_error, reference, in_modules, retried = last_line_value(proc)
    assert got_flags == flags
    assert set(bound) <= set(names)
    assert not set(unbound) & set(names)
    # The loader fails with exactly the error the equivalent Python statement raises.
    assert reference is not None and loader_error == reference
    assert not in_modules
    assert retried == "zemlon.utils.mtd_loader"


@pytest.mark.parametrize("broken", ["zstandard", "cryptography"])
def test_other_error_in_optional_import_fails_mtdump(fresh_python, broken):
    # Only ImportError means "absent"; anything else is a fault and stops the import.
    proc = fresh_python(
        blocked([broken], "RuntimeError")
        + """
try:
    import zemlon.utils.mtdump
    outcome = None
except RuntimeError as e:
    outcome = str(e)
left = sorted(k for k in sys.modules if k.startswith("zemlon"))
sys.meta_path.remove(BLOCKER)
import zemlon.utils.mtdump as m
print(repr((outcome, left, (m.CRYPTOGRAPHY_AVAILABLE, m.ZSTANDARD_AVAILABLE, m.DILL_AVAILABLE))))
"""
    )
    outcome, left, flags = last_line_value(proc)
    assert outcome is not None and outcome.startswith(broken) and outcome.endswith(" is broken")
    assert left == ["zemlon", "zemlon.utils.hash"]  # the package and mtdump are gone, the finished hash stays
    assert flags == (True, True, True)


@pytest.mark.parametrize(("error", "outcome", "dill_flag"), [("ModuleNotFoundError", None, False), ("RuntimeError", "dill is broken", True)])
def test_mtdump_itself_treats_dill_as_optional(fresh_python, error, outcome, dill_flag):
    # Through the package dill is always there (hash needs it); the module's own guard shows on a reload.
    proc = fresh_python(
        "import importlib, zemlon.utils.mtdump as m\n"
        + blocked(["dill"], error)
        + """
for k in [k for k in sys.modules if k == "dill" or k.startswith("dill.")]:
    del sys.modules[k]
try:
    importlib.reload(m)
    outcome = None
except RuntimeError as e:
    outcome = str(e)
print(repr((outcome, m.DILL_AVAILABLE, "dill" in vars(m))))
"""
    )
    assert last_line_value(proc) == (outcome, dill_flag, True)


def test_utils_and_loader_need_none_of_the_curve_libraries(fresh_python, tmp_path):
    proc = fresh_python(
        blocked(["numpy", "pandas", "scipy", "sklearn"])
        + f"""
import zemlon.utils.mtd_loader, zemlon.utils.mtdump, zemlon.curve
from zemlon.utils.hash import obj_to_hash
# The dump modules work as well: a save and both loads of an encrypted dump, a fingerprint.
saved = zemlon.utils.mtdump.save_dump({{"w": [1.5, 2]}}, {str(tmp_path / "d.mtd")!r}, passphrase="auto")
works = (zemlon.utils.mtdump.load_dump(**saved) == zemlon.utils.mtd_loader.load_dump(**saved) == {{"w": [1.5, 2]}}
         and len(obj_to_hash(saved["checksum"])) == 8)
try:
    import zemlon.curve.mos_utils
    outcome = None
except ModuleNotFoundError as e:
    outcome = e.name
print(repr((outcome, "zemlon.curve.mos_utils" in sys.modules, "zemlon.curve" in sys.modules, works)))
"""
    )
    assert last_line_value(proc) == ("numpy", False, True, True)


# ---- reload and the two error families --------------------------------------


def test_reload_runs_the_module_again_in_place(fresh_python):
    proc = fresh_python(
        """
        import importlib, sys
        import zemlon.utils.mtdump as m, zemlon.utils.hash as h, zemlon.utils
        old_f, old_err = h.obj_to_hash, m.MTDError
        h.extra = 1
        results = []
        for mod in (h, m, zemlon.utils):
            results.append(importlib.reload(mod) is mod and sys.modules[mod.__name__] is mod)
        print(repr((
            results, h.obj_to_hash is not old_f, h.obj_to_hash(1) == old_f(1), h.extra,
            m.MTDError is not old_err, issubclass(m.MTDFormatError, m.MTDError),
            zemlon.utils.hash is h, zemlon.utils.__all__,
        )))
        """
    )
    assert last_line_value(proc) == ([True, True, True], True, True, 1, True, True, True, ["mtdump", "hash"])


def test_the_finder_runs_only_modules_of_the_tree(fresh_python):
    # Any other module handed to exec_module (an extension of the standard
    # library, the package itself, a plain module) is refused, and left intact.
    proc = fresh_python(
        """
        import sys, types, decimal, zemlon, zemlon.utils.mtdump as m
        finder = next(f for f in sys.meta_path if type(f).__name__ == "PackageFinder")
        refused = []
        for mod in (sys.modules["_decimal"], sys.modules["zemlon"], types.ModuleType("zemlon.utils.x"), 42):
            try:
                finder.exec_module(mod)
            except ImportError as e:
                refused.append(str(e))
        finder.exec_module(m)
        print(repr((refused, str(decimal.Decimal(1) + 1), callable(m.save_dump))))
        """
    )
    assert last_line_value(proc) == (["not a module of the zemlon package"] * 4, "2", True)


ERROR_NAMES = ["MTDError", "MTDFormatError", "MTDChecksumError", "MTDDecryptionError"]


def test_the_two_dump_modules_have_distinct_error_families():
    import zemlon.utils.mtd_loader as loader
    import zemlon.utils.mtdump as dump

    for mod in (dump, loader):
        classes = [getattr(mod, n) for n in ERROR_NAMES]
        names = [k for k in vars(mod) if k in ERROR_NAMES]
        assert names == ERROR_NAMES  # bound in this order
        base, *subs = classes
        assert base.__bases__ == (Exception,)
        assert all(c.__bases__ == (base,) for c in subs)
        assert all(c.__module__ == mod.__name__ and c.__qualname__ == c.__name__ for c in classes)

    for name in ERROR_NAMES:
        a, b = getattr(dump, name), getattr(loader, name)
        assert a is not b
        assert not issubclass(a, b) and not issubclass(b, a)
    with pytest.raises(loader.MTDFormatError):
        try:
            raise loader.MTDFormatError("x")
        except dump.MTDError:  # pragma: no cover - must not catch the other module's error
            pytest.fail("mtdump.MTDError caught mtd_loader's error")
    with pytest.raises(dump.MTDChecksumError):
        try:
            raise dump.MTDChecksumError("x")
        except loader.MTDError:  # pragma: no cover
            pytest.fail("mtd_loader.MTDError caught mtdump's error")


def test_modules_and_their_errors_survive_pickle_round_trip():
    import pickle

    import zemlon.utils.mtd_loader as loader
    import zemlon.utils.mtdump as dump

    for mod in (dump, loader):
        err = pickle.loads(pickle.dumps(mod.MTDChecksumError("bad")))
        assert type(err) is mod.MTDChecksumError and err.args == ("bad",)


# ---- the extension file -----------------------------------------------------


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF dynamic symbol table")
@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_extension_exports_only_its_init_function():
    import zemlon

    out = subprocess.run(["nm", "-D", "--defined-only", zemlon.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split() for line in out.stdout.splitlines() if line.strip()]
    functions = [s[-1] for s in symbols if s[-2] in "TtWwi"]
    assert functions == ["PyInit_zemlon"]
    assert [s[-1] for s in symbols] == ["PyInit_zemlon"]


def test_package_is_one_extension_file():
    import zemlon
    import zemlon.utils

    assert zemlon.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    assert zemlon.__path__ == [] and zemlon.utils.__path__ == []
    assert zemlon.utils.__spec__.loader is zemlon.utils.hash.__spec__.loader


@pytest.mark.parametrize(
    "argv",
    [
        ["-m", "zemlon.utils.mtdump"],  # the package's initialiser imports these two first
        ["-m", "zemlon.utils.hash"],
        ["-mzemlon.utils.mtdump"],
        ["-W", "error", "-Im", "zemlon.utils.mtdump"],
        ["-m", "zemlon.utils.mtd_loader"],
        ["-m", "zemlon.curve.mos_utils"],
    ],
)
def test_python_m_of_a_module_prints_only_its_one_line_message(argv):
    proc = subprocess.run([sys.executable, *argv], capture_output=True, text=True, timeout=120)
    module = argv[-1].removeprefix("-m")
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "Warning" not in proc.stderr, proc.stderr
    assert module in proc.stderr and "run the zemlon command instead (zemlon --help)" in proc.stderr


def test_the_run_module_warning_stays_for_other_runs(fresh_python):
    """Only a process that runs a module of the tree with -m is spared runpy's warning."""
    proc = fresh_python("""
import runpy, warnings
import zemlon.utils
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        runpy.run_module("zemlon.utils.mtdump")
    except ImportError:
        pass
print([str(w.message).split(" found")[0] for w in caught if w.category is RuntimeWarning])
""")
    assert proc.stdout.strip() == "[\"'zemlon.utils.mtdump'\"]"
