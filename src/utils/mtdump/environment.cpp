// The writing process's environment, recorded in every dump's info header.
#include "utils/mtdump/bodies.hpp"

#include "core/ops.hpp"
#include "utils/mtdump/distributions.hpp"

#include <utility>

namespace zemlon::mtdump {
namespace {

// The import name of each recorded library and the key it is recorded under.
constexpr std::pair<const char*, const char*> kLibraries[] = {
    {"scipy", "scipy"}, {"numpy", "numpy"},  {"pandas", "pandas"}, {"sklearn", "scikit-learn"},
    {"torch", "torch"}, {"xgboost", "xgboost"},
};

// getattr(obj, name, None): only a missing attribute means None; any other
// error of the attribute lookup propagates.
py::object attr_or_none(py::handle obj, const char* name) {
  PyObject* v = nullptr;
  if (PyObject_GetOptionalAttrString(obj.ptr(), name, &v) < 0) throw py::error_already_set();
  return v == nullptr ? py::none() : py::reinterpret_steal<py::object>(v);
}

// The top-level name of a module name, or an empty handle for one that starts
// with "_": name.startswith("_") and name.split(".")[0], worked out here for
// a plain str and asked of the object itself for anything else.
py::object top_level_name(py::handle name) {
  if (!PyUnicode_CheckExact(name.ptr())) {
    if (ops::truthy(name.attr("startswith")("_"))) return py::object();
    return name.attr("split")(".")[py::int_(0)];
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
  if (n > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') return py::object();
  Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, n, 1);
  if (dot == -2) throw py::error_already_set();
  if (dot < 0) return py::reinterpret_borrow<py::object>(name);
  return ops::steal(PyUnicode_Substring(name.ptr(), 0, dot));
}

// importlib.metadata, when the module's `importlib` is the interpreter's own
// package and its `metadata` the interpreter's own module; otherwise empty.
py::object standard_metadata(py::handle importlib) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* package = PyDict_GetItemString(modules, "importlib");  // borrowed, no Python code between
  if (package == nullptr || package != importlib.ptr()) return py::object();
  PyObject* metadata = nullptr;
  if (PyObject_GetOptionalAttrString(importlib.ptr(), "metadata", &metadata) < 0) throw py::error_already_set();
  py::object md = py::reinterpret_steal<py::object>(metadata);
  PyObject* registered = PyDict_GetItemString(modules, "importlib.metadata");
  if (!md || md.ptr() != registered || !PyModule_Check(md.ptr())) return py::object();
  return md;
}

}  // namespace

py::object get_environment_info(const Call& c) {
  py::dict result;
  result["python"] = c.name("sys").attr("version");
  for (auto [module, key] : kLibraries) {
    // A library that cannot be imported, whatever the reason, is recorded as
    // absent: its import can fail with errors other than ImportError (one
    // that starts threads or registers exit handlers raises RuntimeError
    // while the interpreter shuts down, when an atexit handler saves a dump),
    // and a version record is no reason to lose the dump.
    py::object import_module = c.name("importlib").attr("import_module");
    py::object mod;
    try {
      mod = import_module(module);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    py::object version = py::none();
    if (mod) {
      try {
        version = attr_or_none(mod, "__version__");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
      }
    }
    result[key] = version;
  }
  return result;
}

py::object get_loaded_modules_info(const Call& c) {
  // Tuples, never lists, are walked: a name's own methods, a metadata finder
  // or anything else run in the loop can reach a list (gc.get_referrers) and
  // empty it, while a tuple we hold cannot change.
  py::tuple loaded = ops::steal(PySequence_Tuple(c.name("sys").attr("modules").ptr()));
  py::set tops;
  for (py::handle name : loaded)
    if (py::object top = top_level_name(name)) tops.add(top);
  py::list sorted(tops);
  if (PyList_Sort(sorted.ptr()) != 0) throw py::error_already_set();
  py::tuple names = ops::steal(PyList_AsTuple(sorted.ptr()));
  sorted = py::list();

  // One scan of the installed distributions answers what version(name) would
  // for most names; it is taken only while `importlib` and the lookup behind
  // version() are the standard library's own, and asks version() itself
  // wherever it cannot be sure.
  std::optional<DistributionScan> scan;
  if (py::object md = standard_metadata(c.name("importlib"))) scan = DistributionScan::take(md);

  py::dict result;
  for (py::handle name : names) {
    if (scan) {
      py::object version;
      DistributionScan::Outcome found = scan->find(name, version);
      if (found == DistributionScan::Outcome::kAbsent) continue;
      if (found == DistributionScan::Outcome::kFound) {
        result[name] = version;
        continue;
      }
    }
    try {
      result[name] = c.name("importlib").attr("metadata").attr("version")(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(c.name("importlib").attr("metadata").attr("PackageNotFoundError"))) throw;
    }
  }
  return result;
}

}  // namespace zemlon::mtdump
