// The writing process's environment, recorded in every dump's info header.
#include "utils/mtdump/bodies.hpp"

#include "core/ops.hpp"
#include "utils/mtdump/distributions.hpp"

#include <utility>

namespace zemlon::mtdump {
namespace {

constexpr auto kGetEnvironmentInfo = declare("_get_environment_info", "Dict[str, Optional[str]]",
            "Versions of the interpreter and of scipy, numpy, pandas, scikit-learn, torch and xgboost.\n\n"
            "Returns a dict with the keys \"python\" (sys.version), \"scipy\", \"numpy\", \"pandas\",\n"
            "\"scikit-learn\", \"torch\", \"xgboost\" in this order; a library that cannot be imported,\n"
            "or has no __version__, maps to None. Importing a library here leaves it loaded.");
constexpr auto kGetLoadedModulesInfo = declare("_get_loaded_modules_info", "Dict[str, Optional[str]]",
            "Installed-distribution versions of the top-level modules loaded in this process.\n\n"
            "Names in sys.modules that start with \"_\" are dropped, the rest are cut at the first \".\",\n"
            "and each distinct name is looked up with importlib.metadata.version in ascending order;\n"
            "names without a distribution of their own are left out. While that lookup is the standard\n"
            "library's own, one scan of the installed distributions gives the same answers for all names.");

// The import name of each recorded library and the key it is recorded under.
constexpr std::pair<const char*, const char*> kLibraries[] = {
    {"scipy", "scipy"}, {"numpy", "numpy"},  {"pandas", "pandas"}, {"sklearn", "scikit-learn"},
    {"torch", "torch"}, {"xgboost", "xgboost"},
};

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
  py::object package = loaded_module("importlib");
  if (!package || !package.is(importlib)) return py::object();
  py::object md = optional_attr(importlib, "metadata");
  if (!md || !md.is(loaded_module("importlib.metadata")) || !PyModule_Check(md.ptr())) return py::object();
  return md;
}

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
        if (py::object v = optional_attr(mod, "__version__")) version = v;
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

}  // namespace

void define_environment(py::module_ m) {
  define_function(m, kGetEnvironmentInfo, get_environment_info);
  define_function(m, kGetLoadedModulesInfo, get_loaded_modules_info);
}

}  // namespace zemlon::mtdump
