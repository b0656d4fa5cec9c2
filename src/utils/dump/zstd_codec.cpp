#include "utils/dump/zstd_codec.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <functional>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/hash_thread.hpp"

namespace zemlon::dump::zstd_codec {


namespace {

// Decoded chunks are handed to the hash as they are written: small enough
// that hashing follows close behind the decoder, large enough that the
// calls cost nothing.
constexpr Py_ssize_t kDecodeChunk = Py_ssize_t{1} << 20;
// What the writer hands the compressor at a time: large enough that the
// calls cost nothing, small enough that a payload is never copied whole.
constexpr Py_ssize_t kEncodeChunk = Py_ssize_t{16} << 20;
// Frames with a window beyond the decoder's default limit are left to the
// one-shot decoder, which decodes them straight into the result.
constexpr std::uint64_t kStreamWindowMax = std::uint64_t{1} << 27;
// The level that zstd.compress uses by default.
constexpr int kLevel = 3;
// Zstandard's own limit on worker threads.
constexpr unsigned kMaxWorkers = 64;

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

constexpr unsigned char kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// The byte length of a buffer, or -1 for an object without one.
Py_ssize_t buffer_length(py::handle data, bool* is_frame) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    return -1;
  }
  Py_ssize_t n = view.len;
  *is_frame = n >= 4 && std::memcmp(view.buf, kFrameMagic, 4) == 0;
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
    failure = py::str(e.value());
    constexpr std::string_view stream_prefix = "zstd decompress error: ";
    if (failure.starts_with(stream_prefix)) failure = "decompression error: " + failure.substr(stream_prefix.size());
  }
  raise_zstd(zstd, failure);
}

unsigned worker_count() {
  cpu_set_t set;
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxWorkers);
}

py::object memory_slice(py::handle view, Py_ssize_t start, Py_ssize_t stop) {
  py::object s = py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return ops::item(view, s);
}

}  // namespace

bool real_zstd(py::handle zstd) {
  py::object own = loaded_module("zstandard");
  if (!own || own.ptr() != zstd.ptr() || !PyModule_Check(zstd.ptr())) return false;
  py::object backend = loaded_module("zstandard.backend_c");
  if (!backend) return false;
  for (const char* name : {"ZstdCompressor", "ZstdDecompressor", "ZstdError", "frame_content_size", "get_frame_parameters"})
    if (!same_attr(zstd, backend, name)) return false;
  return defined_in(zstd, "compress") && defined_in(zstd, "decompress");
}

bool real_hashlib(py::handle hashlib) {
  py::object own = loaded_module("hashlib");
  if (!own || own.ptr() != hashlib.ptr()) return false;
  py::object sha = optional_attr(hashlib, "sha256");
  if (!sha) return false;
  for (auto [module, name] : {std::pair{"_hashlib", "openssl_sha256"}, std::pair{"_sha2", "sha256"}}) {
    py::object m = loaded_module(module);
    if (m && optional_attr(m, name).ptr() == sha.ptr()) return true;
  }
  return false;
}

py::object decompress(py::handle zstd, py::handle data) {
  Claim claim = claim_of(zstd, data);
  if (claim.known && claim.size > claim.bound) fail_as_stream(zstd, data, claim);
  return zstd.attr("decompress")(data);
}

