// Decoding Zstandard payloads: the one-shot decoder's answer without
// reserving a claim the frame cannot hold, the one pass that decodes and
// hashes, and the stream decoder fed a piece at a time.
#include "utils/dump/zstd_codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/ops.hpp"
#include "utils/dump/hashed_decode.hpp"
#include "utils/dump/zstd_frame.hpp"

namespace zemlon::dump::zstd_codec {
namespace {

// Frames with a window beyond the decoder's default limit are left to the
// one-shot decoder, which decodes them straight into the result.
constexpr std::uint64_t kStreamWindowMax = std::uint64_t{1} << 27;

bool same_attr(py::handle a, py::handle b, const char* name) {
  py::object x = optional_attr(a, name);
  return x && x.ptr() == optional_attr(b, name).ptr();
}

// A function defined in the module `m` under `name` (not one put there later).
bool defined_in(py::handle m, const char* name) {
  py::object f = optional_attr(m, name);
  if (!f || !PyFunction_Check(f.ptr())) return false;
  auto* fn = reinterpret_cast<PyFunctionObject*>(f.ptr());
  return fn->func_globals == PyModule_GetDict(m.ptr()) && PyUnicode_Check(fn->func_qualname) &&
         PyUnicode_CompareWithASCIIString(fn->func_qualname, name) == 0;
}

// The byte length of a buffer, or -1 for an object without one.
Py_ssize_t buffer_length(py::handle data, bool* is_frame) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    return -1;
  }
  Py_ssize_t n = view.len;
  *is_frame = n >= 4 && std::memcmp(view.buf, zstd_frame::kMagic, 4) == 0;
  PyBuffer_Release(&view);
  return n;
}

// The most content that `n` bytes of Zstandard frames can decode to: no
// block yields more than 128 KiB, and a block that yields anything occupies
// at least 4 bytes (3 of header, 1 of content).
std::uint64_t expansion_bound(Py_ssize_t n) {
  constexpr std::uint64_t per_byte = (std::uint64_t{128} << 10) / 4;
  std::uint64_t c = static_cast<std::uint64_t>(n);
  if (c > std::numeric_limits<std::uint64_t>::max() / per_byte) return std::numeric_limits<std::uint64_t>::max();
  return c * per_byte;
}

struct Claim {
  bool known = false;       // a Zstandard frame whose header gives its content size
  std::uint64_t size = 0;   // that size
  std::uint64_t bound = 0;  // the most the bytes can really expand to
};

// What the frame at the start of `data` claims, read the way zstd.decompress
// reads it. Anything the one-shot decoder must judge itself (no frame, an
// unreadable header, no content size) comes back unknown.
Claim claim_of(py::handle zstd, py::handle data, Py_ssize_t total = -1) {
  bool is_frame = false;
  Py_ssize_t n = buffer_length(data, &is_frame);
  if (n >= 0 && total >= 0) n = total;  // `data` is the head of `total` bytes
  if (n < 0 || !is_frame) return {};
  py::object size;
  try {
    size = zstd.attr("frame_content_size")(data);
  } catch (py::error_already_set& e) {
    if (e.matches(optional_attr(zstd, "ZstdError"))) return {};
    throw;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && v <= 0)) return {};  // unknown (-1), or empty
  Claim claim{true, overflow > 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v), 0};
  claim.bound = expansion_bound(n);
  return claim;
}

[[noreturn]] void raise_zstd(py::handle zstd, const std::string& text) {
  raise(zstd.attr("ZstdError"), py::str(text));
}

// The stream decoder words its failures "zstd decompress error: ..."; the
// one-shot decoder, whose errors the readers give, "decompression error: ...".
std::string as_one_shot(std::string text) {
  constexpr std::string_view stream_prefix = "zstd decompress error: ";
  if (text.starts_with(stream_prefix)) text = "decompression error: " + text.substr(stream_prefix.size());
  return text;
}

