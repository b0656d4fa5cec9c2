// predict_curves_for_devices: the curves of a whole table of devices, as one
// long DataFrame (device, curve_type, curve_variant, x, y, y_std).
//
// Per device the numbers are those of predict_curves_for_inputs on its row;
// what changes is how often the models are asked (device_batches.cpp). That
// restructuring is taken only while predict_curves_for_inputs and
// _predict_single_curve are this module's own functions; with either one
// replaced, each device goes through predict_curves_for_inputs as it is now.
#include "curve/mos_utils/devices.hpp"

#include "curve/mos_utils/device_entry.hpp"
#include "curve/mos_utils/fast_paths.hpp"

#include <optional>

namespace zemlon::mos_utils {

using namespace ops;

namespace devices {

py::object import_extra(const Call& c, const char* dotted, const char* hint) {
  try {
    return import_at_call(c.globals, dotted);
  } catch (py::error_already_set& e) {
    // Only a missing library gets the hint; any other error raised while importing propagates
    // unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    py::object context = py::reinterpret_borrow<py::object>(e.value());
    raise(PyExc_ImportError, hint, context);
  }
}

}  // namespace devices

using namespace devices;

namespace {

// The Python-facing signature read through P("...") below: models through config are positional or
// keyword, everything after "*" is keyword-only, and a third element is the default. The docstring
// is the user-visible contract that the body must keep.
constexpr auto kDevices = declare("predict_curves_for_devices",
            {{"models", "dict"},
             {"devices", "pd.DataFrame"},
             {"device_type", "str"},
             {"curve_types", "Optional[list]", None},
             {"config", "Optional[dict]", None},
             {"*"},
             {"batch_size", "Optional[int]", None},
             {"progress", "bool", false},
             {"engine", "str", "models"},
             {"n_jobs", "int", 1}},
            "pd.DataFrame",
            "Predict the curves of many devices: a long DataFrame, one row per device, record and point.\n\n"
            "devices has one row per device (columns: the input labels, see device_inputs; index: the\n"
            "device labels, which must be unique). For every device, y and y_std are y_coords and\n"
            "y_coords_std of predict_curves_for_inputs(models, devices.iloc[i], device_type,\n"
            "curve_types, config): bit for bit for models that predict each row on its own (trees and\n"
            "their ensembles); within a few ulps for models whose predict runs through BLAS (linear\n"
            "models, neural networks), whose kernels may round a row by its position in the call, so\n"
            "that these results may also differ in the last bits with batch_size. Rows come in the\n"
            "order device, record (as that function returns them), point. Columns: device,\n"
            "curve_type and curve_variant (categoricals; \"default\" for the default variant), x, y,\n"
            "y_std. curve_types may name one curve type as a str. Each submodel of a curve predicts\n"
            "once per batch of batch_size devices (a batch_size beyond the table is one batch);\n"
            "batch_size=None sizes the batches from the work: rows per predict call such that the\n"
            "models' widest layer (n_features_in_, network layers) over the largest curve's rows\n"
            "stays near 8 MiB of float64, between 8,192 and 131,072 rows per call.\n"
            "progress=True shows a tqdm progress bar (zemlon's 'progress' extra). Mistakes (an\n"
            "unknown device type, models not keyed by device type, missing input columns, repeated\n"
            "device labels) are reported before any model is asked.\n\n"
            "devices may be a Dask DataFrame (zemlon's 'dask' extra): the result is then a Dask\n"
            "DataFrame computed partition by partition, and progress=True only warns that it does not\n"
            "apply (show the computation's progress with Dask's own tools). models may be the dict\n"
            "that save_dump returned for a dump of the models mapping (path, checksum, passphrase):\n"
            "each process then loads it once, verified by its checksum; a mapping given directly is\n"
            "sent to the workers of an active distributed client once and kept there for later\n"
            "calls while the models stay the same (a model refitted or replaced is sent anew). The\n"
            "computed frame has the in-process result's RangeIndex.\n\n"
            "engine=\"models\" (the default) asks each model's own predict, as described above.\n"
            "engine=\"native\" evaluates in C++, in float64 and blocks of 256 rows, the fitted\n"
            "scikit-learn estimators it recognises by exact class with scikit-learn's own predict in\n"
            "place: Pipeline; StandardScaler, MinMaxScaler; ColumnTransformer with passthrough, drop\n"
            "and FunctionTransformer of numpy's log10, log, log1p, exp, expm1, abs, sqrt, negative,\n"
            "positive and clip (with its kw_args), functools.partial of numpy's multiply, add,\n"
            "maximum or minimum with one scalar, and functools.partial(np.isclose, b=0, atol=0),\n"
            "pipelines inside it included; MLPRegressor (identity, logistic, tanh, relu);\n"
            "LinearRegression, Ridge, Lasso, ElasticNet; TransformedTargetRegressor with such\n"
            "functions; DecisionTreeRegressor, RandomForestRegressor, ExtraTreesRegressor,\n"
            "GradientBoostingRegressor (routed on X cast to float32, as their predict does), each\n"
            "submodel of a VotingRegressor on its own. Anything else, a model whose attributes fail\n"
            "the engine's checks and a model whose values its own predict would refuse, predicts\n"
            "with its own predict, with its bits. A model is compiled once per process and again\n"
            "whenever it changed. Every value is within 1e-12 * max(1, |y|) of the default engine's;\n"
            "the engine's tanh and logistic (within 3 ulp) and exp (within 1 ulp) are its own, so bits\n"
            "can differ between CPUs (AVX-512, AVX2 or baseline x86-64 kernels), never with n_jobs or\n"
            "batch_size on one machine. n_jobs threads (-1: all cores) share the blocks with the GIL\n"
            "released, the BLAS pools held to one thread meanwhile; the default engine accepts n_jobs\n"
            "and runs its models one after another.");
// The parameters carry no annotations and no progress flag, so a partition never shows a bar. The
// devices come first, as the docstring says. When devices_through is None, the partition's result
// keeps the index predict_curves_for_devices gives it.
constexpr auto kPartition = declare("_predict_devices_partition",
            {{"devices"},
             {"models"},
             {"device_type"},
             {"curve_types"},
             {"config"},
             {"batch_size"},
             {"devices_through", nullptr, None},
             {"*"},
             {"engine", nullptr, "models"},
             {"n_jobs", nullptr, 1}},
            nullptr,
            "predict_curves_for_devices on one partition of a Dask DataFrame (the partition "
            "first); devices_through, the devices of this partition and all before it "
            "(a one-element Series), numbers its rows from there.");

// tqdm is imported only here, so progress=False never needs it. The bar counts devices, and the
// loop advances it by each batch's device count.
py::object progress_bar(const Call& c, Py_ssize_t total) {
  py::object tqdm = import_extra(c, "tqdm",
                                 "progress=True needs tqdm, which is not installed. Please install it with "
                                 "'pip install tqdm' (zemlon's 'progress' extra)");
  return tqdm.attr("tqdm")(py::arg("total") = total, py::arg("unit") = "device",
                           py::arg("desc") = "predict_curves_for_devices");
}

// A batch larger than any table is one batch; None (0 here) is chosen from the work.
Py_ssize_t positive_batch_size(py::handle batch_size) {
  // 0 is the internal "choose from the work" value; the caller replaces it only when the table has
  // devices.
  if (batch_size.is_none()) return 0;
  // PyNumber_Index accepts any integer-like object (Python or numpy ints) and raises TypeError for
  // floats and strings.
  py::object index = steal(PyNumber_Index(batch_size.ptr()));
  Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
  // An integer beyond Py_ssize_t is clamped rather than rejected. For example, 10**30 becomes
  // PY_SSIZE_T_MAX (one batch), while -10**30 becomes 0 and fails the check below.
  if (n == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    n = truthy(steal(PyObject_RichCompare(index.ptr(), integer(0).ptr(), Py_GT))) ? PY_SSIZE_T_MAX : 0;
  }
  // An explicit 0 or a negative is a ValueError; the automatic choice is reachable only through
  // None.
  if (n < 1) raise(PyExc_ValueError, message("batch_size must be a positive integer, got ", batch_size));
  return n;
}

void require_frame(const Call& c, py::handle devices) {
  // A subclass of pandas.DataFrame passes. IsInstance returns -1 when the check itself raised.
  int is_frame = PyObject_IsInstance(devices.ptr(), c.name("pd").attr("DataFrame").ptr());
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame)
    raise(PyExc_TypeError, message("devices must be a pandas DataFrame (one row per device) or a Dask DataFrame, not ",
                                   py::str(Py_TYPE(devices.ptr())->tp_name)));
}

// The rows of devices [first, last) as Series.
std::vector<py::object> rows_of(py::handle iloc, Py_ssize_t first, Py_ssize_t last) {
  std::vector<py::object> rows;
  rows.reserve(static_cast<std::size_t>(last - first));
  // Each device's row is fetched separately as .iloc[i], so a batch holds one Series per device
  // until it is predicted.
  for (Py_ssize_t i = first; i < last; ++i) rows.push_back(item(iloc, py::int_(i)));
  return rows;
}

}  // namespace

