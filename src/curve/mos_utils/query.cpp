// The static part of a model query: the device's base inputs selected by
// label, followed by the variant's bias values, as the 1-D array that
//   pd.concat([statics[cols], pd.Series(variant)]).values
// (pd.concat([statics[cols]]).values for an empty variant) gives.
//
// That pandas round trip costs more than the predictions of small models, so
// it is skipped where its outcome is known in advance: a float64 Series of
// pandas' own classes with unique str labels, a list of str columns that are
// all present, a plain dict variant with str keys and Python float values,
// and pandas' original Series and concat in `pd`. pandas then yields float64
// values in exactly that order; they are copied out bit for bit and handed to
// np.array, which gives the same float64 array. Anything else (a missing
// label included, so that pandas raises its own KeyError) takes the pandas
// path.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/fast_paths.hpp"
#include "curve/mos_utils/float_arrays.hpp"

#include <optional>
#include <vector>

namespace zemlon::mos_utils {

using namespace ops;

namespace {

// Where each label of an Index sits, kept for the last Index read. A pandas
// Index is immutable, so while a Series still holds the very same Index
// object (kept alive here, so that its identity cannot pass to another) its
// labels are the ones read before. Reading them again costs Python code in
// pandas for every record, which between two models' predictions runs with
// cold caches and costs several times what it costs on its own.
struct LabelPositions {
  py::object index;
  py::dict position;  // label -> its position, for unique str labels only
  Py_ssize_t size = 0;
};

// Never destroyed: it may hold Python objects past the interpreter's finalization.
LabelPositions& last_labels() {
  static auto* kept = new LabelPositions();
  return *kept;
}

// The positions of `index`'s labels read anew, or nothing unless they are all str and unique.
std::optional<std::pair<py::dict, Py_ssize_t>> read_label_positions(py::handle index) {
  py::object labels = index.attr("tolist")();
  if (!PyList_CheckExact(labels.ptr())) return std::nullopt;
  Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
  py::dict position;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
    if (!PyUnicode_CheckExact(label) || contains(position, label)) return std::nullopt;
    position[label] = py::int_(i);
  }
  return std::make_pair(std::move(position), n);
}

// The positions of `index`'s labels, or nothing unless they are all str and unique.
std::optional<std::pair<py::dict, Py_ssize_t>> label_positions(py::handle index, LabelMemo* memo) {
  if (memo) {
    auto hit = memo->seen.find(index.ptr());
    if (hit != memo->seen.end()) return std::make_pair(hit->second.position, hit->second.size);
    auto read = read_label_positions(index);
    if (read)
      memo->seen.insert_or_assign(index.ptr(),
                                  LabelMemo::Entry{py::reinterpret_borrow<py::object>(index), read->first, read->second});
    return read;
  }
  LabelPositions& kept = last_labels();
  if (kept.index.ptr() == index.ptr()) return std::make_pair(kept.position, kept.size);
  auto read = read_label_positions(index);
  if (!read) return std::nullopt;
  auto& [position, n] = *read;
  // The old entry is released only once the new one is whole: releasing it
  // may run Python code, which may come here again.
  py::object old_index = std::move(kept.index);
  py::dict old_position = std::move(kept.position);
  kept.index = py::reinterpret_borrow<py::object>(index);
  kept.position = position;
  kept.size = n;
  return read;
}

// The values `statics[cols]` selects, read natively, or nothing where pandas
// must select them (`pd.Series` must also be the Series type where a variant
// is joined: pd.Series(variant) then makes the same kind of Series).
std::optional<std::vector<double>> direct_base(const Call& c, py::handle statics, py::handle cols, bool has_variant,
                                               LabelMemo* memo = nullptr) {
  if (!PyList_CheckExact(cols.ptr())) return std::nullopt;
  if (!stands_for(c, has_variant ? FastPath::VariantInputs : FastPath::StaticInputs)) return std::nullopt;
  if (!is_library_original(reinterpret_cast<PyObject*>(Py_TYPE(statics.ptr())), "pandas.core.series", "Series"))
    return std::nullopt;

  py::object index = statics.attr("index");
  py::handle index_type = reinterpret_cast<PyObject*>(Py_TYPE(index.ptr()));
  if (!is_library_original(index_type, "pandas.core.indexes.base", "Index")) return std::nullopt;
  auto labels = label_positions(index, memo);
  if (!labels) return std::nullopt;
  auto& [position, n] = *labels;

  py::object values = statics.attr("values");
  Float64Buffer buffer(values);
  if (!buffer.is_vector(n)) return std::nullopt;

  Py_ssize_t k = PyList_GET_SIZE(cols.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(k));
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyObject* col = PyList_GET_ITEM(cols.ptr(), j);
    if (!PyUnicode_CheckExact(col)) return std::nullopt;
    PyObject* at = PyDict_GetItemWithError(position.ptr(), col);
    if (at == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    out.push_back(buffer.at(PyLong_AsSsize_t(at)));
  }
  return out;
}

std::optional<py::object> direct_values(const Call& c, py::handle statics, py::handle cols, py::handle variant) {
  auto joined = direct_variant(variant);
  if (!joined) return std::nullopt;
  auto base = direct_base(c, statics, cols, !joined->empty());
  if (!base) return std::nullopt;
  py::list out(0);
  for (double v : *base) out.append(py::float_(v));
  for (double v : *joined) out.append(py::float_(v));
  return call(c.name("np").attr("array"), out);
}

}  // namespace

std::optional<std::vector<double>> direct_variant(py::handle variant) {
  if (!PyDict_CheckExact(variant.ptr())) return std::nullopt;
  std::vector<double> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(variant.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyFloat_CheckExact(value)) return std::nullopt;
    out.push_back(PyFloat_AS_DOUBLE(value));
  }
  return out;
}

std::optional<std::vector<double>> direct_static_inputs(const Call& c, py::handle statics, py::handle cols,
                                                        bool has_variant, LabelMemo* memo) {
  return direct_base(c, statics, cols, has_variant, memo);
}

py::object static_input_values(const Call& c, py::handle statics, py::handle cols, py::handle variant) {
  if (auto direct = direct_values(c, statics, cols, variant)) return std::move(*direct);

  py::object base = item(statics, cols);
  bool has_variant = truthy(variant);
  py::object concat = c.name("pd").attr("concat");
  py::list parts;
  parts.append(base);
  if (has_variant) parts.append(call(c.name("pd").attr("Series"), variant));
  return call(concat, parts).attr("values");
}

}  // namespace zemlon::mos_utils
