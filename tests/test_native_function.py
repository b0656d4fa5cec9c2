"""The package's functions look, bind and behave like Python `def`s: signatures, call errors, attributes,
binding as methods, pickling by reference, documentation, garbage collection and late binding of module names."""

import copy
import gc
import hashlib
import base64
import inspect
import pickle
import pydoc
import re
import types
import typing
import weakref
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Literal, NoReturn, Optional, Sequence, Union

import pytest

import zemlon.cli
import zemlon.utils.hash
import zemlon.utils.mtd_loader
import zemlon.utils.mtdump

# Reference definitions: the interface each package function promises, written as Python defs.


def obj_to_hash(obj: object, size: int = 5) -> str: ...


class Dump:
    def _generate_key() -> bytes: ...
    def _prepare_key(passphrase: Union[None, str, bytes]) -> Optional[bytes]: ...
    def _encrypt_data(data: bytes, key: bytes) -> bytes: ...
    def _decrypt_data(data: bytes, key: bytes) -> bytes: ...
    def _serialize_obj(obj: Any, serializer: Literal["pickle", "dill"], protocol: int) -> bytes: ...
    def _deserialize_obj(data: bytes, serializer: Literal["pickle", "dill"]) -> Any: ...
    def _compress_data(data: bytes, compression: Optional[str]) -> bytes: ...
    def _decompress_data(data: bytes, compression: Optional[str]) -> bytes: ...
    def _calculate_checksum(data: bytes) -> str: ...
    def _get_environment_info() -> Dict[str, Optional[str]]: ...
    def _get_loaded_modules_info() -> Dict[str, Optional[str]]: ...

    def save_dump(
        obj: Any,
        path: Union[str, Path],
        compression: Optional[Literal["zstd"]] = "zstd",
        protocol: int = 5,
        serializer: Literal["pickle", "dill"] = "pickle",
        passphrase: Union[None, str, bytes, Literal["auto"]] = None,
        meta: Optional[Dict[str, Any]] = None,
    ) -> Dict[str, Union[str, Path]]: ...

    def load_dump(
        path: Union[str, Path],
        passphrase: Union[None, str, bytes] = None,
        checksum: Optional[str] = None,
        return_info: bool = False,
        storage_options: Optional[Dict[str, str]] = None,
    ) -> Union[Any, tuple[Any, dict]]: ...

    def read_dump_info(path: Union[str, Path], storage_options: Optional[Dict[str, Any]] = None) -> Dict[str, Any]: ...

    def verify_dump(
        path: Union[str, Path],
        passphrase: Union[None, str, bytes] = None,
        checksum: Optional[str] = None,
        storage_options: Optional[Dict[str, Any]] = None,
    ) -> Dict[str, Any]: ...

    def dump_imports(
        path: Union[str, Path],
        passphrase: Union[None, str, bytes] = None,
        checksum: Optional[str] = None,
        storage_options: Optional[Dict[str, Any]] = None,
    ) -> list[str]: ...

    def load_dump_trusted(
        path: Union[str, Path],
        trusted: Iterable[str],
        passphrase: Union[None, str, bytes] = None,
        checksum: Optional[str] = None,
        storage_options: Optional[Dict[str, Any]] = None,
    ) -> Any: ...

    def _trusted_find_class(self, module: str, name: str) -> Any: ...
    def _refuse_persistent_load(self, pid: Any) -> Any: ...

    def rekey_dump(
        path: Union[str, Path],
        passphrase: Union[None, str, bytes] = None,
        new_passphrase: Union[None, str, bytes, Literal["auto"]] = "auto",
        out: Optional[Union[str, Path]] = None,
    ) -> Dict[str, Union[str, Path]]: ...

    def _location_kind(location: Any) -> str: ...
    def _dump_outline(path: Union[str, Path], storage_options: Optional[Dict[str, Any]] = None) -> Dict[str, Any]: ...

    def _rekey_dump(
        path: Union[str, Path],
        passphrase: Union[None, str, bytes] = None,
        new_passphrase: Union[None, str, bytes, Literal["auto"]] = "auto",
        out: Optional[Union[str, Path]] = None,
        storage_options: Optional[Dict[str, Any]] = None,
        before_replace: Optional[Callable[[dict], None]] = None,
    ) -> Dict[str, Union[str, Path]]: ...

    def _write_key_file(path: Union[str, Path], text: str) -> None: ...


