// numpy's C API, reached through numpy's own headers. The build names the
// oldest numpy the package supports (NPY_TARGET_VERSION), so that one build
// runs on every numpy from there on. The curve module's exec imports the API
// table once (import_numpy_api); every file of the module that includes this
// header reads that same table. Nothing outside the curve module needs numpy.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL zemlon_curve_numpy_api
#ifndef ZEMLON_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace zemlon::mos_utils {

// Imports numpy's C API table for this process (once; later calls return at
// once). Throws the import's error, e.g. for a numpy older than the build's target.
void import_numpy_api();

}  // namespace zemlon::mos_utils
