#include "utils/dump/reader.hpp"

#include "utils/dump/codecs.hpp"
#include "utils/dump/format.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/zstd_codec.hpp"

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

py::object read_payload(const Call& c, py::handle f) {
  py::object read = f.attr("read");
  py::object payload_len_bytes = read(c.name("struct").attr("calcsize")(c.name("PAYLOAD_LEN_FORMAT")));
  py::object payload_len =
      subscript(c.name("struct").attr("unpack")(c.name("PAYLOAD_LEN_FORMAT"), payload_len_bytes), py::int_(0));
  return read_declared(c, f, payload_len);
}

namespace {

// Up to `n` bytes: reads until there are n or the stream ends (an unbuffered
// pipe may hand over fewer bytes than asked while more are on their way).
py::object read_up_to(py::handle read, py::handle n) {
  py::object data = read(n);
  Py_ssize_t want = ops::as_size(n);
  while (!data.is_none() && ops::length(data) < want) {
    py::object more = read(py::int_(want - ops::length(data)));
    if (more.is_none() || ops::length(more) == 0) break;
    data = ops::add(data, more);
  }
  return data.is_none() ? py::object(py::bytes("")) : data;
}

}  // namespace

Outline read_outline(const Call& c, py::handle f, const Source& source) {
  Outline o;
  py::object read = f.attr("read"), struct_ = c.name("struct");
  py::object magic_number = c.name("MAGIC_NUMBER");
  py::object magic = read_up_to(read, py::int_(py::len(magic_number)));
  o.present += ops::length(magic);
  if (!ops::equals(magic, magic_number)) {
    // Fewer bytes than the magic number, and the start of it: cut short.
    if (ops::length(magic) < ops::length(magic_number) && ops::truthy(magic_number.attr("startswith")(magic))) return o;
    raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
  }
  auto length_field = [&](const char* format) -> py::object {
    py::object fmt = c.name(format);
    py::object size = struct_.attr("calcsize")(fmt);
    py::object bytes = read_up_to(read, size);
    o.present += ops::length(bytes);
    if (ops::length(bytes) < ops::as_size(size)) return py::object();
    return subscript(struct_.attr("unpack")(fmt, bytes), py::int_(0));
  };
  o.header_length = length_field("INFO_LEN_FORMAT");
  if (!o.header_length) return o;
  int over = PyObject_RichCompareBool(o.header_length.ptr(), py::int_(dump::kHeaderCap).ptr(), Py_GT);
  if (over < 0) throw py::error_already_set();
  if (over) header_too_large(c, source, o.header_length);
  py::object header = read_declared(c, f, o.header_length);
  o.header_present = ops::length(header);
  o.present += o.header_present;
  if (o.header_present < ops::as_size(o.header_length)) return o;
  py::object text = header.attr("decode")("utf-8");
  header = py::object();
  o.info = c.name("json").attr("loads")(text);
  o.payload_length = length_field("PAYLOAD_LEN_FORMAT");
  return o;
}

Fields read_fields(const Call& c, py::handle f, const Source* cap) {
  Fields out;
  with_block(f, [&](py::handle) {
    out.info = read_header(c, f, cap);
    out.encrypted_data = read_payload(c, f);
  });
  return out;
}

Unsealed unseal(const Call& c, const ReadRequest& r, py::handle info, py::object& encrypted_data,
                bool keep_compressed) {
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
    if (!encrypted_data) unbound("encrypted_data");
    compressed_data = decrypt(encrypted_data, key);
  } else {
    if (!encrypted_data) unbound("encrypted_data");
    compressed_data = encrypted_data;
  }
  encrypted_data = py::object();

  py::object decompress = c.name("_decompress_data");
  py::object compression = ops::item(u.dump_info, "compression");
  // With the module's own codec on the real libraries, decompression and the
  // checksum are one pass over the plaintext; the digest is used only if the
  // checksum function is still the module's own when the literal chain
  // would call it.
  std::optional<dump::Hashed> fused;
  if (r.own_decompress && is_native_function(decompress, r.own_decompress, c.globals) && own_checksum(c, r))
    fused = dump::decompress_hashed(c, compressed_data, compression, r.decompress_tests_flag);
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
  Fields fields = read_fields(c, f, r.cap_header ? &r.source : nullptr);
  f = py::object();  // a closed in-memory stream still holds the response body
  if (!fields.info) unbound("info");
  Verified v{std::move(fields.info), {}};
  v.payload = unseal(c, r, v.info, fields.encrypted_data, keep_compressed);
  return v;
}

py::object read_dump(const Call& c, const ReadRequest& r) {
  Verified v = read_verified(c, r);
  py::object obj = deserialise(c, v.payload);

  if (r.return_info && truthy(r.return_info)) return py::make_tuple(obj, v.info);
  return obj;
}

}  // namespace zemlon::dump
