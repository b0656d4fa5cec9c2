// Bodies of zemlon.utils.mtdump's functions, one concern per file. Each body
// file declares its functions (parameters, defaults, annotations, docstring)
// beside their bodies in one define_<area>(m, types) that module.cpp calls in
// the order the module binds its names. Each body reads every module-level
// name it uses from the call's namespace at call time.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/codecs.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/fast_paths.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace zemlon::dump {
class FileDigest;
struct ReadRequest;
}

namespace zemlon::mtdump {

// The engine the bodies run on.
using namespace zemlon::dump;

// ---- parameters shared with the standalone loader, which registers these
// bodies (or its own variants of them) under the same declarations.
inline constexpr auto kPrepareKey = declare("_prepare_key",
            {{"passphrase", "Union[None, str, bytes]"}},
            "Optional[bytes]",
            "Turn a passphrase into the 32-byte key it stands for.\n\n"
            "None gives None; a str is the standard Base64 text of the key (characters outside the\n"
            "alphabet, such as line breaks, are ignored); bytes are the key itself. Raises ValueError\n"
            "for text that is not Base64 or a key that is not 32 bytes long, and TypeError for any\n"
            "other type (bytearray included).");
inline constexpr auto kEncryptData = declare("_encrypt_data",
            {{"data", "bytes"}, {"key", "bytes"}},
            "bytes",
            "AES-256-CBC encryption with PKCS #7 padding under a fresh random IV.\n\n"
            "Returns the 16-byte IV followed by the ciphertext.");
inline constexpr auto kDecryptData = declare("_decrypt_data",
            {{"data", "bytes"}, {"key", "bytes"}},
            "bytes",
            "Undo _encrypt_data: split off the IV, decrypt, remove the padding.\n\n"
            "Raises MTDFormatError when data is shorter than the IV and MTDDecryptionError when\n"
            "decryption or unpadding fails (usually a wrong key).");
inline constexpr auto kCompressData = declare("_compress_data",
            {{"data", "bytes"}, {"compression", "Optional[str]"}},
            "bytes",
            "Compress with Zstandard (\"zstd\") or return the data unchanged (None).");
inline constexpr auto kDecompressData = declare("_decompress_data",
            {{"data", "bytes"}, {"compression", "Optional[str]"}},
            "bytes",
            "Undo _compress_data: one Zstandard frame (\"zstd\"), or the data unchanged (None).\n\n"
            "A frame whose header claims more content than its bytes can expand to fails with\n"
            "zstandard's ZstdError without reserving the claimed size.");
inline constexpr auto kDeserializeObj = declare("_deserialize_obj",
            {{"data", "bytes"}, {"serializer", "Literal['pickle', 'dill']"}},
            "Any",
            "Deserialise bytes with pickle or dill. Unpickling runs code: use only on verified data.");
inline constexpr auto kCalculateChecksum = declare("_calculate_checksum",
            {{"data", "bytes"}},
            "str",
            "SHA-256 of the data as 64 lowercase hexadecimal digits.");

// environment.cpp: _get_environment_info, _get_loaded_modules_info
void define_environment(py::module_ m);
// keys.cpp: _generate_key, _prepare_key, _encrypt_data, _decrypt_data
void define_keys(py::module_ m);
py::object prepare_key(const Call& c);
py::object decrypt_data(const Call& c);
// decrypt: _decrypt_data's steps; the loader's variant skips the library test.
py::object decrypt(const Call& c, bool test_library);
// codecs.cpp: _compress_data, _decompress_data, _serialize_obj, _deserialize_obj, _calculate_checksum
void define_codecs(py::module_ m);
py::object compress_data(const Call& c);
py::object decompress_data(const Call& c);
py::object serialize_obj(const Call& c);
py::object calculate_checksum(const Call& c);
py::object deserialize_obj(const Call& c);
// writer.cpp: save_dump
// The module's fast paths and the names each stands for (_FAST_PATHS), and
// the one query its bodies ask before taking one.
dump::FastPathTable fast_paths();
bool stands_for(const Call& c, dump::FastPath path);
void define_fast_paths(py::module_ m);

void define_writer(py::module_ m);
// The key of a writer's passphrase and its Base64 text: "auto" draws a new
// key, anything else goes through _prepare_key (None: no key, text None).
std::pair<py::object, py::object> writer_key(const Call& c, py::handle passphrase);
// reader.cpp: load_dump
void define_reader(py::module_ m);
// load_dump's reading of `source`, for load_dump_signed too: with
// `whole_file`, every byte the source gives goes through that digest.
py::object load(const Call& c, const Source& source, py::handle passphrase, py::handle checksum,
                py::handle return_info, dump::FileDigest* whole_file = nullptr);
// inspect.cpp: read_dump_info, verify_dump, dump_imports (looking into a dump
// without deserialising it)
void define_inspection(py::module_ m);
// trusted_loader.cpp: load_dump_trusted and its unpickler's two methods
void define_trusted_loader(py::module_ m);
// rekey.cpp: rekey_dump
void define_rekey(py::module_ m);
// rekey_dump's work, for the command, which must hand over a generated key
// before the new dump replaces the old one: `before_replace` receives the
// result (its "passphrase" is the new key's text) at that moment.
struct Rekey {
  py::handle path, passphrase, new_passphrase, out;
  std::function<void(py::handle result)> before_replace = {};
};
py::object rekey(const Call& c, const Rekey& r);
// signing.cpp: sign_dump, load_dump_signed
void define_signing(py::module_ m);
// verify_dump with a key: the signature (at `signature`, by default beside
// the dump) made by one of the pinned keys, then the dump read once, the
// SHA-256 of the whole file compared with the one the signature names before
// any of the payload is decoded (MTDSignatureError), then `r`'s checks.
// Returns the info header.
py::object verify_signed(const Call& c, const dump::ReadRequest& r, py::handle path, py::handle public_key,
                         py::handle signature, py::handle storage_options);
// After a dump at `path` was rewritten: a UserWarning when a signature lies
// beside it, which no longer holds for the new bytes.
void warn_if_signed(const Call& c, py::handle path);
// command_support.cpp: _location_kind, _location_without_credentials,
// _dump_outline, _rekey_dump, _write_key_file
// (what the command asks of the module beyond its public functions)
void define_command_support(py::module_ m);

// A serialised object. `_serialize_obj(obj, serializer, protocol)` where that
// is this module's own and would call the real pickler: the pieces that
// pickler writes to a file, which are what pickle.dumps returns, cut where
// the pickler cuts its frames and never copied into one buffer. Otherwise
// the function's result as the only piece.
struct Serialized {
  std::vector<py::object> pieces;
  Py_ssize_t size = -1;  // bytes in all, where every piece is a bytes object
  // Set where the pickler's pieces went into a frame as it wrote them (a
  // large payload, streamed as FrameStreaming asked): `pieces` is then empty,
  // and the frame went to the stream's output.
  std::optional<dump::EncodedEnd> streamed;

