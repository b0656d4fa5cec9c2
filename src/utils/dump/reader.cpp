#include "utils/dump/reader.hpp"

#include "utils/dump/codecs.hpp"
#include "utils/dump/format.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/prefetch.hpp"
#include "utils/dump/zstd_codec.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zemlon::dump {
namespace {

bool own_checksum(const Call& c, const ReadRequest& r) {
  py::object f = lookup_if_bound(c.globals, "_calculate_checksum");
  return r.own_checksum && f && is_native_function(f, r.own_checksum, c.globals);
}

bool hashlib_unchanged(const Call& c) {
  py::object hashlib = lookup_if_bound(c.globals, "hashlib");
  return hashlib && zstd_codec::real_hashlib(hashlib);
}

[[noreturn]] void header_too_large(const Call& c, const Source& source, py::handle length) {
  py::object text = py::str("The info header of ") + source.shown(c) +
                    message(" declares ", length,
                            " bytes, more than a dump header may have (" + std::to_string(dump::kHeaderCap) + ").");
  raise(c.name("MTDFormatError"), text);
}

}  // namespace

py::object read_header(const Call& c, py::handle f, const Source* cap) {
  py::object read = f.attr("read");
  py::object magic = read(py::len(c.name("MAGIC_NUMBER")));
  if (PyObject_RichCompareBool(magic.ptr(), c.name("MAGIC_NUMBER").ptr(), Py_NE) != 0) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
  }

  py::object info_len_bytes = read(c.name("struct").attr("calcsize")(c.name("INFO_LEN_FORMAT")));
  py::object info_len = subscript(c.name("struct").attr("unpack")(c.name("INFO_LEN_FORMAT"), info_len_bytes), py::int_(0));
  if (cap != nullptr) {
    int over = PyObject_RichCompareBool(info_len.ptr(), py::int_(dump::kHeaderCap).ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (over) header_too_large(c, *cap, info_len);
  }
  py::object info_json_bytes = read_declared(c, f, info_len);
  py::object text = info_json_bytes.attr("decode")("utf-8");
  info_json_bytes = py::object();
  return c.name("json").attr("loads")(text);
}

namespace {
py::object read_payload_length(const Call& c, py::handle f) {
  py::object payload_len_bytes = f.attr("read")(c.name("struct").attr("calcsize")(c.name("PAYLOAD_LEN_FORMAT")));
  return subscript(c.name("struct").attr("unpack")(c.name("PAYLOAD_LEN_FORMAT"), payload_len_bytes), py::int_(0));
}
}  // namespace

py::object read_payload(const Call& c, py::handle f) { return read_declared(c, f, read_payload_length(c, f)); }

Fields read_fields(const Call& c, py::handle f, const Source* cap) {
  Fields out;
  with_block(f, [&](py::handle) {
    out.info = read_header(c, f, cap);
    out.encrypted_data = read_payload(c, f);
  });
  return out;
}

Unsealed unseal(const Call& c, const ReadRequest& r, py::handle info, py::object& encrypted_data,
                bool keep_compressed, zstd_codec::ArrivingBytes* arriving) {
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
  // With the module's own codec on the real libraries, decompression and the
  // checksum are one pass over the plaintext (decoding what has arrived of a
  // payload still being read); the digest is used only if the checksum
  // function is still the module's own when the literal chain would call it.
  std::optional<dump::Hashed> fused;
  bool own_steps =
      r.own_decompress && is_native_function(decompress, r.own_decompress, c.globals) && own_checksum(c, r);
  if (own_steps && arriving)
    fused = dump::decompress_hashed(c, *arriving, compression, r.decompress_tests_flag);
  else if (own_steps)
    fused = dump::decompress_hashed(c, compressed_data, compression, r.decompress_tests_flag);
  if (!fused && arriving) compressed_data = arriving->whole();
  u.serialized_data = fused ? std::move(fused->data) : decompress(compressed_data, compression);
  if (keep_compressed) u.compressed_data = std::move(compressed_data);
  compressed_data = py::object();

  py::object checksum_to_verify =
      truthy(r.checksum) ? py::reinterpret_borrow<py::object>(r.checksum) : ops::item(u.dump_info, "checksum");
  py::object actual_checksum = fused && own_checksum(c, r) && hashlib_unchanged(c)
                                   ? std::move(fused->hexdigest)
                                   : c.name("_calculate_checksum")(u.serialized_data);
  int differ = PyObject_RichCompareBool(actual_checksum.ptr(), checksum_to_verify.ptr(), Py_NE);
  if (differ < 0) throw py::error_already_set();
  if (differ) {
    py::str head = message("Checksum mismatch: expected ", checksum_to_verify, ", got ");
    PyObject* text = PyUnicode_Concat(head.ptr(), py::str(actual_checksum).ptr());
    if (text == nullptr) throw py::error_already_set();
    raise(c.name("MTDChecksumError"), py::reinterpret_steal<py::str>(text));
  }
  u.checksum = std::move(actual_checksum);
  return u;
}

py::object deserialise(const Call& c, Unsealed& u) {
  py::object deserialize = c.name("_deserialize_obj");
  py::object serializer = ops::item(u.dump_info, "serializer");
  py::object obj = deserialize(u.serialized_data, serializer);
  u.serialized_data = py::object();
  return obj;
}

Verified read_verified(const Call& c, const ReadRequest& r, bool keep_compressed) {
  py::object f = r.source.open(c);
  Fields fields;
  std::unique_ptr<PayloadPrefetch> arriving;
  // A large local payload that load_dump decodes itself is read by a thread
  // of its own while the decoder follows; the stream is closed as before.
  const bool overlap = r.own_decompress && !keep_compressed && r.source.kind() == Kind::kLocal;
  with_block(f, [&](py::handle) {
    fields.info = read_header(c, f, r.cap_header ? &r.source : nullptr);
    if (!overlap) {
      fields.encrypted_data = read_payload(c, f);
      return;
    }
    py::object payload_len = read_payload_length(c, f);
    arriving = PayloadPrefetch::start(c, f, payload_len);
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
  py::object obj = deserialise(c, v.payload);

  if (r.return_info && truthy(r.return_info)) return py::make_tuple(obj, v.info);
  return obj;
}

}  // namespace zemlon::dump
