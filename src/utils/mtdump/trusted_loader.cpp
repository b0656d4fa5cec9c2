// load_dump_trusted: load_dump whose unpickler may import only the globals
// the caller reviewed (typically what dump_imports listed) and the few that
// plain numpy arrays need. The check runs in find_class before anything is
// imported, on the names the unpickler looks up under the protocol in force
// at that opcode. What a pickle can reach without find_class is refused too:
// persistent ids always, and extension codes by an opcode audit whenever
// copyreg's registry (or its cache) could resolve one.
//
// The numpy names trusted implicitly must not let a pickle corrupt memory:
// numpy takes the state a pickle gives a dtype or an array as it is. A stream
// that names none of them (and whose names and protocols the opcode scan
// knows) is loaded by the accelerated unpickler; any other by the standard
// library's unpickler written in Python (pickle._Unpickler, whose opcode
// handlers a subclass can replace). Its BUILD gives state to a numpy dtype or
// array only while nothing but the unpickler's stack and memo holds it (no
// array uses the dtype yet, no view shares the array's memory), and then
// accepts a dtype only if numpy's own constructor builds the same layout from
// its fields, offsets and itemsize. Its FRAME only checks that the frame is
// there, as the accelerated unpickler does, so that both read the same streams.
#include "utils/dump/io.hpp"
#include "utils/dump/pickle_scan.hpp"
#include "utils/mtdump/inspection.hpp"

#include <cstdint>
#include <optional>