namespace {

// Whether every byte of the frame at the start of `data` is there: header,
// blocks up to the one marked last, and the content checksum if it has one.
// The stream decoder stops quietly where its input ends, so a frame cut
// after its last content byte would pass it; the one-shot decoder refuses
// such a frame, and so it is left to that decoder.
bool frame_is_whole(py::handle zstd, py::handle data, bool has_checksum) {
  Py_ssize_t at = ops::as_size(zstd.attr("frame_header_size")(data));
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  const auto* b = static_cast<const unsigned char*>(view.buf);
  const Py_ssize_t n = view.len;
  bool whole = false;
  for (;;) {
    if (n - at < 3) break;
    const std::uint32_t head = b[at] | (b[at + 1] << 8) | (static_cast<std::uint32_t>(b[at + 2]) << 16);
    const std::uint32_t type = (head >> 1) & 3;
    if (type == 3) break;  // reserved: damage, for the one-shot decoder to report
    at += 3 + (type == 1 ? 1 : static_cast<Py_ssize_t>(head >> 3));  // an RLE block holds one byte
    if (at > n) break;
    if (head & 1) {
      whole = n - at >= (has_checksum ? 4 : 0);
      break;
    }
  }
  PyBuffer_Release(&view);
  return whole;
}

// The reserved result of a decode, in the kind asked for.
class Plaintext {
 public:
  Plaintext(Py_ssize_t size, const Plain& plain) {
    // A small payload's copy costs nothing worth a bytearray's handover.
    if (!plain.bytearray || size < kParallelMin) {
      bytes_ = std::make_unique<BytesBuilder>(size);
      return;
    }
    lead_ = std::clamp<Py_ssize_t>(plain.lead, 0, 64);
    array_ = ops::steal(PyByteArray_FromStringAndSize(nullptr, lead_ + size));
    advise_huge_pages(PyByteArray_AS_STRING(array_.ptr()), lead_ + size);
    view_ = ops::steal(PyMemoryView_FromObject(array_.ptr()));
  }

  // Where the result's bytes go, while it is being filled.
  char* data() { return bytes_ ? bytes_->data() : PyByteArray_AS_STRING(array_.ptr()) + lead_; }
  bool is_bytearray() const { return !bytes_; }

  py::object window(Py_ssize_t start, Py_ssize_t stop) {
    return bytes_ ? bytes_->window(start, stop) : memory_slice(view_, lead_ + start, lead_ + stop);
  }

  // The result, once the windows are no longer in use (the hash has
  // finished with them); a bytearray whose windows someone kept is copied,
  // so that whoever takes it over can resize it.
  py::object finish(Py_ssize_t size) {
    if (bytes_) return bytes_->finish(size);
    view_ = py::object();
    if (reinterpret_cast<PyByteArrayObject*>(array_.ptr())->ob_exports != 0)
      return ops::steal(PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(array_.ptr()) + lead_, size));
    if (lead_ > 0 && PySequence_DelSlice(array_.ptr(), 0, lead_) < 0) throw py::error_already_set();
    return std::move(array_);
  }

 private:
  std::unique_ptr<BytesBuilder> bytes_;
  py::object array_, view_;
  Py_ssize_t lead_ = 0;
};

// The one pass: the frame is decoded into the reserved result, a chunk at a
// time, and each chunk is hashed straight after. Empty when the stream
// decoder stops short of the claim or reports damage: the one-shot decoder
// then judges the frame, so damaged frames fail with its own errors.
std::optional<Hashed> stream_hashed(py::handle zstd, py::handle hashlib, py::handle data, Py_ssize_t size,
                                    Plain plain, Py_ssize_t read_size = 0) {
  try {
    Plaintext out(size, plain);
    py::object hash = hashlib.attr("sha256")();
    py::object dctx = zstd.attr("ZstdDecompressor")();
    py::object reader = read_size > 0 ? dctx.attr("stream_reader")(data, py::arg("read_size") = read_size,
                                                                     py::arg("read_across_frames") = false)
                                      : dctx.attr("stream_reader")(data, py::arg("read_across_frames") = false);
    py::object readinto = reader.attr("readinto");
    {
      PageMapper mapping(out.data(), size);
      HashThread hashing(hash.attr("update"), size >= kParallelMin);
      Py_ssize_t pos = 0;
      while (pos < size) {
        Py_ssize_t want = std::min(kDecodeChunk, size - pos);
        py::object window = out.window(pos, pos + want);
        Py_ssize_t got = ops::as_size(ops::call(readinto, window));
        if (got <= 0 || got > want) return std::nullopt;
        hashing.add(got == want ? window : out.window(pos, pos + got));
        pos += got;
        mapping.filled(pos);
      }
      // The frame must end here (its checksum, if it has one, is verified on
      // the way): content beyond the claim is damage.
      py::object probe = ops::steal(PyByteArray_FromStringAndSize(nullptr, 1));
      if (ops::as_size(ops::call(readinto, probe)) != 0) return std::nullopt;
      if (plain.while_hashing && out.is_bytearray()) plain.while_hashing(out.data(), size);
      hashing.finish();
    }
    py::object digest = hash.attr("hexdigest")();
    return Hashed{out.finish(size), std::move(digest)};
  } catch (py::error_already_set& e) {
    if (!e.matches(zstd.attr("ZstdError"))) throw;
    return std::nullopt;
  }
}

}  // namespace