class Cli:
    def main(argv: Optional[Sequence[str]] = None) -> int: ...
    def _usage_error(self, message: str) -> NoReturn: ...
    def _checksum_argument(text: str) -> str: ...


class Loader:
    def _prepare_key(passphrase: Union[None, str, bytes]) -> Optional[bytes]: ...
    def _decrypt_data(data: bytes, key: bytes) -> bytes: ...
    def _decompress_data(data: bytes, compression: Optional[str]) -> bytes: ...
    def _deserialize_obj(data: bytes, serializer: str) -> Any: ...
    def _calculate_checksum(data: bytes) -> str: ...

    def load_dump(
        path: Union[str, Path],
        passphrase: Union[None, str, bytes] = None,
        checksum: Optional[str] = None,
        storage_options: Optional[Dict[str, str]] = None,
    ) -> Any: ...


def _cases():
    yield zemlon.utils.hash, obj_to_hash
    for module, ns in ((zemlon.utils.mtdump, Dump), (zemlon.utils.mtd_loader, Loader), (zemlon.cli, Cli)):
        for name, ref in vars(ns).items():
            if inspect.isfunction(ref):
                yield module, ref


CASES = [pytest.param(m, ref, id=f"{m.__name__.rsplit('.', 1)[1]}.{ref.__name__}") for m, ref in _cases()]


def test_every_function_of_the_dump_and_hash_modules_is_covered():
    for module, ns in ((zemlon.utils.hash, None), (zemlon.utils.mtdump, Dump), (zemlon.utils.mtd_loader, Loader),
                       (zemlon.cli, Cli)):
        native = {k for k, v in vars(module).items() if type(v) is type(zemlon.utils.hash.obj_to_hash)}
        refs = {"obj_to_hash"} if ns is None else {k for k, v in vars(ns).items() if inspect.isfunction(v)}
        assert native == refs, module.__name__


@pytest.mark.parametrize(("module", "ref"), CASES)
def test_signature_defaults_and_annotations_match_the_interface(module, ref):
    f = getattr(module, ref.__name__)
    assert inspect.signature(f) == inspect.signature(ref)
    assert str(inspect.signature(f)) == str(inspect.signature(ref))
    assert f.__defaults__ == ref.__defaults__
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == ref.__annotations__
    assert list(f.__annotations__) == list(ref.__annotations__)
    assert typing.get_type_hints(f) == typing.get_type_hints(ref)
    assert (f.__name__, f.__qualname__, f.__module__) == (ref.__name__, ref.__name__, module.__name__)
    assert isinstance(f.__doc__, str) and f.__doc__.strip()


def _call_patterns(ref):
    params = list(inspect.signature(ref).parameters)
    n = len(params)
    yield (), {}  # every required argument missing
    yield (0,) * (n + 1), {}  # one positional too many
    yield (0,) * (n + 2), {"bogus": 1}  # the unexpected keyword is reported before the surplus
    yield (), {"bogus": 1}
    if params:
        yield (0,), {params[0]: 0}  # duplicate
        yield (), {params[-1][:-1]: 0}  # near miss: the interpreter suggests the right name
        yield (), {params[-1]: 0}  # the others missing
        yield (0,) * n, {params[-1]: 0}


@pytest.mark.parametrize(("module", "ref"), CASES)
def test_call_errors_are_the_interpreters_own(module, ref):
    f = getattr(module, ref.__name__)
    checked = 0
    for args, kwargs in _call_patterns(ref):
        try:
            ref(*args, **kwargs)
        except TypeError as e:
            expected = str(e).replace(ref.__qualname__, f.__qualname__)
        else:
            continue  # a valid call: the body's behaviour is not this test's business
        with pytest.raises(TypeError) as info:
            f(*args, **kwargs)
        assert str(info.value) == expected, (args, kwargs)
        checked += 1
    assert checked >= 3


