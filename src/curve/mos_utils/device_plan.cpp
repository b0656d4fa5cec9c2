// The plan of a many-device call: per curve asked for, its x grid and its
// variants, and per row of one device its curve type, variant and x, all read
// from the device entry once; and the long result frame built from it.
#include "curve/mos_utils/device_entry.hpp"
#include "curve/mos_utils/devices.hpp"

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

Py_ssize_t code_of(py::list categories, py::dict& seen, py::handle value) {
  if (contains(seen, value)) return as_size(item(seen, value));
  Py_ssize_t code = length(categories);
  seen[value] = py::int_(code);
  categories.append(value);
  return code;
}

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

// The names of a curve's query columns, in the query's order: the base
// inputs, the bias names of its (first) variant, then the x data column
// (x_col, or x_label for an entry without one).
py::list query_names(py::handle device, py::handle info, const std::vector<Record>& records) {
  py::object base = steal(PySequence_List(base_input_cols(device).ptr()));
  py::list names = py::reinterpret_borrow<py::list>(base);
  if (!records.empty())
    for (py::handle bias : records.front().mapping) names.append(bias);
  names.append(contains(info, py::str("x_col")) ? item(info, "x_col") : item(info, "x_label"));
  return names;
}

}  // namespace

py::object as_float64(const Call& c, py::handle values) {
  return c.name("np").attr("ascontiguousarray")(values, py::arg("dtype") = "float64");
}

py::object empty_doubles(const Call& c, Py_ssize_t n) {
  return c.name("np").attr("empty")(n, py::arg("dtype") = "float64");
}

Plan make_plan(const Call& c, py::handle device_type, py::handle curve_types, py::handle config) {
  Plan plan;
  plan.device = known_device_entry(c, device_type, config);
  py::object kwargs = keyword_arguments(c.name("_predict_single_curve"), prediction_params(plan.device));
  plan.auto_linear_blend = blend_order(kwargs);

  py::object order = steal(PySequence_List(curve_order(plan.device, curve_types).ptr()));
  plan.order = curve_types.is_none() ? py::none() : order;
  py::dict curve_seen, variant_seen;
  for (Py_ssize_t i = 0; i < length(order); ++i) {
    Curve curve;
    curve.curve_type = item(order, py::int_(i));
    require_known_curve(plan.device, device_type, curve.curve_type);
    py::object info = curve_of(plan.device, curve.curve_type);
    curve.x_range = item(info, "x_range");
    curve.x = as_float64(c, curve.x_range).attr("reshape")(-1);
    curve.points = length(curve.x);
    Py_ssize_t curve_code = code_of(plan.curve_categories, curve_seen, curve.curve_type);
    py::object items = steal(PySequence_List(item(info, "variants").attr("items")().ptr()));
    for (Py_ssize_t v = 0; v < length(items); ++v) {
      auto [label, mapping] = variant_pair(item(items, py::int_(v)));
      py::object text = PyUnicode_Check(label.ptr()) ? label : py::object(py::str(label));
      Py_ssize_t variant_code = code_of(plan.variant_categories, variant_seen, text);
      curve.records.push_back({plan.rows_per_device, mapping});
      plan.rows_per_device += curve.points;
      for (Py_ssize_t p = 0; p < curve.points; ++p) {
        plan.curve_codes.append(py::int_(curve_code));
        plan.variant_codes.append(py::int_(variant_code));
      }
      plan.x_pattern.append(curve.x);
    }
    curve.names = query_names(plan.device, info, curve.records);
    plan.curves.push_back(std::move(curve));
  }
  return plan;
}

py::object result_frame(const Call& c, py::handle devices, const Plan& plan, Py_ssize_t n, py::handle y,
                        py::handle y_std) {
  py::object np = c.name("np");
  py::object x_pattern = plan.x_pattern.empty() ? empty_doubles(c, 0) : np.attr("concatenate")(plan.x_pattern);
  py::dict columns;
  // The labels once, as categories, and a small code per row: a label per row
  // would cost the result more memory than its numbers. The labels of a
  // MultiIndex are its tuples; a missing label cannot be a category, so such
  // a table keeps a label per row.
  py::object index = devices.attr("index");
  py::object labels = index.attr("to_flat_index")();
  if (truthy(labels.attr("hasnans"))) {
    columns["device"] = index.attr("repeat")(plan.rows_per_device);
  } else {
    py::object codes =
        np.attr("repeat")(np.attr("arange")(n, py::arg("dtype") = code_dtype(n)), plan.rows_per_device);
    columns["device"] = c.name("pd").attr("Categorical").attr("from_codes")(codes, py::arg("categories") = labels);
  }
  columns["curve_type"] = categorical(c, plan.curve_codes, plan.curve_categories, n);
  columns["curve_variant"] = categorical(c, plan.variant_codes, plan.variant_categories, n);
  columns["x"] = np.attr("tile")(x_pattern, n);
  columns["y"] = y;
  columns["y_std"] = y_std;
  return c.name("pd").attr("DataFrame")(columns, py::arg("copy") = false);
}

}  // namespace zemlon::mos_utils::devices
