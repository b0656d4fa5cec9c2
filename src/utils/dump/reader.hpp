// The one reader of .mtd dumps behind both modules' load_dump and the dump
// inspection functions. Every name it uses (Request, urlopen, struct, json,
// io, the key/codec functions, the format constants and the error classes) is
// read from the calling module's namespace at call time, so each module reads
// with its own functions and raises its own error family. It knows no module:
// what it needs of one comes in a ReadRequest.
//
// It works in stages that each caller composes: open the source, read the
// header, read the payload, unseal (key, decrypt, decompress, verify), and
// deserialise.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/layout.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/payload_codec.hpp"
#include "utils/dump/pickle_adopt.hpp"

namespace zemlon::dump {

struct ReadRequest {
  const Source& source;
  py::handle passphrase;
  py::handle checksum;
  // Empty for a reader without return_info (the object alone comes back).
  py::handle return_info;
  // The calling module's own _decompress_data and _calculate_checksum bodies,
  // and whether its decompression tests the codec's availability flag: while
  // the namespace holds both, the payload is decompressed and hashed in one pass.
  Body own_decompress = nullptr;
  Body own_checksum = nullptr;
  bool decompress_tests_flag = false;
  // Whether the info header is held to kHeaderCap. load_dump reads whatever
  // header a dump has (its contract); the inspection tools, which read dumps
  // they do not yet trust, refuse a larger one.
  bool cap_header = false;
  // Whether the payload's decoding window is held to kInspectionWindowMax
  // (codecs.hpp): the inspection tools refuse a frame that asks for more
  // before decoding it; load_dump decodes whatever its decoder accepts.
  bool cap_window = false;
  // Its own _prepare_key and _decrypt_data bodies: verify_streamed runs their
  // steps piece by piece only while the namespace holds them and the codec
  // and checksum bodies above.
  Body own_prepare_key = nullptr;
  Body own_decrypt = nullptr;
  // Its own _deserialize_obj body, for a reader that deserialises: while the
  // namespace holds it and the real pickle, a large payload is decoded into
  // a bytearray whose largest buffer the unpickler takes over.
  Body own_deserialize = nullptr;
};

// load_dump: every stage in order.
py::object read_dump(const Call& c, const ReadRequest& r);

// ---- the stages -----------------------------------------------------------

struct Fields {
  py::object info;
  py::object encrypted_data;
};
// Header and payload of the stream, inside its with-block (the stream is
// closed on every way out).
Fields read_fields(const Call& c, py::handle f, const Source* cap = nullptr);

struct Unsealed {
  py::object dump_info;        // info["dump"]
  py::object compressed_data;  // set only when asked for (keep_compressed)
  py::object serialized_data;
  py::object checksum;         // the verified SHA-256 hex digest
  // Copies that unpickling serialized_data would make, made while its hash
  // was being taken (see copy_early).
  std::shared_ptr<EarlyCopies> early;
};
// Key, decryption, decompression and checksum, in load_dump's order and with
// its errors, for the source's passphrase and checksum. `encrypted_data` is
// released as soon as it is used.
// `arriving`: the payload still being read from its file, in place of
// `encrypted_data` (see PayloadPrefetch).
Unsealed unseal(const Call& c, const ReadRequest& r, py::handle info, py::object& encrypted_data,
                bool keep_compressed = false, ArrivingBytes* arriving = nullptr);

// Header and payload read, then unsealed and verified as load_dump does: all
// of load_dump but the deserialisation.
struct Verified {
  py::object info;
  Unsealed payload;
};
Verified read_verified(const Call& c, const ReadRequest& r, bool keep_compressed = false);

// read_verified's checks, in its order and with its errors, for a caller that
// needs only the verdict: where the module's own key, cipher, codec and
// checksum functions run on the real libraries, the payload is read,
// decrypted, decompressed and hashed as a stream, in pieces of a megabyte
// (a store object's arriving as one sequential read a few pieces ahead),
// so memory does not grow with the payload or with what it expands to (a
// Zstandard frame whose window exceeds the stream decoder's limit is decoded
// whole, as load_dump decodes it). Returns the info header.
py::object verify_streamed(const Call& c, const ReadRequest& r);

// `_deserialize_obj(serialized_data, dump_info["serializer"])`. A payload
// that unseal decoded into a bytearray goes to the unpickler as
// loads_adopting hands it over where `own_deserialize` and the real pickle
// are still in place, and as bytes to whatever is there otherwise.
py::object deserialise(const Call& c, Unsealed& u, Body own_deserialize = nullptr);

}  // namespace zemlon::dump
