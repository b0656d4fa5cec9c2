// The one reader of .mtd dumps behind both modules' load_dump. Every name it
// uses (Request, urlopen, struct, json, io, the key/codec functions, the
// format constants and the error classes) is read from the calling module's
// namespace at call time, so each module reads with its own functions and
// raises its own error family.
#pragma once

#include "core/native_function.hpp"

namespace zemlon {

struct DumpSource {
  py::handle path;
  py::handle passphrase;
  py::handle checksum;
  py::handle storage_options;
  // Empty for a reader without return_info (the object alone comes back).
  py::handle return_info;
  // The module's own _decompress_data, and whether it tests ZSTANDARD_AVAILABLE:
  // while the namespace holds it (and its own _calculate_checksum), the
  // payload is decompressed and hashed in one pass.
  Body own_decompress = nullptr;
  bool decompress_tests_flag = false;
};

py::object read_dump(const Call& c, const DumpSource& src);

}  // namespace zemlon
