#include "core/bytes_builder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zemlon {
namespace {

// Exports [start, start + length) of a bytes object as writable memory while
// it is open, and keeps the bytes alive as long as any export is.
struct Window {
  PyObject_HEAD
  PyObject* bytes;
  Py_ssize_t start;
  Py_ssize_t length;
  Py_ssize_t exports;
  bool open;
};

int window_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* w = reinterpret_cast<Window*>(self);
  if (!w->open || w->bytes == nullptr) {
    PyErr_SetString(PyExc_BufferError, "the buffer is no longer writable");
    return -1;
  }
  if (PyBuffer_FillInfo(view, self, PyBytes_AS_STRING(w->bytes) + w->start, w->length, 0, flags) < 0) return -1;
  ++w->exports;
  return 0;
}

void window_releasebuffer(PyObject* self, Py_buffer*) { --reinterpret_cast<Window*>(self)->exports; }

void window_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Window*>(self)->bytes);
  PyObject_Free(self);
}

PyBufferProcs window_as_buffer = {window_getbuffer, window_releasebuffer};

PyTypeObject WindowType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zemlon.BufferWindow",
    .tp_basicsize = sizeof(Window),
    .tp_dealloc = window_dealloc,
    .tp_as_buffer = &window_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A writable window into a result that is still being built.",
};

Window* as_window(const py::object& o) { return reinterpret_cast<Window*>(o.ptr()); }

}  // namespace

// The kernel maps an advised buffer it in 2 MiB steps rather than 4 KiB ones, and
// filling a payload-sized buffer costs a few hundred page faults instead of
// tens of thousands. Only whole huge pages inside the buffer are advised; a
// refusal changes nothing but the speed.
void advise_huge_pages(char* start, Py_ssize_t length) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  auto first = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) & ~(huge - 1);
  auto last = (reinterpret_cast<std::uintptr_t>(start) + static_cast<std::uintptr_t>(length)) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)length;
#endif
}

namespace {

// Below this a thread costs more than the faults it takes over.
constexpr Py_ssize_t kMapAheadMin = Py_ssize_t{4} << 20;
// Each request maps this much, so that a stop is seen within a millisecond
// or two and the filler, starting at the same front, is passed at once.
constexpr std::size_t kMapStep = std::size_t{4} << 20;
// How far ahead of the filler the thread maps at most: at a decoder's speed
// (about 1 GB/s), some 60 ms of its work.
constexpr Py_ssize_t kMapAhead = Py_ssize_t{64} << 20;

}  // namespace

PageMapper::PageMapper(char* start, Py_ssize_t length) {
#ifdef MADV_POPULATE_WRITE
  if (length < kMapAheadMin) return;
  job_.start(worker::Gil::kNever, [this, start, length] {
    constexpr std::uintptr_t page = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(start);
    const auto end = base + static_cast<std::uintptr_t>(length);
    auto at = base & ~(page - 1);
    while (at < end && !job_.cancelled()) {
      Py_ssize_t seen = filled_.load();
      if (at > base && static_cast<Py_ssize_t>(at - base) - kMapAhead >= seen) {
        filled_.wait(seen);
        continue;
      }
      const std::size_t step = std::min<std::uintptr_t>(kMapStep, end - at);
      // A kernel without the request (before 5.14) refuses the first one;
      // the filler then takes the faults itself, as it always did.
      if (madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) return;
      at += step;
    }
  });
#else
  (void)start;
  (void)length;
#endif
}

void PageMapper::filled(Py_ssize_t n) {
  if (!job_.started()) return;
  filled_.store(n);
  filled_.notify_one();
}

PageMapper::~PageMapper() {
  if (!job_.started()) return;
  job_.cancel();
  // Wakes a job waiting for the filler; it then sees the cancellation.
  filled_.store(PY_SSIZE_T_MAX);
  filled_.notify_one();
  // Never waits longer than one step's mapping: the job takes no lock.
  job_.join(worker::Job::Wait::kHeld);
}

BytesBuilder::BytesBuilder(Py_ssize_t capacity, bool huge_pages)
    : bytes_(PyBytes_FromStringAndSize(nullptr, capacity)) {
  if (bytes_ == nullptr) throw py::error_already_set();
  if (huge_pages) advise_huge_pages(PyBytes_AS_STRING(bytes_), capacity);
  if (!(WindowType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&WindowType) < 0) {
    Py_CLEAR(bytes_);
    throw py::error_already_set();
  }
}

BytesBuilder::~BytesBuilder() {
  // Windows still in use own their own reference to the buffer.
  for (py::object& o : windows_)
    if (Py_IS_TYPE(o.ptr(), &WindowType)) as_window(o)->open = false;
  Py_XDECREF(bytes_);
}

py::object BytesBuilder::window(Py_ssize_t start, Py_ssize_t stop) {
  if (start < 0 || stop < start || stop > capacity()) throw std::length_error("window outside the result buffer");
  Window* w = PyObject_New(Window, &WindowType);
  if (w == nullptr) throw py::error_already_set();
  w->bytes = Py_NewRef(bytes_);
  w->start = start;
  w->length = stop - start;
  w->exports = 0;
  w->open = true;
  py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(w));
  PyObject* view = PyMemoryView_FromObject(owner.ptr());
  if (view == nullptr) throw py::error_already_set();
  py::object v = py::reinterpret_steal<py::object>(view);
  windows_.push_back(owner);
  windows_.push_back(v);
  return v;
}

Py_ssize_t BytesBuilder::written(py::handle count, Py_ssize_t room) {
  Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 0 || n > room) throw std::length_error("cipher reported more output than its buffer holds");
  return n;
}

Py_ssize_t BytesBuilder::copy_in(Py_ssize_t at, py::handle src) {
  Py_buffer view;
  if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  bool fits = at >= 0 && view.len <= capacity() - at;
  if (fits) std::memcpy(data() + at, view.buf, static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  if (!fits) throw std::length_error("cipher output exceeds its buffer");
  return view.len;
}

py::object BytesBuilder::finish(Py_ssize_t length) {
  if (length < 0 || length > capacity()) throw std::length_error("result longer than its buffer");
  // Our own views go first; a view that anyone made from them (or that has
  // exports of its own) keeps its window exported.
  bool kept = false;
  for (std::size_t i = 0; i < windows_.size(); i += 2) {
    PyObject* r = PyObject_CallMethod(windows_[i + 1].ptr(), "release", nullptr);
    if (r == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_BufferError)) throw py::error_already_set();
      PyErr_Clear();
    }
    Py_XDECREF(r);
    Window* w = as_window(windows_[i]);
    w->open = false;
    if (w->exports > 0) kept = true;
  }
  if (kept) {
    PyObject* copy = PyBytes_FromStringAndSize(data(), length);
    if (copy == nullptr) throw py::error_already_set();
    windows_.clear();
    return py::reinterpret_steal<py::object>(copy);
  }
  for (std::size_t i = 0; i < windows_.size(); i += 2) Py_CLEAR(as_window(windows_[i])->bytes);
  windows_.clear();
  if (Py_REFCNT(bytes_) != 1) {
    // Someone else holds the buffer after all (a closed window cannot give it
    // out, so this is defensive): hand out a copy rather than resize it.
    PyObject* copy = PyBytes_FromStringAndSize(data(), length);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
  }
  if (_PyBytes_Resize(&bytes_, length) < 0) {
    bytes_ = nullptr;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(std::exchange(bytes_, nullptr));
}

}  // namespace zemlon