// A frame that claims more than its bytes can hold cannot decode to its
// claim. It is decoded through a small window, so whatever it really holds is
// read once and dropped, and the failure is worded as the one-shot decoder
// words it: the decoder's own error (a complete frame short of its claim is
// one: the decoder checks the content size at the frame's end), or an
// incomplete frame where the input ends first.
[[noreturn]] void fail_as_stream(py::handle zstd, py::handle data, const Claim& claim) {
  std::string failure = "decompression error: did not decompress full frame";
  try {
    std::uint64_t window = std::clamp<std::uint64_t>(claim.bound, 1 << 10, kStreamWindowMax);
    py::object dctx = zstd.attr("ZstdDecompressor")(py::arg("max_window_size") = window);
    py::object reader = dctx.attr("stream_reader")(data, py::arg("read_across_frames") = false);
    py::object readinto = reader.attr("readinto");
    py::object scratch = ops::steal(PyByteArray_FromStringAndSize(nullptr, kDecodeChunk));
    while (ops::as_size(ops::call(readinto, scratch)) > 0) {
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(zstd.attr("ZstdError"))) throw;
    failure = as_one_shot(py::str(e.value()));
  }
  raise_zstd(zstd, failure);
}

// Whether every byte of the frame at the start of `data` is there. The
// stream decoder stops quietly where its input ends, so a frame cut after
// its last content byte would pass it; the one-shot decoder refuses such a
// frame, and so it is left to that decoder.
bool frame_is_whole(py::handle data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  const bool whole =
      zstd_frame::is_whole(static_cast<const unsigned char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return whole;
}

// The frame's window, when the stream decoder takes it: the frame states its
// content size (at most PY_SSIZE_T_MAX) and zstandard reads its parameters.
bool streamable(py::handle zstd, py::handle head, const Claim& claim) {
  if (!claim.known || claim.size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return false;
  try {
    py::object params = zstd.attr("get_frame_parameters")(head);
    std::uint64_t window = PyLong_AsUnsignedLongLong(params.attr("window_size").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return window <= kStreamWindowMax;
  } catch (py::error_already_set& e) {
    if (!e.matches(zstd.attr("ZstdError"))) throw;
    return false;
  }
}

// The one pass: the frame is decoded into the reserved result, a chunk at a
// time, and each chunk is hashed straight after. Empty when the stream
// decoder stops short of the claim or reports damage: the one-shot decoder
// then judges the frame, so damaged frames fail with its own errors.
std::optional<Hashed> stream_hashed(py::handle zstd, py::handle hashlib, py::handle data, Py_ssize_t size,
                                    const Plain& plain, Py_ssize_t read_size = 0) {
  try {
    py::object dctx = zstd.attr("ZstdDecompressor")();
    py::object reader = read_size > 0 ? dctx.attr("stream_reader")(data, py::arg("read_size") = read_size,
                                                                     py::arg("read_across_frames") = false)
                                      : dctx.attr("stream_reader")(data, py::arg("read_across_frames") = false);
    return decode_hashed(hashlib, reader.attr("readinto"), size, plain);
  } catch (py::error_already_set& e) {
    if (!e.matches(zstd.attr("ZstdError"))) throw;
    return std::nullopt;
  }
}

Hashed one_shot(py::handle zstd, py::handle hashlib, py::handle data) {
  py::object plain = zstd.attr("decompress")(data);
  py::object digest = hashlib.attr("sha256")(plain).attr("hexdigest")();
  return {std::move(plain), std::move(digest)};
}

// zstd.decompress(data) as a StreamDecoder: the frame's bytes go to a
// zstandard stream writer, walked so that what follows the frame does not.
class FrameStream final : public StreamDecoder {
 public:
  FrameStream(py::handle zstd, py::object writer, const zstd_frame::Header& header, std::uint64_t claim)
      : zstd_(py::reinterpret_borrow<py::object>(zstd)), write_(std::move(writer)), claim_(claim),
        window_(header.window), walker_(header.size, header.has_checksum) {}

  void feed(py::handle data) override {
    py::object piece = PyBytes_Check(data.ptr()) ? py::reinterpret_borrow<py::object>(data)
                                                  : ops::steal(PyBytes_FromObject(data.ptr()));
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(piece.ptr()));
    const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr()));
    total_ += n;
    if (walker_.done() || failure_) return;
    std::size_t k = walker_.take(p, n);
    if (k == 0) return;
    try {
      if (k == n) {
        ops::call(write_, piece);
      } else {
        py::bytes part(reinterpret_cast<const char*>(p), k);
        ops::call(write_, part);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(zstd_.attr("ZstdError"))) throw;
      failure_ = as_one_shot(py::str(e.value()));
    }
  }

  void finish() override {
    // A claim that the data cannot hold is judged as decompress() judges it
    // (fail_as_stream): through a window no larger than the data could fill.
    std::uint64_t bound =
        expansion_bound(static_cast<Py_ssize_t>(std::min<std::uint64_t>(total_, PY_SSIZE_T_MAX)));
    if (claim_ > bound && window_ > std::clamp<std::uint64_t>(bound, 1 << 10, kStreamWindowMax))
      raise_zstd(zstd_, "decompression error: Frame requires too much memory for decoding");
    if (failure_) raise_zstd(zstd_, *failure_);
    if (!walker_.done()) raise_zstd(zstd_, "decompression error: did not decompress full frame");
  }

 private:
  py::object zstd_;
  py::object write_;
  std::uint64_t claim_, window_;
  zstd_frame::Walker walker_;
  std::uint64_t total_ = 0;  // bytes of data fed, the frame's and any after it
  std::optional<std::string> failure_;
};

}  // namespace

