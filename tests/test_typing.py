"""The shipped stubs match the live package, and typed code using it passes mypy --strict."""

import ast
import importlib
import inspect
import re
import subprocess
import sys
import textwrap
import types
import typing
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """mypy (the test extra installs it) as a subprocess: run(args) -> CompletedProcess."""
    pytest.importorskip("mypy")
    folder = tmp_path_factory.mktemp("mypy")
    # Third-party libraries without type information (dill, sklearn, ...) are not ours to check.
    config = folder / "mypy.ini"
    config.write_text("[mypy]\nignore_missing_imports = True\ncache_dir = " + str(folder / "cache") + "\n")

    def run(args):
        option = "--config-file" if args[0] == "mypy" else "--mypy-config-file"
        return subprocess.run([sys.executable, "-m", *args, option, str(config)],
                              capture_output=True, text=True, cwd=folder, timeout=600)

    run.folder = folder
    return run


def test_stubs_match_runtime_signatures(mypy_run):
    proc = mypy_run(["mypy.stubtest", "zemlon"])
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_usage_passes_strict_mypy(mypy_run):
    proc = mypy_run(["mypy", "--strict", str(ROOT / "examples" / "typed_usage.py")])
    assert proc.returncode == 0, proc.stdout + proc.stderr


# What strict mypy says of code using the writer's result: None where it accepts the code, else the
# error code it must report. The result is what save_dump returns: its keys are parameter names of
# the readers, so it is handed on with **.
RESULT_CASES = {
    "readme idiom": ("return load_dump(**save_dump(obj, folder / 'm.mtd', passphrase='auto'))", None),
    "with more keywords": ("return load_dump(**save_dump(obj, 'm.mtd'), return_info=True)", None),
    "the other readers": (
        "r = save_dump(obj, folder / 'm.mtd', passphrase='auto')\n"
        "verify_dump(**r); dump_imports(**r)\n"
        "return mtd_loader.load_dump(**r)", None),
    "rekeyed": ("return load_dump(**rekey_dump(folder / 'm.mtd', passphrase=None, out=folder / 'n.mtd'))", None),
    "entries keep their types": (
        "r = save_dump(obj, folder / 'm.mtd', passphrase='auto')\n"
        "key: str = r['passphrase']\nchecksum: str = r['checksum']\npath: str | Path = r['path']\n"
        "return key + checksum + str(path)", None),
    "the object and its header": (
        "loaded, info = load_dump(folder / 'm.mtd', return_info=True)\n"
        "again, header = load_dump(folder / 'm.mtd', None, None, True)\n"
        "created: str = info['dump']['created_on'] + header['dump']['created_on']\n"
        "return loaded, again, created", None),
    "the object alone": ("return load_dump(folder / 'm.mtd', return_info=False)", None),
    "one curve type by name": (
        "from zemlon.curve.mos_utils import predict_curves_for_devices\n"
        "return predict_curves_for_devices({}, obj, 'NMOS', 'IdVg')", None),
    "a misspelt key": ("return save_dump(obj, 'm.mtd')['pasphrase']", "typeddict-item"),
    "a reader without those parameters": ("return load_dump_trusted(**save_dump(obj, 'm.mtd'))", "call-arg"),
}


@pytest.fixture(scope="module")
def result_verdicts(mypy_run):
    """Each case becomes a function of one module, checked in one mypy run; errors by case."""
    lines = ["from pathlib import Path", "from typing import Any", "from zemlon.utils import mtd_loader",
             "from zemlon.utils.mtdump import (dump_imports, load_dump, load_dump_trusted, rekey_dump,",
             "                                 save_dump, verify_dump)"]
    owner = {}
    for i, (body, _) in enumerate(RESULT_CASES.values()):
        lines += ["", "", f"def case{i}(obj: Any, folder: Path) -> Any:"]
        for line in body.splitlines():
            lines.append(textwrap.indent(line, "    "))
            owner[len(lines)] = i
    source = mypy_run.folder / "result_cases.py"
    source.write_text("\n".join(lines) + "\n")
    proc = mypy_run(["mypy", "--strict", "--show-error-codes", str(source)])
    verdicts = {i: set() for i in range(len(RESULT_CASES))}
    for m in re.finditer(r"^.*result_cases\.py:(\d+): error: .*\[([\w-]+)\]$", proc.stdout, flags=re.M):
        verdicts[owner[int(m.group(1))]].add(m.group(2))
    return verdicts, proc.stdout + proc.stderr


@pytest.mark.parametrize("case", list(RESULT_CASES))
def test_strict_mypy_on_the_writers_result(result_verdicts, case):
    verdicts, output = result_verdicts
    expected = RESULT_CASES[case][1]
    assert verdicts[list(RESULT_CASES).index(case)] == ({expected} if expected else set()), output


