/*
 * Defines a Python function type whose body is a C++ callable. make_function builds one from a
 * declaration table of parameter names, defaults, annotation text, and a keyword-only marker and a
 * **kwargs marker. nf_vectorcall binds each call's arguments into a fixed array of slots,
 * positional-or-keyword first and keyword-only after them, then hands them to the body as a Call.
 * Binding raises the TypeError messages a def would. The type exposes __name__, __defaults__,
 * __kwdefaults__, __annotations__ and __signature__, and it pickles by name. Annotation strings
 * are parsed by a small reader that resolves names in the module's globals, then in typing.
 */
#include "core/native_function.hpp"

#include <cctype>
#include <cstddef>
#include <string>
#include <new>
#include <structmember.h>

namespace zemlon {
namespace {

// Sizes the per-call slot arrays in nf_vectorcall; make_function refuses more parameters than
// this, and __defaults__ refuses a longer tuple.
constexpr Py_ssize_t kMaxParams = 16;

// params, kwonly and varkw are fixed by make_function. nf_clear drops only the fields that can
// form reference cycles, which leaves the names for repr and for messages until nf_dealloc.
struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;         // str
  PyObject* qualname;     // str
  PyObject* module;       // str: __module__
  PyObject* doc;          // str or None
  PyObject* defaults;     // tuple or None
  PyObject* kwdefaults;   // dict or None: defaults of the keyword-only parameters
  PyObject* annotations;  // dict
  PyObject* dict;         // __dict__
  // NULL once nf_clear has run; nf_vectorcall then refuses the call.
  PyObject* globals;      // the module's namespace
  PyObject* params;       // tuple of interned str
  PyObject* kwonly;       // tuple of interned str: keyword-only parameters, bound after params
  // When NULL, an unknown keyword is an error instead of going into a per-call dict.
  PyObject* varkw;        // str or NULL
  PyObject* weakrefs;
  Body body;
};

extern PyTypeObject NativeFunctionType;

// ---- argument binding, with the interpreter's own messages ---------------

void too_many_positional(NativeFunction* f, Py_ssize_t given, Py_ssize_t kwonly_given) {
  Py_ssize_t n = PyTuple_GET_SIZE(f->params);
  // Clamped to n, as binding does, since __defaults__ can be set longer than the positional list.
  Py_ssize_t defcount = (f->defaults == nullptr || f->defaults == Py_None) ? 0 : PyTuple_GET_SIZE(f->defaults);
  if (defcount > n) defcount = n;
  PyObject* sig;
  bool plural;
  // With defaults the count is a range: n=3 with two defaults reads "takes from 1 to 3 positional
  // arguments".
  if (defcount) {
    plural = true;
    sig = PyUnicode_FromFormat("from %zd to %zd", n - defcount, n);
  } else {
    plural = n != 1;
    sig = PyUnicode_FromFormat("%zd", n);
  }
  // A failed allocation leaves its MemoryError as the error.
  if (sig == nullptr) return;
  // Keyword-only arguments that were given are counted in the message as a def's would be: "but 4
  // positional arguments (and 1 keyword-only argument) were given".
  PyObject* kwonly_sig = kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                             given != 1 ? "s" : "", kwonly_given,
                                                             kwonly_given != 1 ? "s" : "")
                                      : PyUnicode_FromString("");
  if (kwonly_sig != nullptr)
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig,
                 plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
  Py_XDECREF(kwonly_sig);
  Py_DECREF(sig);
}

void missing_arguments(NativeFunction* f, const std::vector<PyObject*>& names, const char* kind = "positional") {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  PyObject* list = PyUnicode_FromString("");
  if (list == nullptr) return;
  std::size_t k = names.size();
  for (std::size_t i = 0; i < k && list; ++i) {
    const char* sep = "";
    if (i > 0) sep = (k == 2) ? " and " : (i + 1 == k ? ", and " : ", ");
    // %R quotes each name through repr, as the interpreter's message does.
    PyObject* part = PyUnicode_FromFormat("%s%R", sep, names[i]);
    if (part == nullptr) {
      Py_CLEAR(list);
      break;
    }
    // Consumes part and sets list to NULL on failure, which stops the loop and leaves that error
    // set.
    PyUnicode_AppendAndDel(&list, part);
  }
  if (list == nullptr) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname,
               static_cast<Py_ssize_t>(k), kind, k == 1 ? "" : "s", list);
  Py_DECREF(list);
}

