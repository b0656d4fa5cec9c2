// The one definition of numpy's API table (numpy_api.hpp).
#define ZEMLON_NUMPY_API_DEFINITION
#include "curve/mos_utils/numpy_api.hpp"

#include <pybind11/pybind11.h>

namespace zemlon::mos_utils {

void import_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) throw pybind11::error_already_set();
}

}  // namespace zemlon::mos_utils
