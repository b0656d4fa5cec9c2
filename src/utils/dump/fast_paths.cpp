/*
 * Decides, for each call, whether the names a fast path stands for are still bound to their
 * original values in the calling module's namespace, and builds the read-only `_FAST_PATHS`
 * mapping of those names. A table of FastPathEntry rows gives each fast path groups of Original
 * records. stands_for finds the path's row and asks all_hold of every group. all_hold resolves
 * each dotted name afresh and passes the value to that record's `holds` predicate. The `originals`
 * namespace supplies the predicates both dump modules share; most of them compare a value by
 * identity with a loaded module or one of its attributes.
 */
#include "utils/dump/fast_paths.hpp"

#include "utils/dump/codecs.hpp"

#include <string>

namespace zemlon::dump {
namespace {

// The value bound under a dotted name: the first part from the namespace (or
// builtins), each further part an attribute; empty where any part is missing.
py::object resolve(const Call& c, const char* dotted) {
  std::string path(dotted);
  std::size_t dot = path.find('.');
  py::object v = lookup_if_bound(c.globals, path.substr(0, dot).c_str());
  while (v && dot != std::string::npos) {
    std::size_t next = path.find('.', dot + 1);
    // For "a.b.c" with `dot` at 1, `next` is 3 and the part is path[2, 3), "b"; the last part runs
    // to the end.
    std::string part = path.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    PyObject* attr = nullptr;
    // A missing attribute leaves `attr` null, so `v` becomes empty and the loop ends; only other
    // lookup errors raise.
    if (PyObject_GetOptionalAttrString(v.ptr(), part.c_str(), &attr) < 0) throw py::error_already_set();
    v = py::reinterpret_steal<py::object>(attr);
    dot = next;
  }
  return v;
}

}  // namespace

// Names are resolved on every call, so a rebinding made between calls is seen; an empty group
// holds.
bool all_hold(const Call& c, std::span<const Original> names) {
  for (const Original& o : names)
    if (!o.holds(c, resolve(c, o.name))) return false;
  return true;
}

// Only the first row with `path` counts; a path absent from the table never stands, and the caller
// takes the literal path.
bool stands_for(const Call& c, FastPathTable table, FastPath path) {
  for (const FastPathEntry& entry : table) {
    if (entry.path != path) continue;
    for (std::span<const Original> group : entry.names)
      if (!all_hold(c, group)) return false;
    return true;
  }
  return false;
}

bool has_fast_path(FastPathTable table, FastPath path) {
  for (const FastPathEntry& entry : table)
    if (entry.path == path) return true;
  return false;
}

// Names are gathered across an entry's groups without duplicates, in first-seen order. Unlisted
// names are left out here, though stands_for still checks them.
py::object fast_paths_mapping(FastPathTable table) {
  py::dict mapping;
  for (const FastPathEntry& entry : table) {
    py::list names;
    auto add = [&](std::span<const Original> group) {
      for (const Original& o : group)
        if (o.listed && !names.contains(py::str(o.name))) names.append(py::str(o.name));
    };
    for (std::span<const Original> group : entry.names) add(group);
    // Every codec's originals are added, not one codec's, since the mapping is built once and does
    // not depend on any dump.
    if (entry.with_codec)
      for (const Codec& codec : codec_table()) add(codec.originals);
    mapping[py::str(entry.key)] = py::tuple(names);
  }
  return py::module_::import("types").attr("MappingProxyType")(mapping);
}

namespace originals {

bool is_module(py::handle v, const char* module) {
  py::object m = loaded_module(module);
  // Requires identity with the loaded module, and that the value is really a module object.
  return v && m && m.ptr() == v.ptr() && PyModule_Check(v.ptr());
}

bool is_library_object(py::handle v, const char* module, const char* attr) {
  py::object m = loaded_module(module);
  return v && m && optional_attr(m, attr).ptr() == v.ptr();
}

bool defined_in(py::handle v, const char* module, const char* name) {
  py::object m = loaded_module(module);
  // Comparing func_globals with the module's dict rejects a function defined elsewhere and later
  // assigned under `name`.
  if (!v || !m || !PyFunction_Check(v.ptr()) || !PyModule_Check(m.ptr())) return false;
  auto* fn = reinterpret_cast<PyFunctionObject*>(v.ptr());
  return fn->func_globals == PyModule_GetDict(m.ptr()) && PyUnicode_Check(fn->func_qualname) &&
         PyUnicode_CompareWithASCIIString(fn->func_qualname, name) == 0;
}

bool is_true(const Call&, py::handle v) { return v.ptr() == Py_True; }

namespace {

bool hashlib_module(const Call&, py::handle v) { return is_module(v, "hashlib"); }
// hashlib's sha256 is OpenSSL's, or the built-in one where OpenSSL's is missing.
bool sha256(const Call&, py::handle v) {
  return is_library_object(v, "_hashlib", "openssl_sha256") || is_library_object(v, "_sha2", "sha256");
}
bool pickle_module(const Call&, py::handle v) { return is_module(v, "pickle"); }
bool pickle_loads(const Call&, py::handle v) { return is_library_object(v, "_pickle", "loads"); }
bool pickle_dumps(const Call&, py::handle v) {
  // The loads of _pickle alone is not enough for dumps: _pickle must also expose Pickler.
  return is_library_object(v, "_pickle", "dumps") && optional_attr(loaded_module("_pickle"), "Pickler");
}
bool sixteen(const Call&, py::handle v) {
  // Exact int only, so True or an int subclass equal to 16 does not hold.
  return v && PyLong_CheckExact(v.ptr()) && PyLong_AsLong(v.ptr()) == 16;
}
// The module and attribute are template arguments, which is why they are namespace-scope constexpr
// char arrays.
template <const char* Module, const char* Attr>
bool library(const Call&, py::handle v) {
  return is_library_object(v, Module, Attr);
}
constexpr char kCiphers[] = "cryptography.hazmat.primitives.ciphers", kPrimitives[] = "cryptography.hazmat.primitives",
               kBackends[] = "cryptography.hazmat.backends", kBuiltins[] = "builtins";
constexpr char kCipherName[] = "Cipher", kAlgorithms[] = "algorithms", kModes[] = "modes", kPadding[] = "padding",
               kDefaultBackend[] = "default_backend", kOpen[] = "open";
bool os_module(const Call&, py::handle v) { return is_module(v, "os"); }

// The module itself is checked but unlisted, so only "hashlib.sha256" appears in `_FAST_PATHS`.
constexpr Original kHashlibNames[] = {{"hashlib", hashlib_module, false}, {"hashlib.sha256", sha256}};
constexpr Original kPickleLoadsNames[] = {{"pickle", pickle_module, false}, {"pickle.loads", pickle_loads}};
constexpr Original kPickleDumpsNames[] = {{"pickle", pickle_module, false}, {"pickle.dumps", pickle_dumps}};
constexpr Original kCipherNames[] = {
    {"CRYPTOGRAPHY_AVAILABLE", is_true, false},
    {"IV_SIZE", sixteen, false},
    {"Cipher", library<kCiphers, kCipherName>},
    {"algorithms", library<kCiphers, kAlgorithms>, false},
    {"modes", library<kCiphers, kModes>, false},
    {"padding", library<kPrimitives, kPadding>, false},
    {"default_backend", library<kBackends, kDefaultBackend>},
};
constexpr Original kOpenFileNames[] = {{"open", library<kBuiltins, kOpen>}, {"os", os_module, false}};

}  // namespace

const std::span<const Original> kHashlib = kHashlibNames;
const std::span<const Original> kPickleLoads = kPickleLoadsNames;
const std::span<const Original> kPickleDumps = kPickleDumpsNames;
const std::span<const Original> kCipher = kCipherNames;
const std::span<const Original> kOpenFile = kOpenFileNames;

}  // namespace originals
}  // namespace zemlon::dump
