// Transformers and pipelines: scalers, numpy functions (also as partials with
// scalar arguments), column selections, and steps one after another.
#include "curve/mos_utils/native_estimators.hpp"

#include <limits>
#include <utility>

namespace zemlon::mos_utils::native {

// Refuses an estimator fitted on named columns; otherwise, where n_features_in_ exists, it must be
// an int equal to the width the engine passes in.
void require_features(Reader& R, py::handle o, std::size_t width) {
  // Fitted on named columns, its predict warns about the unnamed query each
  // time: that warning is its own predict's to give.
  if (optional_attr(o, "feature_names_in_")) reject();
  // A probe that records no read: R.attr would reject a missing attribute, while here its absence
  // is allowed.
  PyObject* v = nullptr;
  int found = PyObject_GetOptionalAttr(o.ptr(), py::str("n_features_in_").ptr(), &v);
  if (found < 0) throw py::error_already_set();
  // An estimator without n_features_in_ passes, with nothing recorded about it.
  if (found == 0) return;
  Py_DECREF(v);
  // Read again through the Reader so that a later change of n_features_in_ is noticed and the
  // model compiled again.
  py::object n = R.attr(o, "n_features_in_");
  require(PyLong_Check(n.ptr()) && PyLong_AsSsize_t(n.ptr()) == static_cast<Py_ssize_t>(width));
}

// None or an empty dict; the length is remembered, so a keyword added to the
// same dict later is noticed and the model compiled again.
bool no_keywords(Reader& R, py::handle kw) {
  // None is accepted outright, and nothing is recorded for it.
  if (kw.is_none()) return true;
  // Only an exact dict passes, and its length is recorded even when it is zero.
  return PyDict_CheckExact(kw.ptr()) && R.length(kw) == 0;
}

// A dict's items as read now (each value remembered by its key).
std::vector<std::pair<py::object, py::object>> read_items(Reader& R, py::handle dict) {
  require(PyDict_CheckExact(dict.ptr()));
  std::vector<std::pair<py::object, py::object>> out;
  // The items are copied into a tuple first, so the loop walks a fixed snapshot; recording the
  // dict's length then makes an added or removed key count as a change.
  py::object items = steal(PySequence_Tuple(py::reinterpret_borrow<py::dict>(dict).attr("items")().ptr()));
  R.length(dict);
  for (py::handle pair : items) {
    py::object key = ops::item(pair, py::int_(0));
    // The key itself is not recorded, but its value is read through R.item, so a value replaced
    // under the same key is noticed.
    out.emplace_back(key, R.item(dict, key));
  }
  return out;
}

// functools.partial(np.<ufunc>, scalar) for ufuncs whose result is the same
// with the scalar second, and partial(np.isclose, b=0, atol=0), which holds
// exactly where a value is zero; anything else is not compiled.
void partial_ops(Reader& R, py::handle np, py::handle p, std::size_t width, std::vector<ColumnOp>& ops) {
  py::object functools = loaded_module("functools");
  require(bool(functools));
  py::object cls = optional_attr(functools, "partial");
  // Only the exact partial type passes; its type read is recorded by hand because no scikit-learn
  // methods are checked here.
  require(cls && Py_TYPE(p.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()));
  R.reads.push_back({Read::type, py::reinterpret_borrow<py::object>(p), py::object(), cls});
  // All three attributes are recorded, so rebinding func, args or keywords later means a fresh
  // compile.
  py::object func = R.attr(p, "func"), args = R.attr(p, "args"), keywords = R.attr(p, "keywords");
  require(PyTuple_CheckExact(args.ptr()));
  // Compares identity with numpy's attribute as it is now; this lookup itself is not recorded.
  auto is_np = [&](const char* name) {
    py::object candidate = optional_attr(np, name);
    return candidate && candidate.ptr() == func.ptr();
  };
  // With b=0 and atol=0, isclose tests |x - 0| <= 0 + rtol*|0|, which is x == 0 for any finite
  // rtol: rtol=1e-5 still gives the bound 0. NaN compares false, as with equal_nan=False.
  if (is_np("isclose")) {
    require(R.length(args) == 0);
    bool b = false, atol = false;
    for (const auto& [key, value] : read_items(R, keywords)) {
      if (R.is_str(key, "b") || R.is_str(key, "atol")) {
        // Numbers only (number refuses bools), and each of b and atol must be zero.
        require(R.number(value) == 0.0);
        (R.is_str(key, "b") ? b : atol) = true;
      } else if (R.is_str(key, "rtol")) {
        double rtol = R.number(value);
        require(std::isfinite(rtol) && rtol >= 0.0);
      } else {
        // Any other keyword rejects, as does equal_nan given as anything but the False object
        // itself.
        require(R.is_str(key, "equal_nan") && value.ptr() == Py_False);
      }
    }
    // Both must be given: without b numpy would need a second array, and without atol its default
    // nonzero tolerance would apply.
    require(b && atol);
    ColumnOp op{ColumnOp::function};
    op.f = Function::is_zero;
    ops.push_back(std::move(op));
    return;
  }
  // Other partials take exactly one positional scalar and no keywords, so the call is f(scalar,
  // x).
  require(no_keywords(R, keywords) && R.length(args) == 1);
  double scalar = R.number(R.item(args, 0));
  require(std::isfinite(scalar));
  if (is_np("multiply") || is_np("add")) {
    // The scalar is repeated once per column because per-column operations take one operand per
    // column: width 3 and partial(np.add, 2.0) give the operand {2, 2, 2}.
    ops.push_back(ColumnOp{is_np("add") ? ColumnOp::add : ColumnOp::mul, std::vector<double>(width, scalar)});
    return;
  }
  // maximum and minimum keep the scalar in lo rather than in an operand vector; any other function
  // rejects.
  require(is_np("maximum") || is_np("minimum"));
  ColumnOp op{is_np("maximum") ? ColumnOp::maximum : ColumnOp::minimum};
  op.lo = scalar;
  ops.push_back(std::move(op));
}

// A numpy function the engine knows, applied to every value with its keyword arguments.
void function_ops(Reader& R, py::handle func, py::handle kw_args, std::size_t width, std::vector<ColumnOp>& ops) {
  // No func means the identity: no operations are added, but kw_args must still be None or empty.
  if (func.is_none()) {
    require(no_keywords(R, kw_args));
    return;
  }
  py::object np = loaded_module("numpy");
  require(bool(np));
  // abs and absolute map to the same function; a match is by identity with numpy's attribute, so a
  // wrapper or lookalike function falls through to the partial case.
  static const std::pair<const char*, Function> known[] = {
      {"log10", Function::log10}, {"log", Function::log},           {"log1p", Function::log1p},
      {"exp", Function::exp},     {"expm1", Function::expm1},       {"abs", Function::abs},
      {"absolute", Function::abs}, {"sqrt", Function::sqrt},        {"negative", Function::negative},
      {"positive", Function::positive}};
  for (const auto& [name, f] : known) {
    py::object candidate = optional_attr(np, name);
    if (candidate && candidate.ptr() == func.ptr()) {
      require(no_keywords(R, kw_args));
      ColumnOp op{ColumnOp::function};
      op.f = f;
      ops.push_back(std::move(op));
      return;
    }
  }
  py::object clip = optional_attr(np, "clip");
  // Anything other than np.clip must be a partial handled by partial_ops, and then takes no
  // kw_args.
  if (!clip || clip.ptr() != func.ptr()) {
    require(no_keywords(R, kw_args));
    partial_ops(R, np, func, width, ops);
    return;
  }
  ColumnOp op{ColumnOp::clip};
  // NaN marks a bound as absent, which the clip in Columnwise skips.
  op.lo = op.hi = std::numeric_limits<double>::quiet_NaN();
  bool lo_named = false, hi_named = false;
  for (const auto& [key, value] : read_items(R, kw_args)) {
    // Either keyword spelling names a bound; naming the same bound twice, say a_min and min,
    // rejects.
    bool lower = R.is_str(key, "a_min") || R.is_str(key, "min");
    bool upper = R.is_str(key, "a_max") || R.is_str(key, "max");
    require(lower || upper);
    require(!(lower ? lo_named : hi_named));
    (lower ? lo_named : hi_named) = true;
    // A None bound leaves that side open but still counts as named.
    if (value.is_none()) continue;
    double bound = R.number(value);
    // A NaN bound is refused because NaN is the marker for no bound.
    require(!std::isnan(bound));
    (lower ? op.lo : op.hi) = bound;
  }
  // At least one side must be bounded: {"a_min": 0, "a_max": None} gives lo 0 with hi open, while
  // both None rejects.
  require(!std::isnan(op.lo) || !std::isnan(op.hi));
  ops.push_back(std::move(op));
}

// Reads func and kw_args, or inverse_func and inv_kw_args when inverse is set, into one columnwise
// stage that keeps the width.
StagePtr function_transformer(Reader& R, py::handle o, std::size_t width, bool inverse) {
  auto stage = std::make_unique<Columnwise>();
  stage->in_width = stage->out_width = width;
  function_ops(R, R.attr(o, inverse ? "inverse_func" : "func"), R.attr(o, inverse ? "inv_kw_args" : "kw_args"),
               width, stage->ops);
  // A stage ending in the zero test yields only 0 and 1; pipeline checks this flag before letting
  // a further step follow.
  stage->boolean = !stage->ops.empty() && stage->ops.back().kind == ColumnOp::function &&
                   stage->ops.back().f == Function::is_zero;
  return stage;
}

StagePtr standard_scaler(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  auto stage = std::make_unique<Columnwise>();
  stage->in_width = stage->out_width = width;
  auto operand = [&](const char* name, ColumnOp::Kind kind) {
    Values<double> v = R.finite_attr(o, name, 1);
    require(v.v.size() == width);
    stage->ops.push_back(ColumnOp{kind, std::move(v.v)});
  };
  // with_mean and with_std are read through the Reader, so switching either later recompiles; the
  // ops run as x - mean_ first, then the scale.
  if (truthy(R.attr(o, "with_mean"))) operand("mean_", ColumnOp::sub);
  if (truthy(R.attr(o, "with_std"))) {
    operand("scale_", ColumnOp::div);
    // A product by the reciprocal is within an ulp of the quotient, far inside
    // the engine's tolerance, and a division costs as much as the rest of the
    // scaler; a reciprocal that is not a normal number keeps the division.
    ColumnOp& op = stage->ops.back();
    std::vector<double> reciprocal(op.operand.size());
    bool normal = true;
    // Example: scale_ 4 gives 0.25 and the product is used; a scale of 1e-310 gives a reciprocal
    // beyond the double range, inf, which is not normal, so every column keeps the division.
    for (std::size_t j = 0; j < reciprocal.size(); ++j) {
      reciprocal[j] = 1.0 / op.operand[j];
      normal &= std::isnormal(reciprocal[j]);
    }
    if (normal) op = ColumnOp{ColumnOp::mul, std::move(reciprocal)};
  }
  return stage;
}

StagePtr minmax_scaler(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  auto stage = std::make_unique<Columnwise>();
  stage->in_width = stage->out_width = width;
  // Computes x * scale_ + min_, then, when clip is set, clips the result to feature_range.
  Values<double> scale = R.finite_attr(o, "scale_", 1), min = R.finite_attr(o, "min_", 1);
  require(scale.v.size() == width && min.v.size() == width);
  stage->ops.push_back(ColumnOp{ColumnOp::mul, std::move(scale.v)});
  stage->ops.push_back(ColumnOp{ColumnOp::add, std::move(min.v)});
  if (truthy(R.attr(o, "clip"))) {
    py::object range = R.attr(o, "feature_range");
    // feature_range must be a tuple of two numbers, neither NaN; number refuses bools.
    require(PyTuple_Check(range.ptr()) && R.length(range) == 2);
    ColumnOp op{ColumnOp::clip};
    op.lo = R.number(R.item(range, 0));
    op.hi = R.number(R.item(range, 1));
    require(!std::isnan(op.lo) && !std::isnan(op.hi));
    stage->ops.push_back(std::move(op));
  }
  return stage;
}

// The input columns a ColumnTransformer entry selects, as it stores them:
// an int, a slice, or a sequence (list, tuple, integer or boolean array) of
// ints or booleans. Names need a DataFrame, which the engine is never given.
std::vector<std::size_t> selected_columns(py::handle cols, std::size_t width) {
  const auto n = static_cast<Py_ssize_t>(width);
  // Accepts ints and objects with __index__ but not bools; a negative index counts from the end,
  // so -1 with width 5 gives 4, and anything outside [0, width) rejects.
  auto index = [&](py::handle v) -> std::size_t {
    require(PyLong_Check(v.ptr()) || PyIndex_Check(v.ptr()));
    require(!PyBool_Check(v.ptr()));
    py::object i = steal(PyNumber_Index(v.ptr()));
    Py_ssize_t k = PyLong_AsSsize_t(i.ptr());
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (k < 0) k += n;
    require(k >= 0 && k < n);
    return static_cast<std::size_t>(k);
  };
  std::vector<std::size_t> out;
  if (PyLong_Check(cols.ptr()) && !PyBool_Check(cols.ptr())) {
    out.push_back(index(cols));
    return out;
  }
  if (PySlice_Check(cols.ptr())) {
    Py_ssize_t start, stop, step, len;
    // The slice is resolved against the width, clamping its ends: slice(1, None, 2) with width 5
    // gives 1 and 3.
    if (PySlice_GetIndicesEx(cols.ptr(), n, &start, &stop, &step, &len) < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0, k = start; i < len; ++i, k += step) out.push_back(static_cast<std::size_t>(k));
    return out;
  }
  // Strings and bytes name columns, which would need a DataFrame, so they reject.
  require(!PyUnicode_Check(cols.ptr()) && !PyBytes_Check(cols.ptr()));
  py::object seq = steal(PySequence_Tuple(cols.ptr()));
  // A boolean mask needs exactly one entry per column and at least one entry; every entry must be
  // a bool or of a type named bool.
  bool all_bool = PyTuple_GET_SIZE(seq.ptr()) == n && PyTuple_GET_SIZE(seq.ptr()) > 0;
  for (py::handle v : seq) {
    py::object t = py::reinterpret_borrow<py::object>(py::type::handle_of(v));
    bool is_bool = PyBool_Check(v.ptr()) || py::str(t.attr("__name__")).cast<std::string>() == "bool";
    all_bool = all_bool && is_bool;
  }
  if (all_bool) {
    Py_ssize_t k = 0;
    for (py::handle v : seq) {
      // Example: [True, False, True] with width 3 selects columns 0 and 2.
      if (truthy(v)) out.push_back(static_cast<std::size_t>(k));
      ++k;
    }
    return out;
  }
  // Otherwise each entry is an index; a bool here, as in a mask of the wrong length, rejects.
  // Duplicates are kept in the given order.
  for (py::handle v : seq) out.push_back(index(v));
  return out;
}

StagePtr column_transformer(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  // Each entry must be a (name, transformer, columns) tuple; parts keep the entries' order, and
  // their outputs sit side by side in that order.
  py::object entries = R.attr(o, "transformers_");
  require(PyList_Check(entries.ptr()));
  Py_ssize_t n = R.length(entries);
  auto stage = std::make_unique<Columns>();
  stage->in_width = width;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object entry = R.item(entries, i);
    require(PyTuple_Check(entry.ptr()) && R.length(entry) == 3);
    py::object trans = R.item(entry, 1), cols = R.item(entry, 2);
    if (R.is_str(trans, "drop")) continue;
    Columns::Part part;
    part.columns = selected_columns(cols, width);
    if (part.columns.empty()) continue;  // an empty selection gives no columns
    // A nested transformer is compiled for just the selected columns, so its width is the
    // selection's size; passthrough copies them unchanged.
    if (!R.is_str(trans, "passthrough")) part.stage = transformer(R, trans, part.columns.size());
    stage->out_width += part.stage ? part.stage->out_width : part.columns.size();
    stage->parts.push_back(std::move(part));
  }
  require(!stage->parts.empty());
  stage->boolean = true;
  // Boolean only when every part has a stage and each of those is boolean; a passthrough part
  // clears it.
  for (const Columns::Part& part : stage->parts) stage->boolean &= part.stage && part.stage->boolean;
  return stage;
}