Hashed decompress_hashed(py::handle zstd, py::handle hashlib, py::handle data, Plain into) {
  Claim claim = claim_of(zstd, data);
  if (claim.known && claim.size > claim.bound) fail_as_stream(zstd, data, claim);
  bool streamable = claim.known && claim.size <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
  if (streamable) {
    try {
      py::object params = zstd.attr("get_frame_parameters")(data);
      std::uint64_t window = PyLong_AsUnsignedLongLong(params.attr("window_size").ptr());
      if (PyErr_Occurred()) throw py::error_already_set();
      streamable = window <= kStreamWindowMax && frame_is_whole(zstd, data, ops::truthy(params.attr("has_checksum")));
    } catch (py::error_already_set& e) {
      if (!e.matches(zstd.attr("ZstdError"))) throw;
      streamable = false;
    }
  }
  if (streamable)
    if (auto done = stream_hashed(zstd, hashlib, data, static_cast<Py_ssize_t>(claim.size), into))
      return std::move(*done);
  py::object plain = zstd.attr("decompress")(data);
  py::object digest = hashlib.attr("sha256")(plain).attr("hexdigest")();
  return {std::move(plain), std::move(digest)};
}

std::optional<FrameStream> FrameStream::open(py::handle zstd, py::handle head, py::handle write) {
  Claim claim = claim_of(zstd, head);
  if (!claim.known) return std::nullopt;
  std::uint64_t window = 0, header_size = 0;
  bool has_checksum = false;
  try {
    py::object params = zstd.attr("get_frame_parameters")(head);
    window = PyLong_AsUnsignedLongLong(params.attr("window_size").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    has_checksum = ops::truthy(params.attr("has_checksum"));
    header_size = PyLong_AsUnsignedLongLong(zstd.attr("frame_header_size")(head).ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
  } catch (py::error_already_set& e) {
    if (!e.matches(zstd.attr("ZstdError"))) throw;
    return std::nullopt;
  }
  if (window > kStreamWindowMax) return std::nullopt;
  py::dict fields;
  fields["write"] = write;
  py::object sink = py::module_::import("types").attr("SimpleNamespace")(**fields);
  py::object writer =
      zstd.attr("ZstdDecompressor")().attr("stream_writer")(sink, py::arg("write_size") = kDecodeChunk);
  return FrameStream(zstd, writer.attr("write"), header_size, has_checksum, claim.size, window);
}

FrameStream::FrameStream(py::handle zstd, py::object writer, std::uint64_t header_size, bool has_checksum,
                         std::uint64_t claim, std::uint64_t window)
    : zstd_(py::reinterpret_borrow<py::object>(zstd)), write_(std::move(writer)), claim_(claim), window_(window),
      has_checksum_(has_checksum), left_(header_size) {}

std::size_t FrameStream::frame_part(const unsigned char* p, std::size_t n) {
  std::size_t used = 0;
  // After a header, block or checksum is complete: what comes next.
  auto advance = [&] {
    for (;;) {
      if (left_ > 0 || part_ == Part::block_header || part_ == Part::done) return;
      if (part_ == Part::header) {
        part_ = Part::block_header;
      } else if (part_ == Part::block) {
        part_ = !last_block_ ? Part::block_header : has_checksum_ ? Part::checksum : Part::done;
        if (part_ == Part::checksum) left_ = 4;
      } else {
        part_ = Part::done;
      }
    }
  };
  advance();
  while (used < n && part_ != Part::done) {
    if (part_ == Part::block_header) {
      block_head_[block_head_have_++] = p[used++];
      if (block_head_have_ < 3) continue;
      block_head_have_ = 0;
      const std::uint32_t head = block_head_[0] | (block_head_[1] << 8) | (static_cast<std::uint32_t>(block_head_[2]) << 16);
      const std::uint32_t type = (head >> 1) & 3;
      last_block_ = (head & 1) != 0;
      part_ = Part::block;
      // A reserved block type is damage: everything that follows goes to the
      // decoder, which reports it.
      left_ = type == 3 ? std::numeric_limits<std::uint64_t>::max() : type == 1 ? 1 : (head >> 3);
    } else {
      std::uint64_t take = std::min<std::uint64_t>(left_, n - used);
      left_ -= take;
      used += static_cast<std::size_t>(take);
    }
    advance();
  }
  return used;
}

void FrameStream::feed(py::handle data) {
  py::object piece = PyBytes_Check(data.ptr()) ? py::reinterpret_borrow<py::object>(data)
                                                : ops::steal(PyBytes_FromObject(data.ptr()));
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(piece.ptr()));
  const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr()));
  total_ += n;
  if (part_ == Part::done || failure_) return;
  std::size_t k = frame_part(p, n);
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
    std::string text = py::str(e.value());
    constexpr std::string_view stream_prefix = "zstd decompress error: ";
    if (text.starts_with(stream_prefix)) text = "decompression error: " + text.substr(stream_prefix.size());
    failure_ = std::move(text);
  }
}