py::object predict_curves_for_devices(const Call& c) {
  const auto& P = kDevices;
  py::handle models = c[P("models")], devices = c[P("devices")], device_type = c[P("device_type")],
             curve_types = c[P("curve_types")], config = c[P("config")];
  // batch_size and engine/n_jobs are validated before the Dask branch, so bad values fail at call
  // time even for a lazy result.
  Py_ssize_t batch_size = positive_batch_size(c[P("batch_size")]);
  bool show_progress = truthy(c[P("progress")]);
  Engine engine = engine_choice(c[P("engine")], c[P("n_jobs")]);
  // A Dask frame is handed over with the raw arguments before require_frame, which accepts only
  // pandas.
  if (is_dask_frame(devices))
    return dask_frame(c, models, devices, device_type, curve_types, config, c[P("batch_size")], c[P("progress")],
                      c[P("engine")], c[P("n_jobs")]);
  require_frame(c, devices);

  // Everything that can be checked cheaply is checked before any model is asked.
  Plan plan = make_plan(c, device_type, selected_curves(curve_types), config);
  // For a dump reference this check is deferred until the models are loaded, as repeated below.
  require_models(c, models, device_type, plan);
  py::object table = input_table(devices, plan, device_type, config);
  require_unique_labels(devices);
  // Only the columns input_table selected are checked for finiteness.
  require_finite_inputs(c, table);
  Py_ssize_t n = length(devices);

  // The arrays are allocated even when n is 0, so an empty table still yields a frame with every
  // column. For example, 3 devices with rows_per_device 120 give 360 elements each.
  py::object y_array = empty_doubles(c, n * plan.rows_per_device);
  py::object std_array = empty_doubles(c, n * plan.rows_per_device);
  if (n > 0) {
    // This sits under n > 0, so an empty table never loads a dump.
    py::object resolved = resolve_models(c, models);
    if (is_dump_reference(models)) require_models(c, resolved, device_type, plan);
    // The automatic size needs the resolved models, because it reads their widest layer.
    if (batch_size == 0) batch_size = automatic_batch_size(plan, resolved, device_type);
    // A curve of one point is reduced by numpy along its rows (pairwise); the
    // stacked matrix would be reduced row by row, so such curves go device by device.
    bool batched = stands_for(c, FastPath::BatchedDevices);
    // One curve with fewer than 2 points sends every device of the call through predict_each, not
    // just that curve.
    for (const Curve& curve : plan.curves) batched = batched && curve.points >= 2;
    // An empty py::object tests false, so every `if (bar)` below is a no-op without progress.
    py::object bar = show_progress ? progress_bar(c, n) : py::object();
    // The models' large temporaries reuse each other's memory across curves
    // and batches; the result's columns are made after this ends.
    std::optional<ReusedArrays> reuse;
    // The optional stays empty on the per-device path. When set, it is destroyed at the end of
    // this block, before result_frame builds the columns.
    if (batched) reuse.emplace(c);
    // The BLAS limit is taken outside the try, and it is restored on both exits after the bar
    // closes.
    py::object blas = limit_blas(c, engine);
    try {
      Float64Buffer y(y_array, true), y_std(std_array, true);
      Float64Buffer::required(y);
      Float64Buffer::required(y_std);
      // Every batch writes the slots from first * rows_per_device to last * rows_per_device, so
      // these sizes bound all the writes below.
      if (y.size() != n * plan.rows_per_device || y_std.size() != n * plan.rows_per_device)
        raise(PyExc_ValueError, "unexpected result buffer size");
      // The batched path reads only the columns it needs; each device through
      // predict_curves_for_inputs gets its whole row, as a caller would pass it.
      py::object iloc = (batched ? table : py::reinterpret_borrow<py::object>(devices)).attr("iloc");
      // Devices are split into half-open batches. For example, n = 10 with batch_size = 4 gives
      // [0,4), [4,8) and [8,10).
      for (Py_ssize_t first = 0, last = 0; first < n; first = last) {
        // Comparing with n - first avoids computing first + batch_size when batch_size is
        // PY_SSIZE_T_MAX.
        last = batch_size < n - first ? first + batch_size : n;
        std::vector<py::object> rows = rows_of(iloc, first, last);
        if (batched)
          predict_batch(c, plan, resolved, device_type, first, rows, y, y_std, engine);
        else
          predict_each(c, plan, resolved, device_type, config, first, rows, y, y_std);
        if (bar) bar.attr("update")(last - first);
      }
    } catch (...) {
      if (bar) bar.attr("close")();
      restore_blas(blas);
      throw;
    }
    if (bar) bar.attr("close")();
    restore_blas(blas);
  }
  // When n is 0 the frame is built from the two empty arrays.
  return result_frame(c, devices, plan, n, y_array, std_array);
}

