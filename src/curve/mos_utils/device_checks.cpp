// What a caller most often gets wrong when predicting many devices, each
// found before any model is asked, and each answered with what to do instead
// of the bare KeyError that a lookup deep inside would give.
#include "curve/mos_utils/device_entry.hpp"
#include "curve/mos_utils/devices.hpp"

#include <string>

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

// repr of the first `most` items of an iterable, joined by ", ", with ", ..." after them when there are more.
std::string listed(py::handle items, Py_ssize_t most = 8) {
  py::object all = steal(PySequence_List(items.ptr()));
  std::string out;
  for (Py_ssize_t i = 0; i < length(all); ++i) {
    if (i == most) return out + ", ...";
    out += (i ? ", " : "") + std::string(py::str(py::repr(item(all, py::int_(i)))));
  }
  return out;
}

}  // namespace

py::object selected_curves(py::handle curve_types) {
  if (!PyUnicode_Check(curve_types.ptr())) return py::reinterpret_borrow<py::object>(curve_types);
  py::list one;
  one.append(curve_types);
  return one;
}

void require_models(py::handle models, py::handle device_type, const Plan& plan) {
  if (is_dump_reference(models)) return;
  if (PyDict_Check(models.ptr()) && !contains(models, device_type)) {
    std::string keys = PyDict_GET_SIZE(models.ptr()) ? "its keys are " + listed(models) : "it is empty";
    raise(PyExc_KeyError,
          message("models has no device type ", py::repr(device_type),
                  " (" + keys +
                      "): models must map each device type to a mapping from curve type to fitted model, "
                      "e.g. {'PLD': {'breakdown': model, ...}}"));
  }
  py::object models_of_type = item(models, device_type);
  for (const Curve& curve : plan.curves) item(models_of_type, curve.curve_type);
}

py::object input_table(py::handle devices, const Plan& plan, py::handle device_type, py::handle config) {
  // Base columns of another kind than a list are selected as they are, row by row.
  bool plain = has_input_transform(plan.device) || PyList_CheckExact(base_input_cols(plan.device).ptr());
  std::optional<py::list> labels = plain ? raw_input_labels(plan.device) : std::nullopt;
  if (!labels) return py::reinterpret_borrow<py::object>(devices);
  py::object columns = devices.attr("columns");
  py::list missing;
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
  return item(devices, *labels);
}

void require_unique_labels(py::handle devices) {
  py::object index = devices.attr("index");
  if (truthy(index.attr("is_unique"))) return;
  py::object repeated = item(index, index.attr("duplicated")()).attr("unique")().attr("tolist")();
  raise(PyExc_ValueError,
        "device labels must be unique, since they tell the devices apart in the result; repeated: " +
            listed(repeated, 5) + ". Give each device a label of its own (e.g. devices.reset_index(drop=True)).");
}

}  // namespace zemlon::mos_utils::devices
