// Bodies of zemlon.curve.mos_utils's functions, and the small set of Python
// operations they are written in. Each body reads every module-level name it
// uses from the call's namespace at call time, and each step is the Python
// operation on the Python objects (number protocol, item access, calls), so
// the numbers come out exactly as numpy, pandas and scipy make them.
#pragma once

#include "core/native_function.hpp"
#include "core/ops.hpp"

#include <functional>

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
// The blend of a main prediction matrix with its companion's matrix in linear
// units; `weights` is asked for once the two are aligned to the same rows.
py::object blend_matrices(const Call& c, py::object main, py::handle linear,
                          const std::function<py::object()>& weights);
// The smooth-step weights of a curve of `points` x coordinates, through `_smoothstep`.
py::object blend_weights(const Call& c, Py_ssize_t points, py::handle auto_linear_blend);
// query.cpp: the static model inputs of one variant (a 1-D array of K values).
py::object static_input_values(const Call& c, py::handle statics, py::handle cols, py::handle variant);
// curve_set.cpp
py::object predict_curves_for_inputs(const Call& c);
// What `f(**params)` hands the callee: a new dict, or the interpreter's TypeError.
py::object keyword_arguments(py::handle f, py::handle params);
// devices.cpp
py::object predict_curves_for_devices(const Call& c);
py::object predict_devices_partition(const Call& c);

namespace ops = ::zemlon::ops;

}  // namespace zemlon::mos_utils