def test_missing_arguments_list_reads_like_a_defs():
    f = zemlon.utils.mtdump._serialize_obj
    with pytest.raises(TypeError, match=re.escape("missing 3 required positional arguments: 'obj', 'serializer', and 'protocol'")):
        f()
    with pytest.raises(TypeError, match=re.escape("missing 2 required positional arguments: 'obj' and 'path'")):
        zemlon.utils.mtdump.save_dump(meta=None)


def test_keyword_and_positional_binding_agree():
    f = zemlon.utils.hash.obj_to_hash
    value = {"a": [1, 2]}
    assert f(value) == f(value, 5) == f(obj=value) == f(value, size=5) == f(size=5, obj=value)
    assert f(value, 10) == f(size=10, obj=value) != f(value)
    assert f(*[value], **{"size": 7}) == f(value, 7)


def test_defaults_can_be_replaced_and_change_binding(monkeypatch):
    f = zemlon.utils.hash.obj_to_hash

    def ref(obj, size=5):
        return obj, size

    monkeypatch.setattr(f, "__defaults__", (10,))
    assert f("x") == f("x", 10) and len(f("x")) == 16
    assert str(inspect.signature(f)) == "(obj: object, size: int = 10) -> str"

    # A longer tuple than there are parameters: the last entries are the ones used, as for a def.
    monkeypatch.setattr(f, "__defaults__", (99, "x", 7))
    ref.__defaults__ = (99, "x", 7)
    assert ref() == ("x", 7)
    assert f() == f("x", 7)

    monkeypatch.setattr(f, "__defaults__", None)
    ref.__defaults__ = None
    with pytest.raises(TypeError) as expected:
        ref("x")
    with pytest.raises(TypeError) as got:
        f("x")
    assert str(got.value) == str(expected.value).replace(ref.__qualname__, "obj_to_hash")

    for bad in ("10", [10]):
        with pytest.raises(TypeError) as expected:
            ref.__defaults__ = bad
        with pytest.raises(TypeError) as got:
            f.__defaults__ = bad
        assert str(got.value) == str(expected.value)


def test_attributes_are_set_and_read_like_a_defs(monkeypatch):
    f = zemlon.utils.hash.obj_to_hash
    assert f.__dict__ == {}
    monkeypatch.setattr(f, "marker", 42, raising=False)
    assert f.marker == 42 and f.__dict__ == {"marker": 42}
    monkeypatch.setattr(f, "__doc__", "replaced")
    assert f.__doc__ == "replaced"
    monkeypatch.setattr(f, "__qualname__", "Other.name")
    assert "Other.name" in repr(f)
    with pytest.raises(TypeError, match=r"^Other\.name\(\) missing 1 required positional argument: 'obj'$"):
        f()

    def ref(): ...

    for attr in ("__name__", "__qualname__"):
        with pytest.raises(TypeError) as expected:
            setattr(ref, attr, 3)
        with pytest.raises(TypeError) as got:
            setattr(f, attr, 3)
        assert str(got.value) == str(expected.value)
    with pytest.raises(AttributeError):
        f.__globals__ = {}
    assert f.__globals__ is vars(zemlon.utils.hash)


def test_repr_names_the_function_and_its_address():
    f = zemlon.utils.hash.obj_to_hash
    assert re.fullmatch(r"<function obj_to_hash at 0x[0-9a-f]+>", repr(f))
    assert int(repr(f).rsplit(" ", 1)[1][:-1], 16) == id(f)


class Holder:
    fingerprint = zemlon.utils.hash.obj_to_hash