def test_wheel_installs_one_extension_file_and_the_stubs():
    from importlib.metadata import files

    installed = {str(f) for f in files("zemlon")}
    # The `zemlon` console script is a launcher that pip writes into bin/; the package is one file.
    launchers = {f for f in installed if f.replace("\\", "/").split("/")[-2:] in (["bin", "zemlon"], ["Scripts", "zemlon.exe"])}
    assert len(launchers) == 1, installed
    code = {f for f in installed - launchers if ".dist-info/" not in f and not f.startswith("zemlon-stubs/")}
    assert len(code) == 1 and next(iter(code)).startswith("zemlon.cpython-313"), code
    for module in ("__init__", "cli", "utils/__init__", "utils/hash", "utils/mtdump", "utils/mtd_loader", "curve/mos_utils"):
        assert f"zemlon-stubs/{module}.pyi" in installed


# ---- every function's runtime signature against its stub ----------------------------------------

STUBS = ROOT / "stubs" / "zemlon-stubs"
STUB_FILES = {"zemlon.utils.mtdump": "utils/mtdump.pyi", "zemlon.utils.mtd_loader": "utils/mtd_loader.pyi",
              "zemlon.utils.hash": "utils/hash.pyi", "zemlon.curve.mos_utils": "curve/mos_utils.pyi",
              "zemlon.cli": "cli.pyi"}
# Where the stub states more than the runtime annotation may, each for its reason. The runtime
# annotations of the original functions are part of their contract and stay as they are.
WIDER_IN_STUBS = {
    # The functions that take a location also take a UPath (the stubs say so for type checkers;
    # the runtime keeps the annotation the functions were given), and a file system's options
    # are not all str.
    **{(m, f, "path"): "location" for m, fs in [("zemlon.utils.mtdump", ["load_dump", "read_dump_info", "verify_dump",
                                                                       "dump_imports", "load_dump_trusted"]),
                                                  ("zemlon.utils.mtd_loader", ["load_dump"])] for f in fs},
    ("zemlon.utils.mtdump", "load_dump", "storage_options"): "file system options",
    ("zemlon.utils.mtd_loader", "load_dump", "storage_options"): "file system options",
    # save_dump's result keeps the type of the location given, and its keys are the readers' parameters.
    ("zemlon.utils.mtdump", "save_dump", "path"): "generic result",
    ("zemlon.utils.mtdump", "save_dump", "return"): "generic result",
    # Its default is None: the stub says Optional.
    ("zemlon.curve.mos_utils", "predict_curves_for_inputs", "curve_types"): "default None",
    # The signing functions take locations as the readers do, and keys that the runtime does not
    # spell (cryptography is optional there); the stubs name the key types for type checkers.
    ("zemlon.utils.mtdump", "sign_dump", "path"): "location",
    ("zemlon.utils.mtdump", "load_dump_signed", "path"): "location",
    ("zemlon.utils.mtdump", "sign_dump", "private_key"): "key forms",
    ("zemlon.utils.mtdump", "load_dump_signed", "public_key"): "key forms",
    ("zemlon.utils.mtdump", "verify_dump", "public_key"): "key forms",
    **{("zemlon.utils.mtdump", f, "signature"): "location" for f in ["sign_dump", "load_dump_signed", "verify_dump"]},
    # One curve type may be named by a str; the runtime annotation predates that spelling.
    ("zemlon.curve.mos_utils", "predict_curves_for_devices", "curve_types"): "one curve type by name",
}


def _normal(t):
    """An annotation in one form: unions as sets, typing's aliases as the classes, a bare class as
    that class of Any."""
    if t is None or t is type(None):
        return "None"
    if isinstance(t, list):  # a Callable's parameters
        return tuple(_normal(a) for a in t)
    origin = typing.get_origin(t)
    if origin in (typing.Union, types.UnionType):
        return ("Union", frozenset(_normal(a) for a in typing.get_args(t)))
    if origin is typing.Literal:
        return ("Literal", frozenset(typing.get_args(t)))
    if origin is not None:
        args = tuple(_normal(a) for a in typing.get_args(t))
        return origin if all(a is typing.Any for a in args) else (origin, args)
    return {typing.Dict: dict, typing.List: list, typing.Tuple: tuple}.get(t, t)


def _agrees(runtime, stub) -> bool:
    # No annotation at run time (the original functions' own parameters, `self` of a method) leaves
    # the stub to say what type checkers need; a bare container there may be refined in the stub.
    if runtime is inspect.Parameter.empty or runtime is inspect.Signature.empty:
        return True
    r, s = _normal(runtime), _normal(stub)
    return r == s or (isinstance(runtime, type) and isinstance(s, tuple) and s[0] is runtime)


