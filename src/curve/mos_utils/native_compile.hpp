// Compiling fitted estimators for the native engine, and the per-process
// cache of what was compiled. Everything here runs with the GIL held.
#pragma once

#include "core/native_function.hpp"
#include "curve/mos_utils/native_program.hpp"

#include <memory>

namespace zemlon::mos_utils::native {

// The program of `estimator` for rows of `width` values, compiled once per
// process and recompiled whenever anything it was compiled from changed;
// null where the estimator is not one the engine evaluates (or fails its
// checks): it then predicts with its own predict.
std::shared_ptr<const Program> compiled(const Call& c, py::handle estimator, std::size_t width);

}  // namespace zemlon::mos_utils::native
