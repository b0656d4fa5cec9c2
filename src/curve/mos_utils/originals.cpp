// Tests that the names a body is about to use are still the libraries' own
// objects, so that a native shortcut may stand in for a chain of library
// calls. Each test reads the name as the body would and compares it by
// identity with the object of the module that defines it; anything unbound,
// replaced or not yet imported answers "no", and the body then takes the
// literal path.
#include "curve/mos_utils/bodies.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace zemlon::mos_utils {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A name as an interned str, made once per distinct text: these checks run
// about a dozen times for every record, and a str made anew from C text each
// time (decoded and hashed) costs as much as the lookup it serves.
PyObject* name_object(const char* text) {
  // Never destroyed: the strs would outlive the interpreter.
  static auto* made = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  auto found = made->find(std::string_view(text));
  if (found != made->end()) return found->second;
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  made->emplace(text, name);
  return name;
}

}  // namespace

py::object optional_name(py::handle globals, const char* name) { return lookup_if_bound(globals, name); }

py::object optional_attr(py::handle o, const char* name) {
  if (!o) return py::object();
  PyObject* v = nullptr;
  if (PyObject_GetOptionalAttr(o.ptr(), name_object(name), &v) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

bool is_library_own(py::handle obj, const char* where, const char* name) {
  if (!obj) return false;
  PyObject* module = nullptr;
  if (PyDict_GetItemRef(PyImport_GetModuleDict(), name_object(where), &module) < 0) throw py::error_already_set();
  if (module == nullptr) return false;
  py::object own = optional_attr(py::reinterpret_steal<py::object>(module), name);
  return own && own.ptr() == obj.ptr();
}

bool numpy_function_is_own(const Call& c, const char* name, const char* where) {
  py::object np = optional_name(c.globals, "np");
  return np && is_library_own(optional_attr(np, name), where, name);
}

}  // namespace zemlon::mos_utils
