// One curve of one device: the model query, the per-submodel predictions and,
// where the curve has a linear companion, the smooth-step blend into it.
#include "curve/mos_utils/bodies.hpp"

namespace zemlon::mos_utils {

using namespace ops;

// The companion's rows in log10 units and both matrices brought to the same
// number of rows, then mixed row by row along the smooth step. The weights are
// asked for only once the matrices are aligned, as the single-curve path has
// always done; a batch of devices passes weights it took once for the curve.
py::object blend_matrices(const Call& c, py::object main, py::handle linear,
                          const std::function<py::object()>& weights) {
  py::object linear_log = companion_log10(c, linear);

  Py_ssize_t n_log = length(main), n_lin = length(linear_log);
  if (n_log != n_lin) {
    // The side with fewer submodels is repeated as a block and cut to size.
    bool extend_main = n_log < n_lin;
    py::object shorter = extend_main ? main : linear_log;
    Py_ssize_t larger = extend_main ? n_lin : n_log, smaller = extend_main ? n_log : n_lin;
    py::object ratio = truediv(py::int_(larger), py::int_(smaller));
    py::object reps = steal(PyNumber_Long(call(c.name("np").attr("ceil"), ratio).ptr()));
    py::object tiled = call(c.name("np").attr("tile"), shorter, py::make_tuple(reps, 1));
    py::object cut = item(tiled, steal(PySlice_New(nullptr, py::int_(larger).ptr(), nullptr)));
    (extend_main ? main : linear_log) = cut;
  }

  py::object w = weights();
  return blend_rows(c, main, linear_log, w);
}

namespace {

py::object blend(const Call& c, py::object main, py::handle companion, py::handle X_query, py::handle x_coords,
                 py::handle auto_linear_blend) {
  py::object linear = call(c.name("_predict_from_submodels"), companion, X_query);
  return blend_matrices(c, std::move(main), linear, [&] { return blend_weights(c, x_coords, auto_linear_blend); });
}

}  // namespace

py::object predict_from_submodels(const Call& c) {
  py::handle model = c[0], X = c[1];
  int is_ensemble = PyObject_IsInstance(model.ptr(), c.name("VotingRegressor").ptr());
  if (is_ensemble < 0) throw py::error_already_set();
  if (is_ensemble) {
    // Every fitted submodel on its own; the ensemble's weights and average play no part.
    py::object array = c.name("np").attr("array");
    py::list rows;
    py::str predict("predict");
    for (py::handle estimator : model.attr("estimators_")) rows.append(call_method(estimator, predict, X));
    return stack_rows(array, rows);
  }
  int has_predict = PyObject_HasAttrWithError(model.ptr(), py::str("predict").ptr());
  if (has_predict < 0) throw py::error_already_set();
  if (has_predict) {
    py::object array = c.name("np").attr("array");
    py::list rows;
    rows.append(call_method(model, py::str("predict"), X));
    return stack_rows(array, rows);
  }
  raise(c.name("ValueError"), "Model must have a 'predict' method or be a VotingRegressor.");
}

py::object predict_single_curve(const Call& c) {
  py::handle models = c[0], device_inputs = c[1], device_type = c[2], curve_type = c[3], variant = c[4],
             x_coords = c[5], config = c[6];
  py::handle pred_kwargs = c.varkw;

  py::object device = truthy(config) ? py::reinterpret_borrow<py::object>(config)
                                     : item(c.name("_DEVICE_CONFIG"), device_type);
  // The main model is looked up before anything is predicted.
  py::object model = item(item(models, device_type), curve_type);

  py::str transform_key("INPUT_TRANSFORM");
  py::object statics = contains(device, transform_key) ? call(item(device, transform_key), device_inputs)
                                                        : py::reinterpret_borrow<py::object>(device_inputs);
  py::object values = static_input_values(c, statics, item(device, "BASE_INPUT_COLS"), variant);

  // P identical rows of the static inputs, the x coordinates as the last column.
  py::object X_query = query_matrix(c, values, x_coords);

  py::object y_preds_submodels = call(c.name("_predict_from_submodels"), model, X_query);

  PyObject* found = PyDict_GetItemWithError(pred_kwargs.ptr(), py::str("auto_linear_blend").ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object auto_linear_blend = found ? py::reinterpret_borrow<py::object>(found) : integer(0);

  py::object formatted = steal(PyObject_Format(curve_type.ptr(), py::str("").ptr()));
  py::object linear_name = steal(PyUnicode_Concat(formatted.ptr(), py::str(".linear").ptr()));

  py::object positive = steal(PyObject_RichCompare(auto_linear_blend.ptr(), integer(0).ptr(), Py_GT));
  if (truthy(positive) && contains(item(models, device_type), linear_name)) {
    py::object companion = item(item(models, device_type), linear_name);
    return blend(c, std::move(y_preds_submodels), companion, X_query, x_coords, auto_linear_blend);
  }
  return y_preds_submodels;
}

}  // namespace zemlon::mos_utils
