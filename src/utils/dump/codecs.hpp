// The codec table: one entry per value of a dump header's "compression". The
// dump modules' _compress_data / _decompress_data look the value up here, and
// the fused paths (codec and SHA-256 in one pass) come from the same entry, so
// a new compression is one entry and its functions.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/zstd_codec.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zemlon::dump {

using Hashed = zstd_codec::Hashed;

struct Codec {
  const char* name;     // the header's "compression" value
  const char* library;  // the module-level name of its library ("zstd")
  const char* flag;     // the module-level flag that says the library is there
  const char* missing;  // the ImportError message when it is not
  // library.compress(data): the literal step.
  py::object (*compress)(py::handle library, py::handle data);
  // What library.decompress(data) gives, without reserving a size the frame
  // only claims (where `real` holds; otherwise the literal call).
  py::object (*decompress)(py::handle library, py::handle data);
  // Whether `library` is the real one, whose functions the fused paths stand for.
  bool (*real)(py::handle library);
  // decompress + SHA-256 of the result in one pass (real library and hashlib only).
  Hashed (*decompress_hashed)(py::handle library, py::handle hashlib, py::handle data, zstd_codec::Plain plain);
  // SHA-256 + compress of the concatenated pieces, for payloads of at least
  // `parallel_min` bytes (real library and hashlib only).
  Hashed (*compress_hashed)(py::handle library, py::handle hashlib, const std::vector<py::object>& pieces,
                            Py_ssize_t size);
  Py_ssize_t parallel_min;
  // The memory a stream decoder must hold for the payload that starts with
  // these bytes (at most kHeadMax of them), where they state it.
  std::optional<std::uint64_t> (*window)(const unsigned char* head, std::size_t n);
};

// How many of a payload's first bytes Codec::window reads.
constexpr std::size_t kHeadMax = 18;
// The most window the inspection tools decode with: the streaming default of
// Zstandard's own decoder. A frame may declare far more (a single-segment
// frame's window is its whole content) from a few bytes.
constexpr std::uint64_t kInspectionWindowMax = std::uint64_t{1} << 27;

// The entry whose name equals `compression` (Python equality, as the literal
// `compression == "zstd"` test); nullptr for None and for unknown values.
const Codec* find_codec(py::handle compression);
// The entry named exactly so, for an exact str only (the fused paths' test).
const Codec* exact_codec(py::handle compression);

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

// Fused variants, taken only where the literal chain would call the real
// library and the real hashlib; empty where the literal calls must run.
// `plain`: what the decoded payload may come back as (see zstd_codec::Plain).
std::optional<Hashed> decompress_hashed(const Call& c, py::handle data, py::handle compression, bool test_library,
                                        zstd_codec::Plain plain = {});
// The same for a payload still arriving from its file.
std::optional<Hashed> decompress_hashed(const Call& c, zstd_codec::ArrivingBytes& data, py::handle compression,
                                        bool test_library, zstd_codec::Plain plain = {});
std::optional<Hashed> compress_hashed(const Call& c, const std::vector<py::object>& pieces, Py_ssize_t size,
                                      py::handle compression);
// The codec whose fused compress_hashed would run for a payload of at least
// its parallel_min bytes; nullptr where the literal calls must run.
const Codec* fused_codec(const Call& c, py::handle compression);

}  // namespace zemlon::dump
