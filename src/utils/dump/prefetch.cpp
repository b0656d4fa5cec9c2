#include "utils/dump/prefetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"

namespace zemlon::dump {
namespace {

// What the reading thread reads at a time: the decoder follows a window
// behind, so the first bytes arrive early and the calls cost nothing.
constexpr Py_ssize_t kWindow = Py_ssize_t{4} << 20;

}  // namespace

// The reading job and its buffer of `capacity` bytes, which holds the
// payload's bytes [consumed, filled): the whole payload where the capacity
// is its size (nothing is ever taken back), else a ring that the reader
// empties as it takes pieces, and the job waits for room in. A filler that
// calls into Python runs with the GIL, unless the interpreter finalizes.
struct PayloadReading : PayloadSink {
  std::unique_ptr<PayloadFiller> filler;
  bool calls_python = false;
  Py_ssize_t size = 0;
  Py_ssize_t capacity = 0;
  std::unique_ptr<BytesBuilder> buffer;
  char* data = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  Py_ssize_t filled = 0;    // under mutex
  Py_ssize_t consumed = 0;  // under mutex: taken out of a ring
  bool ended = false;       // under mutex: no more will arrive; the job's failure says why early
  worker::Job job;          // cancelled under mutex

  PayloadReading(std::unique_ptr<PayloadFiller> f, Py_ssize_t size_, Py_ssize_t capacity_)
      : filler(std::move(f)), calls_python(filler->calls_python()), size(size_), capacity(capacity_) {
    // Without huge pages: the kernel fills the buffer as it reads, so their
    // saving in page faults is small, and where huge pages must first be
    // assembled (memory fragmented by a busy machine) they cost more.
    buffer = std::make_unique<BytesBuilder>(capacity, false);
    data = buffer->data();
  }

  // With the GIL: the thread is stopped and joined, the filler and what it
  // may have left behind dropped.
  ~PayloadReading() override {
    join();
    filler.reset();
  }

  // While the interpreter shuts down a job that needs the GIL is not
  // started: the caller then reads the payload itself.
  bool start() { return job.start(calls_python ? worker::Gil::kTakes : worker::Gil::kNever, [this] { run(); }); }

  std::span<char> room(Py_ssize_t n) override {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return filled - consumed < capacity || job.cancelled(); });
    if (job.cancelled()) return {};
    const Py_ssize_t at = filled % capacity;
    n = std::min({n, capacity - (filled - consumed), capacity - at});
    return {data + at, static_cast<std::size_t>(n)};
  }

  void wrote(Py_ssize_t n) override {
    std::lock_guard<std::mutex> lock(mutex);
    filled += n;
    changed.notify_all();
  }

  bool stopped() const override { return job.cancelled(); }

  void run() {
    try {
      auto fill = [&] { filler->fill(size, *this, job.failure()); };
      if (calls_python)
        job.with_gil(fill);  // nothing is read once the interpreter finalizes
      else
        fill();
    } catch (...) {
      job.failure().set_current();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }

  // With the GIL, which it gives up while it waits: until `want` bytes are
  // there or nothing more will come. Returns what is there. A wait on a
  // filler that calls into Python ends with KeyboardInterrupt (or whatever a
  // signal handler raises) too.
  Py_ssize_t wait_for(Py_ssize_t want) {
    auto ready = [&] { return filled >= want || ended; };
    job.wait(mutex, changed, ready, calls_python ? worker::Signals::kChecked : worker::Signals::kDeferred);
    Py_ssize_t got;
    bool short_end;
    {
      std::lock_guard<std::mutex> lock(mutex);
      got = filled;
      short_end = ended && filled < want;
    }
    if (short_end) job.failure().raise();
    return got;
  }

  // With the GIL, which a filler that calls into Python needs to finish.
  void join() {
    if (!job.started()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      job.cancel();
    }
    changed.notify_all();  // a job waiting for room in a ring
    // At most one read's wait (a filler that calls into Python; the GIL is
    // given up meanwhile), else at most one window's read.
    job.join(worker::Job::Wait::kHeld);
  }
};

struct PayloadPrefetch::Impl : PayloadReading {
  using PayloadReading::PayloadReading;
  Py_ssize_t handed = 0;  // bytes handed to the decoder through source()
  py::object source, whole;
};

struct StreamedPayload::Impl : PayloadReading {
  using PayloadReading::PayloadReading;
  py::object source;

