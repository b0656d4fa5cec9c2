// The per-submodel predictions of one curve's model on its stacked query
// rows, by the engine the caller chose. The native engine evaluates every
// submodel it compiled in blocks of rows on the pool's threads, with the GIL
// released and no Python object touched; any other submodel, and one whose
// values its own predict would refuse, predicts with its own predict
// afterwards (so no library's threads run beside the engine's). The matrix is
// the one `_predict_from_submodels` makes, row for row.
#include "core/parallel.hpp"
#include "curve/mos_utils/devices.hpp"
#include "curve/mos_utils/native_compile.hpp"

#include <atomic>
#include <cmath>
#include <cstring>

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

constexpr std::size_t kBlockRows = 256;  // a block's widest layer stays in the core's L2 cache

// What the default engine would give: the namespace's `_predict_from_submodels`.
py::object by_models(const Call& c, py::handle model, py::handle X) {
  return call(c.name("_predict_from_submodels"), model, X);
}

}  // namespace

Engine engine_choice(py::handle engine, py::handle n_jobs) {
  Engine e;
  if (PyUnicode_Check(engine.ptr()) && py::str("native").equal(engine))
    e.native = true;
  else if (!(PyUnicode_Check(engine.ptr()) && py::str("models").equal(engine)))
    raise(PyExc_ValueError, message("engine must be \"models\" or \"native\", got ", py::repr(engine)));
  long jobs = 0;
  if (PyLong_Check(n_jobs.ptr()) && !PyBool_Check(n_jobs.ptr())) {
    int overflow = 0;
    jobs = PyLong_AsLongAndOverflow(n_jobs.ptr(), &overflow);
    if (overflow) jobs = 0;
  }
  if (jobs == 0 || jobs < -1024 || jobs > 1024)
    raise(PyExc_ValueError,
          message("n_jobs must be a nonzero integer (1 for one thread, -1 for all cores), got ", py::repr(n_jobs)));
  e.threads = parallel::threads_for(jobs);
  return e;
}

py::object limit_blas(const Call& c, const Engine& engine) {
  if (!engine.native || engine.threads <= 1) return py::none();
  py::object threadpoolctl;
  try {
    threadpoolctl = import_at_call(c.globals, "threadpoolctl");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();  // without it there is no pool it could have limited either
  }
  return threadpoolctl.attr("threadpool_limits")(py::arg("limits") = 1, py::arg("user_api") = "blas");
}

void restore_blas(py::handle limiter) {
  if (!limiter.is_none()) limiter.attr("restore_original_limits")();
}

py::object submodel_predictions(const Call& c, const Engine& engine, py::handle model, py::handle X) {
  if (!engine.native || !is_native_function(c.name("_predict_from_submodels"), predict_from_submodels))
    return by_models(c, model, X);
  // The query must be finite float64 rows: anything else is left to the models' own checks.
  auto query = exact_float64(X);
  if (!query || query->ndim() != 2 || !(query->flags() & py::array::c_style) ||
      !(query->flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
    return by_models(c, model, X);
  // Held while the GIL is released: an array with an exported buffer cannot be resized.
  Float64Buffer pinned(X);
  if (!pinned.valid()) return by_models(c, model, X);
  const auto rows = static_cast<std::size_t>(query->shape(0)), width = static_cast<std::size_t>(query->shape(1));
  const double* x = static_cast<const double*>(query->data());
  if (!native::all_finite(x, rows * width)) return by_models(c, model, X);

  // The submodels as `_predict_from_submodels` takes them.
  int is_ensemble = PyObject_IsInstance(model.ptr(), c.name("VotingRegressor").ptr());
  if (is_ensemble < 0) throw py::error_already_set();
  py::object submodels;
  if (is_ensemble) {
    submodels = steal(PySequence_Tuple(model.attr("estimators_").ptr()));
  } else {
    int has_predict = PyObject_HasAttrWithError(model.ptr(), py::str("predict").ptr());
    if (has_predict < 0) throw py::error_already_set();
    if (!has_predict) return by_models(c, model, X);
    submodels = py::make_tuple(model);
  }
  const auto n_sub = static_cast<std::size_t>(PyTuple_GET_SIZE(submodels.ptr()));
  if (n_sub == 0 || rows == 0) return by_models(c, model, X);

  std::vector<std::shared_ptr<const native::Program>> programs(n_sub);
  for (std::size_t s = 0; s < n_sub; ++s)
    programs[s] = native::compiled(c, PyTuple_GET_ITEM(submodels.ptr(), s), width);

  py::object result = c.name("np").attr("empty")(py::make_tuple(n_sub, rows), py::arg("dtype") = "float64");
  Float64Buffer out(result, true);
  Float64Buffer::required(out);
  if (static_cast<std::size_t>(out.size()) != n_sub * rows) raise(PyExc_ValueError, "unexpected result buffer size");
  double* y = reinterpret_cast<double*>(out.bytes());

  std::vector<std::size_t> native_subs;
  for (std::size_t s = 0; s < n_sub; ++s)
    if (programs[s]) native_subs.push_back(s);
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::unique_ptr<std::atomic<bool>[]> refused(new std::atomic<bool>[n_sub]);
  for (std::size_t s = 0; s < n_sub; ++s) refused[s] = false;
  if (!native_subs.empty()) {
    // X and the result stay alive and unresized: this frame holds both, and
    // the buffer view pins the result.
    WithoutGil unlocked;
    native::Workspaces workspaces;
    parallel::run(engine.threads, native_subs.size() * blocks, [&](std::size_t task) {
      workspaces.enter();
      const std::size_t s = native_subs[task / blocks], b = task % blocks;
      if (refused[s].load(std::memory_order_relaxed)) return;
      const std::size_t first = b * kBlockRows, n = std::min(kBlockRows, rows - first);
      double* target = y + s * rows + first;
      bool ok = programs[s]->stage->run(x + first * width, n, target);
      for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(target[i]);
      if (!ok) refused[s] = true;
    });
  }
  py::str predict("predict");
  for (std::size_t s = 0; s < n_sub; ++s) {
    if (programs[s] && !refused[s]) continue;
    py::object own = call_method(PyTuple_GET_ITEM(submodels.ptr(), s), predict, X);
    auto values = exact_float64(own);
    if (!values || values->ndim() != 1 || static_cast<std::size_t>(values->shape(0)) != rows)
      return by_models(c, model, X);  // what the default engine makes of such a prediction
    for (std::size_t i = 0; i < rows; ++i) y[s * rows + i] = at(*values, static_cast<py::ssize_t>(i));
  }
  return result;
}

}  // namespace zemlon::mos_utils::devices
