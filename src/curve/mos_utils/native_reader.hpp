// How the native engine reads a fitted estimator: every object reached on
// the way is remembered with how it was reached, and an array by a digest of
// its values, so that a later call can re-read them (cheap next to a
// prediction) and compile again when any differs. Everything here runs with
// the GIL held.
#pragma once

#include "core/native_function.hpp"
#include "core/ops.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace zemlon::mos_utils::native {

using namespace ops;

struct NotCompiled {};  // the estimator goes to its own predict

[[noreturn]] inline void reject() { throw NotCompiled{}; }
inline void require(bool ok) {
  if (!ok) reject();
}

std::uint64_t digest(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull);

// How an object was reached, and what it was.
struct Read {
  enum Kind { attr, item, length, type, class_attr, not_in_dict, array } kind;
  py::object owner, key, value;
  Py_ssize_t n = 0;
  std::uint64_t hash = 0;
};

// A numeric array as the engine keeps it: values in C order and the shape.
template <class T>
struct Values {
  std::vector<T> v;
  std::vector<Py_ssize_t> shape;
};

class Reader {
 public:
  explicit Reader(const Call& c) : c_(c) {}
  const Call& call() const { return c_; }
  std::vector<Read> reads;

  py::object attr(py::handle o, const char* name) {
    py::str key(name);
    PyObject* v = nullptr;
    int found = PyObject_GetOptionalAttr(o.ptr(), key.ptr(), &v);
    if (found < 0) throw py::error_already_set();
    if (found == 0) reject();
    py::object value = py::reinterpret_steal<py::object>(v);
    reads.push_back({Read::attr, py::reinterpret_borrow<py::object>(o), key, value});
    return value;
  }
  py::object item(py::handle o, py::handle key) {
    py::object value = ops::item(o, key);
    reads.push_back({Read::item, py::reinterpret_borrow<py::object>(o), py::reinterpret_borrow<py::object>(key), value});
    return value;
  }
  py::object item(py::handle o, Py_ssize_t i) { return item(o, py::int_(i)); }
  Py_ssize_t length(py::handle o) {
    Py_ssize_t n = ops::length(o);
    reads.push_back({Read::length, py::reinterpret_borrow<py::object>(o), py::object(), py::object(), n});
    return n;
  }
  // The exact type of `o` is the class `name` of scikit-learn's `module`,
  // and the methods named are scikit-learn's own, not replaced on the class
  // or the instance.
  bool is(py::handle o, const char* module, const char* name, std::initializer_list<const char*> methods) {
    py::object cls = scikit_class(module, name);
    if (!cls || Py_TYPE(o.ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr())) return false;
    reads.push_back({Read::type, py::reinterpret_borrow<py::object>(o), py::object(), cls});
    for (const char* method : methods) require_own_method(o, cls, method);
    return true;
  }
  bool is_str(py::handle o, const char* text) { return PyUnicode_Check(o.ptr()) && py::str(text).equal(o); }

  template <class T>
  Values<T> array(py::handle owner, py::handle key, bool by_attr, int ndim) {
    py::object a = by_attr ? attr(owner, py::str(key).cast<std::string>().c_str()) : item(owner, key);
    Values<T> out = copy<T>(a, ndim);
    reads.push_back({Read::array, py::reinterpret_borrow<py::object>(owner), py::reinterpret_borrow<py::object>(key),
                     py::object(), by_attr ? 1 : 0, hash_of(out)});
    return out;
  }
  // The same, of finite values only: weights, offsets and scales.
  Values<double> finite(py::handle owner, py::handle key, bool by_attr, int ndim) {
    Values<double> a = array<double>(owner, key, by_attr, ndim);
    for (double v : a.v) require(std::isfinite(v));
    return a;
  }
  Values<double> finite_attr(py::handle owner, const char* name, int ndim) {
    return finite(owner, py::str(name), true, ndim);
  }
  template <class T>
  Values<T> array_attr(py::handle owner, const char* name, int ndim) {
    return array<T>(owner, py::str(name), true, ndim);
  }

