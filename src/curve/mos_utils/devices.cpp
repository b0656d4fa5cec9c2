// predict_curves_for_devices: the curves of a whole table of devices, as one
// long DataFrame (device, curve_type, curve_variant, x, y, y_std).
//
// Per device the numbers are those of predict_curves_for_inputs on its row;
// what changes is how often the models are asked. A model's predict costs
// mostly per call on the 101 rows of one curve, so here every submodel of a
// curve predicts once per batch of devices, on the stacked query rows of all
// of them and all of the curve's variants. The query rows of each device come
// from the one query builder (static_input_values), the blend from the one
// blend (blend_matrices) and the weights from `_smoothstep`, computed once per
// curve. Everything after the predictions is elementwise or a reduction over
// the submodel axis, so a stacked matrix gives every device the same bits as
// its own matrix would.
//
// That restructuring is taken only while predict_curves_for_inputs and
// _predict_single_curve are this module's own functions; with either one
// replaced, each device goes through predict_curves_for_inputs as it is now.
#include "curve/mos_utils/bodies.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace zemlon::mos_utils {

using namespace ops;

namespace {

// A float64 buffer held for as long as this object lives (an exporter cannot
// resize or free it meanwhile).
class Doubles {
 public:
  Doubles(py::object array, bool writable) : array_(std::move(array)) {
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(array_.ptr(), &view_, flags) < 0) throw py::error_already_set();
    held_ = true;
    if (view_.itemsize != 8 || view_.format == nullptr || std::strcmp(view_.format, "d") != 0) {
      PyErr_SetString(PyExc_TypeError, "expected a float64 array");
      throw py::error_already_set();
    }
  }
  ~Doubles() {
    if (held_) PyBuffer_Release(&view_);
  }
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;

  double* data() const { return static_cast<double*>(view_.buf); }
  Py_ssize_t size() const { return view_.len / 8; }
  const py::object& array() const { return array_; }

 private:
  py::object array_;
  Py_buffer view_{};
  bool held_ = false;
};

// `values` as a C-contiguous float64 array (the array itself when it is one).
py::object as_float64(const Call& c, py::handle values) {
  return c.name("np").attr("ascontiguousarray")(values, py::arg("dtype") = "float64");
}

// A new 1-D float64 array of n elements, whose buffer is held.
py::object empty_doubles(const Call& c, Py_ssize_t n) {
  return c.name("np").attr("empty")(n, py::arg("dtype") = "float64");
}

// ---- the plan: records, curves and categories, from the device entry ------

struct Record {
  Py_ssize_t offset;  // first row of this record within a device's rows
  py::object mapping;
};

struct Curve {
  py::object curve_type;
  py::object x_range;  // the curve entry's x grid
  py::object x;        // the same as float64
  Py_ssize_t points;
  std::vector<Record> records;
};

struct Plan {
  py::object device;  // the device entry
  py::object order;   // the curve types asked for (a list snapshot), or None
  py::object auto_linear_blend;
  std::vector<Curve> curves;
  Py_ssize_t rows_per_device = 0;
  // Per row of one device: curve type and variant codes, x.
  py::list curve_codes, variant_codes, curve_categories, variant_categories;
  py::list x_pattern;
};

Py_ssize_t code_of(py::list categories, py::dict& seen, py::handle value) {
  if (contains(seen, value)) return as_size(item(seen, value));
  Py_ssize_t code = length(categories);
  seen[value] = py::int_(code);
  categories.append(value);
  return code;
}

