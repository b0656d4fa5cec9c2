// predict_curves_for_inputs: every curve (or the ones asked for) of one
// device in every bias variant, one record each.
#include "curve/mos_utils/bodies.hpp"

#include <iterator>
#include <tuple>

namespace zemlon::mos_utils {

using namespace ops;

// What `f(**params)` hands the callee: a new dict from any mapping, with the
// interpreter's own TypeError for something that is not one.
py::object keyword_arguments(py::handle f, py::handle params) {
  if (PyDict_CheckExact(params.ptr())) return steal(PyDict_Copy(params.ptr()));
  py::object kwargs = steal(PyDict_New());
  if (PyDict_Merge(kwargs.ptr(), params.ptr(), 1) == 0) return kwargs;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  // "<module>.<qualname>()" as the interpreter names the callee.
  py::object qualname = py::getattr(f, "__qualname__", py::none());
  py::object described;
  if (qualname.is_none()) {
    described = py::str(f);
  } else {
    py::object module = py::getattr(f, "__module__", py::none());
    bool qualify = !module.is_none() && !py::str("builtins").equal(module);
    described = qualify ? py::str("{}.{}()").format(module, qualname) : py::str("{}()").format(qualname);
  }
  PyErr_Format(PyExc_TypeError, "%S argument after ** must be a mapping, not %.200s", described.ptr(),
               Py_TYPE(params.ptr())->tp_name);
  throw py::error_already_set();
}

namespace {

// `for label, mapping in variants.items()` unpacking, with the interpreter's messages.
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
  if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1))};
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(entry.ptr())->tp_iter == nullptr &&
        !PySequence_Check(entry.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object items = steal(it);
  py::object parts[2];
  for (int i = 0; i < 2; ++i) {
    parts[i] = next(items);
    if (!parts[i]) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
  }
  if (next(items)) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  return {parts[0], parts[1]};
}

}  // namespace

py::object predict_curves_for_inputs(const Call& c) {
  py::handle models = c[0], device_inputs = c[1], device_type = c[2], curve_types = c[3], config = c[4];

  py::object device = truthy(config) ? py::reinterpret_borrow<py::object>(config)
                                     : item(c.name("_DEVICE_CONFIG"), device_type);
  py::object params = device.attr("get")("PREDICTION_PARAMS", py::dict());
  py::list results;

  py::object order = curve_types.is_none()
                         ? steal(PySequence_List(item(device, "CURVE_INFO").attr("keys")().ptr()))
                         : py::reinterpret_borrow<py::object>(curve_types);
  py::str default_label("default");
  // The record's keys in their order, made once per call.
  const py::str keys[] = {py::str("curve_type"), py::str("curve_variant"), py::str("_variant_dict"),
                          py::str("x_coords"),   py::str("y_coords"),      py::str("y_coords_std"),
                          py::str("_y_coords"),  py::str("x_label"),       py::str("x_unit"),
                          py::str("y_label"),    py::str("y_unit")};
  for (py::handle curve_type : order) {
    py::object info = item(item(device, "CURVE_INFO"), curve_type);
    py::object variants = item(info, "variants");
    py::object x_range = item(info, "x_range");
    for (py::handle entry : variants.attr("items")()) {
      auto [label, mapping] = unpack_pair(entry);
      py::object predict = c.name("_predict_single_curve");
      py::tuple args = py::make_tuple(models, device_inputs, device_type, curve_type, mapping, x_range, device);
      py::object y = steal(PyObject_Call(predict.ptr(), args.ptr(), keyword_arguments(predict, params).ptr()));

      py::object is_default = steal(PyObject_RichCompare(label.ptr(), default_label.ptr(), Py_EQ));
      // Each value in the order the record lists it, as the literal dict display evaluates them.
      py::object values[std::size(keys)];
      values[0] = py::reinterpret_borrow<py::object>(curve_type);
      values[1] = truthy(is_default) ? py::none() : label;
      values[2] = mapping;
      values[3] = float_list_of(x_range);
      std::tie(values[4], values[5]) = column_mean_and_std(c, y);
      values[6] = float_list_of(y);
      values[7] = item(info, "x_label");
      values[8] = item(info, "x_unit");
      values[9] = item(info, "y_label");
      values[10] = item(info, "y_unit");
      py::dict record;
      for (std::size_t k = 0; k < std::size(keys); ++k)
        if (PyDict_SetItem(record.ptr(), keys[k].ptr(), values[k].ptr()) < 0) throw py::error_already_set();
      results.append(record);
    }
  }
  return results;
}

}  // namespace zemlon::mos_utils
