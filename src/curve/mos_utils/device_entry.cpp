// The one reading of a device entry, shared by every prediction path.
#include "curve/mos_utils/device_entry.hpp"

#include "curve/mos_utils/bodies.hpp"

#include <string>

namespace zemlon::mos_utils {

using namespace ops;

// A truthy config wins outright, so None and an empty dict both fall back to the table; an unknown
// type surfaces as the plain KeyError of the item lookup.
py::object device_entry(const Call& c, py::handle device_type, py::handle config) {
  if (truthy(config)) return py::reinterpret_borrow<py::object>(config);
  return item(c.name("_DEVICE_CONFIG"), device_type);
}

// The membership check and the listing of known types run only when the table is a real dict; any
// other table goes straight to the plain item lookup with that object's own error.
py::object known_device_entry(const Call& c, py::handle device_type, py::handle config) {
  if (truthy(config)) return py::reinterpret_borrow<py::object>(config);
  py::object table = c.name("_DEVICE_CONFIG");
  if (PyDict_Check(table.ptr())) {
    int known = PyDict_Contains(table.ptr(), device_type.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
      // A tuple of a dict holds its keys in insertion order, so with the built table the listing
      // reads "'PLD', 'NLD'".
      py::object names = steal(PySequence_Tuple(table.ptr()));
      std::string listed;
      for (py::handle name : names) listed += (listed.empty() ? "" : ", ") + std::string(py::str(py::repr(name)));
      py::str text = message("unknown device type ", py::repr(device_type),
                             ": the known device types are " + listed +
                                 " (or pass config, a device entry of your own)");
      raise(PyExc_KeyError, text);
    }
  }
  return item(table, device_type);
}

py::object base_input_cols(py::handle entry) { return item(entry, "BASE_INPUT_COLS"); }

py::object curve_info(py::handle entry) { return item(entry, "CURVE_INFO"); }

py::object curve_of(py::handle entry, py::handle curve_type) { return item(curve_info(entry), curve_type); }

// A given curve_types is returned as is, neither copied nor checked here; only None is replaced,
// by a fresh list of the CURVE_INFO keys in their insertion order.
py::object curve_order(py::handle entry, py::handle curve_types) {
  if (!curve_types.is_none()) return py::reinterpret_borrow<py::object>(curve_types);
  return steal(PySequence_List(curve_info(entry).attr("keys")().ptr()));
}

py::object prediction_params(py::handle entry) { return entry.attr("get")("PREDICTION_PARAMS", py::dict()); }

// A membership test, not a truth test: the key counts as present even when its value is None or
// falsy.
bool has_input_transform(py::handle entry) { return contains(entry, py::str("INPUT_TRANSFORM")); }

py::object static_inputs(py::handle entry, py::handle device_inputs) {
  if (has_input_transform(entry)) return call(item(entry, "INPUT_TRANSFORM"), device_inputs);
  return py::reinterpret_borrow<py::object>(device_inputs);
}

// Labels are known only for the table's own transform, which is recognised by identity with
// nld_input_transform; a caller's transform gives nullopt.
std::optional<py::list> raw_input_labels(py::handle entry) {
  if (has_input_transform(entry)) {
    if (!is_native_function(item(entry, "INPUT_TRANSFORM"), nld_input_transform)) return std::nullopt;
    return nld_raw_labels();
  }
  // A new list copied from BASE_INPUT_COLS, so a caller that edits the result leaves the entry
  // untouched.
  return py::reinterpret_steal<py::list>(steal(PySequence_List(base_input_cols(entry).ptr())).release());
}

std::pair<py::object, py::object> variant_pair(py::handle entry) {
  // The fast path for an exact pair; subclasses of tuple and any other iterable take the general
  // unpacking below.
  if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1))};
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (it == nullptr) {
    // The TypeError is reworded only when the type truly cannot be iterated; a TypeError raised
    // from inside a custom __iter__ is passed on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(entry.ptr())->tp_iter == nullptr &&
        !PySequence_Check(entry.ptr())) {
      PyErr_Clear();
      raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(entry.ptr())->tp_name + " object");
    }
    throw py::error_already_set();
  }
  py::object items = steal(it);
  py::object parts[2];
  for (int i = 0; i < 2; ++i) {
    parts[i] = next(items);
    // i counts the values already taken, so a one-element iterable reports "got 1".
    if (!parts[i])
      raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
  }
  // Only one further value is drawn to detect an excess, so a long or endless iterable is not
  // consumed to its end.
  if (next(items)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {parts[0], parts[1]};
}

// PyDict_GetItemRef returns a new reference and requires a real dict; a missing key gives 0, which
// means no blend.
py::object blend_order(py::handle pred_kwargs) {
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(pred_kwargs.ptr(), py::str("auto_linear_blend").ptr(), &found) < 0)
    throw py::error_already_set();
  return found ? py::reinterpret_steal<py::object>(found) : integer(0);
}

// Python's own > is used, so any comparable order works: 3 blends, 0 and negative values do not.
bool blends(py::handle order) { return truthy(steal(PyObject_RichCompare(order.ptr(), integer(0).ptr(), Py_GT))); }

py::object companion_name(py::handle curve_type) {
  // Formatting with an empty spec matches the f-string, so "id-vg" gives "id-vg.linear".
  py::object formatted = steal(PyObject_Format(curve_type.ptr(), py::str("").ptr()));
  return steal(PyUnicode_Concat(formatted.ptr(), py::str(".linear").ptr()));
}

}  // namespace zemlon::mos_utils

namespace zemlon::mos_utils {

namespace {

constexpr auto kDeviceInputs = declare("device_inputs",
            {{"device_type", "str"}, {"config", "Optional[dict]", None}},
            "list[str]",
            "The input columns a device of this type needs, in order.\n\n"
            "These are the labels of the Series that predict_curves_for_inputs takes and the\n"
            "columns of the DataFrame that predict_curves_for_devices takes: the device entry's\n"
            "BASE_INPUT_COLS, or for \"NLD\" the raw inputs its INPUT_TRANSFORM reads (A, B, C, D,\n"
            "E). config replaces _DEVICE_CONFIG[device_type], as in the prediction functions.\n"
            "Returns a new list.");

py::object device_inputs(const Call& c) {
  py::object entry = known_device_entry(c, c[kDeviceInputs("device_type")], c[kDeviceInputs("config")]);
  std::optional<py::list> labels = raw_input_labels(entry);
  if (!labels)
    raise(PyExc_ValueError,
          "device_inputs cannot tell the inputs of a device entry whose INPUT_TRANSFORM is not the table's own: "
          "a device needs the labels that function reads");
  // A fresh list on each call, so changes made by the caller never reach the device table.
  return std::move(*labels);
}

}  // namespace

void define_device_inputs(py::module_ m) {
  define_function(m, kDeviceInputs, device_inputs);
}

}  // namespace zemlon::mos_utils
