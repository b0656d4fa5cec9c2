// predict_curves_for_devices, in the pieces it is made of: the plan (which
// rows a device gets, from the device entry), the batches (the models asked
// once per curve and batch of devices), the per-process cache of models
// loaded from a dump, and the Dask path (one call per partition).
#pragma once

#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/float_arrays.hpp"

#include <vector>

namespace zemlon::mos_utils::devices {

// ---- device_plan.cpp ----------------------------------------------------------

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
  py::list names;  // the query's columns: base inputs, the variants' bias names, x
};

// What every device of one call gets, read from the device entry once.
struct Plan {
  py::object device;  // the device entry
  py::object order;   // the curve types asked for (a list snapshot), or None
  py::object auto_linear_blend;
  std::vector<Curve> curves;
  Py_ssize_t rows_per_device = 0;
  // Per row of one device: curve type and variant codes; the x grids in row order.
  py::list curve_codes, variant_codes, curve_categories, variant_categories;
  py::list x_pattern;
};

Plan make_plan(const Call& c, py::handle device_type, py::handle curve_types, py::handle config);
// The long frame of n devices from the filled y and y_std columns.
py::object result_frame(const Call& c, py::handle devices, const Plan& plan, Py_ssize_t n, py::handle y,
                        py::handle y_std);
// `values` as a C-contiguous float64 array (the array itself when it is one).
py::object as_float64(const Call& c, py::handle values);
// A new 1-D float64 array of n elements, made by the namespace's numpy.
py::object empty_doubles(const Call& c, Py_ssize_t n);

// ---- device_checks.cpp: the caller's mistakes, each named before any model is asked

// The curve types asked for: one curve type given as a str is that one curve.
py::object selected_curves(py::handle curve_types);
// A curve type the device entry lacks is a KeyError naming the known ones.
void require_known_curve(py::handle device, py::handle device_type, py::handle curve_type);
// models[device_type] and the main model of every curve asked for, each
// taking the curve's query (its width and, where it kept them, its feature
// names in order), unless models refers to a dump (checked once loaded).
void require_models(const Call& c, py::handle models, py::handle device_type, const Plan& plan);
// A model fitted on a DataFrame with the query's names in order is handed the
// query as a DataFrame of those columns over the same array (the values it
// reads are the same bits); any other model gets the array.
py::object query_for(const Call& c, py::handle model, const Curve& curve, py::handle X);
// Every numeric input of every device finite, else a ValueError naming the first device and column.
void require_finite_inputs(const Call& c, py::handle table);
// The columns of `devices` that each device's row needs (all of them where a
// caller's transform may read anything); a missing one is named with the
// columns the device type needs.
py::object input_table(py::handle devices, const Plan& plan, py::handle device_type, py::handle config);
// Every device labelled once: the labels are what tells devices apart in the result.
void require_unique_labels(py::handle devices);

// ---- native_engine.cpp ----------------------------------------------------------

// Who predicts: the models' own predict, or the native engine on `threads` threads.
struct Engine {
  bool native = false;
  int threads = 1;
};
// Releases the GIL for the scope; the work inside owns no Python reference.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};
// engine ("models" or "native") and n_jobs (a nonzero int; -1 is all cores), or ValueError.
Engine engine_choice(py::handle engine, py::handle n_jobs);
// While the engine runs threads of its own, the BLAS pools of the process are
// held to one thread (threadpoolctl, scikit-learn's dependency): the returned
// limiter, whose restore_original_limits() ends it; None where nothing is limited.
py::object limit_blas(const Call& c, const Engine& engine);
void restore_blas(py::handle limiter);
// The matrix `_predict_from_submodels(model, X)` gives (submodels x rows), by the chosen engine.
py::object submodel_predictions(const Call& c, const Engine& engine, py::handle model, py::handle X);

// ---- device_batches.cpp -------------------------------------------------------

// The stacked query of one curve: per device (statics: each device's inputs
// as the base columns are selected from them), per variant, P rows, in one new float64 matrix
// (written on `threads` threads where its rows are plain copies).
py::object stacked_queries(const Call& c, const Plan& plan, const Curve& curve, const std::vector<py::object>& statics,
                           LabelMemo& labels, int threads = 1);

// Devices [first, first + rows.size()) of the table, given as their row
// Series, into y and y_std: every submodel of a curve predicts once for all of them.
void predict_batch(const Call& c, const Plan& plan, py::handle models, py::handle device_type, Py_ssize_t first,
                   const std::vector<py::object>& rows, Float64Buffer& y, Float64Buffer& y_std,
                   const Engine& engine = {});
// The devices per batch when the caller gives none: sized from the work (the
// rows of the largest curve, the models' widest layer).
Py_ssize_t automatic_batch_size(const Plan& plan, py::handle models, py::handle device_type);
// The same devices through predict_curves_for_inputs as the namespace holds it now.
void predict_each(const Call& c, const Plan& plan, py::handle models, py::handle device_type, py::handle config,
                  Py_ssize_t first, const std::vector<py::object>& rows, Float64Buffer& y, Float64Buffer& y_std);

// ---- model_cache.cpp ----------------------------------------------------------

// Whether `models` is what save_dump returned ({"path", "checksum", ...}).
bool is_dump_reference(py::handle models);
// The models mapping: `models` itself, or the dump it refers to, loaded once per process.
py::object resolve_models(const Call& c, py::handle models);

// ---- device_dask.cpp ----------------------------------------------------------

// Whether `devices` is a Dask DataFrame (without importing Dask).
bool is_dask_frame(py::handle devices);
// The lazy result of a Dask DataFrame of devices.
py::object dask_frame(const Call& c, py::handle models, py::handle devices, py::handle device_type,
                      py::handle curve_types, py::handle config, py::handle batch_size, py::handle progress,
                      py::handle engine, py::handle n_jobs);

// ---- array_reuse.cpp ----------------------------------------------------------

// While one lives, the large numpy arrays this thread's context makes reuse
// the blocks freed before them, where the environment fixed glibc's mmap
// threshold (Distributed's workers); the blocks kept go back when the last one ends.
class ReusedArrays {
 public:
  explicit ReusedArrays(const Call& c);
  ~ReusedArrays();
  ReusedArrays(const ReusedArrays&) = delete;
  ReusedArrays& operator=(const ReusedArrays&) = delete;

 private:
  py::object previous_;  // the context's handler before, put back at the end
};

// ---- devices.cpp --------------------------------------------------------------

// An optional library imported at call time; its absence is an ImportError
// saying which extra to install, with the library's own error as its context.
py::object import_extra(const Call& c, const char* dotted, const char* hint);

}  // namespace zemlon::mos_utils::devices
