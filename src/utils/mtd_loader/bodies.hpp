// Bodies of zemlon.utils.mtd_loader's functions; each body file declares its
// functions beside their bodies, and module.cpp registers them in order.
#pragma once

#include "core/native_function.hpp"
#include "utils/mtdump/annotations.hpp"

namespace zemlon::mtd_loader {

// functions.cpp: _prepare_key, _decrypt_data, _decompress_data, _deserialize_obj, _calculate_checksum
void define_functions(py::module_ m, const mtdump::Annotations& t);
py::object decompress_data(const Call& c);
py::object deserialize_obj(const Call& c);
// reader.cpp: load_dump
void define_reader(py::module_ m, const mtdump::Annotations& t);

}  // namespace zemlon::mtd_loader