def _stub_functions():
    for module, stub in STUB_FILES.items():
        tree = ast.parse((STUBS / stub).read_text())
        overloaded = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)
                      and any(getattr(d, "id", None) == "overload" for d in n.decorator_list)}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and node.name not in overloaded:
                yield module, node.name


@pytest.mark.parametrize("module, name", list(_stub_functions()))
def test_stub_signature_is_the_runtime_one(module, name):
    """Parameters, kinds, defaults, annotations and return of each function, as inspect.signature
    reads it at run time and as its stub (a .pyi, which is Python) defines it."""
    namespace = {}
    exec(compile((STUBS / STUB_FILES[module]).read_text(), STUB_FILES[module], "exec"), namespace)
    runtime, stub = (inspect.signature(f) for f in (getattr(importlib.import_module(module), name), namespace[name]))
    assert [(p.name, p.kind) for p in runtime.parameters.values()] == [(p.name, p.kind) for p in stub.parameters.values()]
    for r, s in zip(runtime.parameters.values(), stub.parameters.values()):
        assert (r.default is r.empty) == (s.default is s.empty), r.name
        if s.default is not Ellipsis:
            assert r.default == s.default, r.name
        if (module, name, r.name) not in WIDER_IN_STUBS:
            assert _agrees(r.annotation, s.annotation), (r.name, r.annotation, s.annotation)
    if (module, name, "return") not in WIDER_IN_STUBS:
        assert _agrees(runtime.return_annotation, stub.return_annotation), (runtime.return_annotation,
                                                                             stub.return_annotation)


PACKAGE_MODULES = ["zemlon", "zemlon.utils", "zemlon.curve", *STUB_FILES]


def _native_functions(module):
    function = type(importlib.import_module("zemlon.utils.hash").obj_to_hash)
    return {k for k, v in vars(importlib.import_module(module)).items() if type(v) is function}


@pytest.mark.parametrize("module", PACKAGE_MODULES)
def test_every_function_of_a_module_has_its_stub(module):
    """No function escapes the comparison above: what each module binds is what its stub defines."""
    stubbed = {name for m, name in _stub_functions() if m == module}
    if module in STUB_FILES:
        tree = ast.parse((STUBS / STUB_FILES[module]).read_text())
        stubbed |= {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert _native_functions(module) == stubbed


def _overloads():
    for module, stub in STUB_FILES.items():
        tree = ast.parse((STUBS / stub).read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and any(getattr(d, "id", None) == "overload" for d in node.decorator_list):
                yield module, node.name


@pytest.mark.parametrize("module, name", sorted(set(_overloads())))
def test_overloaded_stubs_name_the_runtime_parameters(module, name):
    """Each overload of a stub takes the runtime's parameters in its order, with its defaults where
    it gives one, and every runtime default is some overload's."""
    source = (STUBS / STUB_FILES[module]).read_text()
    namespace = {}
    exec(compile(source.replace("@overload\n", ""), STUB_FILES[module], "exec"), namespace)
    runtime = inspect.signature(getattr(importlib.import_module(module), name))
    tree = ast.parse(source)
    overloads = [inspect.signature(_compiled(node, namespace)) for node in tree.body
                 if isinstance(node, ast.FunctionDef) and node.name == name]
    assert len(overloads) > 1
    for stub in overloads:
        assert list(stub.parameters) == list(runtime.parameters), stub
        for p in stub.parameters.values():
            if p.default is not p.empty:
                assert p.default == runtime.parameters[p.name].default, (stub, p.name)
    for p in runtime.parameters.values():
        if p.default is not p.empty:
            assert any(s.parameters[p.name].default == p.default for s in overloads), p.name


def _compiled(node, namespace):
    """One overload of a stub as a plain function, defined in the stub's namespace."""
    module = ast.Module(body=[node], type_ignores=[])
    node.decorator_list = []
    scope = dict(namespace)
    exec(compile(ast.fix_missing_locations(module), "<overload>", "exec"), scope)
    return scope[node.name]


@pytest.mark.parametrize("module", PACKAGE_MODULES)
def test_keyword_only_defaults_in_parameter_order(module):
    """__kwdefaults__ lists the keyword-only parameters as a def's does: in the signature's order."""
    m = importlib.import_module(module)
    for name in _native_functions(module):
        f = getattr(m, name)
        kwonly = [p.name for p in inspect.signature(f).parameters.values() if p.kind is p.KEYWORD_ONLY]
        assert list(f.__kwdefaults__ or {}) == [k for k in kwonly if k in (f.__kwdefaults__ or {})], name
