// save_dump: nothing at the destination changes before the whole dump is
// ready (see dump/destination.hpp for how it is replaced). A large payload's
// frame may already be on its way into the new file beside it, which is
// published only at the write step and removed on any failure.
#include "utils/dump/cipher.hpp"
#include "utils/dump/destination.hpp"
#include "utils/dump/io.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {
namespace {

constexpr auto kSaveDump = declare("save_dump",
            {{"obj", "Any"},
             {"path", "Union[str, Path]"},
             {"compression", "Optional[Literal['zstd']]", "zstd"},
             {"protocol", "int", 5},
             {"serializer", "Literal['pickle', 'dill']", "pickle"},
             {"passphrase", "Union[None, str, bytes, Literal['auto']]", None},
             {"meta", "Optional[Dict[str, Any]]", None}},
            "Dict[str, Union[str, Path]]",
            "Write any object to one .mtd file and say how to read it back.\n\n"
            "The object is serialised (serializer \"pickle\" or \"dill\", pickle `protocol`), guarded by the\n"
            "SHA-256 of those bytes, compressed with Zstandard unless compression is None, and encrypted\n"
            "with AES-256-CBC when a passphrase is given: \"auto\" draws a new random key, a str is the\n"
            "Base64 text of a 32-byte key, bytes are the key. A JSON info header records the checksum,\n"
            "the settings, the writing environment and `meta`.\n\n"
            "The file is written whole to a temporary file beside `path` and then renamed over it, with\n"
            "the old file's mode, owner and group, so a failed save leaves any previous dump at `path`\n"
            "untouched. A dump with more than one hard link, or another user's dump whose owner cannot be\n"
            "kept, is rewritten in place instead (as open(path, \"wb\") would), without that guarantee.\n\n"
            "`path` may also be an object storage URL that fsspec knows (\"s3://team/pld.mtd\", gs://,\n"
            "az://, memory://, file://), configured by fsspec and the cloud library's environment, or a\n"
            "upath.UPath carrying its own storage options. The dump is uploaded in parts and published\n"
            "only when complete: on any failure, KeyboardInterrupt included, the upload is aborted and\n"
            "the previous object stays as it was. The result keeps the UPath as \"path\".\n\n"
            "Returns {\"path\": path, \"checksum\": sha256_hex} plus \"passphrase\" (the key as Base64 text)\n"
            "for an encrypted dump. The key is never stored in the file: keep the returned passphrase,\n"
            "and pass the result on as load_dump(**result).");

// A frame kept in memory as zstandard's workers finish it.
class CollectedFrame final : public dump::PayloadOutput {
 public:
  void put(py::object chunk) override { chunks_.push_back(std::move(chunk)); }

  // The payload: the frame with its final header.
  std::vector<py::object> payload(const dump::EncodedEnd& end) {
    std::vector<py::object> out;
    out.reserve(chunks_.size() + 1);
    out.push_back(end.header);
    for (py::object& chunk : chunks_) {
      if (out.size() == 1) {
        py::object rest = ops::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(chunk.ptr()) + end.skip,
                                                               PyBytes_GET_SIZE(chunk.ptr()) - end.skip));
        out.push_back(std::move(rest));
      } else {
        out.push_back(std::move(chunk));
      }
    }
    chunks_.clear();
    return out;
  }

 private:
  std::vector<py::object> chunks_;
};

// Where save_dump's streamed frame goes: straight into the new file beside
// the destination where write_dump would replace it, or up to the store in
// parts, else into memory.
class DumpFrame final : public dump::PayloadOutput {
 public:
  DumpFrame(const Call& c, py::handle path) : c_(c), path_(path) {}

  void put(py::object chunk) override {
    if (!started_) {
      started_ = true;
      file_ = dump::open_streamed(c_, path_, stands_for(c_, dump::FastPath::streamed_save));
      if (file_) file_->provisional = provisional;
    }
    if (file_)
      file_->put(std::move(chunk));
    else
      collected_.put(std::move(chunk));
  }

  // Step 8 for a streamed frame.
  void write(py::handle header, const dump::EncodedEnd& end) {
    if (file_)
      file_->publish(c_, header, end);
    else
      dump::write_dump(c_, path_, header, collected_.payload(end));
  }

