// Entry point of the extension: `import zemlon` creates the package and puts
// the finder for the rest of the tree on sys.meta_path. Nothing else is
// imported until a submodule is asked for.
#include "core/native_function.hpp"
#include "core/package_tree.hpp"
#include "modules.hpp"

namespace {

const zemlon::TreeEntry* tree() {
  static const zemlon::TreeEntry entries[] = {
      {"zemlon.utils", zemlon::utils_package_def(), true},
      {"zemlon.utils.hash", zemlon::hash_module_def(), false},
      {"zemlon.utils.mtdump", zemlon::mtdump_module_def(), false},
      {"zemlon.utils.mtd_loader", zemlon::mtd_loader_module_def(), false},
      {"zemlon.curve", nullptr, true},
      {"zemlon.curve.mos_utils", zemlon::mos_utils_module_def(), false},
      {"zemlon.cli", zemlon::cli_module_def(), false},
      {nullptr, nullptr, false},
  };
  return entries;
}

int zemlon_exec(PyObject* m) {
  if (zemlon::init_native_function_type() < 0) return -1;
  // A package: submodules are looked up under it (the finder ignores the path).
  PyObject* path = PyList_New(0);
  if (path == nullptr || PyModule_AddObjectRef(m, "__path__", path) < 0) {
    Py_XDECREF(path);
    return -1;
  }
  Py_DECREF(path);
  if (PyModule_AddStringConstant(m, "__version__", ZEMLON_VERSION) < 0) return -1;
  return zemlon::install_finder(tree());
}

PyModuleDef_Slot zemlon_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(zemlon_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef zemlon_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zemlon",
    .m_doc = "Model dumps, MOS curve prediction and object fingerprints for machine-learning models of\n"
             "semiconductor devices.\n\n"
             "Subpackages: zemlon.utils (hash, mtdump, mtd_loader) and zemlon.curve (mos_utils); the `zemlon`\n"
             "command (zemlon.cli) looks into .mtd dumps without running them.",
    .m_size = 0,
    .m_slots = zemlon_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit_zemlon() { return PyModuleDef_Init(&zemlon_def); }
