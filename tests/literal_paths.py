"""Running the literal path beside a fast path: the names a module's fast paths stand for, one way
to replace such a name, and one way to compare what two runs gave."""

import builtins
import types
import warnings

EVERY_NAME = "every name"


def fast_path_names(module, fallback=()) -> list[str]:
    """The names the module's fast paths stand for (its `_FAST_PATHS`), sorted; `fallback` for a
    module that keeps no such table."""
    table = vars(module).get("_FAST_PATHS")
    if table is None:
        return list(fallback)
    return sorted({name for names in table.values() for name in names})


def resolve(module, dotted: str):
    """What `dotted` names, read as the module reads it: its namespace first, then the built-ins;
    None where a part is missing."""
    head, *rest = dotted.split(".")
    namespace = vars(module)
    value = namespace[head] if head in namespace else getattr(builtins, head, None)
    for part in rest:
        value = getattr(value, part, None)
    return value


class ReadsAs(types.ModuleType):
    """Reads as `target` (a library as a module holds it), except for the attributes set on it."""

    def __init__(self, target):
        super().__init__(getattr(target, "__name__", type(target).__name__))
        self.__dict__["_target"] = target

    def __getattr__(self, name):
        return getattr(self.__dict__["_target"], name)


def replace_name(monkeypatch, module, dotted: str, replacement=None, calls: list | None = None):
    """Replaces `dotted` as `module` reads it with `replacement`, or with a plain Python wrapper that
    calls the original and appends `dotted` to `calls`; returns the original. A first-level name (a
    built-in such as `range` too) is set in the module's namespace, a library's function on the
    library (`np.clip` on numpy), and for a library's class (`pd.Series`) the module's `pd`
    becomes an object that reads as pandas but for its `Series`."""
    original = resolve(module, dotted)
    if replacement is None:

        def replacement(*args, **kwargs):
            if calls is not None:
                calls.append(dotted)
            return original(*args, **kwargs)

    head, *rest = dotted.split(".")
    if not rest:
        monkeypatch.setattr(module, head, replacement, raising=False)
        return original
    if not isinstance(original, type):
        # A library's function is replaced where the library keeps it, so that a check which
        # looked only at the module (`np` is numpy) would be caught taking the fast path.
        monkeypatch.setattr(resolve(module, dotted.rpartition(".")[0]), rest[-1], replacement)
        return original
    # A class stays in place for the library's own isinstance checks: only the module's view of
    # the library changes.
    holder = resolve(module, head)
    if not isinstance(holder, ReadsAs):
        holder = ReadsAs(holder)
        monkeypatch.setattr(module, head, holder, raising=False)
    for part in rest[:-1]:
        inner = getattr(holder, part)
        if not isinstance(inner, ReadsAs):
            inner = ReadsAs(inner)
            setattr(holder, part, inner)
        holder = inner
    setattr(holder, rest[-1], replacement)
    return original


def outcome(fn):
    """What fn() gave, to compare two ways of computing it: ("ok", value), or ("raised", the
    error's type, its message, whether it has no __context__); then the warnings raised on the
    way (category and message)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("ok", fn())
        except Exception as e:  # compared, not swallowed
            result = ("raised", type(e), str(e), e.__context__ is None)
    return result, [(w.category, str(w.message)) for w in caught]


def literal_params(modules: dict, *paths: str) -> list[str]:
    """The runs of a test that takes `literal`: one per name that the fast paths `paths` (all of
    them if none is given) of the modules stand for, then one with every such name replaced.
    `modules` maps each module to the names to replace where it keeps no `_FAST_PATHS`."""
    names = set()
    for module, fallback in modules.items():
        table = vars(module).get("_FAST_PATHS")
        if table is None or not paths:
            names.update(fast_path_names(module, fallback))
        else:
            names.update(name for path in paths for name in table[path])
    return sorted(names) + [EVERY_NAME]


class Literal:
    """literal(fn) -> (fn()'s result, the replaced names called): fn run with `name` (or, for
    EVERY_NAME, each name the modules' fast paths stand for) replaced in every module that reads
    it by a plain wrapper that calls the original, so that the literal path runs."""

    def __init__(self, modules: dict, name: str, monkeypatch):
        self.modules, self.name, self.monkeypatch = modules, name, monkeypatch

    def __call__(self, fn):
        calls = []
        with self.monkeypatch.context() as m:
            for module, fallback in self.modules.items():
                names = fast_path_names(module, fallback) if self.name == EVERY_NAME else [self.name]
                for name in names:
                    if resolve(module, name) is not None:  # a name this module reads
                        replace_name(m, module, name, calls=calls)
            return fn(), calls
