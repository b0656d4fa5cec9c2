// predict_curves_for_inputs: every curve (or the ones asked for) of one
// device in every bias variant, one record each.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/device_entry.hpp"

#include <iterator>
#include <string>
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
  py::object qualname = optional_attr(f, "__qualname__");
  py::object described;
  if (!qualname || qualname.is_none()) {
    described = py::str(f);
  } else {
    py::object module = optional_attr(f, "__module__");
    bool qualify = module && !module.is_none() && !py::str("builtins").equal(module);
    described = qualify ? py::str("{}.{}()").format(module, qualname) : py::str("{}()").format(qualname);
  }
  raise(PyExc_TypeError, message("", described, std::string(" argument after ** must be a mapping, not ") +
                                                    Py_TYPE(params.ptr())->tp_name));
}

namespace {

// Guidance on an error that keeps its type and arguments: a note, shown under its traceback.
void add_note(py::error_already_set& e, const std::string& text) {
  py::object note = py::str(text);
  PyObject* done = PyObject_CallMethod(e.value().ptr(), "add_note", "O", note.ptr());
  if (done == nullptr) {
    PyErr_Clear();  // an exception object without notes keeps its own error
    return;
  }
  Py_DECREF(done);
}

std::string shown(py::handle o) { return std::string(py::str(py::repr(o))); }

// repr of a mapping's keys, joined by ", " (at most 64 of them).
std::string keys_of(py::handle mapping) {
  std::string out;
  Py_ssize_t i = 0;
  for (py::handle key : mapping) {
    if (i++ == 64) return out + ", ...";
    out += (out.empty() ? "" : ", ") + shown(key);
  }
  return out.empty() ? "nothing" : out;
}

// Says which curve types the entry knows when the curve asked for is not one of them.
void note_unknown_curve(py::error_already_set& e, py::handle device, py::handle device_type, py::handle curve_type) {
  if (!e.matches(PyExc_KeyError)) return;
  py::object curves = curve_info(device);
  if (!PyDict_Check(curves.ptr()) || contains(curves, curve_type)) return;
  add_note(e, "unknown curve type " + shown(curve_type) + " for device type " + shown(device_type) +
                  ": the known curve types are " + keys_of(curves) + " (device_curve_types(" + shown(device_type) +
                  "))");
}

// Says what the models mapping holds when a curve's model is not in it, and
// what the function takes when it was given a dict of inputs.
void note_prediction_error(py::error_already_set& e, py::handle models, py::handle device_inputs,
                           py::handle device_type, py::handle curve_type) {
  if (e.matches(PyExc_KeyError) && PyDict_Check(models.ptr())) {
    if (!contains(models, device_type)) {
      add_note(e, "models has no device type " + shown(device_type) + " (it holds " + keys_of(models) +
                      "): models maps each device type to {curve type: fitted model}, e.g. {" + shown(device_type) +
                      ": {" + shown(curve_type) + ": model, ...}}");
      return;
    }
    py::object of_type = item(models, device_type);
    if (PyDict_Check(of_type.ptr()) && !contains(of_type, curve_type))
      add_note(e, "models[" + shown(device_type) + "] has no model for curve type " + shown(curve_type) +
                      " (it holds " + keys_of(of_type) + ")" +
                      (contains(of_type, device_type) ? "; it holds the device type again, one level too deep" : ""));
    return;
  }
  if (e.matches(PyExc_TypeError) && PyDict_Check(device_inputs.ptr()))
    add_note(e, "predict_curves_for_inputs takes the inputs of one device as a pandas Series indexed by input "
                "label (pd.Series(inputs)), not a dict; for a DataFrame of devices use predict_curves_for_devices");
}

}  // namespace

constexpr auto kCurveSet = declare("predict_curves_for_inputs",
            {{"models", "dict"},
             {"device_inputs", "pd.Series"},
             {"device_type", "str"},
             {"curve_types", "list", None},
             {"config", "Optional[dict]", None}},
            "list",
            "Predict the curves of one device, one record per curve type and bias variant.\n\n"
            "models maps device type to {model name: fitted model}; the main model of curve type T\n"
            "is stored under T, its optional linear companion under \"T.linear\". curve_types\n"
            "selects and orders the curves (None: all of the device entry's CURVE_INFO); config\n"
            "replaces _DEVICE_CONFIG[device_type]. Each record holds curve_type, curve_variant\n"
            "(None for \"default\"), _variant_dict, x_coords, y_coords (mean over submodels),\n"
            "y_coords_std (population standard deviation), _y_coords (one list per submodel),\n"
            "x_label, x_unit, y_label and y_unit.");

py::object predict_curves_for_inputs(const Call& c) {
  const auto& P = kCurveSet;
  py::handle models = c[P("models")], device_inputs = c[P("device_inputs")], device_type = c[P("device_type")];
  // A table of devices would be read as one device with many values per label.
  // pandas' own class, whatever the namespace's `pd` is: a check beside the
  // algorithm, which reads no name of its own.
  py::object pandas = loaded_module("pandas");
  py::object table_type = pandas ? optional_attr(pandas, "DataFrame") : py::object();
  int is_table = table_type ? PyObject_IsInstance(device_inputs.ptr(), table_type.ptr()) : 0;
  if (is_table < 0) throw py::error_already_set();
  if (is_table)
    raise(PyExc_TypeError,
          "predict_curves_for_inputs takes the inputs of one device as a pandas Series (e.g. devices.iloc[0]); "
          "for a DataFrame of devices, one row each, use predict_curves_for_devices");

  py::object device = device_entry(c, device_type, c[P("config")]);
  py::object params = prediction_params(device);
  py::list results;

  py::object order = curve_order(device, c[P("curve_types")]);
  py::str default_label("default");
  // The record's keys in their order, made once per call.
  const py::str keys[] = {py::str("curve_type"), py::str("curve_variant"), py::str("_variant_dict"),
                          py::str("x_coords"),   py::str("y_coords"),      py::str("y_coords_std"),
                          py::str("_y_coords"),  py::str("x_label"),       py::str("x_unit"),
                          py::str("y_label"),    py::str("y_unit")};
  for (py::handle curve_type : order) {
    py::object info;
    try {
      info = curve_of(device, curve_type);
    } catch (py::error_already_set& e) {
      try {
        note_unknown_curve(e, device, device_type, curve_type);
      } catch (py::error_already_set&) {  // the error asked about stays the one raised
      }
      throw;
    }
    py::object variants = item(info, "variants");
    py::object x_range = item(info, "x_range");
    for (py::handle entry : variants.attr("items")()) {
      auto [label, mapping] = variant_pair(entry);
      py::object predict = c.name("_predict_single_curve");
      py::tuple args = py::make_tuple(models, device_inputs, device_type, curve_type, mapping, x_range, device);
      py::object kwargs = keyword_arguments(predict, params);
      PyObject* predicted = PyObject_Call(predict.ptr(), args.ptr(), kwargs.ptr());
      if (predicted == nullptr) {
        py::error_already_set e;
        try {
          note_prediction_error(e, models, device_inputs, device_type, curve_type);
        } catch (py::error_already_set&) {  // the error asked about stays the one raised
        }
        throw e;
      }
      py::object y = steal(predicted);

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

void define_curve_set(py::module_ m) {
  define_function(m, kCurveSet, predict_curves_for_inputs);
}

}  // namespace zemlon::mos_utils