  // All of it as one object: the only piece, or the pieces joined.
  py::object whole() const;
};

// Where a large payload's frame may go while it is pickled: the codec with
// its original library and hashlib, and the output that takes the frame.
struct FrameStreaming {
  const dump::Codec* codec = nullptr;
  py::object library, hashlib;
  dump::PayloadOutput* out = nullptr;
};
// The libraries for FrameStreaming where `_calculate_checksum` then
// `_compress_data(data, compression)` would take the fast path of
// compress_hashed for a large payload; empty where the literal calls must run.
std::optional<FrameStreaming> frame_streaming(const Call& c, py::handle compression);

// `stream`: where a payload that reaches the parallel threshold while it is
// pickled goes instead of being kept in pieces.
Serialized serialize(const Call& c, py::handle obj, py::handle serializer, py::handle protocol,
                     const FrameStreaming* stream = nullptr);

// `_calculate_checksum(data)` followed by `_compress_data(data, compression)`
// for a large payload, where both are this module's own: one pass of the
// codec table's fast path; empty where the literal calls must run.
std::optional<dump::Hashed> compress_hashed(const Call& c, const Serialized& data, py::handle compression);

// ImportError(message) unless the module-level flag is true at this moment.
void require_library(const Call& c, const char* flag, const char* message);

}  // namespace zemlon::mtdump