  // With the GIL: the next bytes out of the ring, copied; their room is
  // given back to the thread.
  py::object read(Py_ssize_t n) {
    if (!buffer) raise(PyExc_ValueError, "read from a finished payload");
    Py_ssize_t from;
    {
      std::lock_guard<std::mutex> lock(mutex);
      from = consumed;
    }
    if (n <= 0 || from >= size) return py::bytes("");
    const Py_ssize_t there = wait_for(from + 1);
    n = std::min(n, there - from);
    if (n <= 0) return py::bytes("");  // the source ended early
    py::object out = ops::steal(PyBytes_FromStringAndSize(nullptr, n));
    // The thread writes only past `filled`, and never over [consumed, filled).
    const Py_ssize_t at = from % capacity, first = std::min(n, capacity - at);
    std::memcpy(PyBytes_AS_STRING(out.ptr()), data + at, static_cast<std::size_t>(first));
    std::memcpy(PyBytes_AS_STRING(out.ptr()) + first, data, static_cast<std::size_t>(n - first));
    {
      std::lock_guard<std::mutex> lock(mutex);
      consumed = from + n;
    }
    changed.notify_all();
    return out;
  }
};

namespace {

// A local file's payload, read a window at a time with pread from a
// descriptor of its own.
class FileFiller final : public PayloadFiller {
 public:
  FileFiller(int fd, off_t offset) : fd_(fd), offset_(offset) {}
  ~FileFiller() override { ::close(fd_); }

  void fill(Py_ssize_t size, PayloadSink& sink, worker::Failure& failure) override {
    Py_ssize_t at = 0;
    while (at < size) {
      std::span<char> to = sink.room(std::min(kWindow, size - at));
      if (to.empty()) break;
      ssize_t n = ::pread(fd_, to.data(), to.size(), offset_ + at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) failure.set_errno(errno);
        break;
      }
      at += n;
      sink.wrote(n);
    }
  }

 private:
  int fd_;  // our own duplicate of the file's descriptor
  off_t offset_;
};

}  // namespace

namespace {

// An object whose read(n) calls `read` with the state it shares with the
// payload: the payload drops its buffer before it goes, and a read through a
// source kept longer (by a decoder) then refuses.
template <class State, PyObject* (*Read)(State&, PyObject*)>
struct Capsuled {
  static constexpr const char* kName = "zemlon.payload_source";
  using Shared = std::shared_ptr<State>;

  static void drop(PyObject* capsule) { delete static_cast<Shared*>(PyCapsule_GetPointer(capsule, kName)); }

  static PyObject* read(PyObject* capsule, PyObject* arg) {
    auto* shared = static_cast<Shared*>(PyCapsule_GetPointer(capsule, kName));
    if (shared == nullptr) return nullptr;
    try {
      return Read(**shared, arg);
    } catch (...) {
      set_python_error_from_current_exception();
      return nullptr;
    }
  }

  static inline PyMethodDef def = {"read", read, METH_O, nullptr};

  static py::object source(const Shared& state) {
    auto* shared = new Shared(state);
    PyObject* raw = PyCapsule_New(shared, kName, drop);
    if (raw == nullptr) {
      delete shared;
      throw py::error_already_set();
    }
    py::object capsule = py::reinterpret_steal<py::object>(raw);
    py::object read = ops::steal(PyCFunction_New(&def, capsule.ptr()));
    py::dict fields;
    fields["read"] = read;
    return py::module_::import("types").attr("SimpleNamespace")(**fields);
  }
};

// A window of the prefetched buffer: nothing is copied.
PyObject* prefetch_read(PayloadPrefetch::Impl& d, PyObject* arg) {
  if (!d.buffer) raise(PyExc_ValueError, "read from a finished payload");
  Py_ssize_t want = ops::as_size(arg);
  if (want <= 0 || d.handed >= d.size) return PyBytes_FromStringAndSize(nullptr, 0);
  Py_ssize_t there = d.wait_for(d.handed + 1);
  Py_ssize_t stop = std::min(there, d.handed + want);
  if (stop <= d.handed) return PyBytes_FromStringAndSize(nullptr, 0);  // the file ended early
  py::object view = d.buffer->window(d.handed, stop);
  d.handed = stop;
  return view.release().ptr();
}

PyObject* streamed_read(StreamedPayload::Impl& d, PyObject* arg) { return d.read(ops::as_size(arg)).release().ptr(); }

using PrefetchSource = Capsuled<PayloadPrefetch::Impl, prefetch_read>;
using StreamedSource = Capsuled<StreamedPayload::Impl, streamed_read>;

}  // namespace

