// The loader's own variants: no library-availability tests (the module cannot
// be imported without the libraries) and pickle payloads only. _prepare_key
// and _calculate_checksum are the dump module's bodies under its declarations:
// they read every name from the calling module's namespace.
#include "utils/mtd_loader/bodies.hpp"
#include "core/ops.hpp"
#include "utils/dump/codecs.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtd_loader {
namespace {

using mtdump::kCipherStep, mtdump::kCodecStep, mtdump::kDeserializeObj;

py::object decrypt_data(const Call& c) { return mtdump::decrypt(c, false); }

}  // namespace

py::object deserialize_obj(const Call& c) {
  py::handle data = c[kDeserializeObj("data")], serializer = c[kDeserializeObj("serializer")];
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("loads")(data);
  raise(PyExc_ValueError, message("Unsupported serializer: ", serializer, ". This loader only supports 'pickle'."));
}

py::object decompress_data(const Call& c) {
  return dump::decompress(c, c[kCodecStep("data")], c[kCodecStep("compression")], false);
}

void define_functions(py::module_ m, const mtdump::Annotations& t) {
  define_function(m,
                  {"_prepare_key", mtdump::kPrepareKey,
                   "Turn a passphrase into the 32-byte key it stands for.\n\n"
                   "None gives None; a str is the standard Base64 text of the key; bytes are the key itself.\n"
                   "Raises ValueError for text that is not Base64 or a key that is not 32 bytes long, and\n"
                   "TypeError for any other type.",
                   mtdump::prepare_key},
                  py::tuple(), annotations({{"passphrase", t.passphrase}, {"return", subscript(t.Optional, t.bytes)}}));
  define_function(m,
                  {"_decrypt_data", mtdump::kCipherStep,
                   "Split off the 16-byte IV, decrypt AES-256-CBC, remove the PKCS #7 padding.\n\n"
                   "Raises MTDFormatError when data is shorter than the IV and MTDDecryptionError when\n"
                   "decryption or unpadding fails (usually a wrong key).",
                   decrypt_data},
                  py::tuple(), annotations({{"data", t.bytes}, {"key", t.bytes}, {"return", t.bytes}}));
  define_function(m,
                  {"_decompress_data", mtdump::kCodecStep,
                   "Decompress one Zstandard frame (\"zstd\"), or return the data unchanged (None).\n\n"
                   "A frame whose header claims more content than its bytes can expand to fails with\n"
                   "zstandard's ZstdError without reserving the claimed size.",
                   decompress_data},
                  py::tuple(), annotations({{"data", t.bytes}, {"compression", t.opt_str}, {"return", t.bytes}}));
  define_function(m,
                  {"_deserialize_obj", mtdump::kDeserializeObj,
                   "Unpickle verified bytes; this loader reads \"pickle\" payloads only.",
                   deserialize_obj},
                  py::tuple(), annotations({{"data", t.bytes}, {"serializer", t.str}, {"return", t.any}}));
  define_function(m,
                  {"_calculate_checksum", mtdump::kCalculateChecksum,
                   "SHA-256 of the data as 64 lowercase hexadecimal digits.", mtdump::calculate_checksum},
                  py::tuple(), annotations({{"data", t.bytes}, {"return", t.str}}));
}

}  // namespace zemlon::mtd_loader
