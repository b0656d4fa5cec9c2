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

}  // namespace zemlon::dump
