// One table of the curve module's fast paths. Each entry lists the names the
// fast path stands for, and each name knows where its original lives: an
// attribute of the library module that defines it (compared by identity with
// what that module, once loaded, holds; a library not yet imported answers
// "no"), or one of this module's own functions. A name that is unbound,
// replaced or not yet imported sends the body down the literal path.
#include "curve/mos_utils/fast_paths.hpp"

#include "curve/mos_utils/bodies.hpp"

#include <array>
#include <vector>

namespace zemlon::mos_utils {

namespace {

struct Name {
  const char* dotted;  // as _FAST_PATHS lists it
  const char* global;  // the module-level name read first
  const char* attr;    // then this attribute of it (or none)
  const char* where;   // the library module whose attribute of the same name is the original
  Body body;           // or: the module's own function with this body
};

constexpr Name kClip{"np.clip", "np", "clip", "numpy._core.fromnumeric", nullptr};
constexpr Name kLinspace{"np.linspace", "np", "linspace", "numpy._core.function_base", nullptr};
constexpr Name kArray{"np.array", "np", "array", "numpy._core.multiarray", nullptr};
constexpr Name kContiguous{"np.ascontiguousarray", "np", "ascontiguousarray", "numpy._core.multiarray", nullptr};
constexpr Name kHstack{"np.hstack", "np", "hstack", "numpy._core.shape_base", nullptr};
constexpr Name kTile{"np.tile", "np", "tile", "numpy.lib._shape_base_impl", nullptr};
constexpr Name kMean{"np.mean", "np", "mean", "numpy._core.fromnumeric", nullptr};
constexpr Name kStd{"np.std", "np", "std", "numpy._core.fromnumeric", nullptr};
constexpr Name kRange{"range", "range", nullptr, "builtins", nullptr};
constexpr Name kComb{"comb", "comb", nullptr, "scipy.special._basic", nullptr};
constexpr Name kConcat{"pd.concat", "pd", "concat", "pandas.core.reshape.concat", nullptr};
constexpr Name kSeries{"pd.Series", "pd", "Series", "pandas.core.series", nullptr};
const Name kSmoothstep{"_smoothstep", "_smoothstep", nullptr, nullptr, smoothstep};
const Name kCurveSet{"predict_curves_for_inputs", "predict_curves_for_inputs", nullptr, nullptr,
                     predict_curves_for_inputs};
const Name kSingleCurve{"_predict_single_curve", "_predict_single_curve", nullptr, nullptr, predict_single_curve};

struct Entry {
  FastPath path;
  const char* name;
  std::vector<const Name*> names;
};

// In the order of FastPath; names in the order the literal path reads them.
const std::array<Entry, 12>& table() {
  static const std::array<Entry, 12> entries{{
      {FastPath::SmoothStep, "smooth_step", {&kClip, &kRange, &kComb}},
      {FastPath::KeptWeights, "kept_weights", {&kSmoothstep, &kClip, &kRange, &kComb}},
      {FastPath::BlendGrid, "blend_grid", {&kLinspace}},
      {FastPath::BlendRows, "blend_rows", {&kArray}},
      {FastPath::SubmodelRows, "submodel_rows", {&kArray}},
      {FastPath::QueryMatrix, "query_matrix", {&kHstack, &kTile}},
      {FastPath::StackedQueries, "stacked_queries", {&kHstack, &kTile, &kArray, &kContiguous}},
      {FastPath::CompanionFloor, "companion_floor", {&kClip}},
      {FastPath::ColumnSpread, "column_spread", {&kMean, &kStd}},
      {FastPath::StaticInputs, "static_inputs", {&kConcat}},
      {FastPath::VariantInputs, "variant_inputs", {&kConcat, &kSeries}},
      {FastPath::BatchedDevices, "batched_devices", {&kCurveSet, &kSingleCurve}},
  }};
  return entries;
}

const Entry& entry(FastPath path) {
  const Entry& e = table()[static_cast<std::size_t>(path)];
  if (e.path != path) raise(PyExc_SystemError, "the fast-path table is out of order");
  return e;
}

py::object read_name(const Call& c, const Name& n) {
  py::object v = lookup_if_bound(c.globals, n.global);
  return n.attr ? optional_attr(v, n.attr) : v;
}

bool is_original(const Call& c, const Name& n, py::handle obj) {
  if (!obj) return false;
  if (n.body) return is_native_function(obj, n.body, c.globals);
  return is_library_original(obj, n.where, n.attr ? n.attr : n.global);
}

}  // namespace

bool is_library_original(py::handle obj, const char* where, const char* name) {
  if (!obj) return false;
  py::object module = loaded_module(where);
  if (!module) return false;
  py::object original = optional_attr(module, name);
  return original && original.ptr() == obj.ptr();
}

bool stands_for(const Call& c, FastPath path) { return stands_for(c, path, {}); }

bool stands_for(const Call& c, FastPath path, std::initializer_list<py::handle> read) {
  const Entry& e = entry(path);
  std::size_t i = 0;
  for (py::handle obj : read) {
    if (i >= e.names.size() || !is_original(c, *e.names[i], obj)) return false;
    ++i;
  }
  for (; i < e.names.size(); ++i)
    if (!is_original(c, *e.names[i], read_name(c, *e.names[i]))) return false;
  return true;
}

void define_fast_paths(py::module_ m) {
  py::dict paths;
  for (const Entry& e : table()) {
    py::tuple names(e.names.size());
    for (std::size_t i = 0; i < e.names.size(); ++i) names[i] = py::str(e.names[i]->dotted);
    paths[py::str(e.name)] = names;
  }
  m.attr("_FAST_PATHS") = ops::steal(PyDictProxy_New(paths.ptr()));
}

}  // namespace zemlon::mos_utils
