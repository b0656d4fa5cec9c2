// The module definitions of the package tree, one per module with an initialiser.
#pragma once

#include <Python.h>

namespace zemlon {
PyModuleDef* utils_package_def();
PyModuleDef* hash_module_def();
PyModuleDef* mtdump_module_def();
PyModuleDef* mtd_loader_module_def();
PyModuleDef* mos_utils_module_def();
PyModuleDef* cli_module_def();
}  // namespace zemlon
