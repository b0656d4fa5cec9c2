// load_dump_trusted: load_dump whose unpickler may import only the globals
// the caller reviewed (typically what dump_imports listed) and the few that
// plain numpy arrays need. The check runs in find_class before anything is
// imported. What a pickle can reach without find_class is refused too:
// persistent ids always, and extension codes by an opcode audit whenever
// copyreg's registry (or its cache) could resolve one.
#include "utils/dump/io.hpp"
#include "utils/dump/pickle_scan.hpp"
#include "utils/mtdump/inspection.hpp"

namespace zemlon::mtdump {
namespace {

constexpr auto kLoadDumpTrusted = params("path", "trusted", "passphrase", "checksum", "storage_options");
constexpr auto kTrustedFindClass = params("self", "module", "name");
constexpr auto kRefusePersistentLoad = params("self", "pid");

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

// Protocols 0 to 2 name Python 2 modules, which pickle maps to their Python 3
// homes. The protocol is the stream's PROTO opcode, which pickle writes first.
bool uses_python2_names(py::handle data) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) < 0) throw py::error_already_set();
  return !(n >= 2 && static_cast<unsigned char>(p[0]) == 0x80 && static_cast<unsigned char>(p[1]) >= 3);
}

// An extension code is served from copyreg's cache without find_class; with
// an empty registry and cache no code can resolve, otherwise the stream's
// imports are audited before it runs.
void audit_extension_codes(const Call& c, py::handle data, const py::set& allowed) {
  py::module_ copyreg = py::module_::import("copyreg");
  if (!truthy(copyreg.attr("_inverted_registry")) && !truthy(copyreg.attr("_extension_cache"))) return;
  py::list names = pickle_globals(c, data);
  for (size_t i = 0; i < names.size(); ++i) {
    py::object name = names[i];
    if (!ops::contains(allowed, name)) untrusted(c, name);
  }
}

}  // namespace

py::object trusted_find_class(const Call& c) {
  py::handle self = c[kTrustedFindClass("self")], module = c[kTrustedFindClass("module")],
             name = c[kTrustedFindClass("name")];
  py::object allowed = py::getattr(self, "_trusted_names");
  bool python2_names = truthy(py::getattr(self, "_python2_names"));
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
  audit_extension_codes(c, u.serialized_data, allowed);

  py::object base = c.name("pickle").attr("Unpickler");
  py::dict namespace_;
  namespace_["__module__"] = c.name("__name__");
  namespace_["__doc__"] = py::str("An unpickler that imports only trusted globals.");
  namespace_["find_class"] = c.name("_trusted_find_class");
  namespace_["persistent_load"] = c.name("_refuse_persistent_load");
  py::object cls = builtin("type")("TrustedUnpickler", py::make_tuple(base), namespace_);

  py::object stream = c.name("io").attr("BytesIO")(u.serialized_data);
  py::object unpickler = cls(stream, py::arg("fix_imports") = false);
  unpickler.attr("_trusted_names") = py::frozenset(allowed);
  unpickler.attr("_python2_names") = py::bool_(uses_python2_names(u.serialized_data));
  u.serialized_data = py::object();
  return unpickler.attr("load")();
}

void define_trusted_loader(py::module_ m, const Annotations& t) {
  define_function(
      m,
      {"load_dump_trusted", kLoadDumpTrusted,
       "load_dump for pickle dumps whose unpickling may import only the globals you trust.\n\n"
       "`trusted` is an iterable of \"module.qualname\" strings, typically what dump_imports\n"
       "returned and you reviewed; the few globals that plain numpy arrays need are always\n"
       "allowed. Any other global raises MTDUntrustedError before it is imported, and so do\n"
       "persistent ids and extension codes that resolve to an untrusted global. Dill payloads\n"
       "are refused with ValueError.",
       load_dump_trusted},
      py::make_tuple(t.none, t.none, t.none),
      annotations({{"path", t.path},
                   {"trusted", subscript(t.Iterable, t.str)},
                   {"passphrase", t.passphrase},
                   {"checksum", t.opt_str},
                   {"storage_options", t.storage},
                   {"return", t.any}}));
  define_function(m,
                  {"_trusted_find_class", kTrustedFindClass,
                   "find_class of load_dump_trusted's unpickler: the global, if it is trusted.",
                   trusted_find_class},
                  py::tuple(), annotations({{"module", t.str}, {"name", t.str}, {"return", t.any}}));
  define_function(m,
                  {"_refuse_persistent_load", kRefusePersistentLoad,
                   "persistent_load of load_dump_trusted's unpickler: always MTDUntrustedError.",
                   refuse_persistent_load},
                  py::tuple(), annotations({{"pid", t.any}, {"return", t.any}}));
}

}  // namespace zemlon::mtdump
