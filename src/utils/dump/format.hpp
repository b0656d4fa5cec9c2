// The .mtd layout, and what the two dump modules bind alike: the format
// constants and an error family of their own (distinct classes per module,
// same names).
#pragma once

#include "core/python.hpp"

namespace zemlon::dump {

// The fields themselves are written and parsed by layout.hpp alone.

// The largest info header that the inspection tools (read_dump_info,
// verify_dump, dump_imports, load_dump_trusted, rekey_dump and the command)
// accept, in bytes: 16 MiB. save_dump writes a few KB (environment, loaded
// modules, `meta`), so this leaves room for a large `meta`, while a forged
// length costs at most this much memory and transfer. A larger declared
// length is MTDFormatError before any of the header is read.
inline constexpr Py_ssize_t kHeaderCap = Py_ssize_t{16} << 20;

// MAGIC_NUMBER, INFO_LEN_FORMAT, PAYLOAD_LEN_FORMAT, AES_KEY_SIZE, IV_SIZE.
void bind_format_constants(py::module_ m);

// MTDError(Exception) and its subclasses MTDFormatError, MTDChecksumError,
// MTDDecryptionError, created in that order with __module__ = m.__name__.
void define_error_family(py::module_ m);

// One error class `name(base)` created and bound in m, with __module__ = m.__name__.
py::object error_class(py::module_ m, const char* name, py::handle base, const char* doc);

}  // namespace zemlon::dump
