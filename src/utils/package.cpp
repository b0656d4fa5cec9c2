// zemlon.utils: the package initialiser.
#include "core/module_def.hpp"
#include "modules.hpp"

namespace zemlon {
namespace {

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  // `from . import hash, mtdump`: hash is complete before mtdump starts.
  from_import(g, "", {"hash", "mtdump"}, 1);
  py::list all;
  all.append("mtdump");
  all.append("hash");
  m.attr("__all__") = all;
}

}  // namespace

PyModuleDef* utils_package_def() {
  return module_def<exec>("zemlon.utils",
                          "Utilities for model files: the .mtd dump container (mtdump, mtd_loader) and object\n"
                          "fingerprints (hash).");
}

}  // namespace zemlon
