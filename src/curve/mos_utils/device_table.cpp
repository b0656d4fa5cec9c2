// The device table `_DEVICE_CONFIG`: per device type its base inputs, curves,
// x grids, bias variants, prediction parameters and (for "NLD") the input
// transform. Built once at import; the prediction functions only read it.
#include "curve/mos_utils/bodies.hpp"

#include <initializer_list>

namespace zemlon::mos_utils {

using namespace ops;

// lambda d: pd.Series({...}): the "NLD" raw inputs A..E turned into the
// quantities the models were trained on. Every d[...] is read where the
// expression reads it and every sum runs left to right, since the order
// decides the last bit of the results.
namespace {
constexpr auto kTransform = declare("<lambda>",
            {{"d"}},
            nullptr,
            nullptr);
// The raw labels the "NLD" transform reads, in the order of its sums.
constexpr const char* kNldRawLabels[] = {"A", "B", "C", "D", "E"};
}  // namespace

py::list nld_raw_labels() {
  py::list labels;
  for (const char* label : kNldRawLabels) labels.append(py::str(label));
  return labels;
}

py::object nld_input_transform(const Call& c) {
  py::handle d = c[kTransform("d")];
  py::object series = c.name("pd").attr("Series");
  auto at = [&](const char* label) { return item(d, label); };

  py::object a = at("A");
  py::object b = at("B");
  py::object cde;
  {
    py::object dc = at("C");
    py::object dd = at("D");
    py::object cd = add(dc, dd);
    py::object de = at("E");
    cde = add(cd, de);
  }
  auto sum_cde = [&] {
    py::object dc = at("C");
    py::object dd = at("D");
    py::object cd = add(dc, dd);
    py::object de = at("E");
    return add(cd, de);
  };
  py::object c_share;
  {
    py::object dc = at("C");
    py::object den = sum_cde();
    c_share = truediv(dc, den);
  }
  py::object cd_share;
  {
    py::object dc = at("C");
    py::object dd = at("D");
    py::object num = add(dc, dd);
    py::object den = sum_cde();
    cd_share = truediv(num, den);
  }
  py::object s;
  {
    py::object dd = at("D");
    py::object de = at("E");
    s = add(dd, de);
  }
  py::object hp = py::float_(0.77);
  for (const char* label : kNldRawLabels) {
    py::object v = at(label);
    hp = add(hp, v);
  }
  hp = add(hp, py::float_(0.1));

  py::dict out;
  out["W"] = integer(10);
  out["Nf"] = integer(2);
  out["A"] = a;
  out["B"] = b;
  out["C+D+E"] = cde;
  out["C/(C+D+E)"] = c_share;
  out["(C+D)/(C+D+E)"] = cd_share;
  out["S"] = s;
  out["HP"] = hp;
  return call(series, out);
}

namespace {

// {f"{key}={v:.2f}": {key: v} for v in values}: fresh mappings per curve.
py::dict bias_variants(const char* key, std::initializer_list<double> values) {
  py::dict variants;
  py::str prefix = py::str(key) + py::str("=");
  py::str spec(".2f");
  for (double v : values) {
    py::float_ value(v);
    py::object text = steal(PyObject_Format(value.ptr(), spec.ptr()));
    py::object label = steal(PyUnicode_Concat(prefix.ptr(), text.ptr()));
    py::dict mapping;
    mapping[key] = value;
    variants[label] = mapping;
  }
  return variants;
}

py::dict default_variant() {
  py::dict variants;
  variants["default"] = py::dict();
  return variants;
}

struct CurveText {
  const char* x_col;
  const char* y_col;
  const char* x_label;
  const char* y_label;
  const char* x_unit;
  const char* y_unit;
};

py::dict curve_entry(py::handle np, std::initializer_list<const char*> input_cols, const CurveText& text,
                     py::dict variants, py::object start, py::object stop) {
  py::list cols;
  for (const char* col : input_cols) cols.append(py::str(col));
  py::dict entry;
  entry["input_cols"] = cols;
  entry["x_col"] = py::str(text.x_col);
  entry["y_col"] = py::str(text.y_col);
  entry["x_label"] = py::str(text.x_label);
  entry["y_label"] = py::str(text.y_label);
  entry["x_unit"] = py::str(text.x_unit);
  entry["y_unit"] = py::str(text.y_unit);
  entry["variants"] = variants;
  entry["x_range"] = call(np.attr("linspace"), start, stop, integer(101));
  return entry;
}

py::list labels(std::initializer_list<const char*> names) {
  py::list out;
  for (const char* n : names) out.append(py::str(n));
  return out;
}

py::dict blend_params(long order) {
  py::dict params;
  params["auto_linear_blend"] = integer(order);
  return params;
}

}  // namespace

static py::dict build_device_config(py::module_ m) {
  py::object np = lookup(m.attr("__dict__"), "np");
  const CurveText pld_vd{"Neg_Vd_curve", "Log10_Neg_Clipped_Id_curve", "-Vd", "log10(-Id)", "V", "log10(A)"};
  const CurveText pld_vg{"Neg_Vg_curve", "Log10_Neg_Clipped_Id_curve", "-Vg", "log10(-Id)", "V", "log10(A)"};
  const std::initializer_list<double> vb = {0.0, 0.82, 1.65, 2.48, 3.3};
  const std::initializer_list<double> vg = {-0.5, -1.2, -1.9, -2.6, -3.3};

  py::dict pld_curves;
  pld_curves["breakdown"] = curve_entry(np, {}, pld_vd, default_variant(), integer(0), integer(15));
  pld_curves["id-vg-sat"] =
      curve_entry(np, {"Vb"}, pld_vg, bias_variants("Vb", vb), py::float_(-0.1), py::float_(3.65));
  pld_curves["id-vg-lin"] =
      curve_entry(np, {"Vb"}, pld_vg, bias_variants("Vb", vb), py::float_(-0.1), py::float_(3.65));
  pld_curves["id-vd-0"] = curve_entry(np, {"Vg"}, pld_vd, bias_variants("Vg", vg), integer(0), py::float_(3.65));
  pld_curves["id-vd-3.3"] = curve_entry(np, {"Vg"}, pld_vd, bias_variants("Vg", vg), integer(0), py::float_(3.65));

  py::dict pld;
  pld["BASE_INPUT_COLS"] = labels({"Finger Width", "Length", "nf", "Si pitch", "A", "C", "E"});
  pld["CURVE_INFO"] = pld_curves;
  pld["PREDICTION_PARAMS"] = blend_params(5);

  py::dict nld_curves;
  nld_curves["id-vg"] = curve_entry(np, {}, {"VG_curve", "Log10_Clipped_ID_curve", "Vg", "log10(Id)", "V", "log10(A)"},
                                    default_variant(), integer(0), integer(6));
  nld_curves["id-vd"] = curve_entry(np, {}, {"VD_curve", "Log10_Clipped_ID_curve", "Vd", "log10(Id)", "V", "log10(A)"},
                                    default_variant(), integer(0), integer(100));

  py::dict nld;
  nld["BASE_INPUT_COLS"] = labels({"A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"});
  nld["CURVE_INFO"] = nld_curves;
  // An anonymous function: it lives in the table only, not in the namespace.
  nld["INPUT_TRANSFORM"] =
      make_function(m.attr("__dict__"), kTransform, nld_input_transform);
  nld["PREDICTION_PARAMS"] = blend_params(3);

  py::dict config;
  config["PLD"] = pld;
  config["NLD"] = nld;
  return config;
}

void define_device_table(py::module_ m) { m.attr("_DEVICE_CONFIG") = build_device_config(m); }

}  // namespace zemlon::mos_utils