namespace zemlon::mtdump {
namespace {

constexpr auto kLoadDumpTrusted = declare("load_dump_trusted",
            {{"path", "Union[str, Path]"},
             {"trusted", "Iterable[str]"},
             {"passphrase", "Union[None, str, bytes]", None},
             {"checksum", "Optional[str]", None},
             {"storage_options", "Optional[Dict[str, Any]]", None}},
            "Any",
            "load_dump for pickle dumps whose unpickling may import only the globals you trust.\n\n"
            "`trusted` is an iterable of \"module.qualname\" strings, typically what dump_imports\n"
            "returned and you reviewed; the few globals that plain numpy arrays need are always\n"
            "allowed. Any other global raises MTDUntrustedError before it is imported, and so do\n"
            "persistent ids and extension codes that resolve to an untrusted global. Dill payloads\n"
            "are refused with ValueError.");
constexpr auto kTrustedFindClass = declare("_trusted_find_class",
            {{"self"}, {"module", "str"}, {"name", "str"}},
            "Any",
            "find_class of load_dump_trusted's unpickler: the global, if it is trusted.");
constexpr auto kRefusePersistentLoad = declare("_refuse_persistent_load",
            {{"self"}, {"pid", "Any"}},
            "Any",
            "persistent_load of load_dump_trusted's unpickler: always MTDUntrustedError.");
constexpr auto kTrustedBuild = declare("_trusted_build",
            {{"self"}},
            nullptr,
            "BUILD of load_dump_trusted's unpickler: numpy state only while the unpickler alone holds the\n"
            "object, and a dtype only with a layout numpy builds from its fields.");
constexpr auto kTrustedFrame = declare("_trusted_frame",
            {{"self"}},
            nullptr,
            "FRAME of load_dump_trusted's unpickler: the frame must be there; its bytes are read as the\n"
            "opcodes that follow.");
constexpr auto kTrustedMemoSetitem = declare("__setitem__",
            {{"self"}, {"key"}, {"value"}},
            nullptr,
            "memo[key] = value, noting where numpy objects are memoized.");

[[noreturn]] void untrusted(const Call& c, py::handle full_name) {
  raise(c.name("MTDUntrustedError"),
        message("Refusing to import ", full_name, ": it is not among the trusted names."));
}

// The allow-list as a set of str; a bare string is refused (it would be read
// as its characters).
py::set trusted_names(const Call& c, py::handle trusted) {
  if (PyUnicode_Check(trusted.ptr()) || PyBytes_Check(trusted.ptr()))
    raise(PyExc_TypeError, "trusted must be an iterable of \"module.qualname\" strings, not a single string.");
  py::set names;
  py::object it = ops::iterate(trusted);
  while (py::object item = ops::next(it)) {
    if (!PyUnicode_Check(item.ptr()))
      raise(PyExc_TypeError, message("trusted names must be str, not ", py::type::handle_of(item).attr("__name__")));
    names.add(item);
  }
  py::object it2 = ops::iterate(c.name("_TRUSTED_ARRAY_GLOBALS"));
  while (py::object item = ops::next(it2)) names.add(item);
  return names;
}

// An extension code is served from copyreg's cache without find_class; with
// an empty registry and cache no code can resolve, otherwise the stream's
// imports, as the scan lists them, must all be trusted before it runs (a
// stream the scan cannot read is refused then).
bool extension_codes_resolve() {
  py::module_ copyreg = py::module_::import("copyreg");
  return truthy(copyreg.attr("_inverted_registry")) || truthy(copyreg.attr("_extension_cache"));
}

void audit_extension_codes(const Call& c, const py::list& names, const py::set& allowed) {
  for (size_t i = 0; i < names.size(); ++i) {
    py::object name = names[i];
    if (!ops::contains(allowed, name)) untrusted(c, name);
  }
}

// The scan of the stream, or nothing for a stream it cannot read or whose
// names it cannot list (the unpickler then meets the stream as it comes).
std::optional<PickleScan> scan_or_nothing(const Call& c, py::handle data) {
  try {
    return scan_pickle(c, data);
  } catch (py::error_already_set& e) {
    if (!e.matches(c.name("MTDFormatError"))) throw;
    return std::nullopt;
  }
}

// Whether the accelerated unpickler may load the stream: the scan knows every
// name it looks up and how Python 2 names map, and none of them is a numpy
// name trusted implicitly (only those could hand the stream a numpy dtype or
// array to give state to; what the caller trusts by name is the caller's).
bool accelerated_is_safe(const Call& c, const std::optional<PickleScan>& scan) {
  if (!scan || !scan->python2_names) return false;
  py::object implicit = c.name("_TRUSTED_ARRAY_GLOBALS");
  for (py::handle name : scan->names)
    if (ops::contains(implicit, name)) return false;
  return true;
}

[[noreturn]] void refuse_numpy(const Call& c, const char* what, py::handle context = py::handle()) {
  raise(c.name("MTDUntrustedError"), message("Refusing the pickled numpy ", py::str(what), "."), context);
}

// The numpy types whose state is checked, when numpy is loaded (nothing of
// numpy can be on the stack otherwise).
struct NumpyTypes {
  py::object module, dtype, ndarray;
};
std::optional<NumpyTypes> numpy_types() {
  py::object np = loaded_module("numpy");
  if (!np) return std::nullopt;
  py::object dtype = optional_attr(np, "dtype"), ndarray = optional_attr(np, "ndarray");
  if (!dtype || !ndarray || !PyType_Check(dtype.ptr()) || !PyType_Check(ndarray.ptr())) return std::nullopt;
  return NumpyTypes{np, dtype, ndarray};
}

bool instance_of(py::handle obj, py::handle type) {
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
}

// The dtype numpy's constructor builds from what `d` says of itself: its
// fields with their offsets and titles and its itemsize (or its subarray, or
// its type string), its scalar type and its metadata. The constructor
// refuses what no dtype may be (object fields that overlap, offsets below
// zero or past the itemsize), and anything the pickled state set beside
// that (flags, alignment, sizes) shows as a difference of the two states.
void check_dtype(const Call& c, const NumpyTypes& np, py::handle d) {
  py::object built;
  try {
    py::object names = d.attr("names");
    if (!names.is_none()) {
      py::object fields = d.attr("fields");
      py::list formats, offsets, titles;
      bool titled = false;
      py::tuple keys = py::tuple(names);
      for (py::handle name : keys) {
        py::tuple field = py::tuple(ops::item(fields, name));
        if (field.size() < 2 || field.size() > 3) refuse_numpy(c, "dtype: a field is not (dtype, offset[, title])");
        formats.append(field[0]);
        offsets.append(field[1]);
        titles.append(field.size() == 3 ? py::object(field[2]) : py::object(py::none()));
        titled = titled || field.size() == 3;
      }
      py::dict spec;
      spec["names"] = py::list(keys);
      spec["formats"] = formats;
      spec["offsets"] = offsets;
      spec["itemsize"] = d.attr("itemsize");
      if (titled) spec["titles"] = titles;
      built = np.dtype(spec, py::arg("align") = d.attr("isalignedstruct"));
      py::object scalar = d.attr("type");
      if (scalar.ptr() != optional_attr(np.module, "void").ptr()) built = np.dtype(py::make_tuple(scalar, built));
    } else if (py::object sub = d.attr("subdtype"); !sub.is_none()) {
      built = np.dtype(sub);
    } else {
      built = np.dtype(d.attr("str"));
    }
    py::object metadata = d.attr("metadata");
    if (!metadata.is_none()) built = np.dtype(built, py::arg("metadata") = builtin("dict")(metadata));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || e.matches(c.name("MTDUntrustedError"))) throw;
    refuse_numpy(c, "dtype: numpy would not build its layout", e.value());
  }
  if (!ops::equals(d.attr("__reduce__")(), built.attr("__reduce__")()))
    refuse_numpy(c, "dtype: its state differs from the layout numpy builds from its fields");
}

// How many entries of the memo hold `obj`: the keys under which the memo
// recorded a numpy object (TrackingMemo), those that still hold it.
Py_ssize_t memo_holds(py::handle memo, py::handle obj) {
  py::object keys_by_id = optional_attr(memo, "_numpy_keys");
  if (!keys_by_id || !PyDict_Check(keys_by_id.ptr()) || !PyDict_Check(memo.ptr())) return 0;
  PyObject* keys = PyDict_GetItemWithError(keys_by_id.ptr(), py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())).ptr());
  if (keys == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return 0;
  }
  py::tuple snapshot = ops::steal(PySequence_Tuple(keys));
  Py_ssize_t held = 0;
  for (py::handle key : snapshot) {
    PyObject* v = PyDict_GetItemWithError(memo.ptr(), key.ptr());  // int keys: no Python code runs
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    held += v == obj.ptr();
  }
  return held;
}

