// Bodies of zemlon.curve.mos_utils's functions, and the small set of Python
// operations they are written in. Each body reads every module-level name it
// uses from the call's namespace at call time, and each step is the Python
// operation on the Python objects (number protocol, item access, calls), so
// the numbers come out exactly as numpy, pandas and scipy make them.
#pragma once

#include "core/native_function.hpp"
#include "core/ops.hpp"

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zemlon::mos_utils {

// Each body file declares its functions (parameters, defaults, annotations,
// docstring) beside their bodies and defines them in `m` with define_<area>;
// module.cpp calls these in the order the module binds its names.
void define_smoothstep(py::module_ m);     // smoothstep.cpp: _smoothstep
void define_device_table(py::module_ m);   // device_table.cpp: _DEVICE_CONFIG
void define_single_curve(py::module_ m);   // prediction.cpp: _predict_from_submodels, _predict_single_curve
void define_curve_set(py::module_ m);      // curve_set.cpp: predict_curves_for_inputs
void define_devices(py::module_ m);        // devices.cpp: predict_curves_for_devices, _predict_devices_partition
void define_device_inputs(py::module_ m);  // device_entry.cpp: device_inputs
void define_curve_queries(py::module_ m);  // device_queries.cpp: curve_queries, device_curve_types

// device_table.cpp
py::object nld_input_transform(const Call& c);
// The raw labels the table's "NLD" transform reads, in order (a new list).
py::list nld_raw_labels();
// smoothstep.cpp
py::object smoothstep(const Call& c);
// What `_smoothstep(x, x_min=x_min, x_max=x_max, N=N)` computes; `fast_path` (if given) is set
// to whether the fast path computed it.
py::object smoothstep_of(const Call& c, py::handle x, py::handle x_min, py::handle x_max, py::handle N,
                         bool* fast_path = nullptr);
// prediction.cpp
py::object predict_from_submodels(const Call& c);
py::object predict_single_curve(const Call& c);
// The blend of a main prediction matrix with its companion's matrix in linear
// units; `weights` is asked for once the two are aligned to the same rows.
py::object blend_matrices(const Call& c, py::object main, py::handle linear,
                          const std::function<py::object()>& weights);
// query.cpp: the static model inputs of one variant (a 1-D array of K values).
py::object static_input_values(const Call& c, py::handle statics, py::handle cols, py::handle variant);
// The same values as plain doubles where static_input_values would take its
// fast path (pandas' and numpy's original names, a float64 Series with unique str
// labels, str columns all present, a plain variant of floats), else nothing:
// the base part once per device, the variant part once per variant.
// Where the labels of each Index object sit, for the Index objects met while
// one batch of devices is read: every device's row has an Index of its own
// (a view of the table's columns), read once for all curves of the batch. Each
// Index is kept alive here, so that its identity cannot pass to another.
struct LabelMemo {
  struct Entry {
    py::object index;
    py::dict position;
    Py_ssize_t size;
  };
  std::unordered_map<PyObject*, Entry> seen;
};
std::optional<std::vector<double>> direct_static_inputs(const Call& c, py::handle statics, py::handle cols,
                                                        bool has_variant, LabelMemo* memo = nullptr);
std::optional<std::vector<double>> direct_variant(py::handle variant);
// curve_set.cpp
py::object predict_curves_for_inputs(const Call& c);
// What `f(**params)` hands the callee: a new dict, or the interpreter's TypeError.
py::object keyword_arguments(py::handle f, py::handle params);

// blend.cpp: the pieces of a blended curve, each giving exactly what its
// literal expression gives (and taking that path whenever a name it relies
// on has been replaced), for every caller that blends.
// `_smoothstep(np.linspace(0, 1, num=len(x_coords)), x_min=0, x_max=1, N=int(order))`
py::object blend_weights(const Call& c, py::handle x_coords, py::handle order);
// `np.array([a * (1 - w) + b * w for a, b in zip(main, linear)])`
py::object blend_rows(const Call& c, py::handle main, py::handle linear, py::handle w);

// matrices.cpp
// `np.hstack([np.tile(values, (len(x_coords), 1)), x_coords.reshape(-1, 1)])`
py::object query_matrix(const Call& c, py::handle values, py::handle x_coords);
// `array(rows)` for a list of submodel predictions, `array` being the `np.array` the caller fetched.
py::object stack_rows(const Call& c, py::handle array, py::handle rows);
// `np.log10(np.clip(linear, 1e-14, None))`
py::object companion_log10(const Call& c, py::handle linear);

// spread.cpp: a record's `np.mean(y, axis=0).tolist()` and `np.std(y, axis=0).tolist()`.
std::pair<py::object, py::object> column_mean_and_std(const Call& c, py::handle y);
// numpy's mean and std over axis 0 (as numpy computes them for a C-ordered
// float64 matrix of two or more columns) of n rows at Y, `stride` doubles
// apart, for its first `cols` columns, into mean and spread; false where
// numpy must decide (a NaN, a floating-point condition), the outputs then
// being anything. Pure arithmetic: callable without the GIL.
bool column_spread(const double* Y, std::size_t n, std::size_t stride, std::size_t cols, double* mean,
                   double* spread);
// `a.tolist()`, built directly for a float64 numpy array of one or two dimensions.
py::object float_list_of(py::handle a);

namespace ops = ::zemlon::ops;

}  // namespace zemlon::mos_utils
