// The one reader of .mtd dumps behind both modules' load_dump and the dump
// inspection functions. Every name it uses (Request, urlopen, struct, json,
// io, the key/codec functions, the format constants and the error classes) is
// read from the calling module's namespace at call time, so each module reads
// with its own functions and raises its own error family.
//
// It works in stages that each caller composes: open the source, read the
// header, read the payload, unseal (key, decrypt, decompress, verify), and
// deserialise.
#pragma once

#include "core/native_function.hpp"

namespace zemlon {

struct DumpSource {
  py::handle path;
  py::handle passphrase;
  py::handle checksum;
  py::handle storage_options;
  // Empty for a reader without return_info (the object alone comes back).
  py::handle return_info;
  // The module's own _decompress_data, and whether it tests ZSTANDARD_AVAILABLE:
  // while the namespace holds it (and its own _calculate_checksum), the
  // payload is decompressed and hashed in one pass.
  Body own_decompress = nullptr;
  bool decompress_tests_flag = false;
};

// load_dump: every stage in order.
py::object read_dump(const Call& c, const DumpSource& src);

// ---- the stages -----------------------------------------------------------

// Whether `path` names an http(s) URL (a str with that exact prefix).
bool is_url(py::handle path);

// The stream to read a dump from: the local file, for a URL the whole
// response body in memory (the response is closed before anything is parsed),
// or for a location of fsspec its file object.
py::object open_source(const Call& c, py::handle path, py::handle storage_options);

// Magic, info length and info header, read from `f` (inside the caller's
// with-block); returns the parsed header.
py::object read_header(const Call& c, py::handle f);
// Payload length and payload, read from `f` right after the header.
py::object read_payload(const Call& c, py::handle f);

struct Fields {
  py::object info;
  py::object encrypted_data;
};
// Header and payload of the stream, inside its with-block (the stream is
// closed on every way out).
Fields read_fields(const Call& c, py::handle f);

struct Unsealed {
  py::object dump_info;        // info["dump"]
  py::object compressed_data;  // set only when asked for (keep_compressed)
  py::object serialized_data;
  py::object checksum;         // the verified SHA-256 hex digest
};
// Key, decryption, decompression and checksum, in load_dump's order and with
// its errors, for the source's passphrase and checksum. `encrypted_data` is
// released as soon as it is used.
Unsealed unseal(const Call& c, const DumpSource& s, py::handle info, py::object& encrypted_data,
                bool keep_compressed = false);

// Header and payload read, then unsealed and verified as load_dump does: all
// of load_dump but the deserialisation.
struct Verified {
  py::object info;
  Unsealed payload;
};
Verified read_verified(const Call& c, const DumpSource& s, bool keep_compressed = false);

// `_deserialize_obj(serialized_data, dump_info["serializer"])`.
py::object deserialise(const Call& c, Unsealed& u);

// UnboundLocalError as a Python function that never bound `name` raises it.
[[noreturn]] void unbound(const char* name);

}  // namespace zemlon