bool original_zstd(py::handle zstd) {
  py::object own = loaded_module("zstandard");
  if (!own || own.ptr() != zstd.ptr() || !PyModule_Check(zstd.ptr())) return false;
  py::object backend = loaded_module("zstandard.backend_c");
  if (!backend) return false;
  for (const char* name : {"ZstdCompressor", "ZstdDecompressor", "ZstdError", "frame_content_size", "get_frame_parameters"})
    if (!same_attr(zstd, backend, name)) return false;
  return defined_in(zstd, "compress") && defined_in(zstd, "decompress");
}

py::object decompress(py::handle zstd, py::handle data) {
  Claim claim = claim_of(zstd, data);
  if (claim.known && claim.size > claim.bound) fail_as_stream(zstd, data, claim);
  return zstd.attr("decompress")(data);
}

Hashed decompress_hashed(py::handle zstd, py::handle hashlib, py::handle data, Plain into) {
  Claim claim = claim_of(zstd, data);
  if (claim.known && claim.size > claim.bound) fail_as_stream(zstd, data, claim);
  if (streamable(zstd, data, claim) && frame_is_whole(data))
    if (auto done = stream_hashed(zstd, hashlib, data, static_cast<Py_ssize_t>(claim.size), into))
      return std::move(*done);
  return one_shot(zstd, hashlib, data);
}

Hashed decompress_arriving(py::handle zstd, py::handle hashlib, ArrivingBytes& data, Plain into) {
  py::object head = data.head(static_cast<Py_ssize_t>(zstd_frame::kHeaderMax));
  Claim claim = claim_of(zstd, head, data.size());
  if (claim.known && claim.size > claim.bound) fail_as_stream(zstd, data.whole(), claim);
  if (streamable(zstd, head, claim)) {
    // Decoded as it arrives; whether the frame was whole is known only once
    // all of it is there, and a frame that was not goes to the one-shot
    // decoder as before, whatever the stream made of it.
    std::optional<Hashed> done = stream_hashed(zstd, hashlib, data.source(), static_cast<Py_ssize_t>(claim.size),
                                               into, kDecodeChunk * 4);
    if (done && frame_is_whole(data.whole())) return std::move(*done);
  }
  return one_shot(zstd, hashlib, data.whole());
}

std::unique_ptr<StreamDecoder> open_stream(py::handle zstd, py::handle head, py::handle write) {
  Claim claim = claim_of(zstd, head);
  if (!claim.known) return nullptr;
  std::optional<zstd_frame::Header> header;
  try {
    // zstandard judges the header first: one it refuses is left to the one-shot decoder.
    zstd.attr("get_frame_parameters")(head);
    Py_buffer view;
    if (PyObject_GetBuffer(head.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    header = zstd_frame::parse_header(static_cast<const unsigned char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
  } catch (py::error_already_set& e) {
    if (!e.matches(zstd.attr("ZstdError"))) throw;
    return nullptr;
  }
  if (!header || header->window > kStreamWindowMax) return nullptr;
  py::dict fields;
  fields["write"] = write;
  py::object sink = py::module_::import("types").attr("SimpleNamespace")(**fields);
  py::object writer =
      zstd.attr("ZstdDecompressor")().attr("stream_writer")(sink, py::arg("write_size") = kDecodeChunk);
  return std::make_unique<FrameStream>(zstd, writer.attr("write"), *header, claim.size);
}

}  // namespace zemlon::dump::zstd_codec
