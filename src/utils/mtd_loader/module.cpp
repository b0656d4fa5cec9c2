// zemlon.utils.mtd_loader: a reader alone, for pickle dumps, with its own
// constants and error family. It requires cryptography and zstandard and
// never imports the dump module.
#include "core/module_def.hpp"
#include "modules.hpp"
#include "utils/dump/format.hpp"
#include "utils/mtd_loader/bodies.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon {
namespace {

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  for (const char* name : {"base64", "hashlib", "json", "os", "pickle", "struct", "io"}) import_module(g, name);
  from_import(g, "urllib.request", {"urlopen", "Request"});
  from_import(g, "pathlib", {"Path"});
  from_import(g, "typing", {"Any", "Dict", "Optional", "Union"});
  from_import(g, "cryptography.hazmat.primitives.ciphers", {"Cipher", "algorithms", "modes"});
  from_import(g, "cryptography.hazmat.primitives", {"padding"});
  from_import(g, "cryptography.hazmat.backends", {"default_backend"});
  import_as(g, "zstandard", "zstd");

  dump::bind_format_constants(m);
  dump::define_error_family(m);

  mtd_loader::define_functions(m);
  mtd_loader::define_reader(m);
  mtd_loader::define_fast_paths(m);
}

}  // namespace

PyModuleDef* mtd_loader_module_def() {
  return module_def<exec>("zemlon.utils.mtd_loader",
                          "A standalone reader of .mtd dumps with pickle payloads: load_dump(path, passphrase=None,\n"
                          "checksum=None, storage_options=None). It has its own MTDError family and needs\n"
                          "cryptography and zstandard.");
}

}  // namespace zemlon
