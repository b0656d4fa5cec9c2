#include "core/package_tree.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace zemlon {
namespace {

struct Finder {
  PyObject_HEAD
  const TreeEntry* entries;
};

const TreeEntry* find_entry(const Finder* f, PyObject* name) {
  const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  for (const TreeEntry* e = f->entries; e->name; ++e)
    if (std::strcmp(e->name, s) == 0) return e;
  return nullptr;
}

// "<package of the tree>.__main__"
bool is_package_main(const Finder* f, PyObject* name) {
  const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return false;
  }
  std::string_view full(s), suffix(".__main__");
  if (full.size() <= suffix.size() || !full.ends_with(suffix)) return false;
  std::string_view package = full.substr(0, full.size() - suffix.size());
  for (const TreeEntry* e = f->entries; e->name; ++e)
    if (e->is_package && package == e->name) return true;
  return false;
}

PyObject* spec_name(PyObject* spec) { return PyObject_GetAttrString(spec, "name"); }

// find_spec(fullname, path=None, target=None)
PyObject* finder_find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  (void)kwnames;  // path and target play no part: the tree's names are fixed
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "find_spec() missing required argument 'fullname'");
    return nullptr;
  }
  const TreeEntry* e = find_entry(reinterpret_cast<Finder*>(self), args[0]);
  bool package_main = e == nullptr && is_package_main(reinterpret_cast<Finder*>(self), args[0]);
  if (e == nullptr && !package_main) Py_RETURN_NONE;
  PyObject* machinery = PyImport_ImportModule("importlib.machinery");
  if (machinery == nullptr) return nullptr;
  PyObject* ModuleSpec = PyObject_GetAttrString(machinery, "ModuleSpec");
  Py_DECREF(machinery);
  if (ModuleSpec == nullptr) return nullptr;
  // `python -m <package>` asks for <package>.__main__: the finder answers so
  // that its get_code can name the command the package offers instead.
  PyObject* loader = (package_main || e->def) ? self : Py_None;
  PyObject* posargs = PyTuple_Pack(2, args[0], loader);
  PyObject* kw = Py_BuildValue("{s:O}", "is_package", (!package_main && e->is_package) ? Py_True : Py_False);
  PyObject* spec = (posargs && kw) ? PyObject_Call(ModuleSpec, posargs, kw) : nullptr;
  Py_XDECREF(posargs);
  Py_XDECREF(kw);
  Py_DECREF(ModuleSpec);
  return spec;
}

PyObject* finder_create_module(PyObject* self, PyObject* spec) {
  PyObject* name = spec_name(spec);
  if (name == nullptr) return nullptr;
  const TreeEntry* e = find_entry(reinterpret_cast<Finder*>(self), name);
  if (e == nullptr || e->def == nullptr) {
    // A package's __main__ (found only so that python -m can name the
    // command): importing it fails as for any module that does not exist.
    PyObject* msg = PyUnicode_FromFormat("No module named %R", name);
    if (msg != nullptr) {
      PyObject* kw = Py_BuildValue("{s:O}", "name", name);
      PyObject* args = kw ? PyTuple_Pack(1, msg) : nullptr;
      PyObject* err = args ? PyObject_Call(PyExc_ModuleNotFoundError, args, kw) : nullptr;
      if (err != nullptr) PyErr_SetObject(PyExc_ModuleNotFoundError, err);
      Py_XDECREF(err);
      Py_XDECREF(args);
      Py_XDECREF(kw);
      Py_DECREF(msg);
    }
    Py_DECREF(name);
    return nullptr;
  }
  Py_DECREF(name);
  return PyModule_FromDefAndSpec(e->def, spec);
}

// Whether `def` is the definition of a module of the tree.
bool in_tree(const Finder* f, const PyModuleDef* def) {
  for (const TreeEntry* e = f->entries; e->name; ++e)
    if (e->def != nullptr && e->def == def) return true;
  return false;
}

PyObject* finder_exec_module(PyObject* self, PyObject* module) {
  // Only a module created from one of the tree's definitions is run: any
  // other extension module would have its own initialisation run again.
  PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  if (def == nullptr || !in_tree(reinterpret_cast<Finder*>(self), def)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "not a module of the zemlon package");
    return nullptr;
  }
  if (PyModule_ExecDef(module, def) < 0) return nullptr;
  Py_RETURN_NONE;
}

// runpy asks the loader for code to run `python -m <module>`; these modules
// have none, and the tree's one program is the `zemlon` command.
PyObject* finder_get_code(PyObject*, PyObject* fullname) {
  PyErr_Format(PyExc_ImportError,
               "%S is compiled into the zemlon extension and cannot be run with python -m; "
               "run the zemlon command instead (zemlon --help)",
               fullname);
  return nullptr;
}

