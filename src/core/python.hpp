// The one place where C++ meets Python: object handles, lookups through a
// module namespace, imports through the import system, and raising errors.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zemlon {
namespace py = pybind11;

// A name as a module-level body sees it at call time: the module's globals
// first, then builtins. A missing name is the interpreter's NameError.
py::object lookup(py::handle globals, const char* name);
// The same lookup without the NameError: an empty object for an unbound name.
py::object lookup_if_bound(py::handle globals, const char* name);

// o.name, or an empty object where o has no such attribute (or o is empty);
// any other error an attribute raises propagates. Like the lookups above, it
// takes names that are fixed texts of the code: each distinct text is made
// into a str once and kept.
py::object optional_attr(py::handle o, const char* name);
// sys.modules[name] as it is now, or an empty object: a library that is not
// imported is not imported here either.
py::object loaded_module(const char* name);

// A built-in object (type or function) by name, e.g. builtin("dict").
py::object builtin(const char* name);

// `import a.b.c` in the namespace `g`: binds the top-level name "a".
void import_module(py::handle g, const char* dotted);
// `import a.b as name`: binds the module a.b itself under `as`.
void import_as(py::handle g, const char* dotted, const char* as);
// The module `dotted` (a.b.c itself), imported through builtins.__import__
// at call time and bound nowhere: for libraries a body needs only when it is used.
py::object import_at_call(py::handle g, const char* dotted);
// `from module import n1, n2, ...` (level > 0: relative to g's package).
// Binds each name in order; a missing one is ImportError "cannot import name".
void from_import(py::handle g, const char* module, std::initializer_list<const char*> names, int level = 0);

// The one way a body raises an error of its own, for built-in types and for
// the module's classes alike: raise(PyExc_ValueError, ...) or
// raise(c.name("MTDFormatError"), ...) (a class looked up at call time). A
// C++ exception other than py::error_already_set never carries a user's
// mistake: it surfaces as SystemError, a bug of ours.
// type(message) raised as a Python statement would raise it. When `context`
// is given, it becomes __context__ (raising while that error is handled);
// no __cause__ is set.
[[noreturn]] void raise(py::handle type, py::handle message, py::handle context = py::handle());
[[noreturn]] void raise(py::handle type, std::string_view message, py::handle context = py::handle());

// `base[key]`, e.g. subscript(Union, (str, Path)) for typing objects.
py::object subscript(py::handle base, py::handle key);

// prefix + str(value) + suffix, as a Python str: the form of every message
// that carries a value ("Unknown serializer: " + str(name)).
py::str message(std::string_view prefix, py::handle value, std::string_view suffix = "");

// Makes the C++ exception in flight (inside a catch block) the pending Python
// error: a py::error_already_set is restored as it was, anything else becomes
// the matching built-in error. The one place where the two error worlds meet.
void set_python_error_from_current_exception();

// A module's exec step written in C++: runs `body(module)`, and turns a
// thrown error into the -1 plus pending exception that the import system expects.
int run_exec(PyObject* module, void (*body)(py::module_));

}  // namespace zemlon
