// Bodies of zemlon.curve.mos_utils's functions, and the small set of Python
// operations they are written in. Each body reads every module-level name it
// uses from the call's namespace at call time, and each step is the Python
// operation on the Python objects (number protocol, item access, calls), so
// the numbers come out exactly as numpy, pandas and scipy make them.
#pragma once

#include "core/native_function.hpp"
#include "core/ops.hpp"

namespace zemlon::mos_utils {

// device_table.cpp
py::object nld_input_transform(const Call& c);
// `_DEVICE_CONFIG`, built once at import; `m` hosts the table's transform.
py::dict build_device_config(py::module_ m);
// smoothstep.cpp
py::object smoothstep(const Call& c);
// prediction.cpp
py::object predict_from_submodels(const Call& c);
py::object predict_single_curve(const Call& c);
// query.cpp: the static model inputs of one variant (a 1-D array of K values).
py::object static_input_values(const Call& c, py::handle statics, py::handle cols, py::handle variant);
// curve_set.cpp
py::object predict_curves_for_inputs(const Call& c);

namespace ops = ::zemlon::ops;

}  // namespace zemlon::mos_utils
