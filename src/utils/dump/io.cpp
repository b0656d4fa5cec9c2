#include "utils/dump/io.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <new>
#include <optional>
#include <string>

namespace zemlon::dump {

namespace detail {
namespace {

// The special-method lookup of a with statement: on the type, then bound.
py::object special(py::handle obj, PyObject* attr) {
  PyTypeObject* tp = Py_TYPE(obj.ptr());
  PyObject* found = _PyType_Lookup(tp, attr);  // borrowed
  if (found == nullptr) return py::object();
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (get == nullptr) return py::reinterpret_borrow<py::object>(found);
  PyObject* bound = get(found, obj.ptr(), reinterpret_cast<PyObject*>(tp));
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

// Keeps `exc` as the exception being handled while __exit__ runs, as the
// interpreter does for the body of an except clause.
class HandledException {
 public:
  explicit HandledException(py::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
  }
  ~HandledException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

 private:
  PyObject* previous_;
};

}  // namespace

std::pair<py::object, py::object> context_methods(py::handle mgr) {
  py::str enter_name("__enter__"), exit_name("__exit__");
  py::object enter = special(mgr, enter_name.ptr());
  std::string type_name = std::string(Py_TYPE(mgr.ptr())->tp_name).substr(0, 200);
  if (!enter) raise(PyExc_TypeError, "'" + type_name + "' object does not support the context manager protocol");
  py::object exit = special(mgr, exit_name.ptr());
  if (!exit)
    raise(PyExc_TypeError,
          "'" + type_name + "' object does not support the context manager protocol (missed __exit__ method)");
  return {std::move(enter), std::move(exit)};
}

void exit_normally(py::handle exit) { exit(py::none(), py::none(), py::none()); }

bool exit_with_error(py::handle exit, py::error_already_set& e) {
  HandledException handled(e.value());
  py::handle tb = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
  return truthy(exit(e.type(), e.value(), tb));
}

py::error_already_set as_python_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (...) {
    set_python_error_from_current_exception();
  }
  return py::error_already_set();
}

}  // namespace detail

namespace {

constexpr Py_ssize_t kFirstStep = Py_ssize_t{1} << 20, kLargestStep = Py_ssize_t{1} << 26;

// A bytes object filled piece by piece. Its spare room is at most one
// largest step (or the data again, while the data is small), and growing it
// reallocates in place where the allocator can, so gathering N bytes needs
// about N bytes, not the 2N of joining a list of pieces.
class Gathered {
 public:
  Gathered() = default;
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { Py_XDECREF(buf_); }

  Py_ssize_t size() const { return size_; }

  // The bytes of any object with the buffer protocol (what read() returns).
  void append(py::handle piece) {
    Py_buffer view;
    if (PyObject_GetBuffer(piece.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    try {
      append(static_cast<const char*>(view.buf), view.len);
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    PyBuffer_Release(&view);
  }

  void append(const char* data, Py_ssize_t n) {
    if (n <= 0) return;
    if (n > PY_SSIZE_T_MAX - size_) raise(PyExc_OverflowError, "data too large to gather");
    Py_ssize_t need = size_ + n;
    if (buf_ == nullptr || need > PyBytes_GET_SIZE(buf_)) {
      Py_ssize_t spare = std::min(need, kLargestStep);
      resize(need > PY_SSIZE_T_MAX - spare ? need : need + spare);
    }
    std::memcpy(PyBytes_AS_STRING(buf_) + size_, data, static_cast<std::size_t>(n));
    size_ = need;
  }

  // The gathered bytes, trimmed to their size; the object is then empty.
  py::object take() {
    resize(size_);
    size_ = 0;
    return py::reinterpret_steal<py::object>(std::exchange(buf_, nullptr));
  }

 private:
  void resize(Py_ssize_t n) {
    if (buf_ == nullptr) {
      buf_ = PyBytes_FromStringAndSize(nullptr, n);
      if (buf_ == nullptr) throw py::error_already_set();
    } else if (n != PyBytes_GET_SIZE(buf_) && _PyBytes_Resize(&buf_, n) < 0) {
      throw py::error_already_set();  // buf_ was freed and set to null
    }
  }

  PyObject* buf_ = nullptr;  // owned, not shared with anyone until take()
  Py_ssize_t size_ = 0;
};

bool is_os_or_attribute_error(py::error_already_set& e) {
  return e.matches(PyExc_OSError) || e.matches(PyExc_AttributeError);
}

// Bytes left between the stream's position and its end, when that can be
// known: a regular file by its size, an in-memory stream by seeking to its
// end (which, unlike getbuffer(), never copies a shared buffer).
std::optional<Py_ssize_t> remaining(const Call& c, py::handle f) {
  try {
    py::object fd = f.attr("fileno")();
    py::object st = c.name("os").attr("fstat")(fd);
    if (!S_ISREG(py::cast<long>(st.attr("st_mode")))) return std::nullopt;
    Py_ssize_t size = ops::as_size(st.attr("st_size"));
    Py_ssize_t pos = ops::as_size(f.attr("tell")());
    return std::max<Py_ssize_t>(0, size - pos);
  } catch (py::error_already_set& e) {
    if (!is_os_or_attribute_error(e)) throw;
  }
  try {
    if (!truthy(f.attr("seekable")())) return std::nullopt;
    py::object pos = f.attr("tell")();
    Py_ssize_t end = ops::as_size(f.attr("seek")(0, 2));
    f.attr("seek")(pos);
    return std::max<Py_ssize_t>(0, end - ops::as_size(pos));
  } catch (py::error_already_set& e) {
    if (!is_os_or_attribute_error(e)) throw;
  }
  return std::nullopt;
}

}  // namespace

void unbound(const char* name) {
  raise(PyExc_UnboundLocalError,
        "cannot access local variable '" + std::string(name) + "' where it is not associated with a value");
}

py::object read_declared(const Call& c, py::handle f, py::handle n) {
  py::object read = f.attr("read");
  if (!PyLong_Check(n.ptr())) return read(n);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && v < 0)) return read(n);  // "read everything", as f.read(-1)
  // Nothing can hold more than the largest size, so a longer claim is that.
  Py_ssize_t want = (overflow > 0 || v > PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(v);

  if (std::optional<Py_ssize_t> left = remaining(c, f)) {
    if (want <= *left && overflow == 0) return read(n);
    return read(py::int_(std::min(want, *left)));
  }

  // A pipe or socket: memory grows with the data that really arrives.
  if (want <= kFirstStep) return read(n);
  return read_in_steps(read, want);
}

py::object read_in_steps(py::handle read, Py_ssize_t want) {
  py::object first;  // the data while it is a single piece: returned as it came
  Gathered gathered;
  Py_ssize_t total = 0, step = kFirstStep;
  while (total < want) {
    py::object piece = read(py::int_(std::min(step, want - total)));
    if (piece.is_none()) break;
    Py_ssize_t got = ops::length(piece);
    if (got == 0) break;
    if (!first) {
      first = std::move(piece);
    } else {
      if (gathered.size() == 0) gathered.append(first);
      gathered.append(piece);
    }
    total += got;
    step = std::min(step * 2, kLargestStep);
  }
  if (gathered.size() > 0) return gathered.take();
  if (first) return first;
  return py::bytes("");
}

}  // namespace zemlon::dump
