// zemlon.curve.mos_utils: I-V curves of MOS devices from regression ensembles.
// Binds, in order: its imports, _smoothstep, the device table, the prediction
// functions, then the functions beside them (many devices, device_inputs).
// Each function is declared beside its body; this file only registers.
#include "core/module_def.hpp"
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/fast_paths.hpp"
#include "curve/mos_utils/numpy_api.hpp"
#include "modules.hpp"

namespace zemlon {
namespace {

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  from_import(g, "typing", {"Optional"});
  import_as(g, "numpy", "np");
  mos_utils::import_numpy_api();
  import_as(g, "pandas", "pd");
  from_import(g, "scipy.special", {"comb"});
  from_import(g, "sklearn.ensemble", {"VotingRegressor"});

  mos_utils::define_smoothstep(m);
  mos_utils::define_device_table(m);
  mos_utils::define_single_curve(m);
  mos_utils::define_curve_set(m);
  mos_utils::define_devices(m);
  mos_utils::define_device_inputs(m);
  mos_utils::define_curve_queries(m);
  mos_utils::define_fast_paths(m);
}

}  // namespace

PyModuleDef* mos_utils_module_def() {
  return module_def<exec>("zemlon.curve.mos_utils",
                          "I-V curve prediction for MOS devices (\"PLD\", \"NLD\") from scikit-learn VotingRegressor\n"
                          "ensembles: per-submodel spread and smooth-step blending with linear companion models.");
}

}  // namespace zemlon
