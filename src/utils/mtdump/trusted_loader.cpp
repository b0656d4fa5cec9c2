// load_dump_trusted: load_dump whose unpickler may import only the globals
// the caller reviewed (typically what dump_imports listed) and the few that
// plain numpy arrays need. The check runs in find_class before anything is
// imported. What a pickle can reach without find_class is refused too:
// persistent ids always, and extension codes by an opcode audit whenever
// copyreg's registry (or its cache) could resolve one.
#include "utils/dump/io.hpp"
#include "utils/dump/reader.hpp"
#include "utils/mtdump/bodies.hpp"
#include "utils/dump/pickle_scan.hpp"

namespace zemlon::mtdump {
namespace {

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
  py::handle self = c[0], module = c[1], name = c[2];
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
  raise(c.name("MTDUntrustedError"), message("Refusing to resolve the persistent id ", py::repr(c[1]),
                                             ": a trusted load has no persistent objects."));
}

py::object load_dump_trusted(const Call& c) {
  py::handle path = c[0], trusted = c[1], passphrase = c[2], checksum = c[3], storage_options = c[4];
  py::set allowed = trusted_names(c, trusted);

  Verified v = read_verified(c, {.path = path, .passphrase = passphrase, .checksum = checksum,
                                 .storage_options = storage_options, .own_decompress = decompress_data,
                                 .decompress_tests_flag = true});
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

}  // namespace zemlon::mtdump
