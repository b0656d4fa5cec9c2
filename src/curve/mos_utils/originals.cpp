// Tests that the names a body is about to use are still the libraries' own
// objects, so that a native shortcut may stand in for a chain of library
// calls. Each test reads the name as the body would and compares it by
// identity with the object of the module that defines it; anything unbound,
// replaced or not yet imported answers "no", and the body then takes the
// literal path.
#include "curve/mos_utils/bodies.hpp"

namespace zemlon::mos_utils {

bool is_library_own(py::handle obj, const char* where, const char* name) {
  if (!obj) return false;
  py::object module = loaded_module(where);
  if (!module) return false;
  py::object own = optional_attr(module, name);
  return own && own.ptr() == obj.ptr();
}

bool numpy_function_is_own(const Call& c, const char* name, const char* where) {
  py::object np = lookup_if_bound(c.globals, "np");
  return np && is_library_own(optional_attr(np, name), where, name);
}

}  // namespace zemlon::mos_utils
