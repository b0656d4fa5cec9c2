// Keys and AES-256-CBC: a passphrase is the key itself (raw or Base64), never stretched.
#include "utils/mtdump/bodies.hpp"

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/cipher.hpp"

namespace zemlon::mtdump {
namespace {

constexpr auto kGenerateKey = declare("_generate_key", "bytes",
            "A new random 32-byte AES-256 key from os.urandom.\n\n"
            "Raises ImportError when the cryptography library is not installed.");

constexpr const char* kNoCryptography =
    "cryptography is not installed. Please install it with 'pip install cryptography'";

// A stream object used once: update(whole input) joined with finalize().
py::object run_whole(py::handle stream, py::handle input) {
  py::object head = stream.attr("update")(input);
  return head + stream.attr("finalize")();
}

// data[start:stop] with either bound None, as the subscript would take it.
py::object slice_of(py::handle data, py::handle start, py::handle stop) {
  PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (s == nullptr) throw py::error_already_set();
  py::object sl = py::reinterpret_steal<py::object>(s);
  return subscript(data, sl);
}

}  // namespace

void require_library(const Call& c, const char* flag, const char* message) {
  if (!ops::truthy(c.name(flag))) raise(PyExc_ImportError, message);
}

py::object generate_key(const Call& c) {
  require_library(c, "CRYPTOGRAPHY_AVAILABLE", kNoCryptography);
  return c.name("os").attr("urandom")(c.name("AES_KEY_SIZE"));
}

py::object prepare_key(const Call& c) {
  py::handle passphrase = c[kPrepareKey("passphrase")];
  if (passphrase.is_none()) return py::none();

  py::object key;
  if (PyUnicode_Check(passphrase.ptr())) {
    // Lenient decoding on purpose: Base64 keys are often pasted with line
    // breaks or spaces, which the decoder drops before checking the padding.
    try {
      key = c.name("base64").attr("b64decode")(passphrase);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      raise(PyExc_ValueError, "Invalid base64-encoded string for passphrase.", e.value());
    }
  } else if (PyBytes_Check(passphrase.ptr())) {
    key = py::reinterpret_borrow<py::object>(passphrase);
  } else {
    raise(PyExc_TypeError, "Passphrase must be None, str, or bytes.");
  }

  py::object size = c.name("AES_KEY_SIZE");
  if (py::int_(py::len(key)).not_equal(size)) raise(PyExc_ValueError, message("Encryption key must be ", size, " bytes long."));
  return key;
}

py::object encrypt_data(const Call& c) {
  require_library(c, "CRYPTOGRAPHY_AVAILABLE", kNoCryptography);
  py::handle data = c[kEncryptData("data")], key = c[kEncryptData("key")];
  if (!PyBytes_CheckExact(data.ptr())) {
    py::object padded = run_whole(pkcs7(c).attr("padder")(), data);
    py::object iv = c.name("os").attr("urandom")(c.name("IV_SIZE"));
    py::object encryptor = aes_cbc(c, key, iv).attr("encryptor")();
    return iv + run_whole(encryptor, padded);
  }
  // Only the final partial block needs padding: the whole blocks go to the
  // cipher straight from the caller's bytes, and IV and ciphertext are
  // written into the one result.
  Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
  py::memoryview whole(py::reinterpret_borrow<py::object>(data));
  Py_ssize_t full = n - n % 16;
  py::bytes partial(PyBytes_AS_STRING(data.ptr()) + full, static_cast<size_t>(n - full));
  py::object last = run_whole(pkcs7(c).attr("padder")(), partial);
  Py_ssize_t tail = ops::length(last);
  py::object iv = c.name("os").attr("urandom")(c.name("IV_SIZE"));
  py::object encryptor = aes_cbc(c, key, iv).attr("encryptor")();
  Py_ssize_t iv_len = ops::length(iv);
  // update_into wants room for one block beyond its input.
  BytesBuilder out(iv_len + full + tail + 15);
  Py_ssize_t at = out.copy_in(0, iv);
  at += BytesBuilder::written(
      encryptor.attr("update_into")(slice_of(whole, py::none(), py::int_(full)), out.window(at, at + full + 15)),
      full + 15);
  at += BytesBuilder::written(encryptor.attr("update_into")(last, out.window(at, at + tail + 15)), tail + 15);
  py::object rest = encryptor.attr("finalize")();
  at += out.copy_in(at, rest);
  return out.finish(at);
}

py::object decrypt(const Call& c, bool test_library) {
  if (test_library) require_library(c, "CRYPTOGRAPHY_AVAILABLE", kNoCryptography);
  py::handle data = c[kDecryptData("data")], key = c[kDecryptData("key")];
  py::object iv_size = c.name("IV_SIZE");
  if (py::int_(py::len(data)) < iv_size) raise(c.name("MTDFormatError"), "Invalid encrypted data length.");

  py::object iv = slice_of(data, py::none(), iv_size);
  // A plain bytes payload is read through a view rather than copied: it can
  // be the whole dump. Anything else is sliced as the subscript would.
  py::object source = PyBytes_CheckExact(data.ptr())
                          ? py::object(py::memoryview(py::reinterpret_borrow<py::object>(data)))
                          : py::reinterpret_borrow<py::object>(data);
  py::object ct = slice_of(source, iv_size, py::none());

  // Building the cipher is outside the translation: a key AES refuses is the
  // caller's error, not a damaged dump.
  py::object decryptor = aes_cbc(c, key, iv).attr("decryptor")();
  try {
    if (!PyBytes_CheckExact(data.ptr())) {
      py::object padded = run_whole(decryptor, ct);
      return run_whole(pkcs7(c).attr("unpadder")(), padded);
    }
    // Decrypt into one buffer and strip the padding by shortening it: PKCS #7
    // is judged on the final block alone, so only that block goes to the
    // unpadder (as a copy of its own: nothing handed to it may point into the
    // buffer), its output takes the block's place, and the plaintext exists once.
    Py_ssize_t n = ops::length(ct);
    BytesBuilder out(n + 15);
    Py_ssize_t at = BytesBuilder::written(decryptor.attr("update_into")(ct, out.window(0, n + 15)), n + 15);
    py::object rest = decryptor.attr("finalize")();
    at += out.copy_in(at, rest);
    Py_ssize_t last_start = at >= 16 ? at - 16 : 0;
    py::bytes last_block(out.data() + last_start, static_cast<size_t>(at - last_start));
    py::object unpadder = pkcs7(c).attr("unpadder")();
    py::object head = unpadder.attr("update")(last_block);
    py::object tail = unpadder.attr("finalize")();
    if (ops::length(head) + ops::length(tail) > at - last_start) {
      // More than the block it was given: no padding removal, but an answer
      // all the same, built as the joined outputs would be.
      py::bytes body(out.data(), static_cast<size_t>(last_start));
      return ops::add(ops::add(body, head), tail);
    }
    Py_ssize_t end = last_start + out.copy_in(last_start, head);
    end += out.copy_in(end, tail);
    return out.finish(end);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise(c.name("MTDDecryptionError"), "Decryption failed. The key may be incorrect or the data may be corrupt.",
          e.value());
  }
}

py::object decrypt_data(const Call& c) { return decrypt(c, true); }

void define_keys(py::module_ m) {
  define_function(m, kGenerateKey, generate_key);
  define_function(m, kPrepareKey, prepare_key);
  define_function(m, kEncryptData, encrypt_data);
  define_function(m, kDecryptData, decrypt_data);
}

}  // namespace zemlon::mtdump
