// Payload codecs: serialisation, compression, checksum.
#include "utils/mtdump/bodies.hpp"

#include "core/ops.hpp"

namespace zemlon::mtdump {
namespace {

constexpr const char* kNoZstandard = "zstandard is not installed. Please install it with 'pip install zstandard'";
constexpr const char* kNoDill = "dill is not installed. Please install it with 'pip install dill'";

}  // namespace

py::object compress_data(const Call& c) {
  py::handle data = c[0], compression = c[1];
  if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
  if (ops::equals(compression, py::str("zstd"))) {
    require_library(c, "ZSTANDARD_AVAILABLE", kNoZstandard);
    return c.name("zstd").attr("compress")(data);
  }
  raise(PyExc_ValueError, message("Unknown compression algorithm: ", compression));
}

py::object decompress(const Call& c, bool test_library) {
  py::handle data = c[0], compression = c[1];
  if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
  if (ops::equals(compression, py::str("zstd"))) {
    if (test_library) require_library(c, "ZSTANDARD_AVAILABLE", kNoZstandard);
    return c.name("zstd").attr("decompress")(data);
  }
  raise(PyExc_ValueError, message("Unknown compression algorithm: ", compression));
}

py::object decompress_data(const Call& c) { return decompress(c, true); }

py::object serialize_obj(const Call& c) {
  py::handle obj = c[0], serializer = c[1], protocol = c[2];
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("dumps")(obj, py::arg("protocol") = protocol);
  if (ops::equals(serializer, py::str("dill"))) {
    require_library(c, "DILL_AVAILABLE", kNoDill);
    return c.name("dill").attr("dumps")(obj, py::arg("protocol") = protocol);
  }
  raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
}

py::object deserialize_obj(const Call& c) {
  py::handle data = c[0], serializer = c[1];
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("loads")(data);
  if (ops::equals(serializer, py::str("dill"))) {
    require_library(c, "DILL_AVAILABLE", kNoDill);
    return c.name("dill").attr("loads")(data);
  }
  raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
}

py::object calculate_checksum(const Call& c) {
  return c.name("hashlib").attr("sha256")(c[0]).attr("hexdigest")();
}

}  // namespace zemlon::mtdump
