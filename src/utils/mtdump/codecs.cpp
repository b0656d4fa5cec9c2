// Payload codecs: serialisation, compression, checksum.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {
namespace {

constexpr const char* kNoZstandard = "zstandard is not installed. Please install it with 'pip install zstandard'";
constexpr const char* kNoDill = "dill is not installed. Please install it with 'pip install dill'";

}  // namespace

bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, py::handle b) {
  // The full comparison protocol, without the identity shortcut of
  // PyObject_RichCompareBool: `==` asks the objects themselves.
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (r == nullptr) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

py::object compress_data(const Call& c) {
  py::handle data = c[0], compression = c[1];
  if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
  if (equals(compression, py::str("zstd"))) {
    require_library(c, "ZSTANDARD_AVAILABLE", kNoZstandard);
    return c.name("zstd").attr("compress")(data);
  }
  raise(PyExc_ValueError, message("Unknown compression algorithm: ", compression));
}

py::object decompress(const Call& c, bool test_library) {
  py::handle data = c[0], compression = c[1];
  if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
  if (equals(compression, py::str("zstd"))) {
    if (test_library) require_library(c, "ZSTANDARD_AVAILABLE", kNoZstandard);
    return c.name("zstd").attr("decompress")(data);
  }
  raise(PyExc_ValueError, message("Unknown compression algorithm: ", compression));
}

py::object decompress_data(const Call& c) { return decompress(c, true); }

py::object serialize_obj(const Call& c) {
  py::handle obj = c[0], serializer = c[1], protocol = c[2];
  if (equals(serializer, py::str("pickle"))) return c.name("pickle").attr("dumps")(obj, py::arg("protocol") = protocol);
  if (equals(serializer, py::str("dill"))) {
    require_library(c, "DILL_AVAILABLE", kNoDill);
    return c.name("dill").attr("dumps")(obj, py::arg("protocol") = protocol);
  }
  raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
}

py::object deserialize_obj(const Call& c) {
  py::handle data = c[0], serializer = c[1];
  if (equals(serializer, py::str("pickle"))) return c.name("pickle").attr("loads")(data);
  if (equals(serializer, py::str("dill"))) {
    require_library(c, "DILL_AVAILABLE", kNoDill);
    return c.name("dill").attr("loads")(data);
  }
  raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
}

py::object calculate_checksum(const Call& c) {
  return c.name("hashlib").attr("sha256")(c[0]).attr("hexdigest")();
}

}  // namespace zemlon::mtdump
