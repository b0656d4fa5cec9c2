// Reading a dump's payload from a store on a thread of its own (store.hpp's
// prefetch and stream): one streamed GET where the file system streams
// objects, else large ranged reads; every call on the file system's event
// loop is given up, and cancelled there, once the reader stops.
#include <algorithm>
#include <cstring>
#include <span>

#include "core/ops.hpp"
#include "utils/dump/loop_call.hpp"
#include "utils/dump/prefetch.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/store.hpp"
#include "utils/dump/store_errors.hpp"

namespace zemlon::dump::store {

using ops::truthy;

namespace {

// What one call asks for of a payload being read. A streamed GET hands
// over what has arrived, up to the size asked; ranged reads each cost a
// request, so they are few and large: the more so for a payload kept whole,
// while one whose reader keeps only a few pieces takes pieces that fit its
// buffer.
constexpr Py_ssize_t kStreamRead = Py_ssize_t{4} << 20;
constexpr Py_ssize_t kRangeRead = Py_ssize_t{32} << 20;
constexpr Py_ssize_t kStreamedRangeRead = Py_ssize_t{8} << 20;
// The buffer of a payload read in pieces: room for two streamed reads, so
// the GET goes on while the reader works through the one before.
constexpr Py_ssize_t kStreamedBuffer = Py_ssize_t{8} << 20;

// A store object's payload, read by a job of its own into a PayloadSink.
// The job holds the GIL only while it calls fsspec (whose waits for the
// network give it up); every Python object here is made and dropped with the
// GIL, and the filler itself goes with the reading that holds it.
class StoreFiller final : public PayloadFiller {
 public:
  StoreFiller(py::object fs, py::object path, py::str where, py::list secrets, Py_ssize_t offset, py::object loop,
              Py_ssize_t range_read)
      : fs_(std::move(fs)), path_(std::move(path)), where_(std::move(where)), secrets_(std::move(secrets)), offset_(offset),
        loop_(std::move(loop)), range_read_(range_read) {}

  bool calls_python() const override { return true; }

  // With the GIL, which the reading job holds for it.
  void fill(Py_ssize_t size, PayloadSink& sink, worker::Failure& failure) override {
    try {
      Py_ssize_t at = 0;
      if (loop_) at = streamed(size, sink);
      if (at >= 0) ranged(size, at, sink);
    } catch (...) {
      set_python_error_from_current_exception();
      failure.set_python();
    }
  }

 private:
  // Hands what `piece` holds past the first `skip` bytes to the sink, at
  // most `left` of them; returns how many it handed (fewer once the sink
  // stops). The copies run without the GIL, waiting for room where the sink
  // has none yet: the piece is held, and a bytes object does not change.
  static Py_ssize_t copy(PayloadSink& sink, Py_ssize_t left, py::handle piece, Py_ssize_t& skip) {
    if (!PyBytes_Check(piece.ptr())) raise(PyExc_TypeError, "a store read returned something that is not bytes");
    Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
    Py_ssize_t dropped = std::min(skip, n);
    skip -= dropped;
    n = std::min(n - dropped, left);
    if (n <= 0) return 0;
    const char* from = PyBytes_AS_STRING(piece.ptr()) + dropped;
    Py_ssize_t done = 0;
    Py_BEGIN_ALLOW_THREADS
    while (done < n) {
      std::span<char> to = sink.room(n - done);
      if (to.empty()) break;
      std::memcpy(to.data(), from + done, to.size());
      sink.wrote(static_cast<Py_ssize_t>(to.size()));
      done += static_cast<Py_ssize_t>(to.size());
    }
    Py_END_ALLOW_THREADS
    return done;
  }

  // One GET of the object from its start, read as it arrives. Returns -1
  // when it has done the work, else where the ranged reads take over: at the
  // start for a file system that streams no object, where the stream broke
  // off for a failed one (they retry as the file system does, and a failure
  // that persists is theirs to report, as for any read of the object).
  Py_ssize_t streamed(Py_ssize_t size, PayloadSink& sink) {
    py::object file;
    try {
      file = translated(where_, secrets_, [&] { return on_loop(fs_.attr("open_async")(path_, "rb"), sink); });
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_NotImplementedError)) throw;
      return 0;
    }
    Py_ssize_t at = 0, skip = offset_;
    bool broke_off = false;
    try {
      py::object read = file.attr("read");
      while (at < size && !sink.stopped()) {
        py::int_ want(std::min(kStreamRead, skip + size - at));
        py::object piece = on_loop(read(want), sink);
        if (PyBytes_Check(piece.ptr()) && PyBytes_GET_SIZE(piece.ptr()) == 0) break;
        at += copy(sink, size - at, piece, skip);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        close_body(file);
        throw;
      }
      broke_off = true;
    }
    close_body(file);
    return broke_off ? at : -1;
  }

