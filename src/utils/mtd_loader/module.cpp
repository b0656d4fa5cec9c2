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

  bind_format_constants(m);
  define_error_family(m);

  py::object Any = lookup(g, "Any"), Dict = lookup(g, "Dict"), Optional = lookup(g, "Optional"),
             Union = lookup(g, "Union"), Path = lookup(g, "Path");
  py::object str = builtin("str"), bytes = builtin("bytes");
  py::object none = py::none();
  py::object opt_str = subscript(Optional, str);
  py::object passphrase_t = subscript(Union, py::make_tuple(none, str, bytes));

  define_function(m,
                  {"_prepare_key", {"passphrase"}, nullptr,
                   "Turn a passphrase into the 32-byte key it stands for.\n\n"
                   "None gives None; a str is the standard Base64 text of the key; bytes are the key itself.\n"
                   "Raises ValueError for text that is not Base64 or a key that is not 32 bytes long, and\n"
                   "TypeError for any other type.",
                   mtdump::prepare_key},
                  py::tuple(), annotations({{"passphrase", passphrase_t}, {"return", subscript(Optional, bytes)}}));
  define_function(m,
                  {"_decrypt_data", {"data", "key"}, nullptr,
                   "Split off the 16-byte IV, decrypt AES-256-CBC, remove the PKCS #7 padding.\n\n"
                   "Raises MTDFormatError when data is shorter than the IV and MTDDecryptionError when\n"
                   "decryption or unpadding fails (usually a wrong key).",
                   mtd_loader::decrypt_data},
                  py::tuple(), annotations({{"data", bytes}, {"key", bytes}, {"return", bytes}}));
  define_function(m,
                  {"_decompress_data", {"data", "compression"}, nullptr,
                   "Decompress one Zstandard frame (\"zstd\"), or return the data unchanged (None).\n\n"
                   "A frame whose header claims more content than its bytes can expand to fails with\n"
                   "zstandard's ZstdError without reserving the claimed size.",
                   mtd_loader::decompress_data},
                  py::tuple(), annotations({{"data", bytes}, {"compression", opt_str}, {"return", bytes}}));
  define_function(m,
                  {"_deserialize_obj", {"data", "serializer"}, nullptr,
                   "Unpickle verified bytes; this loader reads \"pickle\" payloads only.",
                   mtd_loader::deserialize_obj},
                  py::tuple(), annotations({{"data", bytes}, {"serializer", str}, {"return", Any}}));
  define_function(m,
                  {"_calculate_checksum", {"data"}, nullptr,
                   "SHA-256 of the data as 64 lowercase hexadecimal digits.", mtdump::calculate_checksum},
                  py::tuple(), annotations({{"data", bytes}, {"return", str}}));
  define_function(
      m,
      {"load_dump", {"path", "passphrase", "checksum", "storage_options"}, nullptr,
       "Read a pickle object back from a .mtd file or an http(s) URL.\n\n"
       "Works as zemlon.utils.mtdump.load_dump without return_info, for pickle payloads only (a URL\n"
       "is fetched the same way: headers only to its origin, a 60-second default timeout): the\n"
       "payload is decrypted when the header says so (`passphrase` required), decompressed and its\n"
       "SHA-256 verified against `checksum` (or the stored checksum) before it is unpickled.\n"
       "Errors are this module's own MTDError family.\n\n"
       "Unpickling runs code from the file: load only dumps from a source you trust, or pass the\n"
       "checksum that save_dump returned, obtained through a trusted channel.",
       mtd_loader::load_dump},
      py::make_tuple(none, none, none),
      annotations({{"path", subscript(Union, py::make_tuple(str, Path))},
                   {"passphrase", passphrase_t},
                   {"checksum", opt_str},
                   {"storage_options", subscript(Optional, subscript(Dict, py::make_tuple(str, str)))},
                   {"return", Any}}));
}

}  // namespace

PyModuleDef* mtd_loader_module_def() {
  return module_def<exec>("zemlon.utils.mtd_loader",
                          "A standalone reader of .mtd dumps with pickle payloads: load_dump(path, passphrase=None,\n"
                          "checksum=None, storage_options=None). It has its own MTDError family and needs\n"
                          "cryptography and zstandard.");
}

}  // namespace zemlon
