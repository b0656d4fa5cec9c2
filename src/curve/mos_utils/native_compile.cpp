// Reading fitted estimators into programs. Only exact scikit-learn classes
// whose prediction methods are scikit-learn's own are read, from their public
// fitted attributes; every value is copied and checked (dtype, shape, agreement
// between layers, tree links and features within bounds) before it is used,
// so no attribute, however edited, makes a program read outside its own data.
//
// Every object read on the way is remembered with how it was reached, and an
// array by a digest of its values: a later call re-reads them (cheap next to
// a prediction) and compiles again when any differs, so a refitted model or
// a replaced or edited attribute is never evaluated from a stale program.
#include "curve/mos_utils/native_compile.hpp"

#include "core/ops.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zemlon::mos_utils::native {

using namespace ops;

namespace {

struct NotCompiled {};  // the estimator goes to its own predict

[[noreturn]] void reject() { throw NotCompiled{}; }
void require(bool ok) {
  if (!ok) reject();
}

std::uint64_t digest(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t lanes[4] = {h, h ^ 0x9e3779b97f4a7c15ull, h ^ 0xbf58476d1ce4e5b9ull, h ^ 0x94d049bb133111ebull};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      lanes[l] = (lanes[l] ^ w) * 0x100000001b3ull;
    }
  for (; i < n; ++i) lanes[0] = (lanes[0] ^ p[i]) * 0x100000001b3ull;
  return lanes[0] ^ (lanes[1] * 3) ^ (lanes[2] * 5) ^ (lanes[3] * 7) ^ n;
}

// How an object was reached, and what it was.
struct Read {
  enum Kind { attr, item, length, type, class_attr, not_in_dict, array } kind;
  py::object owner, key, value;
  Py_ssize_t n = 0;
  std::uint64_t hash = 0;
};

// A numeric array as the engine keeps it: values in C order and the shape.
template <class T>
struct Values {
  std::vector<T> v;
  std::vector<Py_ssize_t> shape;
};

class Reader {
 public:
  explicit Reader(const Call& c) : c_(c) {}
  const Call& call() const { return c_; }
  std::vector<Read> reads;

  py::object attr(py::handle o, const char* name) {
    py::str key(name);
    PyObject* v = nullptr;
    int found = PyObject_GetOptionalAttr(o.ptr(), key.ptr(), &v);
    if (found < 0) throw py::error_already_set();
    if (found == 0) reject();
    py::object value = py::reinterpret_steal<py::object>(v);
    reads.push_back({Read::attr, py::reinterpret_borrow<py::object>(o), key, value});
    return value;
  }
  py::object item(py::handle o, py::handle key) {
    py::object value = ops::item(o, key);
    reads.push_back({Read::item, py::reinterpret_borrow<py::object>(o), py::reinterpret_borrow<py::object>(key), value});
    return value;
  }
  py::object item(py::handle o, Py_ssize_t i) { return item(o, py::int_(i)); }
  Py_ssize_t length(py::handle o) {
    Py_ssize_t n = ops::length(o);
    reads.push_back({Read::length, py::reinterpret_borrow<py::object>(o), py::object(), py::object(), n});
    return n;
  }
  // The exact type of `o` is the class `name` of scikit-learn's `module`,
  // and the methods named are scikit-learn's own, not replaced on the class
  // or the instance.
  bool is(py::handle o, const char* module, const char* name, std::initializer_list<const char*> methods) {
    py::object cls = scikit_class(module, name);
    if (!cls || Py_TYPE(o.ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr())) return false;
    reads.push_back({Read::type, py::reinterpret_borrow<py::object>(o), py::object(), cls});
    for (const char* method : methods) require_own_method(o, cls, method);
    return true;
  }
  bool is_str(py::handle o, const char* text) { return PyUnicode_Check(o.ptr()) && py::str(text).equal(o); }

  template <class T>
  Values<T> array(py::handle owner, py::handle key, bool by_attr, int ndim) {
    py::object a = by_attr ? attr(owner, py::str(key).cast<std::string>().c_str()) : item(owner, key);
    Values<T> out = copy<T>(a, ndim);
    reads.push_back({Read::array, py::reinterpret_borrow<py::object>(owner), py::reinterpret_borrow<py::object>(key),
                     py::object(), by_attr ? 1 : 0, hash_of(out)});
    return out;
  }
  // The same, of finite values only: weights, offsets and scales.
  Values<double> finite(py::handle owner, py::handle key, bool by_attr, int ndim) {
    Values<double> a = array<double>(owner, key, by_attr, ndim);
    for (double v : a.v) require(std::isfinite(v));
    return a;
  }
  Values<double> finite_attr(py::handle owner, const char* name, int ndim) {
    return finite(owner, py::str(name), true, ndim);
  }
  template <class T>
  Values<T> array_attr(py::handle owner, const char* name, int ndim) {
    return array<T>(owner, py::str(name), true, ndim);
  }