// The unpickler's own handler of an opcode, from the class it derives from.
py::object original_handler(py::handle self, unsigned char opcode) {
  py::object base = py::getattr(py::type::handle_of(self), "__base__");
  return ops::item(base.attr("dispatch"), py::int_(opcode));
}

}  // namespace

// BUILD: state for a numpy dtype or array only while the unpickler alone
// holds it; a dtype only with a layout numpy builds.
py::object trusted_build(const Call& c) {
  py::handle self = c[kTrustedBuild("self")];
  py::object handler = original_handler(self, 'b');
  std::optional<NumpyTypes> np = numpy_types();
  py::object stack = py::getattr(self, "stack");
  if (!np || !PyList_Check(stack.ptr()) || PyList_GET_SIZE(stack.ptr()) < 2) return handler(self);
  auto inst = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 2));
  bool is_dtype = instance_of(inst, np->dtype);
  if (!is_dtype && !instance_of(inst, np->ndarray)) return handler(self);
  // References: `inst` here, the stack's slot, and the memo's entries.
  Py_ssize_t others = Py_REFCNT(inst.ptr()) - 2 - memo_holds(py::getattr(self, "memo"), inst);
  if (others != 0) refuse_numpy(c, is_dtype ? "dtype: its state is set while something already uses it"
                                            : "array: its state is set while something already uses it");
  py::object result = handler(self);
  if (is_dtype) check_dtype(c, *np, inst);
  return result;
}

