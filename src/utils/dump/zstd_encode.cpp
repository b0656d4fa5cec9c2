// Encoding Zstandard payloads on zstandard's worker threads, with the
// SHA-256 taken on a thread of its own while they work: a payload whose
// pieces are all there (compress_hashed), and one whose pieces arrive from
// the pickler (open_encoder).
#include "utils/dump/zstd_codec.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "core/ops.hpp"
#include "core/worker.hpp"
#include "utils/dump/hash_thread.hpp"
#include "utils/dump/zstd_frame.hpp"

namespace zemlon::dump::zstd_codec {
namespace {

// What the writer hands the compressor at a time: large enough that the
// calls cost nothing, small enough that a payload is never copied whole.
constexpr Py_ssize_t kEncodeChunk = Py_ssize_t{16} << 20;
// The level that zstd.compress uses by default.
constexpr int kLevel = 3;
// Zstandard's own limit on worker threads.
constexpr unsigned kMaxWorkers = 64;

unsigned worker_count() {
  cpu_set_t set;
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = worker::hardware_threads();
  return std::clamp(n, 1u, kMaxWorkers);
}

py::object memory_slice(py::handle view, Py_ssize_t start, Py_ssize_t stop) {
  py::object s = py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return ops::item(view, s);
}

}  // namespace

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

class FrameEncoder final : public PayloadEncoder {
 public:
  FrameEncoder(py::handle zstd, py::handle hashlib, PayloadOutput& out);
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;
  ~FrameEncoder() override;

  void add(py::handle piece) override;
  Py_ssize_t size() const override { return size_; }
  EncodedEnd finish() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  Py_ssize_t size_ = 0;
};

struct FrameEncoder::State {
  Port* port = nullptr;  // owned by the capsule
  py::object capsule, sink, writer, write, flush_frame, hash;
  std::unique_ptr<HashThread> hashing;
  unsigned char head[kOpenHeader] = {};
  Py_ssize_t head_seen = 0;
  bool finished = false;
};

FrameEncoder::FrameEncoder(py::handle zstd, py::handle hashlib, PayloadOutput& out) : state_(std::make_unique<State>()) {
  State& s = *state_;
  out.provisional = kOpenHeader;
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

EncodedEnd FrameEncoder::finish() {
  State& s = *state_;
  s.writer.attr("flush")(s.flush_frame);
  s.hashing->finish();
  s.port->put = nullptr;
  py::object digest = s.hash.attr("hexdigest")();
  // The header the frame would have had with its size announced: the same
  // window, the content size in 4 bytes (8 from 4 GiB up).
  if (s.head_seen < kOpenHeader || std::memcmp(s.head, zstd_frame::kMagic, 4) != 0 || s.head[4] != 0)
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

}  // namespace

std::unique_ptr<PayloadEncoder> open_encoder(py::handle zstd, py::handle hashlib, PayloadOutput& out) {
  return std::make_unique<FrameEncoder>(zstd, hashlib, out);
}

}  // namespace zemlon::dump::zstd_codec
