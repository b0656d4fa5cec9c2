// The codec table: one entry per value of a dump header's "compression". The
// dump modules' _compress_data / _decompress_data look the value up here, and
// the fast paths (codec and SHA-256 in one pass, a payload decoded as it
// arrives or as a stream, a frame encoded as the pickler writes) are
// capabilities of the same entry, so a new compression is one entry and its
// own unit. The table speaks only payload_codec.hpp's types.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/payload_codec.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zemlon::dump {

struct Codec {
  const char* name;     // the header's "compression" value
  const char* library;  // the module-level name of its library ("zstd")
  const char* flag;     // the module-level flag that says the library is there
  const char* missing;  // the ImportError message when it is not
  // library.compress(data): the literal step.
  py::object (*compress)(py::handle library, py::handle data);
  // What library.decompress(data) gives, without reserving a size the payload
  // only claims (where `original` holds; otherwise the literal call).
  py::object (*decompress)(py::handle library, py::handle data);
  // Whether `library` is the original one, whose functions the fast paths stand for.
  bool (*original)(py::handle library);
  // decompress + SHA-256 of the result in one pass (original library and hashlib only).
  Hashed (*decompress_hashed)(py::handle library, py::handle hashlib, py::handle data, Plain plain);
  // The same, decoding while the payload arrives; nullptr: the codec waits for all of it.
  Hashed (*decompress_arriving)(py::handle library, py::handle hashlib, ArrivingBytes& data, Plain plain);
  // A decoder fed the payload in pieces (verify_dump's stream), from the
  // payload's first kHeadMax bytes; nullptr (or an empty result): the
  // payload is decoded whole.
  std::unique_ptr<StreamDecoder> (*open_stream)(py::handle library, py::handle head, py::handle write);
  // SHA-256 + compress of the concatenated pieces, for payloads of at least
  // `parallel_min` bytes (original library and hashlib only).
  Hashed (*compress_hashed)(py::handle library, py::handle hashlib, const std::vector<py::object>& pieces,
                            Py_ssize_t size);
  // An encoder for content of unknown size, fed from `parallel_min` bytes
  // up; nullptr: the payload is collected and compressed whole.
  std::unique_ptr<PayloadEncoder> (*open_encoder)(py::handle library, py::handle hashlib, PayloadOutput& out);
  Py_ssize_t parallel_min;
  // The memory a stream decoder must hold for the payload that starts with
  // these bytes (at most kHeadMax of them), where they state it.
  std::optional<std::uint64_t> (*window)(const unsigned char* head, std::size_t n);
};

// How many of a payload's first bytes Codec::window and Codec::open_stream read.
constexpr std::size_t kHeadMax = 18;
// The most window the inspection tools decode with: the streaming default of
// Zstandard's own decoder. A frame may declare far more (a single-segment
// frame's window is its whole content) from a few bytes.
constexpr std::uint64_t kInspectionWindowMax = std::uint64_t{1} << 27;

// The entry whose name equals `compression` (Python equality, as the literal
// `compression == "zstd"` test); nullptr for None and for unknown values.
const Codec* find_codec(py::handle compression);
// The entry named exactly so, for an exact str only (the fast paths' test).
const Codec* exact_codec(py::handle compression);

// `hashlib` is the standard module itself, with its own sha256.
bool original_hashlib(py::handle hashlib);
// The codec's library as the module binds it, where it is the original (and,
// with `test_flag`, the module's availability flag is True); else empty.
py::object original_library(const Call& c, const Codec& codec, bool test_flag);

// Raises MTDFormatError where `data` (the payload after decryption, or its
// first bytes) declares a decoding window above kInspectionWindowMax for
// `compression`. `shown`: the dump's location as messages show it.
void bound_window(const Call& c, py::handle data, py::handle compression, py::handle shown);

// The steps of one module's _compress_data / _decompress_data, with the names
// read from that module's namespace. `test_library`: whether the module tests
// the codec's availability flag (the standalone loader cannot be imported
// without its libraries and does not).
py::object compress(const Call& c, py::handle data, py::handle compression);
py::object decompress(const Call& c, py::handle data, py::handle compression, bool test_library);

// Fast paths, taken only where the literal chain would call the original
// library and the original hashlib; empty where the literal calls must run.
// `plain`: what the decoded payload may come back as.
std::optional<Hashed> decompress_hashed(const Call& c, py::handle data, py::handle compression, bool test_library,
                                        Plain plain = {});
// The same for a payload still arriving from its file.
std::optional<Hashed> decompress_hashed(const Call& c, ArrivingBytes& data, py::handle compression,
                                        bool test_library, Plain plain = {});
std::optional<Hashed> compress_hashed(const Call& c, const std::vector<py::object>& pieces, Py_ssize_t size,
                                      py::handle compression);
// The codec whose encoder would take a payload of unknown size on the fast
// path; nullptr where the literal calls must run or the codec has none.
const Codec* streaming_codec(const Call& c, py::handle compression);

}  // namespace zemlon::dump
