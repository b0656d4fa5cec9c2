#include "utils/dump/reader.hpp"

#include "utils/dump/cipher.hpp"
#include "utils/dump/codecs.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/pickle_adopt.hpp"
#include "utils/dump/prefetch.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zemlon::dump {
namespace {

bool own_checksum(const Call& c, const ReadRequest& r) {
  py::object f = lookup_if_bound(c.globals, "_calculate_checksum");
  return r.own_checksum && f && is_native_function(f, r.own_checksum, c.globals);
}

bool hashlib_unchanged(const Call& c) {
  py::object hashlib = lookup_if_bound(c.globals, "hashlib");
  return hashlib && original_hashlib(hashlib);
}

void compare_checksums(const Call& c, py::handle checksum_to_verify, py::handle actual_checksum) {
  int differ = PyObject_RichCompareBool(actual_checksum.ptr(), checksum_to_verify.ptr(), Py_NE);
  if (differ < 0) throw py::error_already_set();
  if (differ) {
    py::str head = message("Checksum mismatch: expected ", checksum_to_verify, ", got ");
    PyObject* text = PyUnicode_Concat(head.ptr(), py::str(actual_checksum).ptr());
    if (text == nullptr) throw py::error_already_set();
    raise(c.name("MTDChecksumError"), py::reinterpret_steal<py::str>(text));
  }
}

// Whether `_deserialize_obj` would hand a payload of `serializer` to the
// real pickle.loads: the module's own function, bound in the namespace, for
// a "pickle" payload.
bool unpickles_itself(const Call& c, Body own_deserialize, py::handle serializer) {
  if (own_deserialize == nullptr || !serializer || !PyUnicode_CheckExact(serializer.ptr()) ||
      PyUnicode_CompareWithASCIIString(serializer.ptr(), "pickle") != 0)
    return false;
  py::object f = lookup_if_bound(c.globals, "_deserialize_obj"), pickle = lookup_if_bound(c.globals, "pickle");
  return f && is_native_function(f, own_deserialize, c.globals) && pickle && real_pickle(pickle);
}

// The header's serializer, read without raising (the literal chain reads it
// later, and raises there).
py::object serializer_of(py::handle dump_info) {
  if (!PyDict_CheckExact(dump_info.ptr())) return py::object();
  PyObject* v = PyDict_GetItemString(dump_info.ptr(), "serializer");  // borrowed; str keys run no code
  return v != nullptr ? py::reinterpret_borrow<py::object>(v) : py::object();
}

}  // namespace

Fields read_fields(const Call& c, py::handle f, const Source* cap) {
  Fields out;
  with_block(f, [&](py::handle) {
    out.info = read_header(c, f, cap);
    out.encrypted_data = read_payload(c, f);
  });
  return out;
}

Unsealed unseal(const Call& c, const ReadRequest& r, py::handle info, py::object& encrypted_data,
                bool keep_compressed, ArrivingBytes* arriving) {
  Unsealed u;
  u.dump_info = ops::item(info, "dump");
  py::object is_encrypted = ops::item(u.dump_info, "encrypted");
  py::object key = c.name("_prepare_key")(r.passphrase);
  bool encrypted = truthy(is_encrypted);
  if (encrypted && !truthy(key)) raise(c.name("MTDDecryptionError"), "File is encrypted, but no passphrase was provided.");

  // Each stage's input is dropped as soon as the next stage holds its output,
  // so at most two adjacent stages of the payload are alive at once.
  py::object compressed_data;
  if (encrypted) {
    py::object decrypt = c.name("_decrypt_data");
    if (arriving) encrypted_data = arriving->whole();
    if (!encrypted_data) unbound("encrypted_data");
    compressed_data = decrypt(encrypted_data, key);
    arriving = nullptr;
  } else {
    if (!encrypted_data && !arriving) unbound("encrypted_data");
    compressed_data = encrypted_data;
  }
  encrypted_data = py::object();

  py::object decompress = c.name("_decompress_data");
  py::object compression = ops::item(u.dump_info, "compression");
  if (r.cap_window)
    bound_window(c, arriving ? arriving->head(static_cast<Py_ssize_t>(kHeadMax)) : compressed_data, compression,
                 r.source.shown(c));
  // With the module's own codec on the real libraries, decompression and the
  // checksum are one pass over the plaintext (decoding what has arrived of a
  // payload still being read); the digest is used only if the checksum
  // function is still the module's own when the literal chain would call it.
  std::optional<dump::Hashed> fused;
  bool own_steps =
      r.own_decompress && is_native_function(decompress, r.own_decompress, c.globals) && own_checksum(c, r);
  Plain plain;
  if (unpickles_itself(c, r.own_deserialize, serializer_of(u.dump_info))) {
    plain.bytearray = true;
    plain.lead = adoption_lead();
    plain.while_hashing = [&u](const char* content, Py_ssize_t size) { u.early = copy_early(content, size); };
  }
  if (own_steps && arriving)
    fused = dump::decompress_hashed(c, *arriving, compression, r.decompress_tests_flag, plain);
  else if (own_steps)
    fused = dump::decompress_hashed(c, compressed_data, compression, r.decompress_tests_flag, plain);
  if (!fused && arriving) compressed_data = arriving->whole();
  u.serialized_data = fused ? std::move(fused->data) : decompress(compressed_data, compression);
  if (keep_compressed) u.compressed_data = std::move(compressed_data);
  compressed_data = py::object();

  py::object checksum_to_verify =
      truthy(r.checksum) ? py::reinterpret_borrow<py::object>(r.checksum) : ops::item(u.dump_info, "checksum");
  py::object actual_checksum = fused && own_checksum(c, r) && hashlib_unchanged(c)
                                   ? std::move(fused->hexdigest)
                                   : c.name("_calculate_checksum")(u.serialized_data);
  compare_checksums(c, checksum_to_verify, actual_checksum);
  u.checksum = std::move(actual_checksum);
  return u;
}

