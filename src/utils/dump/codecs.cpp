/*
 * Resolves a dump header's compression value to an entry of kCodecs and runs that entry's steps.
 * compress and decompress follow the literal steps, matched by Python equality and gated by the
 * module's availability flag. The hashed, arriving and streaming variants run only when
 * exact_codec matches an exact str and both the module's library and its hashlib are the
 * originals. Otherwise they return empty, and the caller runs the literal calls itself.
 * bound_window reads at most kHeadMax payload bytes to refuse frames whose stated window exceeds
 * kInspectionWindowMax.
 */
#include "utils/dump/codecs.hpp"

#include "core/ops.hpp"
#include "utils/dump/zstd_codec.hpp"
#include "utils/dump/zstd_frame.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace zemlon::dump {
namespace {

// Always the module's own compress; this entry has no native compress substitute.
py::object zstd_compress(py::handle zstd, py::handle data) { return zstd.attr("compress")(data); }

py::object zstd_decompress(py::handle zstd, py::handle data) {
  // Native decoding only after original_zstd confirms the library, so a replaced zstd keeps its
  // own decompress behaviour.
  if (zstd_codec::original_zstd(zstd)) return zstd_codec::decompress(zstd, data);
  return zstd.attr("decompress")(data);
}

std::optional<std::uint64_t> zstd_window(const unsigned char* head, std::size_t n) {
  // An unparsable header gives nullopt, so bound_window raises nothing and leaves malformed frames
  // for the decoder to report.
  std::optional<zstd_frame::Header> h = zstd_frame::parse_header(head, n);
  if (!h) return std::nullopt;
  return h->window;
}

// find_codec and exact_codec scan this table in order, so the first entry with a matching name
// wins.
constexpr Codec kCodecs[] = {
    {.name = "zstd",
     .library = "zstd",
     .flag = "ZSTANDARD_AVAILABLE",
     .missing = "zstandard is not installed. Please install it with 'pip install zstandard'",
     .compress = zstd_compress,
     .decompress = zstd_decompress,
     .original = zstd_codec::original_zstd,
     .decompress_hashed = zstd_codec::decompress_hashed,
     .decompress_arriving = zstd_codec::decompress_arriving,
     .open_stream = zstd_codec::open_stream,
     .compress_hashed = zstd_codec::compress_hashed,
     .open_encoder = zstd_codec::open_encoder,
     .parallel_min = zstd_codec::kParallelMin,
     .window = zstd_window},
};

void require(const Call& c, const Codec& codec) {
  // Tests the flag by truthiness, unlike original_library, which needs the flag to be exactly
  // True.
  if (!ops::truthy(c.name(codec.flag))) raise(PyExc_ImportError, codec.missing);
}

[[noreturn]] void unknown(py::handle compression) {
  raise(PyExc_ValueError, message("Unknown compression algorithm: ", compression));
}

bool same_object(const char* module, const char* name, py::handle value) {
  py::object m = loaded_module(module);
  // Identity, not equality: false when the module is not loaded, the attribute is missing, or it
  // is a different object.
  return m && value && optional_attr(m, name).ptr() == value.ptr();
}

// The fast steps are taken where the literal ones would call the original
// library and hashlib (behind the availability flag, for a module whose codec
// tests it).
bool original_libraries(const Call& c, const Codec& codec, bool test_library) {
  // An unbound hashlib yields an empty object, which turns the fast path off instead of raising.
  py::object hashlib = lookup_if_bound(c.globals, "hashlib");
  return original_library(c, codec, test_library) && hashlib && original_hashlib(hashlib);
}

}  // namespace

bool original_hashlib(py::handle hashlib) {
  py::object own = loaded_module("hashlib");
  if (!own || own.ptr() != hashlib.ptr()) return false;
  py::object sha = optional_attr(hashlib, "sha256");
  if (!sha) return false;
  // A sha256 that was wrapped or reassigned matches neither the OpenSSL-backed nor the built-in
  // function, so the fast paths stay off.
  return same_object("_hashlib", "openssl_sha256", sha) || same_object("_sha2", "sha256", sha);
}

py::object original_library(const Call& c, const Codec& codec, bool test_flag) {
  // Compared with Py_True by identity: a flag of 1 or any other truthy value still leads to the
  // literal path.
  if (test_flag && lookup_if_bound(c.globals, codec.flag).ptr() != Py_True) return py::object();
  py::object library = lookup_if_bound(c.globals, codec.library);
  return library && codec.original(library) ? library : py::object();
}

