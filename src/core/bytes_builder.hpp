// A bytes object that Python code fills in place (a cipher's update_into, a
// decompressor's readinto) before anyone else can see it: one buffer for a
// result that joining partial outputs would need two or three of.
//
// The writable windows handed to that code are memoryviews of an object that
// owns a reference to the buffer, never of raw memory: a view that the code
// keeps (directly, or through memoryview(view)) keeps the buffer alive, so it
// can never point into memory that is freed or resized. When finish() finds
// such a view still alive, the result is a copy and the kept view goes on
// writing into a buffer that nobody reads.
#pragma once

#include "core/python.hpp"
#include "core/worker.hpp"

#include <atomic>
#include <cstddef>
#include <vector>

namespace zemlon {

// Asks for transparent huge pages under a large buffer before it is first
// written (a no-op where the system has none).
void advise_huge_pages(char* start, Py_ssize_t length);

// Maps a fresh buffer's pages on a job of its own (core/worker.hpp) while the calling thread
// fills it from the front, so that the kernel's page faults (zeroing every
// page before it is handed out) are no longer in the filler's path. The
// thread never touches Python objects or the buffer's contents: it only asks
// the kernel to map pages, which leaves what is already written as it is.
// It keeps at most a few tens of megabytes ahead of what the filler reports,
// so a buffer reserved for more than ever arrives (a payload that claims
// more than it holds) costs no more memory than before. The buffer must
// outlive the object, whose destructor cancels and joins the job. Does
// nothing for small buffers or where the kernel cannot do it.
class PageMapper {
 public:
  PageMapper(char* start, Py_ssize_t length);
  PageMapper(const PageMapper&) = delete;
  PageMapper& operator=(const PageMapper&) = delete;
  ~PageMapper();

  // The filler has written the buffer's first `n` bytes.
  void filled(Py_ssize_t n);

 private:
  std::atomic<Py_ssize_t> filled_{0};
  worker::Job job_;
};

class BytesBuilder {
 public:
  // `huge_pages`: ask for huge pages under a large buffer (see the .cpp).
  explicit BytesBuilder(Py_ssize_t capacity, bool huge_pages = true);
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;
  ~BytesBuilder();

  char* data() { return PyBytes_AS_STRING(bytes_); }
  Py_ssize_t capacity() const { return PyBytes_GET_SIZE(bytes_); }

  // A writable memoryview of [start, stop), which must lie inside the buffer.
  py::object window(Py_ssize_t start, Py_ssize_t stop);

  // The number of bytes that a call reported writing into a window of `room`
  // bytes, refused (SystemError) when it is negative or more than the window holds.
  static Py_ssize_t written(py::handle count, Py_ssize_t room);

  // Copies the buffer-protocol object `src` to offset `at`; returns its size.
  Py_ssize_t copy_in(Py_ssize_t at, py::handle src);

  // The first `length` bytes as the result; the builder is spent afterwards.
  py::object finish(Py_ssize_t length);

 private:
  PyObject* bytes_;
  std::vector<py::object> windows_;  // (owner, view) pairs, flattened
};

}  // namespace zemlon
