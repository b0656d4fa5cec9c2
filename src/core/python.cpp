/*
 * Implements the bridge that module bodies use: name lookups through a globals dict and then
 * builtins, attribute and sys.modules probes, import statements routed through
 * builtins.__import__, and raising errors. Names arrive as fixed C texts and pass through a
 * process-wide cache of interned strs, so repeated lookups skip decoding and hashing. Each import
 * first resolves through call_import. It then binds the top name, walks attributes down the dotted
 * path, or fetches each from-list name with a sys.modules fallback. Errors cross as
 * py::error_already_set, and run_exec turns any C++ exception back into a pending Python error
 * plus -1.
 */
#include "core/python.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zemlon {

namespace {

// A transparent hash, paired with std::equal_to<>, lets the cache be searched with a string_view,
// so a hit builds no std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A name as an interned str, made once per distinct text: bodies look names
// up many times per call, and a str made anew from C text each time (decoded
// and hashed) costs as much as the lookup it serves.
PyObject* interned(const char* text) {
  // Never destroyed: the strs would outlive the interpreter.
  static auto* made = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  auto found = made->find(std::string_view(text));
  if (found != made->end()) return found->second;
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  // The text is cached only after interning succeeds, so a failed attempt is retried on the next
  // call; the map keeps that reference for good.
  made->emplace(text, name);
  return name;
}

}  // namespace

// Globals are tried first, then builtins, as a bare name resolves in Python; an empty object comes
// back when neither binds it, with no error pending.
py::object lookup_if_bound(py::handle globals, const char* name) {
  // Strong references: the lookup may run a key's __eq__, which may drop the
  // value from the dict; an error it raises propagates as it would in Python.
  PyObject* key = interned(name);
  PyObject* v = nullptr;
  if (PyDict_GetItemRef(globals.ptr(), key, &v) < 0) throw py::error_already_set();
  if (v == nullptr) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed dict
    // A null builtins dict counts as unbound, so the result stays empty.
    if (builtins != nullptr && PyDict_GetItemRef(builtins, key, &v) < 0) throw py::error_already_set();
  }
  // Steals the new reference from PyDict_GetItemRef; a v still null becomes an empty object.
  return py::reinterpret_steal<py::object>(v);
}

