// One curve of one device: the model query, the per-submodel predictions and,
// where the curve has a linear companion, the smooth-step blend into it.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/device_entry.hpp"

namespace zemlon::mos_utils {

using namespace ops;

// The companion's rows in log10 units and both matrices brought to the same
// number of rows, then mixed row by row along the smooth step. The weights are
// asked for only once the matrices are aligned, where the single-curve path
// asks for them; a batch of devices passes weights it took once for the curve.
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

constexpr auto kSubmodels = declare("_predict_from_submodels",
            {{"model"}, {"X"}},
            nullptr,
            "Predictions of each submodel of a model, one row per submodel.\n\n"
            "For a VotingRegressor every fitted estimator in estimators_ predicts X on its own, in\n"
            "order (the ensemble's weights and average play no part); any other object with a\n"
            "predict method gives one row. Raises ValueError for an object without predict.");
constexpr auto kSingleCurve = declare("_predict_single_curve",
            {{"models", "dict"},
             {"device_inputs", "pd.Series"},
             {"device_type", "str"},
             {"curve_type", "str"},
             {"variant", "dict"},
             {"x_coords", "np.ndarray"},
             {"config", "Optional[dict]", None},
             {"**pred_kwargs"}},
            nullptr,
            "Prediction matrix (submodels x points) of one curve in one bias variant.\n\n"
            "The query has one row per x coordinate: the device entry's BASE_INPUT_COLS taken from\n"
            "the device inputs (after its INPUT_TRANSFORM, if any), then the variant's values, then\n"
            "x. `config` is the device entry, or None for _DEVICE_CONFIG[device_type]. With\n"
            "auto_linear_blend > 0 in pred_kwargs and a companion model stored under\n"
            "\"<curve_type>.linear\", each row is blended along the curve from the main prediction\n"
            "into log10 of the companion's (floored at 1e-14) with a smooth step of that order.");

py::object predict_from_submodels(const Call& c) {
  py::handle model = c[kSubmodels("model")], X = c[kSubmodels("X")];
  int is_ensemble = PyObject_IsInstance(model.ptr(), c.name("VotingRegressor").ptr());
  if (is_ensemble < 0) throw py::error_already_set();
  if (is_ensemble) {
    // Every fitted submodel on its own; the ensemble's weights and average play no part.
    py::object array = c.name("np").attr("array");
    py::list rows;
    py::str predict("predict");
    for (py::handle estimator : model.attr("estimators_")) rows.append(call_method(estimator, predict, X));
    return stack_rows(c, array, rows);
  }
  int has_predict = PyObject_HasAttrWithError(model.ptr(), py::str("predict").ptr());
  if (has_predict < 0) throw py::error_already_set();
  if (has_predict) {
    py::object array = c.name("np").attr("array");
    py::list rows;
    rows.append(call_method(model, py::str("predict"), X));
    return stack_rows(c, array, rows);
  }
  raise(PyExc_ValueError, "Model must have a 'predict' method or be a VotingRegressor.");
}

py::object predict_single_curve(const Call& c) {
  const auto& P = kSingleCurve;
  py::handle models = c[P("models")], device_inputs = c[P("device_inputs")], device_type = c[P("device_type")],
             curve_type = c[P("curve_type")], variant = c[P("variant")], x_coords = c[P("x_coords")];

  py::object device = device_entry(c, device_type, c[P("config")]);
  // The main model is looked up before anything is predicted.
  py::object model = item(item(models, device_type), curve_type);

  py::object statics = static_inputs(device, device_inputs);
  py::object values = static_input_values(c, statics, base_input_cols(device), variant);

  // P identical rows of the static inputs, the x coordinates as the last column.
  py::object X_query = query_matrix(c, values, x_coords);

  py::object y_preds_submodels = call(c.name("_predict_from_submodels"), model, X_query);

  py::object auto_linear_blend = blend_order(c.varkw);
  py::object linear_name = companion_name(curve_type);
  if (blends(auto_linear_blend) && contains(item(models, device_type), linear_name)) {
    py::object companion = item(item(models, device_type), linear_name);
    return blend(c, std::move(y_preds_submodels), companion, X_query, x_coords, auto_linear_blend);
  }
  return y_preds_submodels;
}

void define_single_curve(py::module_ m) {
  define_function(m, kSubmodels, predict_from_submodels);
  define_function(m, kSingleCurve, predict_single_curve);
}

}  // namespace zemlon::mos_utils
