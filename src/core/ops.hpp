// Python operations written once for every body: the number protocol, item
// access, truth, comparison, length, calls and iteration, each raising what
// the same Python expression raises.
#pragma once

#include "core/python.hpp"

namespace zemlon::ops {


inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
inline py::object iadd(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object integer(long v) { return steal(PyLong_FromLong(v)); }

// `a[key]`
inline py::object item(py::handle a, py::handle key) { return steal(PyObject_GetItem(a.ptr(), key.ptr())); }
inline py::object item(py::handle a, const char* key) { return item(a, py::str(key)); }
// `key in a`
inline bool contains(py::handle a, py::handle key) {
  int r = PySequence_Contains(a.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// `bool(a)`
inline bool truthy(py::handle a) {
  int r = PyObject_IsTrue(a.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// `a == b` through the objects' own comparison (no identity shortcut).
inline bool equals(py::handle a, py::handle b) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }
// An int object as a C size, raising OverflowError for one beyond it.
inline Py_ssize_t as_size(py::handle o) {
  Py_ssize_t n = PyLong_AsSsize_t(o.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}
// `len(a)`
inline Py_ssize_t length(py::handle a) {
  Py_ssize_t n = PyObject_Length(a.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
// `f(a, b, ...)` through vectorcall.
template <class... H>
py::object call(py::handle f, H... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(H) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// next(it), or an empty object when the iterator is exhausted.
inline py::object next(py::handle it) {
  PyObject* r = PyIter_Next(it.ptr());
  if (r == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// iter(a)
inline py::object iterate(py::handle a) { return steal(PyObject_GetIter(a.ptr())); }
// `obj.name(a)`
inline py::object call_method(py::handle obj, py::handle name, py::handle arg) {
  return steal(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()));
}

}  // namespace zemlon::ops