// The memo's __setitem__: records where numpy objects are memoized, so that
// BUILD can tell the memo's references from anyone else's.
py::object trusted_memo_setitem(const Call& c) {
  constexpr auto& P = kTrustedMemoSetitem;
  py::handle memo = c[P("self")], key = c[P("key")], value = c[P("value")];
  if (PyDict_SetItem(memo.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  std::optional<NumpyTypes> np = numpy_types();
  if (np && (instance_of(value, np->dtype) || instance_of(value, np->ndarray))) {
    py::object keys_by_id = py::getattr(memo, "_numpy_keys");
    py::object id = py::int_(reinterpret_cast<std::uintptr_t>(value.ptr()));
    keys_by_id.attr("setdefault")(id, py::list()).attr("append")(key);
  }
  return py::none();
}

// FRAME: the frame must be there; its bytes are then read as the opcodes
// that follow, as the accelerated unpickler reads them (an opcode may run
// past the frame's end).
py::object trusted_frame(const Call& c) {
  py::handle self = c[kTrustedFrame("self")];
  py::object size = ops::item(c.name("struct").attr("unpack")("<Q", py::getattr(self, "read")(8)), py::int_(0));
  py::object stream = py::getattr(self, "_trusted_stream");
  py::object left = py::getattr(self, "_trusted_size") - stream.attr("tell")();
  if (size > left) raise(c.name("pickle").attr("UnpicklingError"), "pickle data was truncated");
  return py::none();
}

py::object trusted_find_class(const Call& c) {
  py::handle self = c[kTrustedFindClass("self")], module = c[kTrustedFindClass("module")],
             name = c[kTrustedFindClass("name")];
  py::object allowed = py::getattr(self, "_trusted_names");
  // As the unpickler maps them: by the protocol of the latest PROTO opcode
  // (the accelerated unpickler does not tell it; the scan found it for that one).
  bool python2_names = false;
  if (py::object scanned = optional_attr(self, "_python2_names")) {
    python2_names = truthy(scanned);
  } else {
    py::object proto = py::getattr(self, "proto");
    python2_names = PyLong_Check(proto.ptr()) && proto < py::int_(3);
  }
  auto [m, n] = effective_global(module, name, python2_names);
  py::object full = py::str(m) + py::str(".") + py::str(n);
  if (!ops::contains(allowed, full)) untrusted(c, full);
  // The stream's names were mapped here already: the base class is created
  // without fix_imports and imports exactly what was checked.
  py::object base = py::getattr(py::type::handle_of(self), "__base__");
  return base.attr("find_class")(self, m, n);
}

py::object refuse_persistent_load(const Call& c) {
  py::handle pid = c[kRefusePersistentLoad("pid")];
  raise(c.name("MTDUntrustedError"), message("Refusing to resolve the persistent id ", py::repr(pid),
                                             ": a trusted load has no persistent objects."));
}

py::object load_dump_trusted(const Call& c) {
  constexpr auto& P = kLoadDumpTrusted;
  py::handle trusted = c[P("trusted")];
  py::set allowed = trusted_names(c, trusted);

  Source source(c[P("path")], c[P("storage_options")]);
  Verified v = verified_dump(c, source, c[P("passphrase")], c[P("checksum")]);
  Unsealed& u = v.payload;

  py::object serializer = ops::item(u.dump_info, "serializer");
  if (!ops::equals(serializer, py::str("pickle")))
    raise(PyExc_ValueError, message("Unsupported serializer: ", serializer, ". This loader only supports 'pickle'."));
  std::optional<PickleScan> scan = scan_or_nothing(c, u.serialized_data);
  if (extension_codes_resolve()) {
    if (!scan) scan = scan_pickle(c, u.serialized_data);  // raises the scan's error
    audit_extension_codes(c, scan->names, allowed);
  }

  py::object pickle = c.name("pickle");
  py::object stream = c.name("io").attr("BytesIO")(u.serialized_data);
  py::dict namespace_;
  namespace_["__module__"] = c.name("__name__");
  namespace_["__doc__"] = py::str("An unpickler that imports only trusted globals.");
  namespace_["find_class"] = c.name("_trusted_find_class");
  namespace_["persistent_load"] = c.name("_refuse_persistent_load");

  if (accelerated_is_safe(c, scan)) {
    // The accelerated unpickler, its lookups mapped as the scan found them.
    py::object cls = builtin("type")("TrustedUnpickler", py::make_tuple(pickle.attr("Unpickler")), namespace_);
    py::object unpickler = cls(stream, py::arg("fix_imports") = false);
    unpickler.attr("_trusted_names") = py::frozenset(allowed);
    unpickler.attr("_python2_names") = py::bool_(*scan->python2_names);
    u.serialized_data = py::object();
    return unpickler.attr("load")();
  }

  py::object base = pickle.attr("_Unpickler");
  // A copy: the base class's table stays the standard library's.
  py::dict dispatch = ops::steal(PyDict_Copy(py::object(base.attr("dispatch")).ptr()));
  dispatch[py::int_('b')] = make_function(c.globals, kTrustedBuild, trusted_build);
  dispatch[py::int_(0x95)] = make_function(c.globals, kTrustedFrame, trusted_frame);
  namespace_["dispatch"] = dispatch;
  py::object cls = builtin("type")("TrustedUnpickler", py::make_tuple(base), namespace_);

  py::dict memo_namespace;
  memo_namespace["__module__"] = c.name("__name__");
  memo_namespace["__setitem__"] = make_function(c.globals, kTrustedMemoSetitem, trusted_memo_setitem);
  py::object memo = builtin("type")("TrackingMemo", py::make_tuple(builtin("dict")), memo_namespace)();
  memo.attr("_numpy_keys") = py::dict();

  py::object unpickler = cls(stream, py::arg("fix_imports") = false);
  unpickler.attr("_trusted_names") = py::frozenset(allowed);
  unpickler.attr("_trusted_stream") = stream;
  unpickler.attr("_trusted_size") = py::int_(py::len(u.serialized_data));
  unpickler.attr("memo") = memo;
  u.serialized_data = py::object();
  return unpickler.attr("load")();
}

void define_trusted_loader(py::module_ m) {
  define_function(m, kLoadDumpTrusted, load_dump_trusted);
  define_function(m, kTrustedFindClass, trusted_find_class);
  define_function(m, kRefusePersistentLoad, refuse_persistent_load);
}

}  // namespace zemlon::mtdump
