// zemlon.curve.mos_utils: I-V curves of MOS devices from regression ensembles.
// Binds, in order: its imports, _smoothstep, the device table, the prediction functions.
#include "core/module_def.hpp"
#include "curve/mos_utils/bodies.hpp"
#include "modules.hpp"

namespace zemlon {
namespace {

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  from_import(g, "typing", {"Optional"});
  import_as(g, "numpy", "np");
  import_as(g, "pandas", "pd");
  from_import(g, "scipy.special", {"comb"});
  from_import(g, "sklearn.ensemble", {"VotingRegressor"});

  define_function(m,
                  {"_smoothstep", {"x", "x_min", "x_max", "N"}, nullptr,
                   "Smooth step of order N from 0 at x_min to 1 at x_max.\n\n"
                   "t = clip((x - x_min) / (x_max - x_min), 0, 1); the result is the polynomial of degree\n"
                   "2N + 1 that is t**(N + 1) * sum(comb(N + n, n) * comb(2N + 1, N - n) * (-t)**n for n in\n"
                   "0..N): 3t**2 - 2t**3 for N = 1, and 0.5 at the midpoint for every order. N must be an\n"
                   "integer. Works elementwise on numpy arrays.",
                   mos_utils::smoothstep},
                  py::make_tuple(0, 1, 1));

  m.attr("_DEVICE_CONFIG") = mos_utils::build_device_config(m);

  py::object Optional = lookup(g, "Optional");
  py::object np = lookup(g, "np"), pd = lookup(g, "pd");
  py::object dict = builtin("dict"), str = builtin("str"), list = builtin("list");
  py::object optional_dict = subscript(Optional, dict);

  define_function(m,
                  {"_predict_from_submodels", {"model", "X"}, nullptr,
                   "Predictions of each submodel of a model, one row per submodel.\n\n"
                   "For a VotingRegressor every fitted estimator in estimators_ predicts X on its own, in\n"
                   "order (the ensemble's weights and average play no part); any other object with a\n"
                   "predict method gives one row. Raises ValueError for an object without predict.",
                   mos_utils::predict_from_submodels});
  define_function(m,
                  {"_predict_single_curve",
                   {"models", "device_inputs", "device_type", "curve_type", "variant", "x_coords", "config"},
                   "pred_kwargs",
                   "Prediction matrix (submodels x points) of one curve in one bias variant.\n\n"
                   "The query has one row per x coordinate: the device entry's BASE_INPUT_COLS taken from\n"
                   "the device inputs (after its INPUT_TRANSFORM, if any), then the variant's values, then\n"
                   "x. `config` is the device entry, or None for _DEVICE_CONFIG[device_type]. With\n"
                   "auto_linear_blend > 0 in pred_kwargs and a companion model stored under\n"
                   "\"<curve_type>.linear\", each row is blended along the curve from the main prediction\n"
                   "into log10 of the companion's (floored at 1e-14) with a smooth step of that order.",
                   mos_utils::predict_single_curve},
                  py::make_tuple(py::none()),
                  annotations({{"models", dict},
                               {"device_inputs", pd.attr("Series")},
                               {"device_type", str},
                               {"curve_type", str},
                               {"variant", dict},
                               {"x_coords", np.attr("ndarray")},
                               {"config", optional_dict}}));
  define_function(m,
                  {"predict_curves_for_inputs",
                   {"models", "device_inputs", "device_type", "curve_types", "config"}, nullptr,
                   "Predict the curves of one device, one record per curve type and bias variant.\n\n"
                   "models maps device type to {model name: fitted model}; the main model of curve type T\n"
                   "is stored under T, its optional linear companion under \"T.linear\". curve_types\n"
                   "selects and orders the curves (None: all of the device entry's CURVE_INFO); config\n"
                   "replaces _DEVICE_CONFIG[device_type]. Each record holds curve_type, curve_variant\n"
                   "(None for \"default\"), _variant_dict, x_coords, y_coords (mean over submodels),\n"
                   "y_coords_std (population standard deviation), _y_coords (one list per submodel),\n"
                   "x_label, x_unit, y_label and y_unit.",
                   mos_utils::predict_curves_for_inputs},
                  py::make_tuple(py::none(), py::none()),
                  annotations({{"models", dict},
                               {"device_inputs", pd.attr("Series")},
                               {"device_type", str},
                               {"curve_types", list},
                               {"config", optional_dict},
                               {"return", list}}));

  py::dict batch_defaults;
  batch_defaults["batch_size"] = 1024;
  batch_defaults["progress"] = false;
  define_function(m,
                  {"predict_curves_for_devices",
                   {"models", "devices", "device_type", "curve_types", "config"}, nullptr,
                   "Predict the curves of many devices: a long DataFrame, one row per device, record and point.\n\n"
                   "devices has one row per device (columns: the input labels, index: the device labels).\n"
                   "For every device, y and y_std equal y_coords and y_coords_std of\n"
                   "predict_curves_for_inputs(models, devices.iloc[i], device_type, curve_types, config);\n"
                   "rows come in the order device, record (as that function returns them), point. Columns:\n"
                   "device, curve_type and curve_variant (categoricals; \"default\" for the default\n"
                   "variant), x, y, y_std. Each submodel of a curve predicts once per batch of\n"
                   "batch_size devices; progress=True shows a tqdm progress bar (zemlon's 'progress'\n"
                   "extra).\n\n"
                   "devices may be a Dask DataFrame (zemlon's 'dask' extra): the result is then a Dask\n"
                   "DataFrame computed partition by partition. models may be the dict that save_dump\n"
                   "returned for a dump of the models mapping (path, checksum, passphrase): each process\n"
                   "then loads it once, verified by its checksum; a mapping given directly is scattered to\n"
                   "the workers of an active distributed client once.",
                   mos_utils::predict_curves_for_devices, true, {"batch_size", "progress"}},
                  py::make_tuple(py::none(), py::none()),
                  annotations({{"models", dict},
                               {"devices", pd.attr("DataFrame")},
                               {"device_type", str},
                               {"curve_types", subscript(Optional, list)},
                               {"config", optional_dict},
                               {"batch_size", builtin("int")},
                               {"progress", builtin("bool")},
                               {"return", pd.attr("DataFrame")}}),
                  batch_defaults);
  define_function(m,
                  {"_predict_devices_partition",
                   {"devices", "models", "device_type", "curve_types", "config", "batch_size"}, nullptr,
                   "predict_curves_for_devices on one partition of a Dask DataFrame (the partition first).",
                   mos_utils::predict_devices_partition});
}

}  // namespace

PyModuleDef* mos_utils_module_def() {
  return module_def<exec>("zemlon.curve.mos_utils",
                          "I-V curve prediction for MOS devices (\"PLD\", \"NLD\") from scikit-learn VotingRegressor\n"
                          "ensembles: per-submodel spread and smooth-step blending with linear companion models.");
}

}  // namespace zemlon