  double number(py::handle o) {
    require(PyFloat_Check(o.ptr()) || (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())));
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }

  // Whether what every read saw is still what it sees now.
  static bool unchanged(const std::vector<Read>& reads);

 private:
  template <class T>
  static std::uint64_t hash_of(const Values<T>& a) {
    std::uint64_t h = digest(a.shape.data(), a.shape.size() * sizeof(Py_ssize_t));
    return digest(a.v.data(), a.v.size() * sizeof(T), h);
  }

  template <class T>
  static Values<T> copy(py::handle o, int ndim) {
    require(Py_TYPE(o.ptr()) == py::detail::npy_api::get().PyArray_Type_);
    auto a = py::reinterpret_borrow<py::array>(o);
    require(a.dtype().equal(py::dtype::of<T>()) && a.ndim() == ndim);
    Values<T> out;
    Py_ssize_t total = 1;
    for (int d = 0; d < ndim; ++d) {
      out.shape.push_back(a.shape(d));
      total *= a.shape(d);
    }
    out.v.resize(static_cast<std::size_t>(total));
    const char* base = static_cast<const char*>(a.data());
    std::vector<Py_ssize_t> index(static_cast<std::size_t>(ndim), 0);
    for (Py_ssize_t i = 0; i < total; ++i) {
      Py_ssize_t offset = 0;
      for (int d = 0; d < ndim; ++d) offset += index[d] * a.strides(d);
      std::memcpy(&out.v[static_cast<std::size_t>(i)], base + offset, sizeof(T));
      for (int d = ndim - 1; d >= 0; --d) {
        if (++index[d] < out.shape[d]) break;
        index[d] = 0;
      }
    }
    return out;
  }

  template <class T>
  static bool same_array(py::handle value, int ndim_hint, std::uint64_t hash) {
    try {
      return hash_of(copy<T>(value, ndim_hint)) == hash;
    } catch (NotCompiled&) {
      return false;
    }
  }

  py::object scikit_class(const char* module, const char* name) {
    py::object mod = loaded_module(module);
    if (!mod) return py::object();
    return optional_attr(mod, name);
  }

  // The method as the class's MRO holds it (not bound): a function whose code
  // lives in scikit-learn's sources, or scikit-learn's conditional-method descriptor.
  static py::object class_attribute(py::handle cls, const char* name) {
    py::object mro = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro);
    for (py::handle base : mro) {
      py::object d = base.attr("__dict__").attr("get")(name);
      if (!d.is_none()) return d;
    }
    return py::object();
  }
  void require_own_method(py::handle o, py::handle cls, const char* method) {
    py::object found = class_attribute(cls, method);
    require(bool(found));
    py::object fn = PyFunction_Check(found.ptr()) ? found : optional_attr(found, "fn");
    require(fn && PyFunction_Check(fn.ptr()));
    std::string file = py::str(fn.attr("__code__").attr("co_filename")).cast<std::string>();
    require(file.find(std::string("sklearn")) != std::string::npos && file.rfind(sklearn_root(), 0) == 0);
    reads.push_back({Read::class_attr, py::reinterpret_borrow<py::object>(cls), py::str(method), found});
    py::object dict = steal(PyObject_GenericGetDict(o.ptr(), nullptr));
    require(!contains(dict, py::str(method)));
    reads.push_back({Read::not_in_dict, py::reinterpret_borrow<py::object>(o), py::str(method), py::object()});
  }
  std::string sklearn_root() {
    if (root_.empty()) {
      py::object sk = loaded_module("sklearn");
      require(bool(sk));
      py::object os_path = import_at_call(c_.globals, "os.path");
      root_ = py::str(os_path.attr("dirname")(sk.attr("__file__"))).cast<std::string>();
    }
    return root_;
  }

  const Call& c_;
  std::string root_;
};

