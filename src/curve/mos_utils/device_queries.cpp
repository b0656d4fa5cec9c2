// What a curve's models are asked, shown to the people who train them: the
// very matrix predict_curves_for_devices hands the models of one curve, from
// the same plan and the same query builder, with its columns named.
#include "curve/mos_utils/device_entry.hpp"
#include "curve/mos_utils/devices.hpp"

#include <string>

namespace zemlon::mos_utils {

using namespace ops;
using namespace devices;

namespace {

constexpr auto kQueries = declare("curve_queries",
            {{"devices", "pd.DataFrame"},
             {"device_type", "str"},
             {"curve_type", "str"},
             {"config", "Optional[dict]", None}},
            "pd.DataFrame",
            "The queries that curve_type's models get for these devices, as a DataFrame.\n\n"
            "Row for row the matrix that predict_curves_for_devices(models, devices, device_type,\n"
            "curve_type, config) hands the curve's main model and its linear companion: per device\n"
            "(in the table's order), per bias variant (in the device entry's order), one row per x\n"
            "coordinate of the curve. Index: device, curve_variant, point (the point's position\n"
            "along the curve). Columns, in the order the models must have been fitted on:\n"
            "  - the device inputs, BASE_INPUT_COLS, as the models see them: for \"NLD\" the inputs\n"
            "    that INPUT_TRANSFORM derives from A to E (A, B, C+D+E, C/(C+D+E), (C+D)/(C+D+E), S,\n"
            "    HP); for \"PLD\" the table's own columns, in the units the caller gives them;\n"
            "  - the variant's bias (Vb for the \"PLD\" transfer curves, Vg for its output curves), in V;\n"
            "  - x, named by the curve entry's x_col (e.g. Neg_Vd_curve: -Vd), in V; \"PLD\" voltages\n"
            "    are negated (-Vg, -Vd), \"NLD\" ones are not.\n"
            "attrs holds device_type, curve_type, units ({column: unit}; None for the device inputs)\n"
            "and target: the column name (y_col), label and unit of what the main model predicts,\n"
            "log10 of |Id| in A (log10(A)). A linear companion predicts |Id| itself, in A; the blend\n"
            "floors it at 1e-14 A before taking its log10. Mistakes are named as in\n"
            "predict_curves_for_devices (unknown device or curve type, missing input columns,\n"
            "repeated device labels, a NaN or infinite input).");
constexpr auto kCurveTypes = declare("device_curve_types",
            {{"device_type", "str"}, {"config", "Optional[dict]", None}},
            "list[str]",
            "The curve types of a device type, in prediction order (a new list).\n\n"
            "The keys of the device entry's CURVE_INFO; config replaces\n"
            "_DEVICE_CONFIG[device_type], as in the prediction functions.");

// Only a pandas DataFrame passes; a Series is refused, and the message shows how to turn one into
// a one-row table.
void require_table(const Call& c, py::handle devices) {
  int is_frame = PyObject_IsInstance(devices.ptr(), c.name("pd").attr("DataFrame").ptr());
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame)
    raise(PyExc_TypeError,
          message("curve_queries takes a pandas DataFrame of devices, one row each (for one device's Series s: "
                  "s.to_frame().T), not ",
                  py::str(Py_TYPE(devices.ptr())->tp_name)));
}

// Column name -> unit: the device inputs pass through as the caller gives
// them (None), the bias values and x are voltages in the curve's x unit.
py::dict units_of(const Curve& curve, py::handle info, Py_ssize_t base_columns) {
  py::dict units;
  py::object x_unit = item(info, "x_unit");
  // The first base_columns names are the device inputs (None); the rest get the curve's x unit.
  // For PLD "id-vg-sat" that is 7 inputs, then Vb and Neg_Vg_curve, both "V".
  for (Py_ssize_t i = 0; i < length(curve.names); ++i)
    units[item(curve.names, py::int_(i))] = i < base_columns ? py::none() : x_unit;
  return units;
}

py::object curve_queries(const Call& c) {
  const auto& P = kQueries;
  py::handle devices = c[P("devices")], device_type = c[P("device_type")], curve_type = c[P("curve_type")],
             config = c[P("config")];
  require_table(c, devices);
  // A string is required, so a list of curve types fails here, before any plan is built.
  if (!PyUnicode_Check(curve_type.ptr()))
    raise(PyExc_TypeError, message("curve_type must be one curve type (a str), not ",
                                   py::str(Py_TYPE(curve_type.ptr())->tp_name)));
  // The checks run in this order (device and curve types, then input columns, then repeated
  // labels, then finite inputs), which decides the error reported when a table has several
  // mistakes.
  Plan plan = make_plan(c, device_type, selected_curves(curve_type), config);
  py::object table = input_table(devices, plan, device_type, config);
  require_unique_labels(devices);
  require_finite_inputs(c, table);
  const Curve& curve = plan.curves.front();
  py::object info = curve_of(plan.device, curve.curve_type);
  const Py_ssize_t n = length(devices), width = length(curve.names);
  // Rows per device are variants times points: PLD "id-vg-sat" has 5 variants of 101 points, so
  // 505 rows.
  const Py_ssize_t per_device = static_cast<Py_ssize_t>(curve.records.size()) * curve.points;

  py::object np = c.name("np"), pd = c.name("pd");
  py::object X;
  // Without devices or rows, an empty (0, width) float64 matrix still gives a frame with every
  // query column named.
  if (n > 0 && per_device > 0) {
    py::object iloc = table.attr("iloc");
    std::vector<py::object> statics;
    statics.reserve(static_cast<std::size_t>(n));
    // Each device row goes through the entry's input transform, so NLD queries see the derived
    // quantities rather than A to E.
    for (Py_ssize_t i = 0; i < n; ++i) statics.push_back(static_inputs(plan.device, item(iloc, py::int_(i))));
    LabelMemo labels;
    X = stacked_queries(c, plan, curve, statics, labels);
  } else {
    X = np.attr("empty")(py::make_tuple(0, width), py::arg("dtype") = "float64");
  }
  // The stacked matrix must have exactly one column per name, or the named frame below could not
  // be built.
  if (as_size(item(X.attr("shape"), py::int_(1))) != width)
    raise(PyExc_ValueError, "the device entry's base inputs and variants do not give one value per query column");

  // Per row: the device's label, the variant's label and the point's position along the curve.
  py::list variant_labels;
  // The first curve's rows start at 0 in the plan, so the first per_device variant codes belong to
  // this curve.
  for (Py_ssize_t r = 0; r < per_device; ++r)
    variant_labels.append(item(plan.variant_categories, item(plan.variant_codes, py::int_(r))));
  py::list levels;
  // Each device label is repeated per_device times in a row, the variant labels are tiled once per
  // device, and the point positions 0..points-1 are tiled once per device and variant; for 2
  // devices with 5 variants of 101 points, that is 1010 rows.
  levels.append(devices.attr("index").attr("to_flat_index")().attr("repeat")(per_device));
  levels.append(np.attr("tile")(np.attr("array")(variant_labels, py::arg("dtype") = "object"), n));
  levels.append(np.attr("tile")(np.attr("arange")(curve.points), n * static_cast<Py_ssize_t>(curve.records.size())));
  py::list level_names;
  for (const char* name : {"device", "curve_variant", "point"}) level_names.append(name);
  py::object index = pd.attr("MultiIndex").attr("from_arrays")(levels, py::arg("names") = level_names);
  // copy=False lets the frame reuse X's buffer rather than copy the matrix.
  py::object frame = pd.attr("DataFrame")(X, py::arg("index") = index, py::arg("columns") = curve.names,
                                          py::arg("copy") = false);

  py::dict target;
  // The target column is y_col where the curve entry has one, otherwise its y_label.
  target["column"] = contains(info, py::str("y_col")) ? item(info, "y_col") : item(info, "y_label");
  target["label"] = item(info, "y_label");
  target["unit"] = item(info, "y_unit");
  py::dict attrs;
  attrs["device_type"] = device_type;
  attrs["curve_type"] = curve.curve_type;
  // The unit split uses the length of BASE_INPUT_COLS, which matches how query_names puts the base
  // inputs first.
  attrs["units"] = units_of(curve, info, length(base_input_cols(plan.device)));
  attrs["target"] = target;
  frame.attr("attrs") = attrs;
  return frame;
}

py::object device_curve_types(const Call& c) {
  py::object entry = known_device_entry(c, c[kCurveTypes("device_type")], c[kCurveTypes("config")]);
  // None picks the CURVE_INFO keys, returned as a new list in the entry's own order.
  return curve_order(entry, py::none());
}

}  // namespace

// Both functions are registered on the same module.
void define_curve_queries(py::module_ m) {
  define_function(m, kQueries, curve_queries);
  define_function(m, kCurveTypes, device_curve_types);
}

}  // namespace zemlon::mos_utils
