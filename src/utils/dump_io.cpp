#include "utils/dump_io.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <optional>

namespace zemlon {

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
  if (!enter) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(mgr.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object exit = special(mgr, exit_name.ptr());
  if (!exit) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                 Py_TYPE(mgr.ptr())->tp_name);
    throw py::error_already_set();
  }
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
  constexpr Py_ssize_t first_chunk = Py_ssize_t{1} << 20, largest_chunk = Py_ssize_t{1} << 26;
  if (want <= first_chunk) return read(n);
  py::list parts;
  Py_ssize_t total = 0, chunk = first_chunk;
  while (total < want) {
    py::object piece = read(py::int_(std::min(chunk, want - total)));
    if (piece.is_none()) break;
    Py_ssize_t got = py::len(piece);
    if (got == 0) break;
    parts.append(piece);
    total += got;
    chunk = std::min(chunk * 2, largest_chunk);
  }
  if (parts.size() == 1) return parts[0];
  // join walks a list's item array in place while it asks each piece for its
  // buffer (Python code for a piece with __buffer__); a tuple cannot shrink.
  return py::bytes("").attr("join")(py::tuple(parts));
}

}  // namespace zemlon
