// The predictions of a batch of devices. A model's predict costs mostly per
// call on the 101 rows of one curve, so every submodel of a curve predicts
// once per batch, on the stacked query rows of all its devices and variants.
// The query rows of each device come from the one query builder
// (static_input_values), the blend from the one blend (blend_matrices) and the
// weights from `_smoothstep`, once per curve. Everything after the
// predictions is elementwise or a reduction over the submodel axis, so a
// stacked matrix gives every device what its own matrix would: the same bits
// for models that predict each row on its own (trees), within a few ulps for
// models whose kernels round a row by its position in the call (BLAS).
#include "core/parallel.hpp"
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/device_entry.hpp"
#include "curve/mos_utils/float_arrays.hpp"
#include "curve/mos_utils/devices.hpp"
#include "curve/mos_utils/fast_paths.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <optional>

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

// The stacked query written straight from the devices' values, where every
// step of the per-record path below would take its shortcut and so only copy
// values: each device's base inputs are read once for all its variants, and
// no array is made per record. Nothing where any step would not.
std::optional<py::object> direct_stacked_queries(const Call& c, const Plan& plan, const Curve& curve,
                                                 const std::vector<py::object>& statics, LabelMemo& labels,
                                                 int threads) {
  if (!stands_for(c, FastPath::StackedQueries)) return std::nullopt;
  auto x = exact_float64(curve.x_range);
  if (!x || x->ndim() != 1 || x->shape(0) != curve.points) return std::nullopt;
  std::vector<std::vector<double>> variants;
  bool any_variant = false;
  for (const Record& record : curve.records) {
    auto v = direct_variant(record.mapping);
    if (!v || (!variants.empty() && v->size() != variants.front().size())) return std::nullopt;
    any_variant = any_variant || !v->empty();
    variants.push_back(std::move(*v));
  }
  py::object cols = base_input_cols(plan.device);
  std::vector<std::vector<double>> bases;
  bases.reserve(statics.size());
  for (const py::object& device_statics : statics) {
    auto base = direct_static_inputs(c, device_statics, cols, any_variant, &labels);
    if (!base || (!bases.empty() && base->size() != bases.front().size())) return std::nullopt;
    bases.push_back(std::move(*base));
  }
  if (bases.empty() || variants.empty()) return std::nullopt;

  const Py_ssize_t points = curve.points;
  const std::size_t k = bases.front().size(), m = variants.front().size();
  const Py_ssize_t width = static_cast<Py_ssize_t>(k + m + 1);
  const Py_ssize_t rows = static_cast<Py_ssize_t>(bases.size() * variants.size()) * points;
  py::object X_array = c.name("np").attr("empty")(py::make_tuple(rows, width), py::arg("dtype") = "float64");
  Float64Buffer X(X_array, true);
  Float64Buffer::required(X);
  if (X.size() != rows * width) raise(PyExc_ValueError, "unexpected query buffer size");
  std::vector<double> xs(static_cast<std::size_t>(points));
  for (Py_ssize_t i = 0; i < points; ++i) xs[static_cast<std::size_t>(i)] = at(*x, i);
  // Each device's rows, on the engine's threads where it has them: pure copies into X, whose
  // buffer view this frame holds.
  auto device_rows = [&](std::size_t b) {
    std::vector<double> row(static_cast<std::size_t>(width));
    std::copy(bases[b].begin(), bases[b].end(), row.begin());
    Py_ssize_t r = static_cast<Py_ssize_t>(b * variants.size()) * points;
    for (const std::vector<double>& variant : variants) {
      std::copy(variant.begin(), variant.end(), row.begin() + static_cast<std::ptrdiff_t>(k));
      for (Py_ssize_t i = 0; i < points; ++i, ++r) {
        row.back() = xs[static_cast<std::size_t>(i)];
        std::memcpy(X.bytes(r * width), row.data(), row.size() * sizeof(double));
      }
    }
  };
  if (threads > 1) {
    WithoutGil unlocked;
    parallel::run(threads, bases.size(), device_rows);
  } else {
    for (std::size_t b = 0; b < bases.size(); ++b) device_rows(b);
  }
  return X_array;
}

}  // namespace