py::object deserialise(const Call& c, Unsealed& u, Body own_deserialize) {
  py::object deserialize = c.name("_deserialize_obj");
  py::object serializer = ops::item(u.dump_info, "serializer");
  if (PyByteArray_CheckExact(u.serialized_data.ptr())) {
    py::object payload = std::move(u.serialized_data);
    if (unpickles_itself(c, own_deserialize, serializer))
      return loads_adopting(c.name("pickle"), std::move(payload), std::move(u.early));
    // The names changed after the payload was decoded.
    u.serialized_data = ops::steal(PyBytes_FromObject(payload.ptr()));
  }
  py::object obj = deserialize(u.serialized_data, serializer);
  u.serialized_data = py::object();
  return obj;
}

Verified read_verified(const Call& c, const ReadRequest& r, bool keep_compressed) {
  py::object f = r.source.open(c);
  Fields fields;
  std::unique_ptr<PayloadPrefetch> arriving;
  // A large payload of a file or a store object that load_dump decodes
  // itself is read by a thread of its own while the decoder follows; the
  // stream is closed when the block ends.
  const bool overlap = r.own_decompress && !keep_compressed && r.source.kind() != Kind::kHttp;
  with_block(f, [&](py::handle) {
    fields.info = read_header(c, f, r.cap_header ? &r.source : nullptr);
    if (!overlap) {
      fields.encrypted_data = read_payload(c, f);
      return;
    }
    py::object payload_len = read_payload_length(c, f);
    arriving = r.source.prefetch(c, f, payload_len);
    if (!arriving) fields.encrypted_data = read_declared(c, f, payload_len);
  });
  f = py::object();  // a closed in-memory stream still holds the response body
  if (!fields.info) unbound("info");
  Verified v{std::move(fields.info), {}};
  v.payload = unseal(c, r, v.info, fields.encrypted_data, keep_compressed, arriving.get());
  return v;
}

py::object read_dump(const Call& c, const ReadRequest& r) {
  Verified v = read_verified(c, r);
  py::object obj = deserialise(c, v.payload, r.own_deserialize);

  if (r.return_info && truthy(r.return_info)) return py::make_tuple(obj, v.info);
  return obj;
}