PayloadPrefetch::PayloadPrefetch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PayloadPrefetch::~PayloadPrefetch() {
  impl_->join();
  // A source that outlives the payload (kept by a decoder) refuses to read.
  impl_->buffer.reset();
  impl_->source = py::object();
  impl_->whole = py::object();
}
std::unique_ptr<PayloadPrefetch> PayloadPrefetch::start(const Call& c, py::handle f, py::handle payload_len) {
  py::object open = lookup_if_bound(c.globals, "open"), builtins = loaded_module("builtins"), io = loaded_module("io");
  if (!open || !builtins || !io || open.ptr() != optional_attr(builtins, "open").ptr()) return nullptr;
  if (Py_TYPE(f.ptr()) != reinterpret_cast<PyTypeObject*>(optional_attr(io, "BufferedReader").ptr())) return nullptr;
  if (!PyLong_CheckExact(payload_len.ptr())) return nullptr;
  int overflow = 0;
  long long declared = PyLong_AsLongLongAndOverflow(payload_len.ptr(), &overflow);
  if (declared == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || declared < kLargePayload) return nullptr;

  Py_ssize_t size = 0;
  off_t offset = 0;
  int fd = -1;
  try {
    int file_fd = py::cast<int>(f.attr("fileno")());
    Py_ssize_t pos = ops::as_size(f.attr("tell")());
    struct stat st;
    if (::fstat(file_fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    offset = static_cast<off_t>(pos);
    size = static_cast<Py_ssize_t>(std::clamp<long long>(static_cast<long long>(st.st_size) - pos, 0, declared));
    if (size < kLargePayload) return nullptr;
    fd = ::fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError)) throw;
    return nullptr;
  }
  return start(std::make_unique<FileFiller>(fd, offset), size);
}

std::unique_ptr<PayloadPrefetch> PayloadPrefetch::start(std::unique_ptr<PayloadFiller> filler, Py_ssize_t size) {
  auto impl = std::make_shared<Impl>(std::move(filler), size, size);
  Impl* d = impl.get();
  std::unique_ptr<PayloadPrefetch> prefetch(new PayloadPrefetch(std::move(impl)));
  if (!d->start()) return nullptr;
  return prefetch;
}

Py_ssize_t PayloadPrefetch::size() const { return impl_->size; }

py::object PayloadPrefetch::head(Py_ssize_t n) {
  n = std::min(n, impl_->size);
  Py_ssize_t there = impl_->wait_for(n);
  return ops::steal(PyBytes_FromStringAndSize(impl_->data, std::min(n, there)));
}

py::object PayloadPrefetch::source() {
  Impl& d = *impl_;
  if (!d.source) d.source = PrefetchSource::source(impl_);
  return d.source;
}

py::object PayloadPrefetch::whole() {
  Impl& d = *impl_;
  if (!d.whole) {
    Py_ssize_t there = d.wait_for(d.size);
    d.join();
    d.source = py::object();
    d.whole = d.buffer->finish(there);
    d.buffer.reset();
  }
  return d.whole;
}

StreamedPayload::StreamedPayload(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamedPayload::~StreamedPayload() {
  impl_->join();
  impl_->buffer.reset();
  impl_->source = py::object();
}

std::unique_ptr<StreamedPayload> StreamedPayload::start(std::unique_ptr<PayloadFiller> filler, Py_ssize_t size,
                                                        Py_ssize_t capacity) {
  auto impl = std::make_shared<Impl>(std::move(filler), size, std::clamp<Py_ssize_t>(capacity, 1, std::max<Py_ssize_t>(size, 1)));
  Impl* d = impl.get();
  std::unique_ptr<StreamedPayload> streamed(new StreamedPayload(std::move(impl)));
  if (!d->start()) return nullptr;
  return streamed;
}

py::object StreamedPayload::read(Py_ssize_t n) { return impl_->read(n); }

py::object StreamedPayload::source() {
  if (!impl_->source) impl_->source = StreamedSource::source(impl_);
  return impl_->source;
}

}  // namespace zemlon::dump
