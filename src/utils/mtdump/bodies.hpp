// Bodies of zemlon.utils.mtdump's functions, one concern per file. Each reads
// every module-level name it uses from the call's namespace at call time.
#pragma once

#include "core/native_function.hpp"
#include "utils/zstd_codec.hpp"

#include <optional>

#include <utility>
#include <vector>

namespace zemlon::mtdump {

// environment.cpp
py::object get_environment_info(const Call& c);
py::object get_loaded_modules_info(const Call& c);
// keys.cpp
py::object generate_key(const Call& c);
py::object prepare_key(const Call& c);
py::object encrypt_data(const Call& c);
py::object decrypt_data(const Call& c);
// codecs.cpp
py::object compress_data(const Call& c);
py::object decompress_data(const Call& c);
py::object serialize_obj(const Call& c);
py::object deserialize_obj(const Call& c);
py::object calculate_checksum(const Call& c);
// writer.cpp
py::object save_dump(const Call& c);
// The key of a writer's passphrase and its Base64 text: "auto" draws a new
// key, anything else goes through _prepare_key (None: no key, text None).
std::pair<py::object, py::object> writer_key(const Call& c, py::handle passphrase);
// The five fields written to `path`: a regular file is replaced whole (a new
// file beside it, synced, renamed over it), anything else written in place; a
// location in object storage gets an upload published only when complete.
void write_dump_file(const Call& c, py::handle path, py::handle header, py::handle payload);
// reader.cpp
py::object load_dump(const Call& c);
// inspect.cpp: looking into a dump without deserialising it
py::object read_dump_info(const Call& c);
py::object verify_dump(const Call& c);
py::object dump_imports(const Call& c);
py::object rekey_dump(const Call& c);
// trusted_loader.cpp
py::object load_dump_trusted(const Call& c);
py::object trusted_find_class(const Call& c);
py::object refuse_persistent_load(const Call& c);

// Steps shared with the standalone loader, whose variants skip the library
// availability test (it cannot be imported without the libraries).
// decrypt: (data, key) -> plaintext; decompress: (data, compression) -> bytes.
py::object decrypt(const Call& c, bool test_library);
py::object decompress(const Call& c, bool test_library);

// Codec steps of the literal chain fused on the real libraries; empty where
// the literal calls must run.
// `_decompress_data(data, compression)` (the variant that tests the flag or
// not) followed by `_calculate_checksum` of its result; the caller checks
// that the module's own functions are in place.
std::optional<zstd_codec::Hashed> decompress_hashed(const Call& c, py::handle data, py::handle compression,
                                                    bool test_library);
// A serialised object. `_serialize_obj(obj, serializer, protocol)` where that
// is this module's own and would call the real pickler: the pieces that
// pickler writes to a file, which are what pickle.dumps returns, cut where
// the pickler cuts its frames and never copied into one buffer. Otherwise
// the function's result as the only piece.
struct Serialized {
  std::vector<py::object> pieces;
  Py_ssize_t size = -1;  // bytes in all, where every piece is a bytes object

  // All of it as one object: the only piece, or the pieces joined.
  py::object whole() const;
};
Serialized serialize(const Call& c, py::handle obj, py::handle serializer, py::handle protocol);

// `_calculate_checksum(data)` followed by `_compress_data(data, compression)`
// for a large payload, where both are this module's own.
std::optional<zstd_codec::Hashed> compress_hashed(const Call& c, const Serialized& data, py::handle compression);

// ImportError(message) unless the module-level flag is true at this moment.
void require_library(const Call& c, const char* flag, const char* message);

}  // namespace zemlon::mtdump