namespace {

// What verify_streamed reads and decrypts at a time.
constexpr Py_ssize_t kVerifyPiece = Py_ssize_t{1} << 20;

// The module's own function is bound under `name`.
bool own_function(const Call& c, const char* name, Body body) {
  py::object f = lookup_if_bound(c.globals, name);
  return body && f && is_native_function(f, body, c.globals);
}

bool library_object(const char* module, const char* attr, py::handle value) {
  py::object m = loaded_module(module);
  return m && value && optional_attr(m, attr).ptr() == value.ptr();
}

// The names _decrypt_data builds its cipher from are the cryptography
// library's own, and the module says it has them.
bool real_cipher(const Call& c) {
  auto bound = [&](const char* name) { return lookup_if_bound(c.globals, name); };
  py::object iv_size = bound("IV_SIZE");
  return bound("CRYPTOGRAPHY_AVAILABLE").ptr() == Py_True && iv_size && PyLong_CheckExact(iv_size.ptr()) &&
         PyLong_AsLong(iv_size.ptr()) == 16 &&
         library_object("cryptography.hazmat.primitives.ciphers", "Cipher", bound("Cipher")) &&
         library_object("cryptography.hazmat.primitives.ciphers", "algorithms", bound("algorithms")) &&
         library_object("cryptography.hazmat.primitives.ciphers", "modes", bound("modes")) &&
         library_object("cryptography.hazmat.primitives", "padding", bound("padding")) &&
         library_object("cryptography.hazmat.backends", "default_backend", bound("default_backend"));
}

// The stages after the header, run on the payload as it is read: decryption
// (the IV, then the cipher and the unpadder, piece by piece), decompression
// of the one frame, and the SHA-256 of what comes out. Failures keep the
// literal chain's order: the payload is decrypted to its end before the
// decoder's verdict is asked for, so a wrong key still reports the key.
class PayloadStream {
 public:
  // `codec`: the payload's codec (its library the original), or nullptr for
  // an uncompressed payload.
  PayloadStream(const Call& c, py::object key, const Codec* codec, py::object library)
      : c_(c), key_(std::move(key)), codec_(codec), library_(std::move(library)),
        hash_(c.name("hashlib").attr("sha256")()), update_(hash_.attr("update")), keep_raw_(codec != nullptr) {}

  // Reads up to `want` payload bytes from the stream `f`. Returns the hex digest of
  // the plaintext, or nothing when the frame is one the stream decoder does
  // not take: raw() then holds the whole payload for the literal stages.
  std::optional<py::object> run(py::handle f, Py_ssize_t want) {
    py::object read = f.attr("read");
    Py_ssize_t left = want;
    while (left > 0) {
      py::object piece = read(py::int_(std::min(left, kVerifyPiece)));
      Py_ssize_t n = ops::length(piece);
      if (n == 0) break;
      left -= n;
      if (keep_raw_) raw_.push_back(piece);
      take(piece);
      if (whole_) {
        // The rest as it comes, for the literal stages.
        if (left > 0) raw_.push_back(read_declared(c_, f, py::int_(left)));
        return std::nullopt;
      }
    }
    if (key_) finish_decryption();
    if (codec_ && !frame_ && !whole_) decide();
    if (whole_) return std::nullopt;
    if (frame_) frame_->finish();
    return hash_.attr("hexdigest")();
  }

  py::object raw() const {
    py::list pieces;
    for (const py::object& p : raw_) pieces.append(p);
    return py::bytes("").attr("join")(pieces);
  }

 private:
  void take(py::handle piece) {
    if (!key_) {
      plaintext(piece);
      return;
    }
    py::object rest = py::reinterpret_borrow<py::object>(piece);
    if (!decryptor_) {
      // The IV first: the first IV_SIZE bytes of the payload.
      Py_ssize_t need = 16 - ops::length(iv_);
      Py_ssize_t n = ops::length(rest);
      iv_ = iv_ + rest[py::slice(0, std::min(need, n), 1)];
      if (n <= need) {
        if (ops::length(iv_) == 16) start_decryption();
        return;
      }
      rest = rest[py::slice(need, n, 1)];
      start_decryption();
    }
    py::object out = unpadder_.attr("update")(decryptor_.attr("update")(rest));
    plaintext(out);
  }

  void start_decryption() {
    decryptor_ = aes_cbc(c_, key_, iv_).attr("decryptor")();
    unpadder_ = pkcs7(c_).attr("unpadder")();
  }

  void finish_decryption() {
    if (!decryptor_) raise(c_.name("MTDFormatError"), "Invalid encrypted data length.");
    try {
      plaintext(unpadder_.attr("update")(decryptor_.attr("finalize")()));
      plaintext(unpadder_.attr("finalize")());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      raise(c_.name("MTDDecryptionError"), "Decryption failed. The key may be incorrect or the data may be corrupt.",
            e.value());
    }
  }

  void plaintext(py::handle piece) {
    if (whole_ || ops::length(piece) == 0) return;
    if (!codec_) {
      ops::call(update_, piece);
      return;
    }
    if (!frame_) {
      head_.push_back(py::reinterpret_borrow<py::object>(piece));
      head_size_ += ops::length(piece);
      if (head_size_ >= static_cast<Py_ssize_t>(kHeadMax)) decide();
      return;
    }
    feed(piece);
  }

  // From the frame's first bytes: stream it, or leave it to the literal stages.
  void decide() {
    py::list pieces;
    for (const py::object& p : head_) pieces.append(p);
    py::object head = py::bytes("").attr("join")(pieces);
    Py_ssize_t n = std::min<Py_ssize_t>(ops::length(head), static_cast<Py_ssize_t>(kHeadMax));
    frame_ = codec_->open_stream(library_, head[py::slice(0, n, 1)], update_);
    if (!frame_) {
      whole_ = true;
      return;
    }
    keep_raw_ = false;
    raw_.clear();
    head_.clear();
    feed(head);
  }