void FrameStream::finish() {
  // A claim that the data cannot hold is judged as decompress() judges it
  // (fail_as_stream): through a window no larger than the data could fill.
  std::uint64_t bound = expansion_bound(static_cast<Py_ssize_t>(std::min<std::uint64_t>(total_, PY_SSIZE_T_MAX)));
  if (claim_ > bound && window_ > std::clamp<std::uint64_t>(bound, 1 << 10, kStreamWindowMax))
    raise_zstd(zstd_, "decompression error: Frame requires too much memory for decoding");
  if (failure_) raise_zstd(zstd_, *failure_);
  if (part_ != Part::done) raise_zstd(zstd_, "decompression error: did not decompress full frame");
}

Hashed decompress_hashed(py::handle zstd, py::handle hashlib, ArrivingBytes& data, Plain into) {
  // The largest frame header: magic, descriptor, window, 4-byte dictionary id, 8-byte size.
  constexpr Py_ssize_t kLargestFrameHeader = 18;
  py::object head = data.head(kLargestFrameHeader);
  Claim claim = claim_of(zstd, head, data.size());
  if (claim.known && claim.size > claim.bound) fail_as_stream(zstd, data.whole(), claim);
  bool streamable = claim.known && claim.size <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
  bool has_checksum = false;
  if (streamable) {
    try {
      py::object params = zstd.attr("get_frame_parameters")(head);
      std::uint64_t window = PyLong_AsUnsignedLongLong(params.attr("window_size").ptr());
      if (PyErr_Occurred()) throw py::error_already_set();
      has_checksum = ops::truthy(params.attr("has_checksum"));
      streamable = window <= kStreamWindowMax;
    } catch (py::error_already_set& e) {
      if (!e.matches(zstd.attr("ZstdError"))) throw;
      streamable = false;
    }
  }
  if (streamable) {
    // Decoded as it arrives; whether the frame was whole is known only once
    // all of it is there, and a frame that was not goes to the one-shot
    // decoder as before, whatever the stream made of it.
    std::optional<Hashed> done = stream_hashed(zstd, hashlib, data.source(), static_cast<Py_ssize_t>(claim.size),
                                               into, kDecodeChunk * 4);
    if (done) {
      bool whole = false;
      try {
        whole = frame_is_whole(zstd, data.whole(), has_checksum);
      } catch (py::error_already_set& e) {
        if (!e.matches(zstd.attr("ZstdError"))) throw;
      }
      if (whole) return std::move(*done);
    }
  }
  py::object all = data.whole();
  py::object plain = zstd.attr("decompress")(all);
  py::object digest = hashlib.attr("sha256")(plain).attr("hexdigest")();
  return {std::move(plain), std::move(digest)};
}

