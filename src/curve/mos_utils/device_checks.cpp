// What a caller most often gets wrong when predicting many devices, each
// found before any model is asked, and each answered with what to do instead
// of the bare KeyError that a lookup deep inside would give.
#include "curve/mos_utils/device_entry.hpp"
#include "curve/mos_utils/devices.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

// repr of the first `most` items of an iterable, joined by ", ", with ", ..." after them when there are more.
std::string listed(py::handle items, Py_ssize_t most = 8) {
  // Copies the items into a list first, so any iterable can be counted and indexed. The ellipsis
  // appears only when there are more than `most` items: with most = 8, ten items give eight reprs
  // and then ", ...", while exactly eight give no ellipsis.
  py::object all = steal(PySequence_List(items.ptr()));
  std::string out;
  for (Py_ssize_t i = 0; i < length(all); ++i) {
    if (i == most) return out + ", ...";
    out += (i ? ", " : "") + std::string(py::str(py::repr(item(all, py::int_(i)))));
  }
  return out;
}

}  // namespace

// A single string is wrapped as a one-item list, because Python would otherwise iterate it
// character by character. Any other value is returned as the caller's own object, so a list of
// curve types passes through unchanged.
py::object selected_curves(py::handle curve_types) {
  if (!PyUnicode_Check(curve_types.ptr())) return py::reinterpret_borrow<py::object>(curve_types);
  py::list one;
  one.append(curve_types);
  return one;
}

void require_known_curve(py::handle device, py::handle device_type, py::handle curve_type) {
  // When curve_info is not a dict, there is nothing to check against, so every curve type passes.
  // The error lists up to 64 known types and names the function that shows all of them.
  py::object curves = curve_info(device);
  if (!PyDict_Check(curves.ptr()) || contains(curves, curve_type)) return;
  raise(PyExc_KeyError, message("unknown curve type ", py::repr(curve_type),
                                " for device type " + std::string(py::str(py::repr(device_type))) +
                                    ": the known curve types are " + listed(curves, 64) +
                                    " (device_curve_types(" + std::string(py::str(py::repr(device_type))) + "))"));
}

namespace {

// What a mapping of models holds, for a message: its keys, or that it is empty.
std::string holding(py::handle mapping) {
  // A non-dict mapping is described by its type name only, since its keys cannot be listed the
  // same way.
  if (!PyDict_Check(mapping.ptr())) return "a " + std::string(Py_TYPE(mapping.ptr())->tp_name);
  return PyDict_GET_SIZE(mapping.ptr()) ? "its keys are " + listed(mapping) : "it is empty";
}

// The fitted models a query reaches: each submodel of an ensemble, or the model itself.
std::vector<py::object> fitted_parts(const Call& c, py::handle model) {
  std::vector<py::object> parts;
  // A negative result means Python raised inside isinstance, and that error is rethrown. Only a
  // VotingRegressor whose estimators_ is a list is split into parts. An ensemble without a
  // readable list stands as one part, as does every other model.
  int ensemble = PyObject_IsInstance(model.ptr(), c.name("VotingRegressor").ptr());
  if (ensemble < 0) throw py::error_already_set();
  py::object estimators = ensemble ? optional_attr(model, "estimators_") : py::object();
  if (estimators && PyList_Check(estimators.ptr())) {
    for (py::handle part : estimators) parts.push_back(py::reinterpret_borrow<py::object>(part));
  } else {
    parts.push_back(py::reinterpret_borrow<py::object>(model));
  }
  return parts;
}

// model.<name>, or nothing where it cannot be read: a model's own business, never a reason to fail a call.
py::object readable_attr(py::handle model, const char* name) {
  try {
    return optional_attr(model, name);
  } catch (py::error_already_set&) {
    return py::object();
  }
}

// The feature names a model was fitted with, as a list, or nothing.
std::optional<py::list> feature_names(py::handle model) {
  // Takes a list as it is and turns anything else into a list through its tolist method, such as a
  // numpy array of names. There is no result when tolist is missing, raises, or returns something
  // other than a list.
  py::object names = readable_attr(model, "feature_names_in_");
  if (!names || names.is_none()) return std::nullopt;
  py::object listed_names = PyList_Check(names.ptr()) ? names : optional_attr(names, "tolist");
  if (!listed_names) return std::nullopt;
  if (!PyList_Check(listed_names.ptr())) {
    try {
      listed_names = listed_names();
    } catch (py::error_already_set&) {
      return std::nullopt;
    }
  }
  if (!PyList_Check(listed_names.ptr())) return std::nullopt;
  return py::reinterpret_borrow<py::list>(listed_names);
}

// The order counts here, so the same names in a different order are not the same.
bool same_names(const py::list& a, const py::list& b) { return equals(a, b); }

bool same_name_set(const py::list& a, const py::list& b) {
  // Sets drop both order and repeats, so the lengths must match as well. With that, ['a', 'b']
  // against ['b', 'a'] counts as the same set.
  return length(a) == length(b) && equals(steal(PySet_New(a.ptr())), steal(PySet_New(b.ptr())));
}

void require_fits_query(const Call& c, py::handle model, py::handle device_type, const Curve& curve,
                        py::handle name) {
  // The query width is the number of column names of the curve, one per query column.
  const Py_ssize_t width = length(curve.names);
  std::string which = "the model " + std::string(py::str(py::repr(name))) + " of device type " +
                      std::string(py::str(py::repr(device_type)));
  for (const py::object& part : fitted_parts(c, model)) {
    // A width that is not a count (unreadable, not an int, below one) is no width the check can use.
    py::object n = readable_attr(part, "n_features_in_");
    // -1 marks "no width". An int too large for Py_ssize_t also gives -1 with an error set, which
    // is cleared so that the model is simply not checked.
    Py_ssize_t fitted_width = n && PyLong_CheckExact(n.ptr()) ? PyLong_AsSsize_t(n.ptr()) : -1;
    if (fitted_width == -1 && PyErr_Occurred()) PyErr_Clear();
    // The count is checked before the names, so a model fitted on another number of columns
    // reports that, even if its names also differ.
    if (fitted_width >= 1 && fitted_width != width)
      raise(PyExc_ValueError,
            which + " was fitted on " + std::to_string(fitted_width) + " features, but the queries of curve " +
                std::string(py::str(py::repr(curve.curve_type))) + " have " + std::to_string(width) + " columns: " +
                listed(curve.names, 64) + " (curve_queries(devices, " + std::string(py::str(py::repr(device_type))) +
                ", " + std::string(py::str(py::repr(curve.curve_type))) + ") shows them)");
    auto fitted = feature_names(part);
    // Raises only for the same names in another order. Names that differ in their set pass this
    // check and are left to the model itself.
    if (fitted && !same_names(*fitted, curve.names) && same_name_set(*fitted, curve.names))
      raise(PyExc_ValueError,
            which + " was fitted on the columns of curve " + std::string(py::str(py::repr(curve.curve_type))) +
                "'s queries in another order (" + listed(*fitted, 64) + "), but its queries come as " +
                listed(curve.names, 64) + ": fit it on the columns in that order (e.g. on curve_queries(...))");
  }
}

}  // namespace