void unexpected_keyword(NativeFunction* f, PyObject* key) {
  // The interpreter adds its own "Did you mean" hint for a near-miss parameter
  // name; ask the same routine so the message matches a def's word for word.
  PyObject* suggestion = nullptr;
  // With no parameters there is nothing to suggest, so the module is not imported.
  if (PyTuple_GET_SIZE(f->params) + PyTuple_GET_SIZE(f->kwonly) > 0) {
    PyObject* suggestions = PyImport_ImportModule("_suggestions");
    // The candidates are every positional-or-keyword name and every keyword-only name, as one
    // list.
    PyObject* candidates = suggestions ? PySequence_Concat(f->params, f->kwonly) : nullptr;
    if (candidates != nullptr) Py_SETREF(candidates, PySequence_List(candidates));
    if (candidates != nullptr)
      suggestion = PyObject_CallMethod(suggestions, "_generate_suggestions", "OO", candidates, key);
    Py_XDECREF(candidates);
    Py_XDECREF(suggestions);
    PyErr_Clear();  // no hint rather than a different error
    // A None or non-str result means no hint.
    if (suggestion == Py_None || (suggestion != nullptr && !PyUnicode_Check(suggestion))) Py_CLEAR(suggestion);
  }
  if (suggestion != nullptr) {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname,
                 key, suggestion);
    Py_DECREF(suggestion);
  } else {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
  }
}

// Index of a keyword's slot: the positional-or-keyword parameters first, then
// the keyword-only ones; -1 for none, -2 on error.
Py_ssize_t find_param(NativeFunction* f, PyObject* key) {
  Py_ssize_t n = PyTuple_GET_SIZE(f->params), nk = PyTuple_GET_SIZE(f->kwonly);
  auto name_at = [&](Py_ssize_t j) { return j < n ? PyTuple_GET_ITEM(f->params, j) : PyTuple_GET_ITEM(f->kwonly, j - n); };
  // Identity comes first: the names in a call are often the same interned objects as params, so a
  // match can be found without running any __eq__.
  for (Py_ssize_t j = 0; j < n + nk; ++j)
    if (name_at(j) == key) return j;
  for (Py_ssize_t j = 0; j < n + nk; ++j) {
    // Then by equality, which can run a str subclass's __eq__ and raise; that case is reported as
    // -2.
    int eq = PyObject_RichCompareBool(name_at(j), key, Py_EQ);
    if (eq < 0) return -2;
    if (eq) return j;
  }
  return -1;
}

// release() hands the body's new reference to the caller; any C++ exception becomes the Python
// error, and NULL is returned.
PyObject* run_body(NativeFunction* f, PyObject* const* bound, Py_ssize_t n, PyObject* varkw) {
  try {
    Call call{py::handle(f->globals), bound, static_cast<std::size_t>(n), py::handle(varkw)};
    return f->body(call).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
  }
  return nullptr;
}

PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  // nf_clear empties globals while the collector breaks a cycle; a call that reaches the function
  // after that is refused.
  if (f->globals == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "function's module namespace is gone");
    return nullptr;
  }
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t n = PyTuple_GET_SIZE(f->params), nk = PyTuple_GET_SIZE(f->kwonly);
  // Slots 0..n-1 are positional-or-keyword and n..n+nk-1 are keyword-only; NULL means unbound. The
  // entries are borrowed until just before the body runs.
  PyObject* bound[kMaxParams] = {};
  // Owns the keyword-only defaults fetched from __kwdefaults__ until the call returns.
  py::object held_defaults[kMaxParams];
  PyObject* varkw = nullptr;
  PyObject* result = nullptr;
  // Binding runs Python code (a keyword's __eq__, a __kwdefaults__ key's
  // __eq__, a **kwargs key's __hash__) that may replace __defaults__ or
  // __kwdefaults__; the tuples and dicts read here are held for the whole
  // binding, as the interpreter holds a def's defaults, so a default placed
  // into `bound` stays alive until the body has it.
  const py::object defaults = py::reinterpret_borrow<py::object>(f->defaults ? f->defaults : Py_None);
  const py::object kwdefaults = py::reinterpret_borrow<py::object>(f->kwdefaults ? f->kwdefaults : Py_None);

  // Surplus positionals are not copied. They are reported after the keywords are bound, so the
  // message can count the keyword-only arguments given.
  for (Py_ssize_t i = 0; i < nargs && i < n; ++i) bound[i] = args[i];
  if (f->varkw != nullptr && (varkw = PyDict_New()) == nullptr) return nullptr;

  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    // Keyword values follow the positional arguments in args, in the order of kwnames.
    PyObject* value = args[nargs + i];
    Py_ssize_t j = find_param(f, key);
    if (j == -2) goto done;
    if (j < 0) {
      if (varkw == nullptr) {
        unexpected_keyword(f, key);
        goto done;
      }
      if (PyDict_SetItem(varkw, key, value) < 0) goto done;
      continue;
    }
    // A slot already filled by a positional or by an earlier keyword is the "multiple values"
    // error, e.g. f(1, a=2) when the first parameter is a.
    if (bound[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
      goto done;
    }
    bound[j] = value;
  }
  if (nargs > n) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = n; i < n + nk; ++i) kwonly_given += bound[i] != nullptr;
    too_many_positional(f, nargs, kwonly_given);
    goto done;
  }
  {
    Py_ssize_t defcount = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.ptr());
    if (defcount > n) defcount = n;
    // m parameters have no default, and only those past the given positionals can be missing: n=3
    // with one default gives m=2, so f(1) reports the second parameter.
    Py_ssize_t m = n - defcount;
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = nargs; i < m; ++i)
      if (bound[i] == nullptr) missing.push_back(PyTuple_GET_ITEM(f->params, i));
    if (!missing.empty()) {
      missing_arguments(f, missing);
      goto done;
    }
    // Defaults fill the last parameters, so surplus entries of a longer __defaults__ are its first ones.
    Py_ssize_t skip = defcount ? PyTuple_GET_SIZE(defaults.ptr()) - defcount : 0;
    // With n=2 and __defaults__ (7, 8, 9): defcount=2 and skip=1, so the two parameters default to
    // 8 and 9 when they are not given.
    for (Py_ssize_t i = 0; i < defcount; ++i)
      if (bound[m + i] == nullptr) bound[m + i] = PyTuple_GET_ITEM(defaults.ptr(), skip + i);
  }
  if (nk > 0) {
    // Each keyword-only default found is held too: a lookup's __eq__ can
    // remove it from the dict.
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = n; i < n + nk; ++i) {
      if (bound[i] != nullptr) continue;
      PyObject* name = PyTuple_GET_ITEM(f->kwonly, i - n);
      PyObject* dflt = nullptr;
      // A __kwdefaults__ of None leaves every unbound keyword-only parameter missing; a lookup
      // error ends the call.
      if (PyDict_Check(kwdefaults.ptr()) && PyDict_GetItemRef(kwdefaults.ptr(), name, &dflt) < 0) goto done;
      if (dflt == nullptr) missing.push_back(name);
      held_defaults[i] = py::reinterpret_steal<py::object>(dflt);
      bound[i] = dflt;
    }
    if (!missing.empty()) {
      missing_arguments(f, missing, "keyword-only");
      goto done;
    }
  }
  {
    // The body may replace __defaults__ or the caller's objects; keep what it was given alive.
    for (Py_ssize_t i = 0; i < n + nk; ++i) Py_INCREF(bound[i]);
    // Every slot is bound now, so n + nk references are passed; varkw may be NULL.
    result = run_body(f, bound, n + nk, varkw);
    for (Py_ssize_t i = 0; i < n + nk; ++i) Py_DECREF(bound[i]);
  }