Hashed compress_hashed(py::handle zstd, py::handle hashlib, const std::vector<py::object>& pieces, Py_ssize_t size) {
  // The frame goes to an in-memory stream in the compressor's own output
  // pieces, so finishing the frame never holds a second copy of it; the
  // stream hands over its buffer at the end without copying.
  py::object sink = py::module_::import("io").attr("BytesIO")();
  py::object cctx = zstd.attr("ZstdCompressor")(py::arg("level") = kLevel, py::arg("threads") = worker_count());
  py::object writer = cctx.attr("stream_writer")(sink, py::arg("size") = size, py::arg("closefd") = false);
  py::object write = writer.attr("write");
  py::object hash = hashlib.attr("sha256")();
  py::object update = hash.attr("update");
  {
    HashThread hashing(update, true);
    for (const py::object& piece : pieces) hashing.add(piece);
    // The compressor copies what it is given into its jobs and returns once
    // its workers have room for more.
    for (const py::object& piece : pieces) {
      const Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
      if (n <= kEncodeChunk) {
        ops::call(write, piece);
        continue;
      }
      py::object whole = ops::steal(PyMemoryView_FromObject(piece.ptr()));
      for (Py_ssize_t pos = 0; pos < n; pos += kEncodeChunk)
        ops::call(write, memory_slice(whole, pos, std::min(n, pos + kEncodeChunk)));
    }
    writer.attr("flush")(zstd.attr("FLUSH_FRAME"));
    hashing.finish();
  }
  py::object digest = hash.attr("hexdigest")();
  py::object frame = sink.attr("getvalue")();
  return {std::move(frame), std::move(digest)};
}

}  // namespace zemlon::dump::zstd_codec