PyObject* finder_invalidate_caches(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* finder_repr(PyObject*) { return PyUnicode_FromString("<zemlon package finder>"); }

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_FASTCALL | METH_KEYWORDS, "find_spec(fullname, path=None, target=None)\n--\n\nSpec of a module of the zemlon tree, or None."},
    {"create_module", finder_create_module, METH_O, "Create a module of the zemlon tree from its definition."},
    {"exec_module", finder_exec_module, METH_O, "Run a module's initialisation."},
    {"get_code", finder_get_code, METH_O, "No code to run: the modules are native; the program is the zemlon command."},
    {"invalidate_caches", finder_invalidate_caches, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject FinderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zemlon.PackageFinder",
    .tp_basicsize = sizeof(Finder),
    .tp_repr = finder_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Finds and loads the modules of the zemlon package tree from the extension file.",
    .tp_methods = finder_methods,
};

// Whether the interpreter was started as `python [options] -m <name>`:
// "-m" ends a cluster of options and the name follows, in the same word
// ("-mname", "-Imname") or in the next one.
bool run_as_module(PyObject* orig_argv, std::string_view name) {
  PyObject* words = PySequence_Tuple(orig_argv);  // a snapshot: nothing below runs Python code
  if (words == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool found = false;
  std::string_view previous;
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(words) && !found; ++i) {
    PyObject* item = PyTuple_GET_ITEM(words, i);
    const char* s = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
    if (s == nullptr) {
      PyErr_Clear();
      break;
    }
    std::string_view word(s);
    bool option = previous.size() > 1 && previous[0] == '-' && previous[1] != '-';
    found = (word == name && option && previous.ends_with('m')) ||
            (word.size() > name.size() + 1 && word[0] == '-' && word.ends_with(name) &&
             word[word.size() - name.size() - 1] == 'm');
    previous = word;
  }
  Py_DECREF(words);
  return found;
}

// `python -m zemlon.utils.mtdump`: runpy imports the parent package first,
// whose initialiser imports that very module, so runpy warns that it is
// already in sys.modules, and then fails at get_code with the message that
// names the command. Such a run ends in that message whatever happens, so
// the warning is ignored for exactly that module, and only while the
// interpreter is still locating it (sys.argv[0] is "-m" until then).
int quiet_run_module_warning(const TreeEntry* entries) {
  PyObject* argv = PySys_GetObject("argv");            // borrowed
  PyObject* orig_argv = PySys_GetObject("orig_argv");  // borrowed
  if (argv == nullptr || orig_argv == nullptr || !PyList_Check(argv) || PyList_GET_SIZE(argv) < 1) return 0;
  PyObject* first = PyList_GET_ITEM(argv, 0);
  if (!PyUnicode_Check(first) || PyUnicode_CompareWithASCIIString(first, "-m") != 0) return 0;
  Py_INCREF(orig_argv);
  const TreeEntry* target = nullptr;
  for (const TreeEntry* e = entries; e->name && target == nullptr; ++e)
    if (!e->is_package && run_as_module(orig_argv, e->name)) target = e;
  Py_DECREF(orig_argv);
  if (target == nullptr) return 0;
  std::string pattern = "'";
  for (const char* c = target->name; *c; ++c) pattern += *c == '.' ? std::string("\\.") : std::string(1, *c);
  pattern += "' found in sys\\.modules after import of package";
  PyObject* warnings = PyImport_ImportModule("warnings");
  if (warnings == nullptr) return -1;
  PyObject* r = PyObject_CallMethod(warnings, "filterwarnings", "ssOs", "ignore", pattern.c_str(),
                                    PyExc_RuntimeWarning, "runpy");
  Py_DECREF(warnings);
  Py_XDECREF(r);
  return r == nullptr ? -1 : 0;
}

}  // namespace

int install_finder(const TreeEntry* entries) {
  if (PyType_Ready(&FinderType) < 0) return -1;
  PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
  if (meta_path == nullptr || !PyList_Check(meta_path)) {
    PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i)
    if (Py_IS_TYPE(PyList_GET_ITEM(meta_path, i), &FinderType)) return 0;
  Finder* f = PyObject_New(Finder, &FinderType);
  if (f == nullptr) return -1;
  f->entries = entries;
  int rc = PyList_Insert(meta_path, 0, reinterpret_cast<PyObject*>(f));
  Py_DECREF(f);
  return rc < 0 ? rc : quiet_run_module_warning(entries);
}

}  // namespace zemlon