 private:
  const Call& c_;
  py::handle path_;
  bool started_ = false;
  std::unique_ptr<dump::StreamedFrame> file_;
  CollectedFrame collected_;
};

py::object base64_text(const Call& c, py::handle key) {
  return c.name("base64").attr("b64encode")(key).attr("decode")("ascii");
}

}  // namespace

std::pair<py::object, py::object> writer_key(const Call& c, py::handle passphrase) {
  py::object key, key_text = py::none();
  int is_auto = PyObject_RichCompareBool(passphrase.ptr(), py::str("auto").ptr(), Py_EQ);
  if (is_auto < 0) throw py::error_already_set();
  if (is_auto) {
    key = c.name("_generate_key")();
    key_text = base64_text(c, key);
  } else {
    key = key_of_passphrase(c, passphrase);
    if (truthy(key)) key_text = base64_text(c, key);
  }
  return {std::move(key), std::move(key_text)};
}

namespace {

py::object save_dump(const Call& c) {
  constexpr auto& P = kSaveDump;
  py::handle obj = c[P("obj")], path = c[P("path")], compression = c[P("compression")], protocol = c[P("protocol")],
             serializer = c[P("serializer")], passphrase = c[P("passphrase")], meta = c[P("meta")];

  // 1. Key: a passphrase is checked before any work is done on the object.
  auto [key, key_text] = writer_key(c, passphrase);

  // 2-5. Serialise, checksum, compress, encrypt. Each stage's input is
  // dropped once the next stage's output exists, so only two adjacent stages
  // of the payload are ever alive together.
  py::object checksum;
  std::vector<py::object> payload;
  bool encrypted = truthy(key);
  // A large payload with the module's own codec on the real libraries is
  // compressed by zstandard's workers as the pickler writes it, while a
  // thread of its own hashes it and another writes the frame to the new file.
  DumpFrame frame(c, path);
  std::optional<dump::EncodedEnd> streamed;
  {
    std::optional<FrameStreaming> streaming;
    if (!encrypted) streaming = frame_streaming(c, compression);
    if (streaming) streaming->out = &frame;
    Serialized serialized = serialize(c, obj, serializer, protocol, streaming ? &*streaming : nullptr);
    if (serialized.streamed) {
      checksum = serialized.streamed->hexdigest;
      streamed = std::move(serialized.streamed);
    } else if (auto hashed = compress_hashed(c, serialized, compression)) {
      checksum = std::move(hashed->hexdigest);
      payload.push_back(std::move(hashed->data));
    } else {
      py::object whole = serialized.whole();
      serialized = Serialized();
      checksum = c.name("_calculate_checksum")(whole);
      payload.push_back(c.name("_compress_data")(whole, compression));
    }
  }
  if (encrypted) payload.front() = c.name("_encrypt_data")(payload.front(), key);

  // 6-7. Info header.
  py::dict info;
  info["version"] = 1;
  info["environment"] = c.name("_get_environment_info")();
  info["modules"] = c.name("_get_loaded_modules_info")();
  py::dict dump;
  dump["checksum"] = checksum;
  dump["compression"] = compression;
  dump["encrypted"] = py::bool_(encrypted);
  dump["serializer"] = serializer;
  py::object datetime = c.name("datetime");
  dump["created_on"] =
      datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc")).attr("isoformat")();
  info["dump"] = dump;
  info["meta"] = truthy(meta) ? py::reinterpret_borrow<py::object>(meta) : py::dict();
  py::object header = c.name("json").attr("dumps")(info, py::arg("indent") = 2).attr("encode")("utf-8");

  // 8. Write.
  if (streamed)
    frame.write(header, *streamed);
  else
    dump::write_dump(c, path, header, payload);

  // 9. Result, shaped as load_dump's keyword arguments.
  py::dict result;
  result["path"] = path;
  result["checksum"] = checksum;
  if (truthy(key_text)) result["passphrase"] = key_text;
  return result;
}

}  // namespace

void define_writer(py::module_ m) {
  define_function(m, kSaveDump, save_dump);
}

}  // namespace zemlon::mtdump