// Every exit after the **kwargs dict was made comes here to release it; held_defaults and the
// defaults handles release themselves.
done:
  Py_XDECREF(varkw);
  return result;
}

// ---- attributes -----------------------------------------------------------

PyObject* nf_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object Signature = inspect.attr("Signature");
    py::object empty = Parameter.attr("empty");
    // The annotations mapping may be a dict subclass whose lookups run Python
    // code that replaces __defaults__ or __annotations__: work from strong
    // references taken now (a tuple cannot change size under us).
    py::dict ann = f->annotations ? py::reinterpret_borrow<py::dict>(f->annotations) : py::dict();
    py::tuple params_names = py::reinterpret_borrow<py::tuple>(f->params);
    py::object defaults = py::reinterpret_borrow<py::object>(f->defaults ? f->defaults : Py_None);
    Py_ssize_t n = PyTuple_GET_SIZE(params_names.ptr());
    Py_ssize_t ndefaults = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.ptr());
    // Clamped as in binding, so a longer __defaults__ contributes only its last n entries.
    Py_ssize_t defcount = ndefaults > n ? n : ndefaults;
    py::list params;
    auto annotation_of = [&](py::handle name) -> py::object {
      return ann.contains(name) ? py::reinterpret_borrow<py::object>(ann[name]) : empty;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(params_names.ptr(), i));
      // Defaults are read from the end of the tuple: n=3 with two defaults gives parameter 1 the
      // entry at index 0 and parameter 2 the entry at index 1.
      py::object dflt = i >= n - defcount
                            ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), ndefaults - (n - i)))
                            : empty;
      params.append(Parameter(name, Parameter.attr("POSITIONAL_OR_KEYWORD"), py::arg("default") = dflt,
                              py::arg("annotation") = annotation_of(name)));
    }
    // A missing or non-dict __kwdefaults__ counts as no keyword-only defaults.
    py::object kwdefaults = f->kwdefaults && PyDict_Check(f->kwdefaults)
                                ? py::reinterpret_borrow<py::object>(f->kwdefaults)
                                : py::object(py::dict());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->kwonly); ++i) {
      py::handle name = PyTuple_GET_ITEM(f->kwonly, i);
      py::object dflt = kwdefaults.contains(name) ? py::object(kwdefaults[name]) : empty;
      params.append(Parameter(name, Parameter.attr("KEYWORD_ONLY"), py::arg("default") = dflt,
                              py::arg("annotation") = annotation_of(name)));
    }
    // **kwargs comes last, after the keyword-only parameters, in the order inspect.Signature
    // accepts.
    if (f->varkw != nullptr)
      params.append(Parameter(py::handle(f->varkw), Parameter.attr("VAR_KEYWORD"),
                              py::arg("annotation") = annotation_of(f->varkw)));
    // The return annotation is stored under the key "return", as a def stores it.
    py::str ret("return");
    return Signature(params, py::arg("return_annotation") = annotation_of(ret)).release().ptr();
  } catch (...) {
    // Any failure, an inspect error included, becomes the error of the __signature__ access.
    set_python_error_from_current_exception();
    return nullptr;
  }
}