py::object stacked_queries(const Call& c, const Plan& plan, const Curve& curve, const std::vector<py::object>& statics,
                           LabelMemo& labels, int threads) {
  if (auto direct = direct_stacked_queries(c, plan, curve, statics, labels, threads)) return std::move(*direct);
  py::object cols = base_input_cols(plan.device);
  const Py_ssize_t points = curve.points;
  std::vector<py::object> blocks;
  blocks.reserve(statics.size() * curve.records.size());
  Py_ssize_t width = -1;
  for (const py::object& device_statics : statics) {
    for (const Record& record : curve.records) {
      py::object values = static_input_values(c, device_statics, cols, record.mapping);
      py::object block = as_float64(c, query_matrix(c, values, curve.x_range));
      py::object shape = block.attr("shape");
      if (length(shape) != 2 || as_size(item(shape, py::int_(0))) != points ||
          (width >= 0 && as_size(item(shape, py::int_(1))) != width))
        raise(PyExc_ValueError, "the model queries of one curve differ in shape between devices or variants");
      width = as_size(item(shape, py::int_(1)));
      blocks.push_back(std::move(block));
    }
  }
  const Py_ssize_t rows = static_cast<Py_ssize_t>(blocks.size()) * points;
  py::object X_array = c.name("np").attr("empty")(py::make_tuple(rows, width), py::arg("dtype") = "float64");
  Float64Buffer X(X_array, true);
  Float64Buffer::required(X);
  if (X.size() != rows * width) raise(PyExc_ValueError, "unexpected query buffer size");
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    Float64Buffer block(blocks[b]);
    Float64Buffer::required(block);
    if (block.size() != points * width) raise(PyExc_ValueError, "unexpected query buffer size");
    std::memcpy(X.bytes(static_cast<Py_ssize_t>(b) * points * width), block.bytes(),
                static_cast<std::size_t>(points * width) * sizeof(double));
  }
  return X_array;
}

