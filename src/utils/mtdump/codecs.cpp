// Payload codecs: serialisation, compression, checksum.
#include "utils/mtdump/bodies.hpp"

#include <cstring>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/zstd_codec.hpp"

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

std::optional<zstd_codec::Hashed> compress_hashed(const Call& c, const Serialized& data, py::handle compression) {
  if (!is_exact_str(compression, "zstd") || data.size < zstd_codec::kParallelMin) return std::nullopt;
  if (!is_native_function(bound_name(c, "_compress_data"), compress_data, c.globals) ||
      !is_native_function(bound_name(c, "_calculate_checksum"), calculate_checksum, c.globals) ||
      !real_libraries(c, true))
    return std::nullopt;
  return zstd_codec::compress_hashed(c.name("zstd"), c.name("hashlib"), data.pieces, data.size);
}

namespace {

// A new bytes object holding `n` bytes from `src`; a large one is built on
// huge pages, which a payload-sized copy would otherwise spend most of its
// time faulting in.
py::object copy_of(const char* src, Py_ssize_t n) {
  BytesBuilder copy(n);
  std::memcpy(copy.data(), src, static_cast<std::size_t>(n));
  return copy.finish(n);
}

// The pickler's write(): keeps what it is given. Frames arrive as new bytes
// objects and large bytes payloads as the objects themselves, all immutable,
// so they are kept as they are. A mutable payload (a bytearray, a buffer
// lent by the object) is copied at once, as pickle.dumps copies it when it
// writes it, so later changes to the object do not reach the dump.
PyObject* keep_piece(PyObject* pieces, PyObject* data) {
  try {
    py::object piece;
    if (PyBytes_CheckExact(data)) {
      piece = py::reinterpret_borrow<py::object>(data);
    } else if (PyByteArray_CheckExact(data)) {
      piece = copy_of(PyByteArray_AS_STRING(data), PyByteArray_GET_SIZE(data));
    } else if (PyObject_TypeCheck(data, &PyPickleBuffer_Type)) {
      // The memory exactly as the pickler framed it (it checked that it is contiguous).
      const Py_buffer* view = PyPickleBuffer_GetBuffer(data);
      if (view == nullptr) return nullptr;
      piece = copy_of(static_cast<const char*>(view->buf), view->len);
    } else {
      piece = ops::steal(PyBytes_FromObject(data));
    }
    if (PyList_Append(pieces, piece.ptr()) < 0) return nullptr;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef keep_piece_def = {"write", keep_piece, METH_O, nullptr};

// `pickle` is the standard module, whose dumps is the accelerated pickler's.
bool real_pickle(py::handle pickle) {
  py::object own = loaded_module("pickle"), accelerated = loaded_module("_pickle");
  if (!own || !accelerated || own.ptr() != pickle.ptr()) return false;
  py::object dumps = optional_attr(pickle, "dumps");
  return dumps && dumps.ptr() == optional_attr(accelerated, "dumps").ptr() &&
         optional_attr(accelerated, "Pickler");
}

// _pickle.dumps(obj, protocol) and _pickle.Pickler(file, protocol).dump(obj)
// are one routine with one framing: the bytes written are the bytes returned.
// Empty, before anything is pickled, where the file object cannot be made
// (the standard namespace type has been replaced by one that does not keep
// the write function).
std::optional<Serialized> pickled_pieces(py::handle obj, py::handle protocol) {
  py::list pieces;
  py::object write = ops::steal(PyCFunction_New(&keep_piece_def, pieces.ptr()));
  py::dict fields;
  fields["write"] = write;
  py::object sink = py::module_::import("types").attr("SimpleNamespace")(**fields);
  if (optional_attr(sink, "write").ptr() != write.ptr()) return std::nullopt;
  py::object pickler = optional_attr(loaded_module("_pickle"), "Pickler")(sink, protocol);
  pickler.attr("dump")(obj);

  Serialized out;
  out.size = 0;
  // The list is this function's own: no other code can reach it now.
  const Py_ssize_t n = PyList_GET_SIZE(pieces.ptr());
  out.pieces.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object piece = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pieces.ptr(), i));
    // Only code that dug the list out of the collector could have put anything else there.
    if (!PyBytes_CheckExact(piece.ptr())) raise(PyExc_SystemError, "the pickler's output was changed while it ran");
    out.size += PyBytes_GET_SIZE(piece.ptr());
    out.pieces.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

Serialized serialize(const Call& c, py::handle obj, py::handle serializer, py::handle protocol) {
  py::object function = c.name("_serialize_obj");
  if (is_exact_str(serializer, "pickle") && is_native_function(function, serialize_obj, c.globals)) {
    py::object pickle = bound_name(c, "pickle");
    if (pickle && real_pickle(pickle))
      if (auto pieces = pickled_pieces(obj, protocol)) return std::move(*pieces);
  }
  Serialized out;
  out.pieces.push_back(function(obj, serializer, protocol));
  if (PyBytes_CheckExact(out.pieces.front().ptr())) out.size = PyBytes_GET_SIZE(out.pieces.front().ptr());
  return out;
}

py::object Serialized::whole() const {
  if (pieces.size() == 1) return pieces.front();
  BytesBuilder joined(size);
  Py_ssize_t at = 0;
  for (const py::object& piece : pieces) {
    std::memcpy(joined.data() + at, PyBytes_AS_STRING(piece.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr())));
    at += PyBytes_GET_SIZE(piece.ptr());
  }
  return joined.finish(size);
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