py::object predict_devices_partition(const Call& c) {
  const auto& P = kPartition;
  py::dict kwargs;
  kwargs["batch_size"] = c[P("batch_size")];
  kwargs["engine"] = c[P("engine")];
  kwargs["n_jobs"] = c[P("n_jobs")];
  py::tuple args = py::make_tuple(c[P("models")], c[P("devices")], c[P("device_type")], c[P("curve_types")],
                                  c[P("config")]);
  // The call goes through the module namespace's predict_curves_for_devices, so a replacement
  // bound there is what each partition runs. Progress is left at its default.
  py::object result = steal(PyObject_Call(c.name("predict_curves_for_devices").ptr(), args.ptr(), kwargs.ptr()));
  // The partition's rows numbered from where the partitions before it end, so
  // that the computed frame has the in-process result's RangeIndex.
  py::handle through = c[P("devices_through")];
  if (!through.is_none()) {
    Py_ssize_t n = length(c[P("devices")]), rows = length(result);
    // This is the running device count through the end of this partition, read from the Series'
    // first element.
    Py_ssize_t devices_through = as_size(steal(PyNumber_Index(item(through.attr("iloc"), py::int_(0)).ptr())));
    // Every device yields the same number of rows, so rows / n is that count. first is the number
    // of devices in the partitions before this one. For example, partitions of 3 and then 4
    // devices, 5 rows each: the second has devices_through 7, first 3 and 20 rows, giving
    // RangeIndex(15, 35).
    Py_ssize_t per_device = n > 0 ? rows / n : 0, first = devices_through - n;
    // The check rejects a running count smaller than this partition, a row count that is not a
    // multiple of n, and an end (first + n) * per_device that would overflow Py_ssize_t. An empty
    // partition needs an empty result and gets RangeIndex(0, 0).
    if (first < 0 || per_device * n != rows || (per_device > 0 && first > PY_SSIZE_T_MAX / per_device - n))
      raise(PyExc_ValueError, "a partition's device count does not match the counts of the partitions");
    result.attr("index") = c.name("pd").attr("RangeIndex")(first * per_device, (first + n) * per_device);
  }
  return result;
}

// Both functions are registered on the module under the names their declarations give.
void define_devices(py::module_ m) {
  define_function(m, kDevices, predict_curves_for_devices);
  define_function(m, kPartition, predict_devices_partition);
}

}  // namespace zemlon::mos_utils