  // The response under a streamed file is closed on the event loop's own
  // thread: nothing more of it is read, whether or not it has ended.
  void close_body(py::handle file) {
    py::object body = optional_attr(file, "r");
    py::object close = body ? optional_attr(body, "close") : py::object();
    if (close) loop_.attr("call_soon_threadsafe")(close);
  }

  void ranged(Py_ssize_t size, Py_ssize_t at, PayloadSink& sink) {
    py::object cat = fs_.attr(loop_ ? "_cat_file" : "cat_file");
    while (at < size && !sink.stopped()) {
      Py_ssize_t end = std::min(size, at + range_read_);
      py::object piece = translated(where_, secrets_, [&] {
        py::object read = cat(path_, py::arg("start") = offset_ + at, py::arg("end") = offset_ + end);
        return loop_ ? on_loop(std::move(read), sink) : read;
      });
      Py_ssize_t skip = 0;
      Py_ssize_t n = copy(sink, end - at, piece, skip);
      if (n == 0) break;
      at += n;
    }
  }

  // A read on the file system's loop, given up (and cancelled there) once
  // the reader stops: a stalled server delays the reader's end by one
  // signal check, not by the store's read timeout.
  py::object on_loop(py::object coro, PayloadSink& sink) {
    return await_on_loop(loop_, std::move(coro), [&] { return sink.stopped(); });
  }

  py::object fs_, path_;
  py::str where_;
  py::list secrets_;
  Py_ssize_t offset_;
  py::object loop_;  // empty for a file system without an event loop
  Py_ssize_t range_read_;
};

// The reader of the payload of `payload_len` bytes after the position of `f`
// and its true size (no more than the object holds there), for prefetch and
// stream; empty where the payload is read from `f` itself.
struct PayloadRead {
  std::unique_ptr<StoreFiller> filler;
  Py_ssize_t size = 0;
};

PayloadRead payload_read(const Call& c, py::handle path, py::handle f, py::handle payload_len, Py_ssize_t range_read) {
  if (!PyLong_CheckExact(payload_len.ptr())) return {};
  int overflow = 0;
  long long declared = PyLong_AsLongLongAndOverflow(payload_len.ptr(), &overflow);
  if (declared == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || declared < zstd_codec::kParallelMin) return {};
  py::object spec = loaded_module("fsspec.spec");
  py::object buffered = spec ? optional_attr(spec, "AbstractBufferedFile") : py::object();
  if (!buffered) return {};
  int r = PyObject_IsInstance(f.ptr(), buffered.ptr());
  if (r < 0) throw py::error_already_set();
  if (r == 0) return {};
  py::object object_size = optional_attr(f, "size"), fs = optional_attr(f, "fs"), at = f.attr("tell")();
  if (!object_size || !PyLong_CheckExact(object_size.ptr()) || !fs || !PyLong_CheckExact(at.ptr())) return {};
  Py_ssize_t offset = ops::as_size(at);
  // What the object holds after the header, never what the dump claims.
  long long object_bytes = PyLong_AsLongLongAndOverflow(object_size.ptr(), &overflow);
  if (object_bytes == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return {};
  long long there = std::max<long long>(0, object_bytes - offset);
  Py_ssize_t size = static_cast<Py_ssize_t>(std::min(there, declared));
  if (size < zstd_codec::kParallelMin) return {};
  py::object loop;
  if (truthy(py::getattr(fs, "async_impl", py::bool_(false)))) loop = fs.attr("loop");
  return {std::make_unique<StoreFiller>(fs, f.attr("path"), shown_url(c, py::str(path), false), secrets_of(py::str(path)), offset,
                                        std::move(loop), range_read),
          size};
}

}  // namespace

std::unique_ptr<PayloadPrefetch> prefetch(const Call& c, py::handle path, py::handle f, py::handle payload_len) {
  PayloadRead read = payload_read(c, path, f, payload_len, kRangeRead);
  if (!read.filler) return nullptr;
  return PayloadPrefetch::start(std::move(read.filler), read.size);
}

std::unique_ptr<StreamedPayload> stream(const Call& c, py::handle path, py::handle f, py::handle payload_len) {
  PayloadRead read = payload_read(c, path, f, payload_len, kStreamedRangeRead);
  if (!read.filler) return nullptr;
  return StreamedPayload::start(std::move(read.filler), read.size, kStreamedBuffer);
}

}  // namespace zemlon::dump::store