  void feed(py::handle piece) { frame_->feed(piece); }

  const Call& c_;
  py::object key_;  // empty for a payload that is not encrypted
  const Codec* codec_;
  py::object library_;
  py::object hash_, update_;
  bool keep_raw_;
  std::vector<py::object> raw_;
  py::object iv_ = py::bytes("");
  py::object decryptor_, unpadder_;
  std::vector<py::object> head_;
  Py_ssize_t head_size_ = 0;
  std::unique_ptr<StreamDecoder> frame_;
  bool whole_ = false;
};

// dump_info["encrypted"] and the codec of dump_info["compression"] (nullptr
// for None) when the header is the plain JSON object of a dump and the stages
// they name can be streamed: the original cipher, and a codec of the table
// with a stream decoder on its original library (set in `library`).
bool streamable_header(const Call& c, const ReadRequest& r, py::handle info, bool& encrypted, const Codec*& codec,
                       py::object& library) {
  if (!PyDict_CheckExact(info.ptr())) return false;
  PyObject* dump = PyDict_GetItemString(info.ptr(), "dump");  // borrowed; no Python code runs below
  if (dump == nullptr || !PyDict_CheckExact(dump)) return false;
  PyObject* flag = PyDict_GetItemString(dump, "encrypted");
  PyObject* compression = PyDict_GetItemString(dump, "compression");
  if (flag == nullptr || compression == nullptr) return false;
  if (!PyBool_Check(flag)) return false;
  encrypted = flag == Py_True;
  codec = nullptr;
  if (compression != Py_None) {
    codec = exact_codec(compression);
    if (codec == nullptr || codec->open_stream == nullptr) return false;
  }
  if (encrypted && !real_cipher(c)) return false;
  if (codec == nullptr) return true;
  library = original_library(c, *codec, r.decompress_tests_flag);
  return static_cast<bool>(library);
}

}  // namespace

py::object verify_streamed(const Call& c, const ReadRequest& r) {
  if (!own_function(c, "_prepare_key", r.own_prepare_key) || !own_function(c, "_decrypt_data", r.own_decrypt) ||
      !own_function(c, "_decompress_data", r.own_decompress) || !own_checksum(c, r) || !hashlib_unchanged(c))
    return read_verified(c, r).info;

  py::object f = r.source.open(c);
  py::object info, raw, digest;
  with_block(f, [&](py::handle) {
    info = read_header(c, f, r.cap_header ? &r.source : nullptr);
    bool encrypted = false;
    const Codec* codec = nullptr;
    py::object library;
    if (!streamable_header(c, r, info, encrypted, codec, library)) {
      raw = read_payload(c, f);
      return;
    }
    py::object payload_len = read_payload_length(c, f);
    int overflow = 0;
    long long want = PyLong_Check(payload_len.ptr()) ? PyLong_AsLongLongAndOverflow(payload_len.ptr(), &overflow) : -1;
    if (want == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (want < 0 || overflow != 0 || want > PY_SSIZE_T_MAX) {
      raw = read_declared(c, f, payload_len);
      return;
    }
    // The key and its absence, as unseal checks them.
    py::object key = c.name("_prepare_key")(r.passphrase);
    if (encrypted && !truthy(key)) raise(c.name("MTDDecryptionError"), "File is encrypted, but no passphrase was provided.");
    PayloadStream stream(c, encrypted ? key : py::object(), codec, library);
    // A store object's payload arrives as one sequential read, a few pieces
    // ahead of the stages; read piece by piece from `f` it would cost a
    // request a piece.
    std::unique_ptr<StreamedPayload> streamed = r.source.stream(c, f, payload_len);
    py::object from = streamed ? streamed->source() : py::reinterpret_borrow<py::object>(f);
    if (std::optional<py::object> hex = stream.run(from, static_cast<Py_ssize_t>(want)))
      digest = std::move(*hex);
    else
      raw = stream.raw();
  });
  f = py::object();
  if (!info) unbound("info");
  if (raw) {
    unseal(c, r, info, raw);
    return info;
  }
  py::object dump_info = ops::item(info, "dump");
  py::object checksum_to_verify =
      truthy(r.checksum) ? py::reinterpret_borrow<py::object>(r.checksum) : ops::item(dump_info, "checksum");
  compare_checksums(c, checksum_to_verify, digest);
  return info;
}

}  // namespace zemlon::dump