namespace {

void require_models_fit_queries(const Call& c, py::handle models, py::handle device_type, const Plan& plan) {
  py::object models_of_type = item(models, device_type);
  for (const Curve& curve : plan.curves) {
    require_fits_query(c, item(models_of_type, curve.curve_type), device_type, curve, curve.curve_type);
    py::object linear = companion_name(curve.curve_type);
    // The companion is checked under the same condition under which predict_curve queries it:
    // blending is on and the companion is present.
    if (blends(plan.auto_linear_blend) && contains(models_of_type, linear))
      require_fits_query(c, item(models_of_type, linear), device_type, curve, linear);
  }
}

}  // namespace

void require_models(const Call& c, py::handle models, py::handle device_type, const Plan& plan) {
  if (is_dump_reference(models)) return;
  // The explained KeyError is only possible for a dict. The hint appears when the caller passed
  // the per-type mapping itself, that is, when its keys are curve types.
  if (PyDict_Check(models.ptr()) && !contains(models, device_type)) {
    std::string hint;
    for (const Curve& curve : plan.curves)
      if (contains(models, curve.curve_type)) {
        hint = "; it maps curve types to models itself: give it as {" + std::string(py::str(py::repr(device_type))) +
               ": models}";
        break;
      }
    raise(PyExc_KeyError,
          message("models has no device type ", py::repr(device_type),
                  " (" + holding(models) + hint +
                      "): models must map each device type to a mapping from curve type to fitted model, "
                      "e.g. {'PLD': {'breakdown': model, ...}}"));
  }
  py::object models_of_type = item(models, device_type);
  for (const Curve& curve : plan.curves) {
    // A mapping that is not a dict is skipped here. Its missing curves are found by the plain
    // lookups after this loop.
    if (!PyDict_Check(models_of_type.ptr()) || contains(models_of_type, curve.curve_type)) continue;
    // This hint covers models that hold the device type again, one level too deep.
    std::string hint = contains(models_of_type, device_type)
                           ? "; it holds the device type again, one level too deep: give models[" +
                                 std::string(py::str(py::repr(device_type))) + "] in its place"
                           : "";
    raise(PyExc_KeyError,
          message("models[", py::repr(device_type),
                  "] has no model for curve type " + std::string(py::str(py::repr(curve.curve_type))) + " (" +
                      holding(models_of_type) + hint + "): each curve asked for needs its fitted model under its "
                      "curve type (a linear companion, optional, under '<curve type>.linear')"));
  }
  // These lookups raise the mapping's own error for a missing curve, still before any model is
  // asked. The fit checks come last, once every lookup has succeeded.
  for (const Curve& curve : plan.curves) item(models_of_type, curve.curve_type);
  require_models_fit_queries(c, models, device_type, plan);
}

