#include "utils/dump/prefetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"

namespace zemlon::dump {
namespace {

// What the reading thread reads at a time: the decoder follows a window
// behind, so the first bytes arrive early and the calls cost nothing.
constexpr Py_ssize_t kWindow = Py_ssize_t{4} << 20;

constexpr const char* kSourceName = "zemlon.payload_source";

// How often a wait on a filler that calls into Python looks for signals.
constexpr std::chrono::milliseconds kSignalCheck{50};

}  // namespace

// The reading thread fills the buffer of a bytes object that nobody can see
// yet, past everything already handed out; a filler that calls into Python
// takes the GIL for those calls itself.
struct PayloadPrefetch::Impl {
  std::unique_ptr<PayloadFiller> filler;
  bool calls_python = false;
  Py_ssize_t size = 0;
  std::unique_ptr<BytesBuilder> buffer;
  char* data = nullptr;

  std::thread thread;
  std::mutex mutex;
  std::condition_variable arrived;
  Py_ssize_t filled = 0;  // under mutex
  bool ended = false;     // under mutex: no more will arrive
  FillFailure failure;    // under mutex: why it ended early
  std::atomic<bool> stop{false};

  Py_ssize_t handed = 0;  // bytes handed to the decoder through source()
  py::object source, whole;

  void run() {
    FillFailure failed;
    filler->fill(data, size, stop,
                 [this](Py_ssize_t n) {
                   std::lock_guard<std::mutex> lock(mutex);
                   filled = n;
                   arrived.notify_all();
                 },
                 failed);
    std::lock_guard<std::mutex> lock(mutex);
    failure = failed;
    ended = true;
    arrived.notify_all();
  }

  // With the GIL, which it gives up while it waits: until `want` bytes are
  // there or nothing more will come. Returns what is there. A wait on a
  // filler that calls into Python ends with KeyboardInterrupt (or whatever a
  // signal handler raises) too.
  Py_ssize_t wait_for(Py_ssize_t want) {
    Py_ssize_t got = 0;
    FillFailure failed;
    for (bool done = false; !done;) {
      Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(mutex);
        auto ready = [&] { return filled >= want || ended; };
        if (calls_python) {
          done = arrived.wait_for(lock, kSignalCheck, ready);
        } else {
          arrived.wait(lock, ready);
          done = true;
        }
        got = filled;
        if (done && ended && filled < want) failed = failure;
      }
      Py_END_ALLOW_THREADS
      if (!done && PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    if (failed.exception != nullptr) {
      PyErr_SetRaisedException(Py_NewRef(failed.exception));
      throw py::error_already_set();
    }
    if (failed.error != 0) {
      errno = failed.error;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    return got;
  }

  // With the GIL, which a filler that calls into Python needs to finish.
  void join() {
    if (!thread.joinable()) return;
    stop = true;
    if (calls_python) {
      Py_BEGIN_ALLOW_THREADS thread.join();  // at most one read's wait
      Py_END_ALLOW_THREADS
    } else {
      thread.join();  // at most one window's read
    }
  }
};

namespace {

// A local file's payload, read a window at a time with pread from a
// descriptor of its own.
class FileFiller final : public PayloadFiller {
 public:
  FileFiller(int fd, off_t offset) : fd_(fd), offset_(offset) {}
  ~FileFiller() override { ::close(fd_); }

  void fill(char* data, Py_ssize_t size, const std::atomic<bool>& stop,
            const std::function<void(Py_ssize_t)>& arrived, FillFailure& failure) override {
    Py_ssize_t at = 0;
    while (at < size && !stop) {
      ssize_t n = ::pread(fd_, data + at, static_cast<std::size_t>(std::min(kWindow, size - at)), offset_ + at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure.error = n < 0 ? errno : 0;
        break;
      }
      at += n;
      arrived(at);
    }
  }

 private:
  int fd_;  // our own duplicate of the file's descriptor
  off_t offset_;
};

}  // namespace

namespace {

using Shared = std::shared_ptr<PayloadPrefetch::Impl>;

void drop_source(PyObject* capsule) { delete static_cast<Shared*>(PyCapsule_GetPointer(capsule, kSourceName)); }

PyObject* source_read(PyObject* capsule, PyObject* arg) {
  auto* shared = static_cast<Shared*>(PyCapsule_GetPointer(capsule, kSourceName));
  if (shared == nullptr) return nullptr;
  PayloadPrefetch::Impl* d = shared->get();
  try {
    if (!d->buffer) raise(PyExc_ValueError, "read from a finished payload");
    Py_ssize_t want = ops::as_size(arg);
    if (want <= 0 || d->handed >= d->size) return PyBytes_FromStringAndSize(nullptr, 0);
    Py_ssize_t there = d->wait_for(d->handed + 1);
    Py_ssize_t stop = std::min(there, d->handed + want);
    if (stop <= d->handed) return PyBytes_FromStringAndSize(nullptr, 0);  // the file ended early
    py::object view = d->buffer->window(d->handed, stop);
    d->handed = stop;
    return view.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef source_read_def = {"read", source_read, METH_O, nullptr};

}  // namespace

PayloadPrefetch::PayloadPrefetch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PayloadPrefetch::~PayloadPrefetch() {
  impl_->join();
  impl_->filler.reset();
  Py_CLEAR(impl_->failure.exception);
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
  if (overflow != 0 || declared < zstd_codec::kParallelMin) return nullptr;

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
    if (size < zstd_codec::kParallelMin) return nullptr;
    fd = ::fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError)) throw;
    return nullptr;
  }
  return start(std::make_unique<FileFiller>(fd, offset), size);
}

std::unique_ptr<PayloadPrefetch> PayloadPrefetch::start(std::unique_ptr<PayloadFiller> filler, Py_ssize_t size) {
  // While the interpreter shuts down a new thread never gets the GIL: a
  // filler that needs it would end without a word, and the wait for its
  // bytes would never end. The caller then reads the payload itself.
  if (filler->calls_python() && Py_IsFinalizing()) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->calls_python = filler->calls_python();
  impl->filler = std::move(filler);
  impl->size = size;
  // Without huge pages: the kernel fills the buffer as it reads, so their
  // saving in page faults is small, and where huge pages must first be
  // assembled (memory fragmented by a busy machine) they cost more.
  impl->buffer = std::make_unique<BytesBuilder>(impl->size, false);
  impl->data = impl->buffer->data();
  Impl* d = impl.get();
  std::unique_ptr<PayloadPrefetch> prefetch(new PayloadPrefetch(std::move(impl)));
  try {
    d->thread = std::thread([d] { d->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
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
  if (!d.source) {
    // The capsule shares the state: the payload drops the buffer before it
    // goes, and a read through a kept source then refuses.
    auto* shared = new Shared(impl_);
    PyObject* raw = PyCapsule_New(shared, kSourceName, drop_source);
    if (raw == nullptr) {
      delete shared;
      throw py::error_already_set();
    }
    py::object capsule = py::reinterpret_steal<py::object>(raw);
    py::object read = ops::steal(PyCFunction_New(&source_read_def, capsule.ptr()));
    py::dict fields;
    fields["read"] = read;
    d.source = py::module_::import("types").attr("SimpleNamespace")(**fields);
  }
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

}  // namespace zemlon::dump