Plan make_plan(const Call& c, py::handle device_type, py::handle curve_types, py::handle config) {
  Plan plan;
  plan.device = truthy(config) ? py::reinterpret_borrow<py::object>(config)
                               : item(c.name("_DEVICE_CONFIG"), device_type);
  py::object params = plan.device.attr("get")("PREDICTION_PARAMS", py::dict());
  py::object kwargs = keyword_arguments(c.name("_predict_single_curve"), params);
  PyObject* found = PyDict_GetItemWithError(kwargs.ptr(), py::str("auto_linear_blend").ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  plan.auto_linear_blend = found ? py::reinterpret_borrow<py::object>(found) : integer(0);

  py::object curve_info = item(plan.device, "CURVE_INFO");
  py::object order = curve_types.is_none() ? steal(PySequence_List(curve_info.attr("keys")().ptr()))
                                           : steal(PySequence_List(curve_types.ptr()));
  plan.order = curve_types.is_none() ? py::none() : order;
  py::dict curve_seen, variant_seen;
  py::str default_label("default");
  for (Py_ssize_t i = 0; i < length(order); ++i) {
    Curve curve;
    curve.curve_type = item(order, py::int_(i));
    py::object info = item(item(plan.device, "CURVE_INFO"), curve.curve_type);
    curve.x_range = item(info, "x_range");
    curve.x = as_float64(c, curve.x_range).attr("reshape")(-1);
    curve.points = length(curve.x);
    Py_ssize_t curve_code = code_of(plan.curve_categories, curve_seen, curve.curve_type);
    py::object items = steal(PySequence_List(item(info, "variants").attr("items")().ptr()));
    for (Py_ssize_t v = 0; v < length(items); ++v) {
      py::object pair = steal(PySequence_Tuple(item(items, py::int_(v)).ptr()));
      if (length(pair) != 2) {
        PyErr_SetString(PyExc_ValueError, "a curve's variants must map labels to variant mappings");
        throw py::error_already_set();
      }
      py::object label = item(pair, py::int_(0));
      py::object text = PyUnicode_Check(label.ptr()) ? label : py::object(py::str(label));
      Py_ssize_t variant_code = code_of(plan.variant_categories, variant_seen, text);
      curve.records.push_back({plan.rows_per_device, item(pair, py::int_(1))});
      plan.rows_per_device += curve.points;
      for (Py_ssize_t p = 0; p < curve.points; ++p) {
        plan.curve_codes.append(py::int_(curve_code));
        plan.variant_codes.append(py::int_(variant_code));
      }
      plan.x_pattern.append(curve.x);
    }
    plan.curves.push_back(std::move(curve));
  }
  return plan;
}

// ---- models: a mapping, or the result of save_dump for a dump of one -------

// {"path", "checksum"[, "passphrase"][, "storage_options"]}: what save_dump
// returned, to be passed on to load_dump.
bool is_dump_reference(py::handle models) {
  if (!PyDict_Check(models.ptr())) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(models);
  if (!d.contains("path")) return false;
  py::object keys = steal(PySequence_Tuple(d.attr("keys")().ptr()));
  for (py::handle key : keys) {
    bool known = false;
    for (const char* name : {"path", "checksum", "passphrase", "storage_options"})
      known = known || (PyUnicode_Check(key.ptr()) && py::str(name).equal(key));
    if (!known) return false;
  }
  return true;
}

// The models of each dump this process has loaded, under everything load_dump
// was given. An entry is only ever the object that load_dump returned for a
// payload whose SHA-256 equals the key's checksum, so a fresh load could only
// give the same content (or fail for a reason outside the dump: a server that
// is gone). Kept for the life of the process (never freed, so nothing is
// released after the interpreter is finalised), at most a few entries.
constexpr Py_ssize_t kLoadedDumpsKept = 4;
PyObject* loaded_dumps = nullptr;  // dict
PyObject* loading_lock = nullptr;  // threading.RLock: one load per dump, whatever the worker threads

py::object cache_key(py::handle ref) {
  py::dict d = py::reinterpret_borrow<py::dict>(ref);
  auto get = [&](const char* name) { return d.attr("get")(name); };
  py::object path = get("path");
  py::object fspath = steal(PyOS_FSPath(path.ptr()));
  py::object options = get("storage_options");
  if (PyDict_Check(options.ptr())) options = steal(PySequence_Tuple(options.attr("items")().ptr()));
  return py::make_tuple(py::str(fspath.get_type()), fspath, get("checksum"), get("passphrase"), options);
}

py::object load_models_dump(const Call& c, py::handle ref) {
  py::object checksum = py::reinterpret_borrow<py::dict>(ref).attr("get")("checksum");
  if (!PyUnicode_Check(checksum.ptr()) || length(checksum) == 0)
    raise(c.name("ValueError"),
          "A models dump needs the 'checksum' that save_dump returned: each process loads it once and "
          "verifies it by that checksum.");
  py::object key = cache_key(ref);
  if (PyObject_Hash(key.ptr()) == -1) throw py::error_already_set();
  if (loaded_dumps == nullptr) {
    py::object threading = import_at_call(c.globals, "threading");
    loading_lock = threading.attr("RLock")().release().ptr();
    loaded_dumps = PyDict_New();
    if (loaded_dumps == nullptr) throw py::error_already_set();
  }
  py::dict cache = py::reinterpret_borrow<py::dict>(loaded_dumps);
  py::object lock = py::reinterpret_borrow<py::object>(loading_lock);
  auto cached = [&]() -> py::object {
    PyObject* hit = nullptr;
    if (PyDict_GetItemRef(cache.ptr(), key.ptr(), &hit) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(hit);
  };
  if (py::object hit = cached()) return hit;

  lock.attr("acquire")();
  py::object models;
  try {
    models = cached();
    if (!models) {
      py::object load_dump = import_at_call(c.globals, "zemlon.utils.mtdump").attr("load_dump");
      py::dict kwargs;
      for (const char* name : {"path", "checksum", "passphrase", "storage_options"})
        if (contains(ref, py::str(name))) kwargs[name] = item(ref, name);
      models = steal(PyObject_Call(load_dump.ptr(), py::tuple().ptr(), kwargs.ptr()));
      while (PyDict_GET_SIZE(cache.ptr()) >= kLoadedDumpsKept) {
        py::object oldest = next(iterate(cache));
        if (PyDict_DelItem(cache.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
      }
      cache[key] = models;
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return models;
}

py::object resolve_models(const Call& c, py::handle models) {
  if (is_dump_reference(models)) return load_models_dump(c, models);
  return py::reinterpret_borrow<py::object>(models);
}

// ---- the device rows --------------------------------------------------------

// The raw labels the table's own "NLD" transform reads.
py::list nld_labels() {
  py::list labels;
  for (const char* l : {"A", "B", "C", "D", "E"}) labels.append(l);
  return labels;
}

// The columns each device's row needs, selected up front so that a missing
// one is pandas' KeyError naming all of them before any model is asked; the
// whole table when a caller's transform may read anything.
py::object needed_columns(py::handle devices, const Plan& plan) {
  py::str transform_key("INPUT_TRANSFORM");
  if (contains(plan.device, transform_key)) {
    py::object transform = item(plan.device, transform_key);
    if (!is_native_function(transform, nld_input_transform)) return py::reinterpret_borrow<py::object>(devices);
    return item(devices, nld_labels());
  }
  py::object cols = item(plan.device, "BASE_INPUT_COLS");
  if (!PyList_CheckExact(cols.ptr())) return py::reinterpret_borrow<py::object>(devices);
  return item(devices, cols);
}

// ---- the result frame --------------------------------------------------------

const char* code_dtype(Py_ssize_t categories) {
  return categories < 127 ? "int8" : categories < 32767 ? "int16" : "int32";
}

py::object categorical(const Call& c, const py::list& codes, const py::list& categories, Py_ssize_t repeats) {
  py::object np = c.name("np");
  py::object pattern = np.attr("array")(codes, py::arg("dtype") = code_dtype(length(categories)));
  py::object all = np.attr("tile")(pattern, repeats);
  py::object index = c.name("pd").attr("Index")(categories);
  return c.name("pd").attr("Categorical").attr("from_codes")(all, py::arg("categories") = index);
}

py::object result_frame(const Call& c, py::handle devices, const Plan& plan, Py_ssize_t n, py::handle y,
                        py::handle y_std) {
  py::object np = c.name("np");
  py::object x_pattern = plan.x_pattern.empty() ? empty_doubles(c, 0) : np.attr("concatenate")(plan.x_pattern);
  py::dict columns;
  columns["device"] = devices.attr("index").attr("repeat")(plan.rows_per_device);
  columns["curve_type"] = categorical(c, plan.curve_codes, plan.curve_categories, n);
  columns["curve_variant"] = categorical(c, plan.variant_codes, plan.variant_categories, n);
  columns["x"] = np.attr("tile")(x_pattern, n);
  columns["y"] = y;
  columns["y_std"] = y_std;
  return c.name("pd").attr("DataFrame")(columns, py::arg("copy") = false);
}

// ---- progress over batches ---------------------------------------------------

// An optional library imported when it is first needed; its absence becomes
// an ImportError that names the extra to install (the library's own error
// kept as the context).
py::object import_extra(const Call& c, const char* dotted, const char* hint) {
  try {
    return import_at_call(c.globals, dotted);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object context = py::reinterpret_borrow<py::object>(e.value());
    e.restore();
    PyErr_Clear();
    raise(PyExc_ImportError, hint, context);
  }
}

py::object progress_bar(const Call& c, Py_ssize_t total) {
  py::object tqdm = import_extra(c, "tqdm",
                                 "progress=True needs tqdm, which is not installed. Please install it with "
                                 "'pip install tqdm' (zemlon's 'progress' extra)");
  return tqdm.attr("tqdm")(py::arg("total") = total, py::arg("unit") = "device",
                           py::arg("desc") = "predict_curves_for_devices");
}

// ---- the batched predictions -------------------------------------------------

class Batches {
 public:
  Batches(const Call& c, const Plan& plan, py::handle models, py::handle device_type, Doubles& y, Doubles& y_std)
      : c_(c), plan_(plan), models_(models), device_type_(device_type), y_(y), y_std_(y_std) {}

  // Devices [first, first + rows.size()) of the table, given as their row Series.
  void run(Py_ssize_t first, const std::vector<py::object>& rows) {
    py::str transform_key("INPUT_TRANSFORM");
    std::vector<py::object> statics;
    statics.reserve(rows.size());
    for (const py::object& row : rows) {
      // Late: a device entry (or its transform) may change between batches.
      if (contains(plan_.device, transform_key))
        statics.push_back(call(item(plan_.device, transform_key), row));
      else
        statics.push_back(row);
    }
    for (const Curve& curve : plan_.curves) predict_curve(first, curve, statics);
  }

 private:
  void predict_curve(Py_ssize_t first, const Curve& curve, const std::vector<py::object>& statics) {
    Py_ssize_t n_dev = static_cast<Py_ssize_t>(statics.size());
    Py_ssize_t n_var = static_cast<Py_ssize_t>(curve.records.size());
    Py_ssize_t points = curve.points;
    if (n_var == 0 || n_dev == 0) return;
    py::object models_of_type = item(models_, device_type_);
    py::object model = item(models_of_type, curve.curve_type);

    // The query of every device and variant from the one query builder, as
    // the single-curve path makes it, stacked: per device, per variant, P rows.
    py::object cols = item(plan_.device, "BASE_INPUT_COLS");
    std::vector<py::object> blocks;
    blocks.reserve(static_cast<std::size_t>(n_dev * n_var));
    Py_ssize_t stride = -1;
    for (Py_ssize_t d = 0; d < n_dev; ++d) {
      for (const Record& record : curve.records) {
        py::object values = static_input_values(c_, statics[static_cast<std::size_t>(d)], cols, record.mapping);
        py::object block = as_float64(c_, query_matrix(c_, values, curve.x_range));
        py::object shape = block.attr("shape");
        if (length(shape) != 2 || as_size(item(shape, py::int_(0))) != points ||
            (stride >= 0 && as_size(item(shape, py::int_(1))) != stride)) {
          PyErr_SetString(PyExc_ValueError,
                          "the model queries of one curve differ in shape between devices or variants");
          throw py::error_already_set();
        }
        stride = as_size(item(shape, py::int_(1)));
        blocks.push_back(std::move(block));
      }
    }
    Py_ssize_t rows = n_dev * n_var * points;
    py::object X_array = c_.name("np").attr("empty")(py::make_tuple(rows, stride), py::arg("dtype") = "float64");
    {
      Doubles X(X_array, true);
      if (X.size() != rows * stride) {
        PyErr_SetString(PyExc_ValueError, "unexpected query buffer size");
        throw py::error_already_set();
      }
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        Doubles block(blocks[b], false);
        if (block.size() != points * stride) {
          PyErr_SetString(PyExc_ValueError, "unexpected query buffer size");
          throw py::error_already_set();
        }
        std::memcpy(X.data() + static_cast<Py_ssize_t>(b) * points * stride, block.data(),
                    static_cast<std::size_t>(points * stride) * sizeof(double));
      }
    }
    blocks.clear();

    py::object main = call(c_.name("_predict_from_submodels"), model, X_array);
    py::object linear_name = steal(PyUnicode_Concat(
        steal(PyObject_Format(curve.curve_type.ptr(), py::str("").ptr())).ptr(), py::str(".linear").ptr()));
    py::object positive = steal(PyObject_RichCompare(plan_.auto_linear_blend.ptr(), integer(0).ptr(), Py_GT));
    py::object y = main;
    if (truthy(positive) && contains(models_of_type, linear_name)) {
      py::object companion = item(models_of_type, linear_name);
      py::object linear = call(c_.name("_predict_from_submodels"), companion, X_array);
      // The weights of one curve, computed once and laid along every block of P rows.
      py::object w = blend_weights(c_, curve.x_range, plan_.auto_linear_blend);
      py::object np = c_.name("np");
      py::object along = np.attr("broadcast_to")(np.attr("asarray")(w), py::make_tuple(points));
      py::object tiled = np.attr("tile")(along, n_dev * n_var);
      y = blend_matrices(c_, std::move(main), linear, [&] { return tiled; });
    }
    main = py::object();

    py::object np = c_.name("np");
    py::object mean = as_float64(c_, np.attr("mean")(y, py::arg("axis") = 0));
    py::object std = as_float64(c_, np.attr("std")(y, py::arg("axis") = 0));
    Doubles m(mean, false), s(std, false);
    if (m.size() != rows || s.size() != rows) {
      PyErr_SetString(PyExc_ValueError,
                      "models must predict one value per query row (a prediction matrix of submodels x rows)");
      throw py::error_already_set();
    }
    Py_ssize_t per_device = plan_.rows_per_device;
    for (Py_ssize_t d = 0; d < n_dev; ++d) {
      for (Py_ssize_t v = 0; v < n_var; ++v) {
        Py_ssize_t from = (d * n_var + v) * points;
        Py_ssize_t to = (first + d) * per_device + curve.records[static_cast<std::size_t>(v)].offset;
        std::memcpy(y_.data() + to, m.data() + from, static_cast<std::size_t>(points) * sizeof(double));
        std::memcpy(y_std_.data() + to, s.data() + from, static_cast<std::size_t>(points) * sizeof(double));
      }
    }
  }

  const Call& c_;
  const Plan& plan_;
  py::handle models_, device_type_;
  Doubles& y_;
  Doubles& y_std_;
};

// Each device through predict_curves_for_inputs as the namespace holds it now.
void per_device(const Call& c, const Plan& plan, py::handle models, py::handle device_type, py::handle config,
                Py_ssize_t first, const std::vector<py::object>& rows, Doubles& y, Doubles& y_std) {
  Py_ssize_t n_records = 0;
  for (const Curve& curve : plan.curves) n_records += static_cast<Py_ssize_t>(curve.records.size());
  for (std::size_t d = 0; d < rows.size(); ++d) {
    py::object records =
        call(c.name("predict_curves_for_inputs"), models, rows[d], device_type, plan.order, config);
    records = steal(PySequence_List(records.ptr()));
    if (length(records) != n_records) {
      PyErr_SetString(PyExc_ValueError, "predict_curves_for_inputs gave a record count that the device entry does not");
      throw py::error_already_set();
    }
    Py_ssize_t r = 0;
    for (const Curve& curve : plan.curves) {
      for (const Record& record : curve.records) {
        py::object rec = item(records, py::int_(r++));
        py::object mean = as_float64(c, item(rec, "y_coords"));
        py::object std = as_float64(c, item(rec, "y_coords_std"));
        Doubles m(mean, false), s(std, false);
        if (m.size() != curve.points || s.size() != curve.points) {
          PyErr_SetString(PyExc_ValueError, "a curve record's length differs from its x grid");
          throw py::error_already_set();
        }
        Py_ssize_t to = (first + static_cast<Py_ssize_t>(d)) * plan.rows_per_device + record.offset;
        std::memcpy(y.data() + to, m.data(), static_cast<std::size_t>(curve.points) * sizeof(double));
        std::memcpy(y_std.data() + to, s.data(), static_cast<std::size_t>(curve.points) * sizeof(double));
      }
    }
  }
}

// ---- Dask --------------------------------------------------------------------

// A Dask DataFrame, recognised without importing Dask: one can exist only
// once dask.dataframe has been imported.
bool is_dask_frame(py::handle devices) {
  PyObject* module = nullptr;
  if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "dask.dataframe", &module) < 0) throw py::error_already_set();
  if (module == nullptr) return false;
  py::object dd = py::reinterpret_steal<py::object>(module);
  PyObject* frame_type = nullptr;
  if (PyObject_GetOptionalAttrString(dd.ptr(), "DataFrame", &frame_type) < 0) throw py::error_already_set();
  if (frame_type == nullptr) return false;
  py::object holder = py::reinterpret_steal<py::object>(frame_type);
  int r = PyObject_IsInstance(devices.ptr(), frame_type);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object import_dask(const Call& c, const char* dotted) {
  return import_extra(c, dotted,
                      "Dask DataFrames of devices need dask[distributed], which is not installed. Please install it "
                      "with 'pip install \"dask[dataframe,distributed]\"' (zemlon's 'dask' extra)");
}

// The distributed client that would run a graph now, or None.
py::object active_client(const Call& c) {
  py::object scheduler = import_dask(c, "dask.base").attr("get_scheduler")();
  py::object owner = py::getattr(scheduler, "__self__", py::none());
  if (owner.is_none()) return py::none();
  PyObject* module = nullptr;
  if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "distributed", &module) < 0) throw py::error_already_set();
  if (module == nullptr) return py::none();
  py::object distributed = py::reinterpret_steal<py::object>(module);
  int r = PyObject_IsInstance(owner.ptr(), distributed.attr("Client").ptr());
  if (r < 0) throw py::error_already_set();
  return r ? owner : py::none();
}

py::object dask_frame(const Call& c, py::handle models, py::handle devices, py::handle device_type,
                      py::handle curve_types, py::handle config, py::handle batch_size) {
  import_dask(c, "dask.dataframe");
  // The result's meta: the same call on the table's empty pandas meta (checks
  // the labels and, for a models mapping, the models; loads no dump).
  py::object self = c.name("predict_curves_for_devices");
  py::object meta = self(models, devices.attr("_meta"), device_type, curve_types, config);

  py::object shipped = py::reinterpret_borrow<py::object>(models);
  if (!is_dump_reference(models)) {
    // Sent to every worker once, then referred to by key in each task.
    py::object client = active_client(c);
    if (!client.is_none()) {
      py::list one;
      one.append(models);
      shipped = item(client.attr("scatter")(one, py::arg("broadcast") = true), py::int_(0));
    }
  }
  return devices.attr("map_partitions")(c.name("_predict_devices_partition"), shipped, device_type, curve_types,
                                        config, batch_size, py::arg("meta") = meta);
}

Py_ssize_t positive_batch_size(const Call& c, py::handle batch_size) {
  py::object index = steal(PyNumber_Index(batch_size.ptr()));
  Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
  if (n == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    n = 0;
  }
  if (n < 1) raise(c.name("ValueError"), message("batch_size must be a positive integer, got ", batch_size));
  return n;
}

}  // namespace

py::object predict_curves_for_devices(const Call& c) {
  py::handle models = c[0], devices = c[1], device_type = c[2], curve_types = c[3], config = c[4],
             batch_size_arg = c[5], progress = c[6];
  Py_ssize_t batch_size = positive_batch_size(c, batch_size_arg);
  bool show_progress = truthy(progress);
  if (is_dask_frame(devices)) return dask_frame(c, models, devices, device_type, curve_types, config, batch_size_arg);

  int is_frame = PyObject_IsInstance(devices.ptr(), c.name("pd").attr("DataFrame").ptr());
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame)
    raise(c.name("TypeError"), message("devices must be a pandas DataFrame (one row per device) or a Dask "
                                       "DataFrame, not ",
                                       py::str(Py_TYPE(devices.ptr())->tp_name)));

  // Everything that can be checked cheaply is checked before any model is asked.
  Plan plan = make_plan(c, device_type, curve_types, config);
  bool dump = is_dump_reference(models);
  if (!dump) {
    py::object models_of_type = item(models, device_type);
    for (const Curve& curve : plan.curves) item(models_of_type, curve.curve_type);
  }
  py::object table = needed_columns(devices, plan);
  Py_ssize_t n = length(devices);

  py::object y_array = empty_doubles(c, n * plan.rows_per_device);
  py::object std_array = empty_doubles(c, n * plan.rows_per_device);
  if (n > 0) {
    py::object resolved = resolve_models(c, models);
    // A curve of one point is reduced by numpy along its rows (pairwise); the
    // stacked matrix would be reduced row by row, so such curves go device by device.
    bool batched = is_native_function(c.name("predict_curves_for_inputs"), predict_curves_for_inputs) &&
                   is_native_function(c.name("_predict_single_curve"), predict_single_curve);
    for (const Curve& curve : plan.curves) batched = batched && curve.points >= 2;
    py::object bar = show_progress ? progress_bar(c, n) : py::object();
    try {
      Doubles y(y_array, true), y_std(std_array, true);
      if (y.size() != n * plan.rows_per_device || y_std.size() != n * plan.rows_per_device) {
        PyErr_SetString(PyExc_ValueError, "unexpected result buffer size");
        throw py::error_already_set();
      }
      Batches batches(c, plan, resolved, device_type, y, y_std);
      // The batched path reads only the columns it needs; each device through
      // predict_curves_for_inputs gets its whole row, as a caller would pass it.
      py::object rows_of = (batched ? table : py::reinterpret_borrow<py::object>(devices)).attr("iloc");
      for (Py_ssize_t first = 0; first < n; first += batch_size) {
        Py_ssize_t last = first + batch_size < n ? first + batch_size : n;
        std::vector<py::object> rows;
        rows.reserve(static_cast<std::size_t>(last - first));
        for (Py_ssize_t i = first; i < last; ++i) rows.push_back(item(rows_of, py::int_(i)));
        if (batched)
          batches.run(first, rows);
        else
          per_device(c, plan, resolved, device_type, config, first, rows, y, y_std);
        if (bar) bar.attr("update")(last - first);
      }
    } catch (...) {
      if (bar) bar.attr("close")();
      throw;
    }
    if (bar) bar.attr("close")();
  }
  return result_frame(c, devices, plan, n, y_array, std_array);
}

py::object predict_devices_partition(const Call& c) {
  py::handle devices = c[0], models = c[1], device_type = c[2], curve_types = c[3], config = c[4],
             batch_size = c[5];
  py::dict kwargs;
  kwargs["batch_size"] = batch_size;
  py::tuple args = py::make_tuple(models, devices, device_type, curve_types, config);
  return steal(PyObject_Call(c.name("predict_curves_for_devices").ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace zemlon::mos_utils
