// zemlon.curve.mos_utils: I-V curves of MOS devices from regression ensembles.
// Binds, in order: its imports, _smoothstep, the device table, the prediction functions.
#include "core/module_def.hpp"
#include "core/native_function.hpp"
#include "modules.hpp"

namespace zemlon {
namespace {

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  from_import(g, "typing", {"Optional"});
  import_as(g, "numpy", "np");
  import_as(g, "pandas", "pd");
  from_import(g, "scipy.special", {"comb"});
  from_import(g, "sklearn.ensemble", {"VotingRegressor"});
}

}  // namespace

PyModuleDef* mos_utils_module_def() {
  return module_def<exec>("zemlon.curve.mos_utils",
                          "I-V curve prediction for MOS devices (\"PLD\", \"NLD\") from scikit-learn VotingRegressor\n"
                          "ensembles: per-submodel spread and smooth-step blending with linear companion models.");
}

}  // namespace zemlon