bool Reader::unchanged(const std::vector<Read>& reads) {
  for (const Read& r : reads) {
    switch (r.kind) {
      case Read::attr: {
        PyObject* v = nullptr;
        int found = PyObject_GetOptionalAttr(r.owner.ptr(), r.key.ptr(), &v);
        if (found <= 0) return false;
        bool same = v == r.value.ptr();
        Py_DECREF(v);
        if (!same) return false;
        break;
      }
      case Read::item: {
        PyObject* v = PyObject_GetItem(r.owner.ptr(), r.key.ptr());
        if (v == nullptr) return false;
        bool same = v == r.value.ptr();
        Py_DECREF(v);
        if (!same) return false;
        break;
      }
      case Read::length:
        if (PyObject_Length(r.owner.ptr()) != r.n) return false;
        break;
      case Read::type:
        if (reinterpret_cast<PyObject*>(Py_TYPE(r.owner.ptr())) != r.value.ptr()) return false;
        break;
      case Read::class_attr: {
        py::object now = class_attribute(r.owner, py::str(r.key).cast<std::string>().c_str());
        if (now.ptr() != r.value.ptr()) return false;
        break;
      }
      case Read::not_in_dict: {
        py::object dict = steal(PyObject_GenericGetDict(r.owner.ptr(), nullptr));
        if (contains(dict, r.key)) return false;
        break;
      }
      case Read::array: {
        py::object value =
            r.n ? py::reinterpret_steal<py::object>(PyObject_GetAttr(r.owner.ptr(), r.key.ptr()))
                : py::reinterpret_steal<py::object>(PyObject_GetItem(r.owner.ptr(), r.key.ptr()));
        if (!value) return false;
        auto a = py::reinterpret_borrow<py::array>(value);
        if (Py_TYPE(value.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
        int ndim = static_cast<int>(a.ndim());
        bool same = a.dtype().equal(py::dtype::of<double>())          ? same_array<double>(value, ndim, r.hash)
                    : a.dtype().equal(py::dtype::of<std::int64_t>()) ? same_array<std::int64_t>(value, ndim, r.hash)
                                                                      : false;
        if (!same) return false;
        break;
      }
    }
  }
  return true;
}

// ---- estimators --------------------------------------------------------------

StagePtr transformer(Reader& R, py::handle o, std::size_t width);
StagePtr regressor(Reader& R, py::handle o, std::size_t width);

void require_features(Reader& R, py::handle o, std::size_t width) {
  // Fitted on named columns, its predict warns about the unnamed query each
  // time: that warning is its own predict's to give.
  if (optional_attr(o, "feature_names_in_")) reject();
  PyObject* v = nullptr;
  int found = PyObject_GetOptionalAttr(o.ptr(), py::str("n_features_in_").ptr(), &v);
  if (found < 0) throw py::error_already_set();
  if (found == 0) return;
  Py_DECREF(v);
  py::object n = R.attr(o, "n_features_in_");
  require(PyLong_Check(n.ptr()) && PyLong_AsSsize_t(n.ptr()) == static_cast<Py_ssize_t>(width));
}

// A function call as a FunctionTransformer makes it: the function, the
// arguments a functools.partial binds before the values, and the keywords
// (the partial's, then kw_args; a name given twice is not compiled).
struct Bound {
  py::object func;
  std::vector<py::object> args;
  std::vector<std::pair<py::object, py::object>> keywords;
};

void keyword_items(Reader& R, py::handle kw, Bound& call) {
  if (kw.is_none()) return;
  require(PyDict_Check(kw.ptr()));
  if (R.length(kw) == 0) return;
  require(PyDict_CheckExact(kw.ptr()));
  py::object items = steal(PySequence_Tuple(py::reinterpret_borrow<py::dict>(kw).attr("items")().ptr()));
  for (py::handle pair : items) {
    py::object key = ops::item(pair, py::int_(0));
    require(PyUnicode_CheckExact(key.ptr()));
    for (const auto& [seen, value] : call.keywords) require(!py::str(seen).equal(key));
    call.keywords.emplace_back(key, R.item(kw, key));
  }
}

Bound bound_call(Reader& R, py::handle func, py::handle kw_args) {
  Bound call{py::reinterpret_borrow<py::object>(func), {}, {}};
  py::object functools = loaded_module("functools");
  py::object partial = functools ? optional_attr(functools, "partial") : py::object();
  if (partial && Py_TYPE(func.ptr()) == reinterpret_cast<PyTypeObject*>(partial.ptr())) {
    call.func = R.attr(func, "func");
    py::object args = R.attr(func, "args");
    require(PyTuple_CheckExact(args.ptr()));
    for (Py_ssize_t i = 0, n = R.length(args); i < n; ++i) call.args.push_back(R.item(args, i));
    keyword_items(R, R.attr(func, "keywords"), call);
  }
  keyword_items(R, kw_args, call);
  return call;
}

// A bound argument numpy takes as the float64 it is: a float, numpy's
// float64, or an int that float64 holds exactly; never NaN or infinite.
double scalar(py::handle v) {
  py::object np = loaded_module("numpy");
  py::object float64 = np ? optional_attr(np, "float64") : py::object();
  PyTypeObject* t = Py_TYPE(v.ptr());
  double d = 0;
  if (t == &PyFloat_Type || (float64 && t == reinterpret_cast<PyTypeObject*>(float64.ptr()))) {
    d = PyFloat_AsDouble(v.ptr());
  } else {
    require(t == &PyLong_Type);
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    require(overflow == 0 && i >= -(1LL << 53) && i <= (1LL << 53));
    d = static_cast<double>(i);
  }
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  require(std::isfinite(d));
  return d;
}

bool is_numpy(py::handle np, py::handle f, const char* name) {
  py::object candidate = optional_attr(np, name);
  return candidate && candidate.ptr() == f.ptr();
}

// A numpy function the engine knows, applied to every value with its
// arguments; `boolean` tells whether numpy's result is a bool array.
void function_ops(Reader& R, py::handle func, py::handle kw_args, std::size_t width, std::vector<ColumnOp>& ops,
                  bool& boolean) {
  if (func.is_none()) {
    require(kw_args.is_none() || (PyDict_Check(kw_args.ptr()) && PyDict_GET_SIZE(kw_args.ptr()) == 0));
    return;
  }
  py::object np = loaded_module("numpy");
  require(bool(np));
  Bound call = bound_call(R, func, kw_args);
  static const std::pair<const char*, Function> unary[] = {
      {"log10", Function::log10}, {"log", Function::log},          {"log1p", Function::log1p},
      {"exp", Function::exp},     {"expm1", Function::expm1},      {"abs", Function::abs},
      {"absolute", Function::abs}, {"sqrt", Function::sqrt},       {"negative", Function::negative},
      {"positive", Function::positive}};
  for (const auto& [name, f] : unary) {
    if (!is_numpy(np, call.func, name)) continue;
    require(call.args.empty() && call.keywords.empty());
    ColumnOp op{ColumnOp::function};
    op.f = f;
    ops.push_back(std::move(op));
    return;
  }
  // A ufunc of two operands with the first bound: operand op value. Its
  // keywords (out, where, dtype, casting, ...) would change the result.
  static const std::pair<const char*, ColumnOp::Kind> binary[] = {
      {"multiply", ColumnOp::mul}, {"add", ColumnOp::add},         {"subtract", ColumnOp::rsub},
      {"divide", ColumnOp::rdiv},  {"true_divide", ColumnOp::rdiv}, {"maximum", ColumnOp::max},
      {"minimum", ColumnOp::min}};
  for (const auto& [name, kind] : binary) {
    if (!is_numpy(np, call.func, name)) continue;
    require(call.args.size() == 1 && call.keywords.empty());
    ops.push_back(ColumnOp{kind, std::vector<double>(width, scalar(call.args[0]))});
    return;
  }
  require(call.args.empty());
  if (is_numpy(np, call.func, "isclose")) {
    // isclose(x, 0, atol=0) with its default rtol: |x| <= 0 + rtol * 0, so x == 0
    // exactly (NaN and infinities not), as a bool array.
    bool b = false, atol = false;
    for (const auto& [key, value] : call.keywords) {
      bool is_b = R.is_str(key, "b"), is_atol = R.is_str(key, "atol");
      require(is_b || is_atol);
      require(scalar(value) == 0.0);
      (is_b ? b : atol) = true;
    }
    require(b && atol);
    ColumnOp op{ColumnOp::function};
    op.f = Function::is_zero;
    ops.push_back(std::move(op));
    boolean = true;
    return;
  }
  require(is_numpy(np, call.func, "clip") && !call.keywords.empty());
  ColumnOp op{ColumnOp::clip};
  op.lo = op.hi = std::numeric_limits<double>::quiet_NaN();
  bool lo_named = false, hi_named = false;
  for (const auto& [key, value] : call.keywords) {
    bool lower = R.is_str(key, "a_min") || R.is_str(key, "min");
    bool upper = R.is_str(key, "a_max") || R.is_str(key, "max");
    require(lower || upper);
    require(!(lower ? lo_named : hi_named));
    (lower ? lo_named : hi_named) = true;
    if (value.is_none()) continue;
    double bound = R.number(value);
    require(!std::isnan(bound));
    (lower ? op.lo : op.hi) = bound;
  }
  require(!std::isnan(op.lo) || !std::isnan(op.hi));
  ops.push_back(std::move(op));
}

StagePtr function_transformer(Reader& R, py::handle o, std::size_t width, bool inverse) {
  auto stage = std::make_unique<Columnwise>();
  stage->in_width = stage->out_width = width;
  function_ops(R, R.attr(o, inverse ? "inverse_func" : "func"), R.attr(o, inverse ? "inv_kw_args" : "kw_args"), width,
               stage->ops, stage->boolean);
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
  if (truthy(R.attr(o, "with_mean"))) operand("mean_", ColumnOp::sub);
  if (truthy(R.attr(o, "with_std"))) operand("scale_", ColumnOp::div);
  return stage;
}

StagePtr minmax_scaler(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  auto stage = std::make_unique<Columnwise>();
  stage->in_width = stage->out_width = width;
  Values<double> scale = R.finite_attr(o, "scale_", 1), min = R.finite_attr(o, "min_", 1);
  require(scale.v.size() == width && min.v.size() == width);
  stage->ops.push_back(ColumnOp{ColumnOp::mul, std::move(scale.v)});
  stage->ops.push_back(ColumnOp{ColumnOp::add, std::move(min.v)});
  if (truthy(R.attr(o, "clip"))) {
    py::object range = R.attr(o, "feature_range");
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
    if (PySlice_GetIndicesEx(cols.ptr(), n, &start, &stop, &step, &len) < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0, k = start; i < len; ++i, k += step) out.push_back(static_cast<std::size_t>(k));
    return out;
  }
  require(!PyUnicode_Check(cols.ptr()) && !PyBytes_Check(cols.ptr()));
  py::object seq = steal(PySequence_Tuple(cols.ptr()));
  bool all_bool = PyTuple_GET_SIZE(seq.ptr()) == n && PyTuple_GET_SIZE(seq.ptr()) > 0;
  for (py::handle v : seq) {
    py::object t = py::reinterpret_borrow<py::object>(py::type::handle_of(v));
    bool is_bool = PyBool_Check(v.ptr()) || py::str(t.attr("__name__")).cast<std::string>() == "bool";
    all_bool = all_bool && is_bool;
  }
  if (all_bool) {
    Py_ssize_t k = 0;
    for (py::handle v : seq) {
      if (truthy(v)) out.push_back(static_cast<std::size_t>(k));
      ++k;
    }
    return out;
  }
  for (py::handle v : seq) out.push_back(index(v));
  return out;
}

StagePtr column_transformer(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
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
    if (!R.is_str(trans, "passthrough")) part.stage = transformer(R, trans, part.columns.size());
    stage->out_width += part.stage ? part.stage->out_width : part.columns.size();
    stage->parts.push_back(std::move(part));
  }
  require(!stage->parts.empty());
  // Stacked with a float part, a bool part becomes its 0/1 floats; alone, the result stays bool.
  stage->boolean = true;
  for (const Columns::Part& part : stage->parts) stage->boolean = stage->boolean && part.stage && part.stage->boolean;
  return stage;
}

// Whether `o` takes a bool array as the 0/1 values the engine hands it: the
// scalers convert it to floats, and these regressors multiply or compare it
// as numbers. A function, a column selection or a nested model would see the bools.
bool reads_bool_as_numbers(py::handle o) {
  static const std::pair<const char*, const char*> classes[] = {
      {"sklearn.preprocessing", "StandardScaler"},   {"sklearn.preprocessing", "MinMaxScaler"},
      {"sklearn.neural_network", "MLPRegressor"},    {"sklearn.linear_model", "LinearRegression"},
      {"sklearn.linear_model", "Ridge"},             {"sklearn.linear_model", "Lasso"},
      {"sklearn.linear_model", "ElasticNet"},        {"sklearn.tree", "DecisionTreeRegressor"},
      {"sklearn.ensemble", "RandomForestRegressor"}, {"sklearn.ensemble", "ExtraTreesRegressor"},
      {"sklearn.ensemble", "GradientBoostingRegressor"}};
  for (const auto& [module, name] : classes) {
    py::object mod = loaded_module(module);
    py::object cls = mod ? optional_attr(mod, name) : py::object();
    if (cls && Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
  }
  return false;
}

// Pipeline steps: a transformer after another, the last one by `last`.
StagePtr pipeline(Reader& R, py::handle o, std::size_t width, bool final_regressor) {
  py::object steps = R.attr(o, "steps");
  require(PyList_Check(steps.ptr()));
  Py_ssize_t n = R.length(steps);
  require(n >= 1);
  auto chain = std::make_unique<Chain>();
  chain->in_width = width;
  std::size_t w = width;
  bool boolean = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object step = R.item(steps, i);
    require(PyTuple_Check(step.ptr()) && R.length(step) == 2);
    py::object est = R.item(step, 1);
    bool last = i + 1 == n;
    if (!(last && final_regressor) && (est.is_none() || R.is_str(est, "passthrough"))) continue;
    require(!boolean || reads_bool_as_numbers(est));
    StagePtr s = (last && final_regressor) ? regressor(R, est, w) : transformer(R, est, w);
    require(s->in_width == w);
    w = s->out_width;
    boolean = s->boolean;
    chain->stages.push_back(std::move(s));
  }
  chain->out_width = w;
  chain->boolean = boolean;
  return chain;
}

StagePtr transformer(Reader& R, py::handle o, std::size_t width) {
  if (R.is(o, "sklearn.preprocessing", "StandardScaler", {"transform"})) return standard_scaler(R, o, width);
  if (R.is(o, "sklearn.preprocessing", "MinMaxScaler", {"transform"})) return minmax_scaler(R, o, width);
  if (R.is(o, "sklearn.preprocessing", "FunctionTransformer", {"transform"}))
    return function_transformer(R, o, width, false);
  if (R.is(o, "sklearn.compose", "ColumnTransformer", {"transform"})) return column_transformer(R, o, width);
  if (R.is(o, "sklearn.pipeline", "Pipeline", {"transform"})) return pipeline(R, o, width, false);
  reject();
}

StagePtr network(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  py::object act = R.attr(o, "activation");
  auto stage = std::make_unique<Network>();
  if (R.is_str(act, "tanh"))
    stage->hidden = Activation::tanh;
  else if (R.is_str(act, "relu"))
    stage->hidden = Activation::relu;
  else if (R.is_str(act, "logistic"))
    stage->hidden = Activation::logistic;
  else if (R.is_str(act, "identity"))
    stage->hidden = Activation::identity;
  else
    reject();
  require(R.is_str(R.attr(o, "out_activation_"), "identity"));
  py::object coefs = R.attr(o, "coefs_"), intercepts = R.attr(o, "intercepts_");
  require(PyList_Check(coefs.ptr()) && PyList_Check(intercepts.ptr()));
  Py_ssize_t n = R.length(coefs);
  require(n >= 1 && R.length(intercepts) == n);
  py::object n_layers = R.attr(o, "n_layers_");
  require(PyLong_Check(n_layers.ptr()) && PyLong_AsSsize_t(n_layers.ptr()) == n + 1);
  std::size_t w = width, padded_in = width;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Values<double> W = R.finite(coefs, py::int_(i), false, 2);
    Values<double> b = R.finite(intercepts, py::int_(i), false, 1);
    require(static_cast<std::size_t>(W.shape[0]) == w && W.shape[1] >= 1 && b.shape[0] == W.shape[1]);
    const auto n_in = static_cast<std::size_t>(W.shape[0]), n_out = static_cast<std::size_t>(W.shape[1]);
    const std::size_t padded_out = (n_out + 7) / 8 * 8;
    Network::Layer layer{padded_in, padded_out, std::vector<double>(padded_in * padded_out, 0.0),
                         std::vector<double>(padded_out, 0.0)};
    for (std::size_t k = 0; k < n_in; ++k)
      for (std::size_t j = 0; j < n_out; ++j) layer.W[k * padded_out + j] = W.v[k * n_out + j];
    for (std::size_t j = 0; j < n_out; ++j) layer.b[j] = b.v[j];
    stage->layers.push_back(std::move(layer));
    w = n_out;
    padded_in = padded_out;
  }
  require(w == 1);  // one output: predict gives one value per row
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr linear_model(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  Values<double> coef = R.finite_attr(o, "coef_", 1);
  require(coef.v.size() == width);
  py::object intercept = R.attr(o, "intercept_");
  auto stage = std::make_unique<Linear>();
  if (PyFloat_Check(intercept.ptr()) || PyLong_Check(intercept.ptr())) {
    stage->intercept = R.number(intercept);
    require(std::isfinite(stage->intercept));
  } else {
    Values<double> b = R.finite_attr(o, "intercept_", 0);
    stage->intercept = b.v.at(0);
  }
  stage->coef = std::move(coef.v);
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

// One fitted tree's nodes, checked: every split's children lie after it
// (so every path ends), within the tree, on a feature within the row, at a
// finite threshold; a leaf holds one finite value.
std::vector<Trees::Node> tree_nodes(Reader& R, py::handle tree, std::size_t width) {
  py::object tree_ = R.attr(tree, "tree_");
  py::object count = R.attr(tree_, "node_count");
  require(PyLong_Check(count.ptr()));
  Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  require(n >= 1 && n < (Py_ssize_t{1} << 30));
  Values<std::int64_t> left = R.array_attr<std::int64_t>(tree_, "children_left", 1),
                       right = R.array_attr<std::int64_t>(tree_, "children_right", 1),
                       feature = R.array_attr<std::int64_t>(tree_, "feature", 1);
  Values<double> threshold = R.array_attr<double>(tree_, "threshold", 1), value = R.array_attr<double>(tree_, "value", 3);
  const auto count_n = static_cast<std::size_t>(n);
  require(left.v.size() == count_n && right.v.size() == count_n && feature.v.size() == count_n &&
          threshold.v.size() == count_n && value.shape[0] == n && value.shape[1] == 1 && value.shape[2] == 1);
  std::vector<Trees::Node> nodes(count_n);
  for (std::size_t i = 0; i < count_n; ++i) {
    Trees::Node& node = nodes[i];
    if (left.v[i] == -1) {
      require(std::isfinite(value.v[i]));
      node = {value.v[i], -1, 0, 0};
      continue;
    }
    const auto self = static_cast<std::int64_t>(i);
    require(left.v[i] > self && left.v[i] < n && right.v[i] > self && right.v[i] < n);
    require(feature.v[i] >= 0 && feature.v[i] < static_cast<std::int64_t>(width));
    require(std::isfinite(threshold.v[i]));
    node = {threshold.v[i], static_cast<std::int32_t>(feature.v[i]), static_cast<std::int32_t>(left.v[i]),
            static_cast<std::int32_t>(right.v[i])};
  }
  return nodes;
}

void require_single_output(Reader& R, py::handle o) {
  py::object n = R.attr(o, "n_outputs_");
  require(PyLong_Check(n.ptr()) && PyLong_AsLong(n.ptr()) == 1);
}

StagePtr decision_tree(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  require_single_output(R, o);
  auto stage = std::make_unique<Trees>();
  stage->mode = Trees::single;
  stage->trees.push_back(tree_nodes(R, o, width));
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr forest(Reader& R, py::handle o, std::size_t width, const char* tree_class) {
  require_features(R, o, width);
  require_single_output(R, o);
  py::object estimators = R.attr(o, "estimators_");
  require(PyList_Check(estimators.ptr()));
  Py_ssize_t n = R.length(estimators);
  require(n >= 1);
  auto stage = std::make_unique<Trees>();
  stage->mode = Trees::mean;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object tree = R.item(estimators, i);
    require(R.is(tree, "sklearn.tree", tree_class, {"predict"}));
    stage->trees.push_back(tree_nodes(R, tree, width));
  }
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr boosting(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  py::object loss = R.attr(o, "loss");
  // Losses of regression whose link is the identity.
  require(R.is_str(loss, "squared_error") || R.is_str(loss, "absolute_error") || R.is_str(loss, "huber") ||
          R.is_str(loss, "quantile"));
  py::object per_iteration = R.attr(o, "n_trees_per_iteration_");
  require(PyLong_Check(per_iteration.ptr()) && PyLong_AsLong(per_iteration.ptr()) == 1);
  auto stage = std::make_unique<Trees>();
  stage->mode = Trees::boosted;
  stage->scale = R.number(R.attr(o, "learning_rate"));
  require(std::isfinite(stage->scale));
  py::object init = R.attr(o, "init_");
  if (R.is_str(init, "zero")) {
    stage->init = 0.0;
  } else {
    require(R.is(init, "sklearn.dummy", "DummyRegressor", {"predict"}));
    Values<double> constant = R.array_attr<double>(init, "constant_", 2);
    require(constant.v.size() == 1 && std::isfinite(constant.v[0]));
    stage->init = constant.v[0];
  }
  py::object estimators = R.attr(o, "estimators_");
  require(Py_TYPE(estimators.ptr()) == py::detail::npy_api::get().PyArray_Type_);
  py::object shape = R.attr(estimators, "shape");
  require(PyTuple_Check(shape.ptr()) && R.length(shape) == 2 && as_size(R.item(shape, 1)) == 1);
  Py_ssize_t n = as_size(R.item(shape, 0));
  require(n >= 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object tree = R.item(estimators, py::make_tuple(i, 0));
    require(R.is(tree, "sklearn.tree", "DecisionTreeRegressor", {"predict"}));
    stage->trees.push_back(tree_nodes(R, tree, width));
  }
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr target_transformed(Reader& R, py::handle o, std::size_t width) {
  py::object training_dim = R.attr(o, "_training_dim");
  require(PyLong_Check(training_dim.ptr()) && PyLong_AsLong(training_dim.ptr()) == 1);
  StagePtr inner = regressor(R, R.attr(o, "regressor_"), width);
  py::object t = R.attr(o, "transformer_");
  require(R.is(t, "sklearn.preprocessing", "FunctionTransformer", {"inverse_transform"}));
  auto chain = std::make_unique<Chain>();
  chain->in_width = width;
  chain->out_width = 1;
  chain->stages.push_back(std::move(inner));
  chain->stages.push_back(function_transformer(R, t, 1, true));
  require(!chain->stages.back()->boolean);  // a bool prediction is not a number the ensemble averages
  return chain;
}

StagePtr regressor(Reader& R, py::handle o, std::size_t width) {
  if (R.is(o, "sklearn.pipeline", "Pipeline", {"predict"})) {
    StagePtr s = pipeline(R, o, width, true);
    require(s->out_width == 1);
    return s;
  }
  if (R.is(o, "sklearn.neural_network", "MLPRegressor", {"predict"})) return network(R, o, width);
  for (const char* name : {"LinearRegression", "Ridge", "Lasso", "ElasticNet"})
    if (R.is(o, "sklearn.linear_model", name, {"predict"})) return linear_model(R, o, width);
  if (R.is(o, "sklearn.tree", "DecisionTreeRegressor", {"predict"})) return decision_tree(R, o, width);
  if (R.is(o, "sklearn.ensemble", "RandomForestRegressor", {"predict"}))
    return forest(R, o, width, "DecisionTreeRegressor");
  if (R.is(o, "sklearn.ensemble", "ExtraTreesRegressor", {"predict"})) return forest(R, o, width, "ExtraTreeRegressor");
  if (R.is(o, "sklearn.ensemble", "GradientBoostingRegressor", {"predict"})) return boosting(R, o, width);
  if (R.is(o, "sklearn.compose", "TransformedTargetRegressor", {"predict"})) return target_transformed(R, o, width);
  reject();
}

// ---- the per-process cache ---------------------------------------------------

struct Entry {
  py::object model;  // a weak reference to the estimator
  std::vector<Read> reads;
  std::shared_ptr<const Program> program;
};

constexpr Py_ssize_t kEntriesKept = 64;
PyObject* entries = nullptr;  // dict: (id, width) -> capsule of an Entry; never freed, like the process's models

void free_entry(PyObject* capsule) {
  delete static_cast<Entry*>(PyCapsule_GetPointer(capsule, "zemlon.native_entry"));
}

std::shared_ptr<const Program> compile(const Call& c, py::handle estimator, std::size_t width,
                                       std::vector<Read>& reads) {
  Reader R(c);
  try {
    StagePtr stage = regressor(R, estimator, width);
    require(stage->in_width == width && stage->out_width == 1);
    auto program = std::make_shared<Program>();
    program->width = width;
    program->stage = std::move(stage);
    reads = std::move(R.reads);
    return program;
  } catch (NotCompiled&) {
  } catch (py::error_already_set& e) {
    // An attribute that raises: the estimator's own predict meets it too.
    if (!e.matches(PyExc_Exception)) throw;
  }
  reads = std::move(R.reads);
  return nullptr;
}

}  // namespace

std::shared_ptr<const Program> compiled(const Call& c, py::handle estimator, std::size_t width) {
  if (entries == nullptr) {
    entries = PyDict_New();
    if (entries == nullptr) throw py::error_already_set();
  }
  py::dict cache = py::reinterpret_borrow<py::dict>(entries);
  py::object key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(estimator.ptr())), width);
  PyObject* hit = nullptr;
  if (PyDict_GetItemRef(entries, key.ptr(), &hit) < 0) throw py::error_already_set();
  if (hit) {
    py::object capsule = steal(hit);
    auto* entry = static_cast<Entry*>(PyCapsule_GetPointer(capsule.ptr(), "zemlon.native_entry"));
    if (entry == nullptr) throw py::error_already_set();
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(entry->model.ptr(), &alive) < 0) throw py::error_already_set();
    py::object referent = py::reinterpret_steal<py::object>(alive);
    bool same = referent.ptr() == estimator.ptr();
    try {
      same = same && Reader::unchanged(entry->reads);
      // A read that no longer succeeds (a key or attribute gone) answers "changed"
      // and leaves its error behind: compiling again meets it afresh if it matters.
      if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      same = false;
    }
    if (same) return entry->program;
  }
  auto entry = std::make_unique<Entry>();
  entry->program = compile(c, estimator, width, entry->reads);
  PyObject* ref = PyWeakref_NewRef(estimator.ptr(), nullptr);
  if (ref == nullptr) {
    // Not weakly referable: compiled for this call only.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return entry->program;
  }
  entry->model = steal(ref);
  std::shared_ptr<const Program> program = entry->program;
  py::object capsule = steal(PyCapsule_New(entry.get(), "zemlon.native_entry", free_entry));
  entry.release();
  while (PyDict_GET_SIZE(entries) >= kEntriesKept && !cache.contains(key)) {
    py::object oldest = next(iterate(cache));
    if (PyDict_DelItem(entries, oldest.ptr()) < 0) throw py::error_already_set();
  }
  cache[key] = capsule;
  return program;
}

}  // namespace zemlon::mos_utils::native
