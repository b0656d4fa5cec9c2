// A module of the tree: multi-phase init with one exec step written in C++
// (`Exec` reads like the module's source, top to bottom), the GIL held.
#pragma once

#include "core/python.hpp"

namespace zemlon {

template <void (*Exec)(py::module_)>
int exec_slot(PyObject* m) {
  return run_exec(m, Exec);
}

template <void (*Exec)(py::module_)>
PyModuleDef* module_def(const char* name, const char* doc) {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(exec_slot<Exec>)},
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
      {Py_mod_gil, Py_MOD_GIL_USED},
      {0, nullptr},
  };
  static PyModuleDef def = {
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = name,
      .m_doc = doc,
      .m_size = 0,
      .m_slots = slots,
  };
  return &def;
}

}  // namespace zemlon