int set_tuple_or_none(PyObject** slot, PyObject* value, const char* what) {
  // Deleting the attribute and assigning None both store None, as for a def's __defaults__.
  if (value == nullptr || value == Py_None) {
    Py_XSETREF(*slot, Py_NewRef(Py_None));
    return 0;
  }
  if (!PyTuple_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a tuple object", what);
    return -1;
  }
  // A tuple longer than params but within kMaxParams is accepted; binding and __signature__ then
  // use only its last entries.
  if (PyTuple_GET_SIZE(value) > kMaxParams) {
    PyErr_SetString(PyExc_ValueError, "too many defaults");
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject* or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

PyObject* nf_get_defaults(PyObject* self, void*) { return or_none(reinterpret_cast<NativeFunction*>(self)->defaults); }
int nf_set_defaults(PyObject* self, PyObject* v, void*) {
  return set_tuple_or_none(&reinterpret_cast<NativeFunction*>(self)->defaults, v, "__defaults__");
}
PyObject* nf_get_kwdefaults(PyObject* self, void*) { return or_none(reinterpret_cast<NativeFunction*>(self)->kwdefaults); }
int nf_set_kwdefaults(PyObject* self, PyObject* v, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  // Deleting __kwdefaults__ stores None.
  if (v == nullptr) v = Py_None;
  if (v != Py_None && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->kwdefaults, Py_NewRef(v));
  return 0;
}
PyObject* nf_get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  // After nf_clear the slot is NULL, and a read then makes a fresh empty dict.
  if (f->annotations == nullptr && (f->annotations = PyDict_New()) == nullptr) return nullptr;
  return Py_NewRef(f->annotations);
}
int nf_set_annotations(PyObject* self, PyObject* v, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  // Deleting the attribute or assigning None leaves a fresh empty dict, never None.
  if (v == nullptr || v == Py_None) {
    Py_XSETREF(f->annotations, PyDict_New());
    return f->annotations ? 0 : -1;
  }
  if (!PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->annotations, Py_NewRef(v));
  return 0;
}

// One getter and one setter per field offset serve both __name__ and __qualname__; the closure is
// the attribute name used in the setter's message.
template <std::size_t Offset>
PyObject* get_str(PyObject* self, void*) {
  return Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset));
}
template <std::size_t Offset>
int set_str(PyObject* self, PyObject* v, void* closure) {
  // Deletion arrives as NULL and is refused in the same way as a non-str value.
  if (v == nullptr || !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
    return -1;
  }
  Py_XSETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset), Py_NewRef(v));
  return 0;
}

PyGetSetDef nf_getset[] = {
    {"__name__", get_str<offsetof(NativeFunction, name)>, set_str<offsetof(NativeFunction, name)>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_str<offsetof(NativeFunction, qualname)>, set_str<offsetof(NativeFunction, qualname)>,
     nullptr, const_cast<char*>("__qualname__")},
    {"__defaults__", nf_get_defaults, nf_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", nf_get_kwdefaults, nf_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", nf_get_annotations, nf_set_annotations, nullptr, nullptr},
    {"__signature__", nf_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_T_OBJECT_EX raises AttributeError when a slot is NULL, as __doc__ and __globals__ are after
// nf_clear.
PyMemberDef nf_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(NativeFunction, doc), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(NativeFunction, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* nf_reduce(PyObject* self, PyObject*) {
  // A module-level function pickles by reference: module + qualified name.
  return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->qualname);
}

PyMethodDef nf_methods[] = {
    {"__reduce__", nf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* nf_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<NativeFunction*>(self)->qualname, self);
}

PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on a class, or with obj None, the function itself is returned; on an instance it
  // binds as a method, like a def.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Every object field is reported, including those nf_clear keeps, so the collector sees each
// reference the object holds.
int nf_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  Py_VISIT(f->globals);
  Py_VISIT(f->params);
  Py_VISIT(f->kwonly);
  Py_VISIT(f->varkw);
  return 0;
}

int nf_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->globals);
  return 0;
}

void nf_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  // Untracked first so that the collector cannot reach a half-freed object; weak references are
  // cleared while the fields still exist.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  nf_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->params);
  Py_CLEAR(f->kwonly);
  Py_CLEAR(f->varkw);
  PyObject_GC_Del(self);
}

// METHOD_DESCRIPTOR lets a method call pass the instance as the first argument without building a
// bound method; tp_call also routes through vectorcall.
PyTypeObject NativeFunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zemlon.function",
    .tp_basicsize = sizeof(NativeFunction),
    .tp_dealloc = nf_dealloc,
    .tp_vectorcall_offset = offsetof(NativeFunction, vectorcall),
    .tp_repr = nf_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "A function of the zemlon package, implemented natively.",
    .tp_traverse = nf_traverse,
    .tp_clear = nf_clear,
    .tp_weaklistoffset = offsetof(NativeFunction, weakrefs),
    .tp_methods = nf_methods,
    .tp_members = nf_members,
    .tp_getset = nf_getset,
    .tp_descr_get = nf_descr_get,
    .tp_dictoffset = offsetof(NativeFunction, dict),
};

}  // namespace