py::object lookup(py::handle globals, const char* name) {
  py::object v = lookup_if_bound(globals, name);
  if (v) return v;
  // This is the interpreter's own text for an unbound name, so callers see the same NameError.
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

py::object optional_attr(py::handle o, const char* name) {
  if (!o) return py::object();
  PyObject* v = nullptr;
  // A missing attribute gives 0 and a null v instead of AttributeError; only other errors (rc < 0)
  // propagate.
  if (PyObject_GetOptionalAttr(o.ptr(), interned(name), &v) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object loaded_module(const char* name) {
  PyObject* m = nullptr;
  // Reads sys.modules without importing, so an absent module gives an empty object.
  if (PyDict_GetItemRef(PyImport_GetModuleDict(), interned(name), &m) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object builtin(const char* name) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
  if (v == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  // The dict entry is borrowed, so the result adds its own reference instead of stealing one.
  return py::reinterpret_borrow<py::object>(v);
}

namespace {

// builtins.__import__(name, globals, None, fromlist, level): the hook that a
// Python import statement calls, so a replaced __import__ is honoured.
py::object call_import(py::handle g, const char* name, py::handle fromlist, int level) {
  // Fetched on every call, so a replacement hook installed later is still used.
  py::object imp = builtin("__import__");
  return imp(py::str(name), g, py::none(), fromlist, level);
}

py::object module_attr_path(py::object top, std::string_view dotted) {
  // `import a.b.c as x` binds sys.modules-reachable a.b.c by walking attributes.
  size_t start = dotted.find('.');
  py::object cur = std::move(top);
  while (start != std::string_view::npos) {
    size_t next = dotted.find('.', start + 1);
    // The length runs from just after this dot to the next one, or to the end for the last part.
    std::string part(dotted.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1));
    cur = cur.attr(part.c_str());
    start = next;
  }
  return cur;
}

}  // namespace

py::object import_at_call(py::handle g, const char* dotted) {
  // With an empty fromlist, __import__ returns the top package, so the attribute walk is what
  // reaches the named submodule.
  return module_attr_path(call_import(g, dotted, py::none(), 0), dotted);
}

void import_module(py::handle g, const char* dotted) {
  py::object top = call_import(g, dotted, py::none(), 0);
  std::string_view d(dotted);
  // For "a.b.c" first is "a", the name `import a.b.c` binds; with no dot, npos makes substr take
  // the whole name.
  std::string first(d.substr(0, d.find('.')));
  if (PyDict_SetItemString(g.ptr(), first.c_str(), top.ptr()) != 0) throw py::error_already_set();
}

void import_as(py::handle g, const char* dotted, const char* as) {
  py::object mod = import_at_call(g, dotted);
  if (PyDict_SetItemString(g.ptr(), as, mod.ptr()) != 0) throw py::error_already_set();
}

void from_import(py::handle g, const char* module, std::initializer_list<const char*> names, int level) {
  // A non-empty fromlist makes __import__ return the module itself rather than its top package.
  py::tuple fromlist(names.size());
  size_t i = 0;
  for (const char* n : names) fromlist[i++] = py::str(n);
  py::object mod = call_import(g, module, fromlist, level);
  for (const char* n : names) {
    PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
    if (v == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      // Like the interpreter: a submodule that is in sys.modules but not yet
      // bound on its parent still counts.
      py::object modname = py::getattr(mod, "__name__", py::none());
      if (!modname.is_none()) {
        // For module "pkg" and name "sub", this looks up "pkg.sub".
        std::string full = py::cast<std::string>(modname) + "." + n;
        PyObject* sysmods = PyImport_GetModuleDict();
        v = PyDict_GetItemString(sysmods, full.c_str());
        // The sys.modules entry is borrowed; the incref lets the single Py_DECREF below serve both
        // paths.
        Py_XINCREF(v);
      }
      if (v == nullptr) {
        py::object file = py::getattr(mod, "__file__", py::none());
        py::str where = file.is_none() ? py::str("unknown location") : py::str(file);
        py::str msg = py::str("cannot import name {!r} from {!r} ({})").format(py::str(n), modname, where);
        // Built through the Python ImportError constructor, so name, path and name_from are set as
        // on the interpreter's own error.
        py::object err = builtin("ImportError")(msg, py::arg("name") = modname,
                                                 py::arg("path") = file, py::arg("name_from") = py::str(n));
        PyErr_SetObject(PyExc_ImportError, err.ptr());
        throw py::error_already_set();
      }
    }
    int rc = PyDict_SetItemString(g.ptr(), n, v);
    // The dict holds its own reference, so ours is dropped before rc is checked, on success and
    // failure alike.
    Py_DECREF(v);
    if (rc != 0) throw py::error_already_set();
  }
}

void raise(py::handle type, py::handle message, py::handle context) {
  PyErr_SetObject(type.ptr(), message.ptr());
  if (context) {
    PyObject* exc = PyErr_GetRaisedException();
    // SetContext steals the new reference; the exception is taken out, given its context, then
    // made pending again.
    PyException_SetContext(exc, Py_NewRef(context.ptr()));
    PyErr_SetRaisedException(exc);
  }
  throw py::error_already_set();
}

void raise(py::handle type, std::string_view message, py::handle context) {
  py::str msg(message.data(), message.size());
  raise(type, msg, context);
}

py::object subscript(py::handle base, py::handle key) {
  PyObject* r = PyObject_GetItem(base.ptr(), key.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::str message(std::string_view prefix, py::handle value, std::string_view suffix) {
  py::str head(prefix.data(), prefix.size());
  py::str tail(suffix.data(), suffix.size());
  // str(value) uses the object's __str__, and any error it raises propagates.
  PyObject* a = PyUnicode_Concat(head.ptr(), py::str(value).ptr());
  if (a == nullptr) throw py::error_already_set();
  PyObject* b = PyUnicode_Concat(a, tail.ptr());
  // The intermediate is released before b is checked, so neither path leaks it.
  Py_DECREF(a);
  if (b == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(b);
}

void set_python_error_from_current_exception() {
  try {
    // Valid only inside a catch block: the bare throw rethrows the exception in flight.
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    // Caught ahead of std::exception, so it becomes MemoryError.
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

int run_exec(PyObject* module, void (*body)(py::module_)) {
  try {
    // The module is borrowed; the import system keeps ownership.
    body(py::reinterpret_borrow<py::module_>(module));
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
  }
  // Reached only after a caught exception, with its Python error now pending.
  return -1;
}

}  // namespace zemlon
