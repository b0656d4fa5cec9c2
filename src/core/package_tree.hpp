// The package tree served from the one extension file: a finder on
// sys.meta_path that knows the tree's exact dotted names and creates each
// module from its PyModuleDef on first import. sys.modules, binding to the
// parent, removal after a failed import and reload stay the import system's.
#pragma once

#include <Python.h>

namespace zemlon {

struct TreeEntry {
  const char* name;   // dotted name
  PyModuleDef* def;   // nullptr: namespace package (no initialiser)
  bool is_package;
};

// Puts the finder for `entries` (terminated by a {nullptr} entry) at the
// front of sys.meta_path, once per interpreter.
int install_finder(const TreeEntry* entries);

}  // namespace zemlon