bool is_native_function(py::handle f, Body body, py::handle globals) {
  // Both the body and the namespace must match: the same body defined in another module's globals
  // counts as another function.
  if (!f || Py_TYPE(f.ptr()) != &NativeFunctionType) return false;
  auto* nf = reinterpret_cast<NativeFunction*>(f.ptr());
  return nf->body == body && nf->globals == globals.ptr();
}

int init_native_function_type() { return PyType_Ready(&NativeFunctionType); }

bool is_native_function(py::handle f, Body body) {
  // Matches on the body alone, whatever module the function was defined in.
  return Py_IS_TYPE(f.ptr(), &NativeFunctionType) && reinterpret_cast<NativeFunction*>(f.ptr())->body == body;
}

py::object Default::value() const {
  switch (tag) {
    case none: return py::none();
    case boolean: return py::bool_(integer_value != 0);
    case integer: return py::int_(integer_value);
    case string: return py::str(text);
    // required has no value: it yields a null object, and make_function asks only for the other
    // tags.
    case required: break;
  }
  return py::object();
}

namespace {

// A reader of annotation text: the few forms the declarations use, no more.
struct AnnotationText {
  // Where names in the text are looked up first.
  py::handle globals;
  std::string_view s;
  // Read position in s; each step skips spaces before it reads.
  std::size_t i = 0;

  [[noreturn]] void fail(const char* why) const {
    throw std::invalid_argument(std::string("annotation \"") + std::string(s) + "\": " + why);
  }
  void blanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  bool take(char ch) {
    blanks();
    if (i < s.size() && s[i] == ch) return ++i, true;
    return false;
  }
  std::string word() {
    blanks();
    std::size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == start) fail("a name expected");
    return std::string(s.substr(start, i - start));
  }
  py::object name(const std::string& n) {
    if (n == "None") return py::none();
    // A name resolves to None first, then to what lookup_if_bound finds in globals, then to an
    // attribute of typing, e.g. "Optional" when globals has none.
    if (py::object v = lookup_if_bound(globals, n.c_str())) return v;
    return py::module_::import("typing").attr(n.c_str());
  }
  // a, b, c up to `close`, as a list
  py::list items(char close) {
    py::list out;
    // An empty bracket gives an empty list, as in Callable[[], int].
    if (take(close)) return out;
    do out.append(expression());
    while (take(','));
    if (!take(close)) fail("unbalanced brackets");
    return out;
  }
  py::object expression() {
    blanks();
    // A quoted name stays a str, as a forward reference; no escapes are read, only the text up to
    // the same quote.
    if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
      char quote = s[i++];
      std::size_t start = i;
      while (i < s.size() && s[i] != quote) ++i;
      if (i == s.size()) fail("unterminated string");
      return py::str(std::string(s.substr(start, i++ - start)));
    }
    // A leading bracket is read as a list, as the parameter list of Callable[[int], str] is.
    if (take('[')) return items(']');
    py::object v = name(word());
    while (take('.')) v = v.attr(word().c_str());
    while (take('[')) {
      py::list args = items(']');
      if (args.empty()) fail("an empty subscript");
      // One item subscripts alone and several subscript as a tuple: dict[str, int] subscripts dict
      // with (str, int).
      v = subscript(v, py::len(args) == 1 ? py::object(args[0]) : py::object(py::tuple(args)));
    }
    return v;
  }
};

}  // namespace

py::object resolve_annotation(py::handle globals, const char* text) {
  AnnotationText reader{globals, text};
  py::object v = reader.expression();
  reader.blanks();
  // The whole text must be read; "int x" fails here after "int".
  if (reader.i != reader.s.size()) reader.fail("text after the annotation");
  return v;
}

py::object define_function(py::module_ m, DeclarationView decl, Body body) {
  py::object obj = make_function(PyModule_GetDict(m.ptr()), decl, body);
  // Also binds the function in the module under its declared name.
  m.attr(decl.name) = obj;
  return obj;
}

