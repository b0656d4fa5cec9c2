/*
 * Binds the .mtd format constants on a module and creates its exception family. Each class is
 * named after the binding module, so two modules get distinct classes with the same names.
 */
#include "utils/dump/format.hpp"

#include <string>

namespace zemlon::dump {

py::object error_class(py::module_ m, const char* name, py::handle base, const char* doc) {
  std::string full = py::cast<std::string>(m.attr("__name__")) + "." + name;
  // The dotted name sets both parts: module "a.b" yields __module__ "a.b" and __name__ "MTDError".
  PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
  if (cls == nullptr) throw py::error_already_set();
  auto obj = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = obj;
  return obj;
}

void bind_format_constants(py::module_ m) {
  // "<Q" is the struct format for a little-endian unsigned 8-byte length.
  m.attr("MAGIC_NUMBER") = py::bytes("MTD1", 4);
  m.attr("INFO_LEN_FORMAT") = py::str("<Q");
  m.attr("PAYLOAD_LEN_FORMAT") = py::str("<Q");
  m.attr("AES_KEY_SIZE") = py::int_(32);
  m.attr("IV_SIZE") = py::int_(16);
}

void define_error_family(py::module_ m) {
  // The base is created first so each subclass derives from it.
  py::object base = error_class(m, "MTDError", PyExc_Exception, "Base class of every error that reports an unusable dump.");
  error_class(m, "MTDFormatError", base, "The data is not laid out as a .mtd dump.");
  error_class(m, "MTDChecksumError", base, "The SHA-256 of the serialised payload differs from the expected checksum.");
  error_class(m, "MTDDecryptionError", base, "The dump is encrypted and could not be decrypted.");
}

}  // namespace zemlon::dump