py::object input_table(py::handle devices, const Plan& plan, py::handle device_type, py::handle config) {
  // Base columns of another kind than a list are selected as they are, row by row.
  bool plain = has_input_transform(plan.device) || PyList_CheckExact(base_input_cols(plan.device).ptr());
  std::optional<py::list> labels = plain ? raw_input_labels(plan.device) : std::nullopt;
  if (!labels) return py::reinterpret_borrow<py::object>(devices);
  py::object columns = devices.attr("columns");
  py::list missing;
  // Every missing column is reported in one error, not just the first. The suggested device_inputs
  // call carries config only when config is truthy.
  for (py::handle label : steal(PySequence_Tuple(labels->ptr())))
    if (!contains(columns, label)) missing.append(label);
  if (length(missing) > 0) {
    std::string ask = "device_inputs(" + std::string(py::str(py::repr(device_type))) +
                      (truthy(config) ? ", config)" : ")");
    raise(PyExc_KeyError,
          message("", missing,
                  " not in index: the devices table lacks these input columns of device type " +
                      std::string(py::str(py::repr(device_type))) + ", which needs the columns [" +
                      listed(*labels, 64) + "] (" + ask + ")"));
  }
  // Selecting by the label list keeps only the input columns, in the order of the labels.
  return item(devices, *labels);
}

void require_unique_labels(py::handle devices) {
  py::object index = devices.attr("index");
  if (truthy(index.attr("is_unique"))) return;
  // The mask from duplicated marks the second and later copies of a label. unique then lists each
  // repeated label once, and at most five are shown.
  py::object repeated = item(index, index.attr("duplicated")()).attr("unique")().attr("tolist")();
  raise(PyExc_ValueError,
        "device labels must be unique, since they tell the devices apart in the result; repeated: " +
            listed(repeated, 5) + ". Give each device a label of its own (e.g. devices.reset_index(drop=True)).");
}

}  // namespace zemlon::mos_utils::devices

namespace zemlon::mos_utils::devices {

using namespace ops;

py::object query_for(const Call& c, py::handle model, const Curve& curve, py::handle X) {
  // The DataFrame is built only when every fitted part was fitted with exactly the names of the
  // curve, in order. If one part of an ensemble lacks feature_names_in_, or has them in another
  // order, all parts get the bare array.
  std::vector<py::object> parts = fitted_parts(c, model);
  for (const py::object& part : parts) {
    auto fitted = feature_names(part);
    if (!fitted || !same_names(*fitted, curve.names)) return py::reinterpret_borrow<py::object>(X);
  }
  // Over the array itself: numpy gives the model the same C-ordered float64 values back.
  return c.name("pd").attr("DataFrame")(X, py::arg("columns") = curve.names, py::arg("copy") = false);
}

void require_finite_inputs(const Call& c, py::handle table) {
  // Only floating columns can hold NaN or infinity (a missing value of pandas' own float dtype reads as NaN).
  py::object np = c.name("np");
  py::list floating;
  floating.append(np.attr("floating"));
  // Integer and other non-floating columns are left out, since they cannot hold NaN or infinity.
  py::object numbers = table.attr("select_dtypes")(py::arg("include") = floating);
  py::object values = as_float64(
      c, numbers.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan")));
  py::object bad = np.attr("logical_not")(np.attr("isfinite")(values));
  if (!truthy(bad.attr("any")())) return;
  // argwhere lists the hits in row-major order, so the first one is the lowest row and, within
  // that row, the leftmost bad column.
  py::object where = np.attr("argwhere")(bad);
  py::object first = item(where, py::int_(0));
  py::object row = item(first, py::int_(0)), column = item(first, py::int_(1));
  py::object label = item(numbers.attr("index"), row);
  py::object name = item(numbers.attr("columns"), column);
  py::object value = item(values, py::make_tuple(row, column));
  // Counts devices, not values: NaN in two columns of device 0 and one column of device 2 gives 2.
  py::object devices_hit = bad.attr("any")(py::arg("axis") = 1).attr("sum")();
  raise(PyExc_ValueError,
        message("device ", py::repr(label),
                " has " + std::string(py::str(value)) + " in its input column " +
                    std::string(py::str(py::repr(name))) + " (" + std::string(py::str(devices_hit)) +
                    " device(s) in all have an input that is NaN or infinite): every input of a device must be a "
                    "finite number; fill or drop those devices first (e.g. devices.dropna())"));
}

}  // namespace zemlon::mos_utils::devices