namespace zemlon::dump::zstd_codec {
namespace {

// What zstandard's stream writer writes to: a write function bound to a
// capsule that points at the stream's state while the stream lives. The
// writer is the stream's own, but a function that outlived it would find the
// pointer cleared and refuse, never write through it.
struct Port {
  std::function<void(py::object)> put;
};

constexpr const char* kPortName = "zemlon.frame_port";

void drop_port(PyObject* capsule) { delete static_cast<Port*>(PyCapsule_GetPointer(capsule, kPortName)); }

PyObject* port_write(PyObject* capsule, PyObject* data) {
  auto* port = static_cast<Port*>(PyCapsule_GetPointer(capsule, kPortName));
  if (port == nullptr) return nullptr;
  if (!port->put) {
    PyErr_SetString(PyExc_ValueError, "write to a finished frame");
    return nullptr;
  }
  try {
    py::object chunk = PyBytes_CheckExact(data) ? py::reinterpret_borrow<py::object>(data)
                                                : ops::steal(PyBytes_FromObject(data));
    Py_ssize_t n = PyBytes_GET_SIZE(chunk.ptr());
    port->put(std::move(chunk));
    return PyLong_FromSsize_t(n);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef port_write_def = {"write", port_write, METH_O, nullptr};

// The output chunks zstandard hands its writer at a time.
constexpr Py_ssize_t kOutputChunk = Py_ssize_t{4} << 20;
// An unknown-size frame header of a large input: magic, descriptor (no
// content size, not single-segment, no checksum, no dictionary), window.
constexpr Py_ssize_t kOpenHeader = kOpenFrameHeader;

}  // namespace

struct FrameEncoder::State {
  Port* port = nullptr;  // owned by the capsule
  py::object capsule, sink, writer, write, flush_frame, hash;
  std::unique_ptr<HashThread> hashing;
  unsigned char head[kOpenHeader] = {};
  Py_ssize_t head_seen = 0;
  bool finished = false;
};

FrameEncoder::FrameEncoder(py::handle zstd, py::handle hashlib, FrameOutput& out) : state_(std::make_unique<State>()) {
  State& s = *state_;
  auto* port = new Port;
  s.capsule = py::reinterpret_steal<py::object>(PyCapsule_New(port, kPortName, drop_port));
  if (!s.capsule) {
    delete port;
    throw py::error_already_set();
  }
  s.port = port;
  port->put = [&s, &out](py::object chunk) {
    if (s.head_seen < kOpenHeader) {
      const Py_ssize_t n = std::min(kOpenHeader - s.head_seen, PyBytes_GET_SIZE(chunk.ptr()));
      std::memcpy(s.head + s.head_seen, PyBytes_AS_STRING(chunk.ptr()), static_cast<std::size_t>(n));
      s.head_seen += n;
    }
    out.put(std::move(chunk));
  };
  py::object write = ops::steal(PyCFunction_New(&port_write_def, s.capsule.ptr()));
  py::dict fields;
  fields["write"] = write;
  s.sink = py::module_::import("types").attr("SimpleNamespace")(**fields);
  py::object cctx = zstd.attr("ZstdCompressor")(py::arg("level") = kLevel, py::arg("threads") = worker_count());
  s.writer = cctx.attr("stream_writer")(s.sink, py::arg("write_size") = kOutputChunk, py::arg("closefd") = false);
  s.write = s.writer.attr("write");
  s.flush_frame = zstd.attr("FLUSH_FRAME");
  s.hash = hashlib.attr("sha256")();
  s.hashing = std::make_unique<HashThread>(s.hash.attr("update"), true);
}

FrameEncoder::~FrameEncoder() {
  if (state_ && state_->port) state_->port->put = nullptr;
}

void FrameEncoder::add(py::handle piece) {
  State& s = *state_;
  const Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
  s.hashing->add(piece);
  size_ += n;
  if (n <= kEncodeChunk) {
    ops::call(s.write, piece);
    return;
  }
  py::object whole = ops::steal(PyMemoryView_FromObject(piece.ptr()));
  for (Py_ssize_t pos = 0; pos < n; pos += kEncodeChunk)
    ops::call(s.write, memory_slice(whole, pos, std::min(n, pos + kEncodeChunk)));
}

FrameEncoder::Finished FrameEncoder::finish() {
  State& s = *state_;
  s.writer.attr("flush")(s.flush_frame);
  s.hashing->finish();
  s.port->put = nullptr;
  py::object digest = s.hash.attr("hexdigest")();
  // The header the frame would have had with its size announced: the same
  // window, the content size in 4 bytes (8 from 4 GiB up).
  if (s.head_seen < kOpenHeader || std::memcmp(s.head, kFrameMagic, 4) != 0 || s.head[4] != 0)
    raise(PyExc_SystemError, "zstandard wrote an unexpected frame header");
  const auto size = static_cast<std::uint64_t>(size_);
  const int width = size > 0xFFFFFFFFu ? 8 : 4;
  unsigned char header[kOpenHeader + 8];
  std::memcpy(header, s.head, kOpenHeader);
  header[4] = width == 8 ? 0xC0 : 0x80;
  for (int i = 0; i < width; ++i) header[kOpenHeader + i] = static_cast<unsigned char>(size >> (8 * i));
  py::object bytes = ops::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(header), kOpenHeader + width));
  return {std::move(bytes), kOpenHeader, std::move(digest)};
}

}  // namespace zemlon::dump::zstd_codec
