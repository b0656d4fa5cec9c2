// The writing process's environment, recorded in every dump's info header.
#include "utils/mtdump/bodies.hpp"

#include "core/ops.hpp"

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

}  // namespace

py::object get_environment_info(const Call& c) {
  py::dict result;
  result["python"] = c.name("sys").attr("version");
  for (auto [module, key] : kLibraries) {
    py::object version;
    try {
      py::object mod = c.name("importlib").attr("import_module")(module);
      version = attr_or_none(mod, "__version__");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      version = py::none();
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
  for (py::handle name : loaded) {
    if (ops::truthy(name.attr("startswith")("_"))) continue;
    tops.add(name.attr("split")(".")[py::int_(0)]);
  }
  py::list sorted(tops);
  if (PyList_Sort(sorted.ptr()) != 0) throw py::error_already_set();
  py::tuple names = ops::steal(PyList_AsTuple(sorted.ptr()));
  sorted = py::list();

  py::dict result;
  for (py::handle name : names) {
    try {
      result[name] = c.name("importlib").attr("metadata").attr("version")(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(c.name("importlib").attr("metadata").attr("PackageNotFoundError"))) throw;
    }
  }
  return result;
}

}  // namespace zemlon::mtdump
