// Bodies of zemlon.utils.mtd_loader's own functions. _prepare_key and
// _calculate_checksum share the dump module's bodies: they read every name
// from the calling module's namespace, so each module keeps its own names.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::mtd_loader {

py::object decrypt_data(const Call& c);
py::object decompress_data(const Call& c);
py::object deserialize_obj(const Call& c);
py::object load_dump(const Call& c);

}  // namespace zemlon::mtd_loader
