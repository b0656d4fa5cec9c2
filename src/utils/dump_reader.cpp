/*
 * Reads a .mtd dump from a URL, a store or a local file: a magic number, a length-prefixed JSON
 * info block and a length-prefixed payload. read_verified opens and reads the source, then unseal
 * decrypts, decompresses and checks the checksum, and deserialise turns the plaintext into an
 * object. read_dump chains those three steps. The helpers and constants are looked up through c,
 * so a replaced module global takes part. Each stage lets go of its input once the next one holds
 * its output.
 */
#include "utils/dump_reader.hpp"

#include "utils/dump_io.hpp"
#include "utils/dump_store.hpp"
#include "utils/dump_url.hpp"
#include "utils/mtdump/bodies.hpp"
#include "utils/zstd_codec.hpp"

#include <optional>

namespace zemlon {

bool is_url(py::handle path) {
  // A path that is not a str, such as bytes or a path object, never counts as a URL.
  if (!PyUnicode_Check(path.ptr())) return false;
  py::object startswith = path.attr("startswith");
  return truthy(startswith("http://")) || truthy(startswith("https://"));
}

// Raises the error Python gives for a local read before it was assigned, used when a with body
// never reached its assignment.
void unbound(const char* name) {
  PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
               name);
  throw py::error_already_set();
}

namespace {

// One GET; the response is closed before any of the body is parsed. The body
// is handed to an in-memory stream without a copy.
py::object fetch(const Call& c, py::handle path, py::handle storage_options) {
  py::object req = url_request(c, path, storage_options);
  py::object f;
  with_block(open_url(c, req, storage_options), [&](py::handle response) {
    py::object bytes_io = c.name("io").attr("BytesIO");
    f = bytes_io(read_body(c, response));
  });
  if (!f) unbound("f");
  return f;
}

bool own_checksum(const Call& c) {
  py::object f = lookup_if_bound(c.globals, "_calculate_checksum");
  // True only while the global still names the module's native function, so a user replacement
  // turns off the fused digest.
  return f && is_native_function(f, mtdump::calculate_checksum, c.globals);
}

bool hashlib_unchanged(const Call& c) {
  py::object hashlib = lookup_if_bound(c.globals, "hashlib");
  return hashlib && zstd_codec::real_hashlib(hashlib);
}

}  // namespace

py::object open_source(const Call& c, py::handle path, py::handle storage_options) {
  if (is_url(path)) return fetch(c, path, storage_options);
  if (store::is_store(path)) return store::open_read(c, path, storage_options);
  return c.name("open")(path, "rb");
}

py::object read_header(const Call& c, py::handle f) {
  py::object read = f.attr("read");
  py::object magic = read(py::len(c.name("MAGIC_NUMBER")));
  // The compare returns -1 on failure, hence the error check; a short read gives unequal bytes and
  // so a format error.
  if (PyObject_RichCompareBool(magic.ptr(), c.name("MAGIC_NUMBER").ptr(), Py_NE) != 0) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
  }

  py::object info_len_bytes = read(c.name("struct").attr("calcsize")(c.name("INFO_LEN_FORMAT")));
  py::object info_len = subscript(c.name("struct").attr("unpack")(c.name("INFO_LEN_FORMAT"), info_len_bytes), py::int_(0));
  // read_declared caps the declared length at what the stream can supply, so a false length does
  // not allocate its full size up front.
  py::object info_json_bytes = read_declared(c, f, info_len);
  py::object text = info_json_bytes.attr("decode")("utf-8");
  // The raw bytes are dropped before parsing, so only the text and the parsed result are alive.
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

Fields read_fields(const Call& c, py::handle f) {
  Fields out;
  with_block(f, [&](py::handle) {
    out.info = read_header(c, f);
    // Both reads happen inside one with block, so the file is closed after the payload has been
    // read.
    out.encrypted_data = read_payload(c, f);
  });
  return out;
}

Unsealed unseal(const Call& c, const DumpSource& s, py::handle info, py::object& encrypted_data,
                bool keep_compressed) {
  Unsealed u;
  u.dump_info = ops::item(info, "dump");
  py::object is_encrypted = ops::item(u.dump_info, "encrypted");
  // _prepare_key is called even for an unencrypted dump, so its errors appear either way.
  py::object key = c.name("_prepare_key")(s.passphrase);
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
  // Clearing the caller's reference lets the encrypted bytes be freed once decryption is done.
  encrypted_data = py::object();

  py::object decompress = c.name("_decompress_data");
  py::object compression = ops::item(u.dump_info, "compression");
  // With the module's own codec on the real libraries, decompression and the
  // checksum are one pass over the plaintext; the digest is used only if the
  // checksum function is still the module's own when the literal chain
  // would call it.
  std::optional<zstd_codec::Hashed> fused;
  // The fused path needs a known native decompress, that global still bound to it, and the native
  // checksum.
  if (s.own_decompress && is_native_function(decompress, s.own_decompress, c.globals) && own_checksum(c))
    fused = mtdump::decompress_hashed(c, compressed_data, compression, s.decompress_tests_flag);
  u.serialized_data = fused ? std::move(fused->data) : decompress(compressed_data, compression);
  if (keep_compressed) u.compressed_data = std::move(compressed_data);
  compressed_data = py::object();

  py::object checksum_to_verify =
      truthy(s.checksum) ? py::reinterpret_borrow<py::object>(s.checksum) : ops::item(u.dump_info, "checksum");
  // Both checks run again after decompression; if either global was replaced meanwhile, the
  // replacement computes the digest instead.
  py::object actual_checksum = fused && own_checksum(c) && hashlib_unchanged(c)
                                   ? std::move(fused->hexdigest)
                                   : c.name("_calculate_checksum")(u.serialized_data);
  // The result is -1 when the comparison itself raised.
  int differ = PyObject_RichCompareBool(actual_checksum.ptr(), checksum_to_verify.ptr(), Py_NE);
  if (differ < 0) throw py::error_already_set();
  if (differ) {
    py::str head = message("Checksum mismatch: expected ", checksum_to_verify, ", got ");
    // Concatenating str(actual_checksum) keeps any string subclass from changing the message's
    // formatting.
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
  // The serialized bytes are released as soon as the object exists.
  u.serialized_data = py::object();
  return obj;
}

Verified read_verified(const Call& c, const DumpSource& s, bool keep_compressed) {
  py::object f = open_source(c, s.path, s.storage_options);
  Fields fields = read_fields(c, f);
  f = py::object();  // a closed in-memory stream still holds the response body
  if (!fields.info) unbound("info");
  Verified v{std::move(fields.info), {}};
  v.payload = unseal(c, s, v.info, fields.encrypted_data, keep_compressed);
  return v;
}

py::object read_dump(const Call& c, const DumpSource& s) {
  Verified v = read_verified(c, s);
  py::object obj = deserialise(c, v.payload);

  // return_info can be a null handle, so it is checked before its truth value is asked for.
  if (s.return_info && truthy(s.return_info)) return py::make_tuple(obj, v.info);
  return obj;
}

}  // namespace zemlon
