// Payload codecs: serialisation, compression, checksum.
#include "utils/mtdump/bodies.hpp"

#include "core/ops.hpp"
#include "utils/zstd_codec.hpp"

namespace zemlon::mtdump {
namespace {

constexpr const char* kNoZstandard = "zstandard is not installed. Please install it with 'pip install zstandard'";
constexpr const char* kNoDill = "dill is not installed. Please install it with 'pip install dill'";

py::object bound_name(const Call& c, const char* name) { return lookup_if_bound(c.globals, name); }

bool is_exact_str(py::handle o, const char* text) {
  return PyUnicode_CheckExact(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

// The fused steps are taken where the literal ones would call the real
// zstandard and hashlib (behind a flag that says zstandard is there, for a
// module whose codec tests it).
bool real_libraries(const Call& c, bool test_library) {
  if (test_library && bound_name(c, "ZSTANDARD_AVAILABLE").ptr() != Py_True) return false;
  py::object zstd = bound_name(c, "zstd"), hashlib = bound_name(c, "hashlib");
  return zstd && hashlib && zstd_codec::real_zstd(zstd) && zstd_codec::real_hashlib(hashlib);
}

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
    py::object zstd = c.name("zstd");
    if (zstd_codec::real_zstd(zstd)) return zstd_codec::decompress(zstd, data);
    return zstd.attr("decompress")(data);
  }
  raise(PyExc_ValueError, message("Unknown compression algorithm: ", compression));
}

py::object decompress_data(const Call& c) { return decompress(c, true); }

std::optional<zstd_codec::Hashed> decompress_hashed(const Call& c, py::handle data, py::handle compression,
                                                    bool test_library) {
  if (!is_exact_str(compression, "zstd") || !real_libraries(c, test_library)) return std::nullopt;
  return zstd_codec::decompress_hashed(c.name("zstd"), c.name("hashlib"), data);
}

std::optional<zstd_codec::Hashed> compress_hashed(const Call& c, py::handle data, py::handle compression) {
  if (!is_exact_str(compression, "zstd") || !PyBytes_CheckExact(data.ptr()) ||
      PyBytes_GET_SIZE(data.ptr()) < zstd_codec::kParallelMin)
    return std::nullopt;
  if (!is_native_function(bound_name(c, "_compress_data"), compress_data, c.globals) ||
      !is_native_function(bound_name(c, "_calculate_checksum"), calculate_checksum, c.globals) ||
      !real_libraries(c, true))
    return std::nullopt;
  return zstd_codec::compress_hashed(c.name("zstd"), c.name("hashlib"), data);
}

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