// Pipeline steps: a transformer after another, the last one by `last`.
StagePtr pipeline(Reader& R, py::handle o, std::size_t width, bool final_regressor) {
  // steps must be a non-empty list of (name, estimator) pairs.
  py::object steps = R.attr(o, "steps");
  require(PyList_Check(steps.ptr()));
  Py_ssize_t n = R.length(steps);
  require(n >= 1);
  auto chain = std::make_unique<Chain>();
  chain->in_width = width;
  std::size_t w = width;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object step = R.item(steps, i);
    require(PyTuple_Check(step.ptr()) && R.length(step) == 2);
    py::object est = R.item(step, 1);
    bool last = i + 1 == n;
    // None and passthrough steps add no stage, except the final step when a regressor is expected
    // there; a chain left with no stages copies its input.
    if (!(last && final_regressor) && (est.is_none() || R.is_str(est, "passthrough"))) continue;
    // After a stage whose output is boolean, only a StandardScaler or MinMaxScaler may follow,
    // unless the step is the final regressor.
    if (!chain->stages.empty() && chain->stages.back()->boolean && !(last && final_regressor))
      require(R.is(est, "sklearn.preprocessing", "StandardScaler", {"transform"}) ||
              R.is(est, "sklearn.preprocessing", "MinMaxScaler", {"transform"}));
    StagePtr s = (last && final_regressor) ? regressor(R, est, w) : transformer(R, est, w);
    // Each stage must take the width the previous one produced; w then follows its output width.
    require(s->in_width == w);
    w = s->out_width;
    chain->stages.push_back(std::move(s));
  }
  chain->out_width = w;
  chain->boolean = !chain->stages.empty() && chain->stages.back()->boolean;
  return chain;
}

StagePtr transformer(Reader& R, py::handle o, std::size_t width) {
  // Dispatch by exact class, each with scikit-learn's own transform; any other object rejects, and
  // the estimator goes to its own predict.
  if (R.is(o, "sklearn.preprocessing", "StandardScaler", {"transform"})) return standard_scaler(R, o, width);
  if (R.is(o, "sklearn.preprocessing", "MinMaxScaler", {"transform"})) return minmax_scaler(R, o, width);
  if (R.is(o, "sklearn.preprocessing", "FunctionTransformer", {"transform"}))
    return function_transformer(R, o, width, false);
  if (R.is(o, "sklearn.compose", "ColumnTransformer", {"transform"})) return column_transformer(R, o, width);
  if (R.is(o, "sklearn.pipeline", "Pipeline", {"transform"})) return pipeline(R, o, width, false);
  reject();
}

}  // namespace zemlon::mos_utils::native
