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

// The dump module's declaration with only the docstring replaced, so mtdump::prepare_key reads its
// arguments by the same parameter names and defaults.
constexpr auto kPrepareKey = mtdump::kPrepareKey.with_doc(
    "Turn a passphrase into the 32-byte key it stands for.\n\n"
    "None gives None; a str is the standard Base64 text of the key; bytes are the key itself.\n"
    "Raises ValueError for text that is not Base64 or a key that is not 32 bytes long, and\n"
    "TypeError for any other type.");
constexpr auto kDecryptData = mtdump::kDecryptData.with_doc(
    "Split off the 16-byte IV, decrypt AES-256-CBC, remove the PKCS #7 padding.\n\n"
    "Raises MTDFormatError when data is shorter than the IV and MTDDecryptionError when\n"
    "decryption or unpadding fails (usually a wrong key).");
constexpr auto kDecompressData = mtdump::kDecompressData.with_doc(
    "Decompress one Zstandard frame (\"zstd\"), or return the data unchanged (None).\n\n"
    "A frame whose header claims more content than its bytes can expand to fails with\n"
    "zstandard's ZstdError without reserving the claimed size.");
// The loader declares its own _deserialize_obj because the serializer annotation here is a plain
// str, not Literal['pickle', 'dill'].
constexpr auto kDeserializeObj = declare("_deserialize_obj",
            {{"data", "bytes"}, {"serializer", "str"}},
            "Any",
            "Unpickle verified bytes; this loader reads \"pickle\" payloads only.");
// Taken unchanged, docstring included, because the body is the dump module's own.
constexpr auto kCalculateChecksum = mtdump::kCalculateChecksum;

// false skips the library-availability test, since this module cannot be imported without
// cryptography.
py::object decrypt_data(const Call& c) { return mtdump::decrypt(c, false); }

}  // namespace

py::object deserialize_obj(const Call& c) {
  py::handle data = c[kDeserializeObj("data")], serializer = c[kDeserializeObj("serializer")];
  // The comparison is by equality, so a str subclass equal to "pickle" also passes. pickle is read
  // from this module's namespace at call time.
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("loads")(data);
  // Every other value raises ValueError, "dill" included.
  raise(PyExc_ValueError, message("Unsupported serializer: ", serializer, ". This loader only supports 'pickle'."));
}

py::object decompress_data(const Call& c) {
  // false, where the dump module's variant passes true: this loader does not test whether
  // zstandard is available, because its import already requires it.
  return dump::decompress(c, c[kDecompressData("data")], c[kDecompressData("compression")], false);
}

void define_functions(py::module_ m) {
  define_function(m, kPrepareKey, mtdump::prepare_key);
  define_function(m, kDecryptData, decrypt_data);
  define_function(m, kDecompressData, decompress_data);
  define_function(m, kDeserializeObj, deserialize_obj);
  define_function(m, kCalculateChecksum, mtdump::calculate_checksum);
}

}  // namespace zemlon::mtd_loader