py::object make_function(py::handle globals, DeclarationView decl, Body body) {
  std::vector<const char*> positional, kwonly;
  const char* varkw = nullptr;
  py::list defaults;
  py::object kwdefaults = py::none();
  py::dict ann;
  bool star = false;
  for (std::size_t k = 0; k < decl.count; ++k) {
    const Param& p = decl.rows[k];
    // A row named exactly "*" starts the keyword-only parameters and adds no parameter itself.
    if (p.name[0] == '*' && p.name[1] == '\0') {
      star = true;
      continue;
    }
    // Any other name starting with "*" is read as "**name": two characters are skipped, and it
    // becomes the **kwargs parameter, e.g. "**kw" gives kw.
    const char* name = p.name[0] == '*' ? p.name + 2 : p.name;
    if (p.annotation != nullptr) ann[py::str(name)] = resolve_annotation(globals, p.annotation);
    if (p.name[0] == '*') {
      varkw = name;
    } else if (star) {
      kwonly.push_back(name);
      if (p.default_.tag != Default::required) {
        // __kwdefaults__ stays None until some keyword-only parameter has a default.
        if (kwdefaults.is_none()) kwdefaults = py::dict();
        kwdefaults[py::str(name)] = p.default_.value();
      }
    } else {
      positional.push_back(name);
      // Defaults are collected in declaration order and fill the last positional slots at binding.
      if (p.default_.tag != Default::required) defaults.append(p.default_.value());
    }
  }
  if (decl.returns != nullptr) ann[py::str("return")] = resolve_annotation(globals, decl.returns);
  // Checked before allocation, since nf_vectorcall's slot arrays hold at most kMaxParams.
  if (static_cast<Py_ssize_t>(positional.size() + kwonly.size()) > kMaxParams)
    throw std::length_error("too many parameters");
  py::object module_name = lookup(globals, "__name__");
  auto* f = PyObject_GC_New(NativeFunction, &NativeFunctionType);
  if (f == nullptr) throw py::error_already_set();
  f->vectorcall = nf_vectorcall;
  f->name = PyUnicode_InternFromString(decl.name);
  // qualname starts as the name itself, as for a module-level def; Py_XNewRef tolerates a failed
  // intern.
  f->qualname = Py_XNewRef(f->name);
  f->module = Py_NewRef(module_name.ptr());
  f->doc = decl.doc ? PyUnicode_FromString(decl.doc) : Py_NewRef(Py_None);
  // An empty defaults list is stored as None, as for a def without defaults.
  f->defaults = py::len(defaults) ? py::tuple(defaults).release().ptr() : Py_NewRef(Py_None);
  f->kwdefaults = Py_NewRef(kwdefaults.ptr());
  f->annotations = Py_NewRef(ann.ptr());
  f->dict = nullptr;
  f->globals = Py_NewRef(globals.ptr());
  f->params = PyTuple_New(static_cast<Py_ssize_t>(positional.size()));
  f->kwonly = PyTuple_New(static_cast<Py_ssize_t>(kwonly.size()));
  f->varkw = varkw ? PyUnicode_InternFromString(varkw) : nullptr;
  f->weakrefs = nullptr;
  f->body = body;
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  if (f->params != nullptr)
    for (std::size_t i = 0; i < positional.size(); ++i)
      PyTuple_SET_ITEM(f->params, static_cast<Py_ssize_t>(i), PyUnicode_InternFromString(positional[i]));
  if (f->kwonly != nullptr)
    for (std::size_t i = 0; i < kwonly.size(); ++i)
      PyTuple_SET_ITEM(f->kwonly, static_cast<Py_ssize_t>(i), PyUnicode_InternFromString(kwonly[i]));
  // Tracked only once every field is set, since the collector may traverse the object from then
  // on.
  PyObject_GC_Track(f);
  // Allocation failures above are checked once here; the object is already owned by obj, so
  // nf_dealloc frees whatever was set.
  if (PyErr_Occurred()) throw py::error_already_set();
  return obj;
}

}  // namespace zemlon
