// zemlon.utils.mtdump: what importing the module binds, in order: imports,
// the three guarded optional groups with their flags, the format constants,
// the error family, then the functions (each declared in its body file).
#include "core/module_def.hpp"
#include "modules.hpp"
#include "utils/dump/format.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon {
namespace {

using namespace mtdump;

// One optional group: ImportError (and its subclasses) means "absent";
// anything else fails the import of the module.
template <class F>
bool optional_group(F&& imports) {
  try {
    imports();
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  for (const char* name : {"base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct", "sys", "io",
                           "importlib.metadata"})
    import_module(g, name);
  from_import(g, "urllib.request", {"urlopen", "Request"});
  from_import(g, "pathlib", {"Path"});
  from_import(g, "typing", {"Any", "Dict", "Literal", "Optional", "Union"});

  bool crypto = optional_group([&] {
    from_import(g, "cryptography.hazmat.primitives.ciphers", {"Cipher", "algorithms", "modes"});
    from_import(g, "cryptography.hazmat.primitives", {"padding"});
    from_import(g, "cryptography.hazmat.backends", {"default_backend"});
  });
  m.attr("CRYPTOGRAPHY_AVAILABLE") = py::bool_(crypto);
  m.attr("ZSTANDARD_AVAILABLE") = py::bool_(optional_group([&] { import_as(g, "zstandard", "zstd"); }));
  m.attr("DILL_AVAILABLE") = py::bool_(optional_group([&] { import_module(g, "dill"); }));

  dump::bind_format_constants(m);
  // What a plain numpy array needs to unpickle (protocols 3 to 5, written by
  // numpy 1 or 2); load_dump_trusted allows these besides the caller's names.
  // Protocol 2 also needs _codecs.encode (and bytes for an empty array): both
  // take arguments that reach far (any codec, any size), so the caller trusts
  // them by name, as dump_imports lists them.
  m.attr("_TRUSTED_ARRAY_GLOBALS") =
      py::make_tuple("numpy.ndarray", "numpy.dtype", "numpy._core.multiarray._reconstruct",
                     "numpy._core.numeric._frombuffer", "numpy.core.multiarray._reconstruct",
                     "numpy.core.numeric._frombuffer");
  dump::define_error_family(m);
  dump::error_class(m, "MTDUntrustedError", m.attr("MTDError"),
              "Loading the dump would import a global that the caller did not trust.");
  dump::error_class(m, "MTDSignatureError", m.attr("MTDError"),
                    "The dump's signature is missing or unreadable, was made by none of the pinned keys, or names "
                    "other bytes than the dump holds.");

  define_environment(m);
  define_keys(m);
  define_codecs(m);
  define_writer(m);
  define_reader(m);
  define_inspection(m);
  define_trusted_loader(m);
  define_rekey(m);
  define_signing(m);
  define_command_support(m);
  define_fast_paths(m);
}

}  // namespace

PyModuleDef* mtdump_module_def() {
  return module_def<exec>("zemlon.utils.mtdump",
                          "The .mtd model-dump container: save_dump writes any object to one file (pickle or dill,\n"
                          "SHA-256 guarded, optionally Zstandard-compressed and AES-256-CBC encrypted, behind a JSON\n"
                          "info header); load_dump reads it back from a path or an http(s) URL and verifies it\n"
                          "before deserialising.\n\n"
                          "File layout: b\"MTD1\" | info length (<Q) | info header (UTF-8 JSON) | payload length (<Q)\n"
                          "| payload.");
}

}  // namespace zemlon