def test_function_stored_on_a_class_binds_like_a_method():
    h = Holder()
    bound = h.fingerprint
    assert inspect.ismethod(bound)
    assert bound.__self__ is h and bound.__func__ is zemlon.utils.hash.obj_to_hash
    assert Holder.fingerprint is zemlon.utils.hash.obj_to_hash
    assert h.fingerprint() == zemlon.utils.hash.obj_to_hash(h)
    assert h.fingerprint(size=10) == zemlon.utils.hash.obj_to_hash(h, 10)
    assert str(inspect.signature(bound)) == "(size: int = 5) -> str"
    assert inspect.isroutine(zemlon.utils.hash.obj_to_hash)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_by_reference(protocol):
    for f in (zemlon.utils.hash.obj_to_hash, zemlon.utils.mtdump.load_dump, zemlon.utils.mtd_loader.load_dump):
        data = pickle.dumps(f, protocol=protocol)
        assert f.__module__.encode() in data and f.__name__.encode() in data
        assert len(data) < 100  # a reference, not the function's contents
        assert pickle.loads(data) is f
    assert copy.copy(zemlon.utils.hash.obj_to_hash) is zemlon.utils.hash.obj_to_hash
    assert copy.deepcopy(zemlon.utils.mtdump.save_dump) is zemlon.utils.mtdump.save_dump


def test_unpickled_in_a_fresh_interpreter(fresh_python):
    data = pickle.dumps(zemlon.utils.mtd_loader.load_dump)
    proc = fresh_python(
        f"""
        import pickle, sys
        f = pickle.loads({data!r})
        print(f is sys.modules["zemlon.utils.mtd_loader"].load_dump)
        """
    )
    assert proc.stdout.strip() == "True"


@pytest.mark.parametrize(("module", "ref"), [c for c in CASES if c.id in ("hash.obj_to_hash", "mtdump.save_dump", "mtd_loader.load_dump")])
def test_help_documents_it_as_the_equivalent_def(module, ref):
    f = getattr(module, ref.__name__)
    twin = types.FunctionType(ref.__code__, ref.__globals__, ref.__name__, ref.__defaults__)
    twin.__annotations__ = ref.__annotations__
    twin.__doc__, twin.__module__ = f.__doc__, f.__module__
    assert pydoc.plaintext.document(f) == pydoc.plaintext.document(twin)

    # help() names the kind by the type's name where a def's would add the function's name.
    header, _, body = pydoc.render_doc(f, renderer=pydoc.plaintext).partition("\n")
    assert header == f"Python Library Documentation: function in module {module.__name__}"
    assert body == pydoc.render_doc(twin, renderer=pydoc.plaintext).partition("\n")[2]
    module_text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert pydoc.plaintext.indent(pydoc.plaintext.document(f)) in module_text.split("FUNCTIONS", 1)[1]


def test_functions_take_part_in_garbage_collection():
    f = zemlon.utils.hash.obj_to_hash
    assert gc.is_tracked(f)
    assert any(r is vars(zemlon.utils.hash) for r in gc.get_referents(f))
    assert weakref.ref(f)() is f


def test_a_dropped_module_and_its_functions_are_collected(fresh_python):
    # The function refers to its module's namespace, which refers back to it: only the collector frees the pair.
    proc = fresh_python(
        """
        import gc, sys, weakref
        import zemlon.utils.hash
        f = weakref.ref(zemlon.utils.hash.obj_to_hash)
        ns = weakref.ref(zemlon.utils.hash)
        del sys.modules["zemlon.utils.hash"], zemlon.utils.hash
        gc.collect()
        print(f() is None, ns() is None)
        """
    )
    assert proc.stdout.strip() == "True True"


def _b32(data, size):
    return base64.b32encode(hashlib.blake2b(data, digest_size=size).digest()).decode().replace("=", "0")


def test_module_names_are_read_at_call_time(monkeypatch):
    f = zemlon.utils.hash.obj_to_hash
    before = f([1, 2])

    class FixedDill:
        @staticmethod
        def dumps(obj):
            return b"fixed bytes"

    monkeypatch.setattr(zemlon.utils.hash, "dill", FixedDill)
    assert f([1, 2]) == f("anything") == _b32(b"fixed bytes", 5)
    monkeypatch.undo()
    assert f([1, 2]) == before

    monkeypatch.delattr(zemlon.utils.hash, "base64")
    with pytest.raises(NameError, match=r"^name 'base64' is not defined$"):
        f(1)
