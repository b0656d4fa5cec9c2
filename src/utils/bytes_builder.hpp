// A bytes object filled in place before anyone else can see it: a library
// writes into it through writable windows (cipher update_into, decompressor
// readinto), or C++ copies into it. Payload-sized results then cost one
// buffer, not the two or three that joining pieces would.
#pragma once

#include "core/python.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace zemlon {

class BytesBuilder {
 public:
  explicit BytesBuilder(Py_ssize_t capacity) : bytes_(PyBytes_FromStringAndSize(nullptr, capacity)) {
    if (bytes_ == nullptr) throw py::error_already_set();
  }
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;
  ~BytesBuilder() { Py_XDECREF(bytes_); }

  char* data() { return PyBytes_AS_STRING(bytes_); }
  Py_ssize_t capacity() const { return PyBytes_GET_SIZE(bytes_); }

  // A writable window [start, stop). Every window is revoked before the
  // buffer moves or the bytes are handed out, so one that a library kept can
  // never write into memory it no longer owns, nor into the finished result.
  py::object window(Py_ssize_t start, Py_ssize_t stop) {
    PyObject* v = PyMemoryView_FromMemory(data() + start, stop - start, PyBUF_WRITE);
    if (v == nullptr) throw py::error_already_set();
    py::object view = py::reinterpret_steal<py::object>(v);
    views_.append(view);
    return view;
  }

  // Revokes the windows handed out so far.
  void revoke() {
    for (py::handle v : views_) v.attr("release")();
    views_ = py::list();
  }

  // Copies `n` bytes to `at`, growing the buffer when they do not fit.
  void put(Py_ssize_t at, const void* src, Py_ssize_t n) {
    if (n > capacity() - at) grow(at + n + (at + n) / 4);
    std::memcpy(data() + at, src, static_cast<size_t>(n));
  }

  // Copies the bytes of a buffer object to `at`.
  void put(Py_ssize_t at, py::handle src) {
    Py_buffer view;
    if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    try {
      if (view.len > capacity() - at) throw std::length_error("output exceeds its buffer");
      std::memcpy(data() + at, view.buf, static_cast<size_t>(view.len));
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    PyBuffer_Release(&view);
  }

  py::object finish(Py_ssize_t length) {
    revoke();
    resize(length);
    return py::reinterpret_steal<py::object>(std::exchange(bytes_, nullptr));
  }

 private:
  void grow(Py_ssize_t capacity) {
    revoke();
    resize(capacity);
  }
  void resize(Py_ssize_t length) {
    if (_PyBytes_Resize(&bytes_, length) < 0) {
      bytes_ = nullptr;
      throw py::error_already_set();
    }
  }

  PyObject* bytes_;
  py::list views_;
};

}  // namespace zemlon
