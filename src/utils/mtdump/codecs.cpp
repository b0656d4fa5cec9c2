// Payload codecs: serialisation, compression, checksum.
#include "utils/mtdump/bodies.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/codecs.hpp"

namespace zemlon::mtdump {
namespace {

constexpr auto kSerializeObj = declare("_serialize_obj",
            {{"obj", "Any"}, {"serializer", "Literal['pickle', 'dill']"}, {"protocol", "int"}},
            "bytes",
            "Serialise an object with pickle or dill at the given protocol.");

constexpr const char* kNoDill = "dill is not installed. Please install it with 'pip install dill'";

bool is_exact_str(py::handle o, const char* text) {
  return PyUnicode_CheckExact(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

}  // namespace

py::object compress_data(const Call& c) {
  return dump::compress(c, c[kCompressData("data")], c[kCompressData("compression")]);
}

py::object decompress_data(const Call& c) {
  return dump::decompress(c, c[kDecompressData("data")], c[kDecompressData("compression")], true);
}

std::optional<dump::Hashed> compress_hashed(const Call& c, const Serialized& data, py::handle compression) {
  if (!stands_for(c, dump::FastPath::hashed_save)) return std::nullopt;
  return dump::compress_hashed(c, data.pieces, data.size, compression);
}

std::optional<FrameStreaming> frame_streaming(const Call& c, py::handle compression) {
  if (!stands_for(c, dump::FastPath::hashed_save)) return std::nullopt;
  const dump::Codec* codec = dump::streaming_codec(c, compression);
  if (codec == nullptr) return std::nullopt;
  return FrameStreaming{codec, c.name(codec->library), c.name("hashlib")};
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
//
// Where the payload may stream (FrameStreaming), the pieces go into the
// frame as soon as they reach the parallel threshold, and each is dropped
// once compressed and hashed; a mutable payload is then copied a slice at a
// time, each slice compressed and hashed while the next is copied.
class PieceSink {
 public:
  explicit PieceSink(const FrameStreaming* stream) : target_(stream) {}

  void write(PyObject* data) {
    if (!open_) raise(PyExc_ValueError, "write to a finished pickle");
    if (PyBytes_CheckExact(data)) {
      add(py::reinterpret_borrow<py::object>(data));
    } else if (PyByteArray_CheckExact(data)) {
      add_copy(PyByteArray_AS_STRING(data), PyByteArray_GET_SIZE(data));
    } else if (PyObject_TypeCheck(data, &PyPickleBuffer_Type)) {
      // The memory exactly as the pickler framed it (it checked that it is contiguous).
      const Py_buffer* view = PyPickleBuffer_GetBuffer(data);
      if (view == nullptr) throw py::error_already_set();
      // The pickler's reference keeps the buffer for the whole call.
      add_copy(static_cast<const char*>(view->buf), view->len);
    } else {
      add(ops::steal(PyBytes_FromObject(data)));
    }
  }

  Serialized finish() {
    open_ = false;
    Serialized out;
    if (stream_) {
      out.size = stream_->size();
      out.streamed = stream_->finish();
      stream_.reset();
      return out;
    }
    out.pieces = std::move(pieces_);
    out.size = size_;
    return out;
  }

  // Drops the frame under way (the pickler failed).
  void close() {
    open_ = false;
    stream_.reset();
    pieces_.clear();
  }

 private:
  static constexpr Py_ssize_t kSlice = Py_ssize_t{8} << 20;

  void add_copy(const char* src, Py_ssize_t n) {
    if (target_ == nullptr || n <= kSlice) {
      add(copy_of(src, n));
      return;
    }
    for (Py_ssize_t at = 0; at < n; at += kSlice) add(copy_of(src + at, std::min(kSlice, n - at)));
  }

  void add(py::object piece) {
    size_ += PyBytes_GET_SIZE(piece.ptr());
    if (stream_) {
      stream_->add(piece);
      return;
    }
    pieces_.push_back(std::move(piece));
    if (target_ != nullptr && size_ >= target_->codec->parallel_min) {
      stream_ = target_->codec->open_encoder(target_->library, target_->hashlib, *target_->out);
      std::vector<py::object> kept;
      kept.swap(pieces_);
      for (py::object& p : kept) {
        stream_->add(p);
        p = py::object();
      }
    }
  }

  const FrameStreaming* target_;
  std::vector<py::object> pieces_;
  Py_ssize_t size_ = 0;
  std::unique_ptr<dump::PayloadEncoder> stream_;
  bool open_ = true;
};

constexpr const char* kSinkName = "zemlon.piece_sink";

PyObject* keep_piece(PyObject* capsule, PyObject* data) {
  auto* sink = static_cast<PieceSink*>(PyCapsule_GetPointer(capsule, kSinkName));
  if (sink == nullptr) return nullptr;
  try {
    sink->write(data);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

void drop_sink(PyObject* capsule) { delete static_cast<PieceSink*>(PyCapsule_GetPointer(capsule, kSinkName)); }

PyMethodDef keep_piece_def = {"write", keep_piece, METH_O, nullptr};

// _pickle.dumps(obj, protocol) and _pickle.Pickler(file, protocol).dump(obj)
// are one routine with one framing: the bytes written are the bytes returned.
// Empty, before anything is pickled, where the file object cannot be made
// (the standard namespace type has been replaced by one that does not keep
// the write function).
std::optional<Serialized> pickled_pieces(py::handle obj, py::handle protocol, const FrameStreaming* stream) {
  auto* state = new PieceSink(stream);
  py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(state, kSinkName, drop_sink));
  if (!capsule) {
    delete state;
    throw py::error_already_set();
  }
  py::object write = ops::steal(PyCFunction_New(&keep_piece_def, capsule.ptr()));
  py::dict fields;
  fields["write"] = write;
  py::object sink = py::module_::import("types").attr("SimpleNamespace")(**fields);
  if (optional_attr(sink, "write").ptr() != write.ptr()) return std::nullopt;
  py::object pickler = optional_attr(loaded_module("_pickle"), "Pickler")(sink, protocol);
  // The capsule may outlive this call (code run by the pickler can keep the
  // write function): the sink then refuses, holding nothing.
  try {
    pickler.attr("dump")(obj);
  } catch (...) {
    state->close();
    throw;
  }
  try {
    return state->finish();
  } catch (...) {
    state->close();
    throw;
  }
}

}  // namespace

Serialized serialize(const Call& c, py::handle obj, py::handle serializer, py::handle protocol,
                     const FrameStreaming* stream) {
  py::object function = c.name("_serialize_obj");
  if (is_exact_str(serializer, "pickle") && stands_for(c, dump::FastPath::pickled_pieces))
    if (auto pieces = pickled_pieces(obj, protocol, stream)) return std::move(*pieces);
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
  py::handle obj = c[kSerializeObj("obj")], serializer = c[kSerializeObj("serializer")],
             protocol = c[kSerializeObj("protocol")];
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("dumps")(obj, py::arg("protocol") = protocol);
  if (ops::equals(serializer, py::str("dill"))) {
    require_library(c, "DILL_AVAILABLE", kNoDill);
    return c.name("dill").attr("dumps")(obj, py::arg("protocol") = protocol);
  }
  raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
}

py::object deserialize_obj(const Call& c) {
  py::handle data = c[kDeserializeObj("data")], serializer = c[kDeserializeObj("serializer")];
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("loads")(data);
  if (ops::equals(serializer, py::str("dill"))) {
    require_library(c, "DILL_AVAILABLE", kNoDill);
    return c.name("dill").attr("loads")(data);
  }
  raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
}

py::object calculate_checksum(const Call& c) {
  return c.name("hashlib").attr("sha256")(c[kCalculateChecksum("data")]).attr("hexdigest")();
}

void define_codecs(py::module_ m) {
  define_function(m, kCompressData, compress_data);
  define_function(m, kDecompressData, decompress_data);
  define_function(m, kSerializeObj, serialize_obj);
  define_function(m, kDeserializeObj, deserialize_obj);
  define_function(m, kCalculateChecksum, calculate_checksum);
}

}  // namespace zemlon::mtdump
