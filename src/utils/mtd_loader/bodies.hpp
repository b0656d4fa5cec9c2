// Bodies of zemlon.utils.mtd_loader's functions; each body file declares its
// functions beside their bodies, and module.cpp registers them in order.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/fast_paths.hpp"

namespace zemlon::mtd_loader {

// functions.cpp: _prepare_key, _decrypt_data, _decompress_data, _deserialize_obj, _calculate_checksum
void define_functions(py::module_ m);
py::object decompress_data(const Call& c);
py::object deserialize_obj(const Call& c);
// reader.cpp: load_dump
void define_reader(py::module_ m);
// fast_paths.cpp: the module's fast paths (_FAST_PATHS)
dump::FastPathTable fast_paths();
void define_fast_paths(py::module_ m);

}  // namespace zemlon::mtd_loader
