// Bodies of zemlon.utils.mtdump's functions, one concern per file. Each reads
// every module-level name it uses from the call's namespace at call time.
#pragma once

#include "core/native_function.hpp"

#include <utility>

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
// file beside it, synced, renamed over it), anything else written in place.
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

// ImportError(message) unless the module-level flag is true at this moment.
void require_library(const Call& c, const char* flag, const char* message);

}  // namespace zemlon::mtdump