const Codec* find_codec(py::handle compression) {
  if (compression.is_none()) return nullptr;
  for (const Codec& codec : kCodecs)
    if (ops::equals(compression, py::str(codec.name))) return &codec;
  return nullptr;
}

const Codec* exact_codec(py::handle compression) {
  // Only an exact str, so a subclass that overrides comparison never reaches the fast paths.
  if (!PyUnicode_CheckExact(compression.ptr())) return nullptr;
  for (const Codec& codec : kCodecs)
    if (PyUnicode_CompareWithASCIIString(compression.ptr(), codec.name) == 0) return &codec;
  return nullptr;
}

void bound_window(const Call& c, py::handle data, py::handle compression, py::handle shown) {
  const Codec* codec = find_codec(compression);
  if (codec == nullptr || !codec->window) return;
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();  // not a buffer: the decoder reports it
    return;
  }
  // The header read is capped: a 10-byte payload passes 10 bytes, a large one passes kHeadMax
  // (18).
  std::optional<std::uint64_t> window = codec->window(static_cast<const unsigned char*>(view.buf),
                                                      std::min<std::size_t>(static_cast<std::size_t>(view.len), kHeadMax));
  PyBuffer_Release(&view);
  // An unknown window passes; only a stated window above 2**27 bytes raises.
  if (window && *window > kInspectionWindowMax)
    raise(c.name("MTDFormatError"),
          py::str("The payload of ") + py::reinterpret_borrow<py::object>(shown) +
              py::str(" needs a decoding window of " + std::to_string(*window) +
                      " bytes, more than dump inspection decodes with (" + std::to_string(kInspectionWindowMax) +
                      " bytes)."));
}

py::object compress(const Call& c, py::handle data, py::handle compression) {
  // No compression returns the same data object, not a copy.
  if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
  const Codec* codec = find_codec(compression);
  if (codec == nullptr) unknown(compression);
  // An unavailable library gives the install message before the library name is read.
  require(c, *codec);
  return codec->compress(c.name(codec->library), data);
}

py::object decompress(const Call& c, py::handle data, py::handle compression, bool test_library) {
  if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
  const Codec* codec = find_codec(compression);
  if (codec == nullptr) unknown(compression);
  // The standalone loader passes false and goes straight to the decoder.
  if (test_library) require(c, *codec);
  return codec->decompress(c.name(codec->library), data);
}

std::optional<Hashed> decompress_hashed(const Call& c, py::handle data, py::handle compression, bool test_library,
                                        Plain plain) {
  const Codec* codec = exact_codec(compression);
  // Empty tells the caller to run the literal decompress and hash it separately.
  if (codec == nullptr || !original_libraries(c, *codec, test_library)) return std::nullopt;
  return codec->decompress_hashed(c.name(codec->library), c.name("hashlib"), data, plain);
}

std::optional<Hashed> decompress_hashed(const Call& c, ArrivingBytes& data, py::handle compression,
                                        bool test_library, Plain plain) {
  const Codec* codec = exact_codec(compression);
  // A codec without an arriving decoder falls back, and the caller waits for the whole payload.
  if (codec == nullptr || codec->decompress_arriving == nullptr || !original_libraries(c, *codec, test_library))
    return std::nullopt;
  return codec->decompress_arriving(c.name(codec->library), c.name("hashlib"), data, plain);
}

const Codec* streaming_codec(const Call& c, py::handle compression) {
  const Codec* codec = exact_codec(compression);
  // Always tests the availability flag, since the streaming writers' modules test it.
  return codec != nullptr && codec->open_encoder != nullptr && original_libraries(c, *codec, true) ? codec : nullptr;
}

std::optional<Hashed> compress_hashed(const Call& c, const std::vector<py::object>& pieces, Py_ssize_t size,
                                      py::handle compression) {
  const Codec* codec = exact_codec(compression);
  // Payloads smaller than the codec's parallel_min return empty, so they take the literal
  // compress.
  if (codec == nullptr || size < codec->parallel_min || !original_libraries(c, *codec, true)) return std::nullopt;
  return codec->compress_hashed(c.name(codec->library), c.name("hashlib"), pieces, size);
}

}  // namespace zemlon::dump