namespace {

// numpy's mean and std over the submodels, computed straight into the
// result's columns, on the engine's threads where it has them; false where
// numpy must decide (not a plain float64 matrix of one value per query row,
// mean or std replaced, a NaN, a floating-point condition), the columns then
// to be written again.
bool spread_into(const Call& c, const Engine& engine, py::handle y, Py_ssize_t rows, Py_ssize_t chunks,
                 Py_ssize_t points, const std::function<Py_ssize_t(Py_ssize_t)>& place, Float64Buffer& y_out,
                 Float64Buffer& std_out) {
  // The names first: looking them up may run Python code, which could reshape y.
  if (!stands_for(c, FastPath::ColumnSpread)) return false;
  Float64Buffer pinned(y);  // held from here on (and while the GIL is released): y cannot be resized
  if (!pinned.valid()) return false;
  auto m = exact_float64(y);
  if (!m || m->ndim() != 2 || !(m->flags() & py::array::c_style) || m->shape(0) < 1 || m->shape(1) != rows ||
      rows < 2)
    return false;
  const double* Y = static_cast<const double*>(m->data());
  const auto n = static_cast<std::size_t>(m->shape(0));
  std::vector<Py_ssize_t> to(static_cast<std::size_t>(chunks));
  for (Py_ssize_t k = 0; k < chunks; ++k) to[static_cast<std::size_t>(k)] = place(k);
  std::atomic<bool> clean{true};
  auto spread = [&](std::size_t k) {
    const std::size_t from = k * static_cast<std::size_t>(points);
    if (!column_spread(Y + from, n, static_cast<std::size_t>(rows), static_cast<std::size_t>(points),
                       reinterpret_cast<double*>(y_out.bytes(to[k])), reinterpret_cast<double*>(std_out.bytes(to[k]))))
      clean = false;
  };
  if (engine.threads > 1) {
    WithoutGil unlocked;
    parallel::run(engine.threads, to.size(), spread);
  } else {
    for (std::size_t k = 0; k < to.size(); ++k) spread(k);
  }
  return clean;
}

void predict_curve(const Call& c, const Plan& plan, py::handle models, py::handle device_type, Py_ssize_t first,
                   const Curve& curve, const std::vector<py::object>& statics, LabelMemo& labels, Float64Buffer& y_out,
                   Float64Buffer& std_out, const Engine& engine) {
  const Py_ssize_t n_dev = static_cast<Py_ssize_t>(statics.size());
  const Py_ssize_t n_var = static_cast<Py_ssize_t>(curve.records.size());
  const Py_ssize_t points = curve.points;
  if (n_var == 0 || n_dev == 0) return;
  py::object models_of_type = item(models, device_type);
  py::object model = item(models_of_type, curve.curve_type);
  py::object X = stacked_queries(c, plan, curve, statics, labels, engine.threads);
  const Py_ssize_t rows = n_dev * n_var * points;

  py::object y = submodel_predictions(c, engine, model, query_for(c, model, curve, X));
  py::object linear_name = companion_name(curve.curve_type);
  if (blends(plan.auto_linear_blend) && contains(models_of_type, linear_name)) {
    py::object companion = item(models_of_type, linear_name);
    py::object linear = submodel_predictions(c, engine, companion, query_for(c, companion, curve, X));
    // The weights of one curve, computed once and laid along every block of P rows.
    py::object w = blend_weights(c, curve.x_range, plan.auto_linear_blend);
    py::object np = c.name("np");
    py::object along = np.attr("broadcast_to")(np.attr("asarray")(w), py::make_tuple(points));
    py::object tiled = np.attr("tile")(along, n_dev * n_var);
    y = blend_matrices(c, std::move(y), linear, [&] { return tiled; });
  }

  auto place = [&](Py_ssize_t k) {  // chunk k = d * n_var + v
    return (first + k / n_var) * plan.rows_per_device + curve.records[static_cast<std::size_t>(k % n_var)].offset;
  };
  if (spread_into(c, engine, y, rows, n_dev * n_var, points, place, y_out, std_out)) return;
  py::object np = c.name("np");
  py::object mean = as_float64(c, np.attr("mean")(y, py::arg("axis") = 0));
  py::object std = as_float64(c, np.attr("std")(y, py::arg("axis") = 0));
  Float64Buffer m(mean), s(std);
  Float64Buffer::required(m);
  Float64Buffer::required(s);
  if (m.size() != rows || s.size() != rows)
    raise(PyExc_ValueError, "models must predict one value per query row (a prediction matrix of submodels x rows)");
  for (Py_ssize_t d = 0; d < n_dev; ++d) {
    for (Py_ssize_t v = 0; v < n_var; ++v) {
      Py_ssize_t from = (d * n_var + v) * points;
      Py_ssize_t to = place(d * n_var + v);
      std::memcpy(y_out.bytes(to), m.bytes(from), static_cast<std::size_t>(points) * sizeof(double));
      std::memcpy(std_out.bytes(to), s.bytes(from), static_cast<std::size_t>(points) * sizeof(double));
    }
  }
}

// ---- the automatic batch size ----------------------------------------------

// The widest row a model passes from layer to layer, as far as its public
// fitted attributes tell: the inputs it was fitted on (n_features_in_) and
// every network layer (coefs_), through ensembles, pipelines and target
// transformers. Only a hint for the batch size, which never changes a
// result: an attribute that cannot be read is passed over, and a few dozen
// objects are looked at in all.
struct WidthScan {
  Py_ssize_t widest = 0;
  int visited = 0;
};

constexpr int kWidthScanObjects = 64;

// An attribute that raises an ordinary error is absent here; anything else
// (KeyboardInterrupt, SystemExit) goes on.
py::object readable_attr(py::handle o, const char* name) {
  try {
    return optional_attr(o, name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

void widen(WidthScan& scan, py::handle size) {
  if (!size || !PyLong_Check(size.ptr())) return;
  Py_ssize_t n = PyLong_AsSsize_t(size.ptr());
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  scan.widest = std::max(scan.widest, n);
}

void scan_width(WidthScan& scan, py::handle model, int depth) {
  if (!model || depth > 6 || scan.visited >= kWidthScanObjects) return;
  ++scan.visited;
  widen(scan, readable_attr(model, "n_features_in_"));
  if (py::object coefs = readable_attr(model, "coefs_"); coefs && (PyList_Check(coefs.ptr()) || PyTuple_Check(coefs.ptr()))) {
    py::object layers = steal(PySequence_Tuple(coefs.ptr()));
    for (py::handle layer : layers) {
      py::object shape = readable_attr(layer, "shape");
      if (shape && PyTuple_Check(shape.ptr()))
        for (py::handle dim : shape) widen(scan, dim);
    }
  }
  for (const char* inner : {"regressor_", "final_estimator_"}) scan_width(scan, readable_attr(model, inner), depth + 1);
  for (const char* many : {"estimators_", "steps"}) {
    py::object parts = readable_attr(model, many);
    if (!parts || !(PyList_Check(parts.ptr()) || PyTuple_Check(parts.ptr()))) continue;
    py::object snapshot = steal(PySequence_Tuple(parts.ptr()));
    for (py::handle part : snapshot) {
      // A pipeline's steps are (name, estimator) pairs.
      if (PyTuple_Check(part.ptr()) && PyTuple_GET_SIZE(part.ptr()) == 2) part = PyTuple_GET_ITEM(part.ptr(), 1);
      scan_width(scan, part, depth + 1);
    }
  }
}

}  // namespace

// A model's predict costs a fixed amount per call and, per row, a pass of its
// widest activation through memory. The batch is sized so that the largest
// call's widest activation stays near a few megabytes, where it is still
// cached between layers, but never so small that the per-call cost dominates:
// the devices per batch are the rows wanted per call over the rows one device
// gives the largest curve. The sizes of a batch change no result.
Py_ssize_t automatic_batch_size(const Plan& plan, py::handle models, py::handle device_type) {
  constexpr Py_ssize_t kActivationBytes = Py_ssize_t{8} << 20;
  constexpr Py_ssize_t kFewestRows = 8192, kMostRows = 131072;
  constexpr Py_ssize_t kFallbackWidth = 64;  // models that tell nothing of their width
  WidthScan scan;
  Py_ssize_t rows_per_call = 0;
  py::object models_of_type;
  try {
    models_of_type = item(models, device_type);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  for (const Curve& curve : plan.curves) {
    rows_per_call = std::max(rows_per_call, static_cast<Py_ssize_t>(curve.records.size()) * curve.points);
    if (!models_of_type) continue;
    for (py::object name : {py::reinterpret_borrow<py::object>(curve.curve_type), companion_name(curve.curve_type)}) {
      PyObject* model = nullptr;
      if (PyDict_Check(models_of_type.ptr())) {
        if (PyDict_GetItemRef(models_of_type.ptr(), name.ptr(), &model) < 0) PyErr_Clear();
      }
      scan_width(scan, py::reinterpret_steal<py::object>(model), 0);
    }
  }
  Py_ssize_t width = scan.widest > 0 ? std::min<Py_ssize_t>(scan.widest, Py_ssize_t{1} << 30) : kFallbackWidth;
  Py_ssize_t rows = std::clamp(kActivationBytes / (width * Py_ssize_t{8}), kFewestRows, kMostRows);
  return std::max<Py_ssize_t>(1, rows / std::max<Py_ssize_t>(1, rows_per_call));
}

void predict_batch(const Call& c, const Plan& plan, py::handle models, py::handle device_type, Py_ssize_t first,
                   const std::vector<py::object>& rows, Float64Buffer& y, Float64Buffer& y_std,
                   const Engine& engine) {
  std::vector<py::object> statics;
  statics.reserve(rows.size());
  // Late: a device entry (or its transform) may change between batches.
  for (const py::object& row : rows) statics.push_back(static_inputs(plan.device, row));
  LabelMemo labels;
  for (const Curve& curve : plan.curves)
    predict_curve(c, plan, models, device_type, first, curve, statics, labels, y, y_std, engine);
}

void predict_each(const Call& c, const Plan& plan, py::handle models, py::handle device_type, py::handle config,
                  Py_ssize_t first, const std::vector<py::object>& rows, Float64Buffer& y, Float64Buffer& y_std) {
  Py_ssize_t n_records = 0;
  for (const Curve& curve : plan.curves) n_records += static_cast<Py_ssize_t>(curve.records.size());
  for (std::size_t d = 0; d < rows.size(); ++d) {
    py::object records =
        call(c.name("predict_curves_for_inputs"), models, rows[d], device_type, plan.order, config);
    records = steal(PySequence_List(records.ptr()));
    if (length(records) != n_records)
      raise(PyExc_ValueError, "predict_curves_for_inputs gave a record count that the device entry does not");
    Py_ssize_t r = 0;
    for (const Curve& curve : plan.curves) {
      for (const Record& record : curve.records) {
        py::object rec = item(records, py::int_(r++));
        py::object mean = as_float64(c, item(rec, "y_coords"));
        py::object std = as_float64(c, item(rec, "y_coords_std"));
        Float64Buffer m(mean), s(std);
        Float64Buffer::required(m);
        Float64Buffer::required(s);
        if (m.size() != curve.points || s.size() != curve.points)
          raise(PyExc_ValueError, "a curve record's length differs from its x grid");
        Py_ssize_t to = (first + static_cast<Py_ssize_t>(d)) * plan.rows_per_device + record.offset;
        std::memcpy(y.bytes(to), m.bytes(), static_cast<std::size_t>(curve.points) * sizeof(double));
        std::memcpy(y_std.bytes(to), s.bytes(), static_cast<std::size_t>(curve.points) * sizeof(double));
      }
    }
  }
}

}  // namespace zemlon::mos_utils::devices
