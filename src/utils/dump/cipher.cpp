/*
 * Builds the payload's AES-CBC cipher and PKCS7 padder from names in the calling module, read at
 * each call, and derives the key through that module's _prepare_key.
 */
#include "utils/dump/cipher.hpp"

namespace zemlon::dump {

py::object aes_cbc(const Call& c, py::handle key, py::handle iv) {
  py::object aes = c.name("algorithms").attr("AES")(key);
  py::object cbc = c.name("modes").attr("CBC")(iv);
  return c.name("Cipher")(aes, cbc, py::arg("backend") = c.name("default_backend")());
}

py::object pkcs7(const Call& c) {
  return c.name("padding").attr("PKCS7")(c.name("algorithms").attr("AES").attr("block_size"));
}

py::object key_of_passphrase(const Call& c, py::handle passphrase) {
  try {
    return c.name("_prepare_key")(passphrase);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError))
      e.value().attr("add_note")(
          "A passphrase is a 32-byte key, as bytes or as its Base64 text (44 characters), not a password. "
          "Make one with `zemlon keygen`, or save with passphrase=\"auto\" and keep the \"passphrase\" it returns.");
    // The bare rethrow keeps the same exception, so the note added above stays attached; errors
    // other than ValueError pass through untouched.
    throw;
  }
}

}  // namespace zemlon::dump