  double number(py::handle o) {
    require(PyFloat_Check(o.ptr()) || (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())));
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }

  // Whether what every read saw is still what it sees now; a read without an
  // owner was made on `root` (the cache holds its estimator only weakly).
  static bool unchanged(const std::vector<Read>& reads, py::handle root);

 private:
  template <class T>
  static std::uint64_t hash_of(const Values<T>& a) {
    std::uint64_t h = digest(a.shape.data(), a.shape.size() * sizeof(Py_ssize_t));
    return digest(a.v.data(), a.v.size() * sizeof(T), h);
  }

  template <class T>
  static Values<T> copy(py::handle o, int ndim) {
    require(Py_TYPE(o.ptr()) == py::detail::npy_api::get().PyArray_Type_);
    auto a = py::reinterpret_borrow<py::array>(o);
    require(a.dtype().equal(py::dtype::of<T>()) && a.ndim() == ndim);
    Values<T> out;
    Py_ssize_t total = 1;
    for (int d = 0; d < ndim; ++d) {
      out.shape.push_back(a.shape(d));
      total *= a.shape(d);
    }
    out.v.resize(static_cast<std::size_t>(total));
    const char* base = static_cast<const char*>(a.data());
    std::vector<Py_ssize_t> index(static_cast<std::size_t>(ndim), 0);
    for (Py_ssize_t i = 0; i < total; ++i) {
      Py_ssize_t offset = 0;
      for (int d = 0; d < ndim; ++d) offset += index[d] * a.strides(d);
      std::memcpy(&out.v[static_cast<std::size_t>(i)], base + offset, sizeof(T));
      for (int d = ndim - 1; d >= 0; --d) {
        if (++index[d] < out.shape[d]) break;
        index[d] = 0;
      }
    }
    return out;
  }

  template <class T>
  static bool same_array(py::handle value, int ndim_hint, std::uint64_t hash) {
    try {
      return hash_of(copy<T>(value, ndim_hint)) == hash;
    } catch (NotCompiled&) {
      return false;
    }
  }

  py::object scikit_class(const char* module, const char* name) {
    py::object mod = loaded_module(module);
    if (!mod) return py::object();
    return optional_attr(mod, name);
  }

  // The method as the class's MRO holds it (not bound): a function whose code
  // lives in scikit-learn's sources, or scikit-learn's conditional-method descriptor.
  static py::object class_attribute(py::handle cls, const char* name) {
    py::object mro = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro);
    for (py::handle base : mro) {
      py::object d = base.attr("__dict__").attr("get")(name);
      if (!d.is_none()) return d;
    }
    return py::object();
  }
  void require_own_method(py::handle o, py::handle cls, const char* method) {
    py::object found = class_attribute(cls, method);
    require(bool(found));
    py::object fn = PyFunction_Check(found.ptr()) ? found : optional_attr(found, "fn");
    require(fn && PyFunction_Check(fn.ptr()));
    std::string file = py::str(fn.attr("__code__").attr("co_filename")).cast<std::string>();
    require(file.find(std::string("sklearn")) != std::string::npos && file.rfind(sklearn_root(), 0) == 0);
    reads.push_back({Read::class_attr, py::reinterpret_borrow<py::object>(cls), py::str(method), found});
    py::object dict = steal(PyObject_GenericGetDict(o.ptr(), nullptr));
    require(!contains(dict, py::str(method)));
    reads.push_back({Read::not_in_dict, py::reinterpret_borrow<py::object>(o), py::str(method), py::object()});
  }
  std::string sklearn_root() {
    if (root_.empty()) {
      py::object sk = loaded_module("sklearn");
      require(bool(sk));
      py::object os_path = import_at_call(c_.globals, "os.path");
      root_ = py::str(os_path.attr("dirname")(sk.attr("__file__"))).cast<std::string>();
    }
    return root_;
  }

  const Call& c_;
  std::string root_;
};

}  // namespace zemlon::mos_utils::native
