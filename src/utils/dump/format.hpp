// What the two dump modules bind alike: the .mtd format constants and an
// error family of their own (distinct classes per module, same names).
#pragma once

#include "core/python.hpp"

namespace zemlon {

// MAGIC_NUMBER, INFO_LEN_FORMAT, PAYLOAD_LEN_FORMAT, AES_KEY_SIZE, IV_SIZE.
void bind_format_constants(py::module_ m);

// MTDError(Exception) and its subclasses MTDFormatError, MTDChecksumError,
// MTDDecryptionError, created in that order with __module__ = m.__name__.
void define_error_family(py::module_ m);

// One error class `name(base)` created and bound in m, with __module__ = m.__name__.
py::object error_class(py::module_ m, const char* name, py::handle base, const char* doc);

}  // namespace zemlon
