// What importlib.metadata.version(name) does for each name, done once for all
// of them: its discovery (the first sys.path folder whose listing has a
// metadata folder of the name, in listing order) is read from the standard
// library's own per-folder listings (FastPath lookups, which it caches by the
// folder's modification time itself), and its answer (the first "Version"
// field of the METADATA mail header) is read from the header lines alone
// instead of a parse of the whole file. Whatever this reading could not
// predict exactly (a zip on sys.path, a folder without METADATA, a folded or
// missing Version field, text that is not UTF-8) is left to version() itself.
#include "utils/mtdump/distributions.hpp"

#include "core/ops.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace zemlon::mtdump {
namespace {

// sys.modules[name].__dict__, or an empty handle.
py::object module_namespace(const char* name) {
  py::object m = loaded_module(name);
  if (!m || !PyModule_Check(m.ptr())) return py::object();
  return py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr()));
}

// The function behind a class attribute: inside a classmethod, staticmethod,
// property (its getter) or caching wrapper (functools.lru_cache).
py::object underlying_function(py::handle attr) {
  py::object f = py::reinterpret_borrow<py::object>(attr);
  for (int depth = 0; depth < 4 && f && !PyFunction_Check(f.ptr()); ++depth) {
    const char* inner = nullptr;
    if (PyObject_TypeCheck(f.ptr(), &PyClassMethod_Type) || PyObject_TypeCheck(f.ptr(), &PyStaticMethod_Type))
      inner = "__func__";
    else if (PyObject_TypeCheck(f.ptr(), &PyProperty_Type))
      inner = "fget";
    else
      inner = "__wrapped__";
    f = optional_attr(f, inner);
  }
  return f;
}

// Whether `attr` is a function written in one of the modules whose namespaces are given.
bool written_in(py::handle attr, std::initializer_list<py::handle> namespaces) {
  py::object f = attr ? underlying_function(attr) : py::object();
  if (!f || !PyFunction_Check(f.ptr())) return false;
  PyObject* globals = PyFunction_GET_GLOBALS(f.ptr());
  for (py::handle ns : namespaces)
    if (globals == ns.ptr()) return true;
  return false;
}

// `cls.name` as the attribute lookup finds it along the class's MRO, unbound.
py::object class_attr(py::handle cls, const char* name) {
  if (!cls || !PyType_Check(cls.ptr())) return py::object();
  py::str key(name);
  PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), key.ptr());
  return py::reinterpret_borrow<py::object>(found);
}

py::object dict_item(py::handle d, const char* name) {
  PyObject* v = nullptr;
  if (PyDict_GetItemStringRef(d.ptr(), name, &v) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// The classes and methods that version(name) runs through, all of which must
// be the standard library's own for the scan to predict it.
struct Route {
  const char* cls;  // in importlib.metadata; nullptr: the module-level function
  std::initializer_list<const char*> attrs;
};
const Route kRoute[] = {
    {nullptr, {"version", "distribution"}},
    {"Distribution", {"from_name", "discover", "_discover_resolvers"}},
    {"PathDistribution", {"__init__", "read_text", "metadata", "version"}},
    {"MetadataPathFinder", {"find_distributions", "_search_paths"}},
    {"FastPath", {"__new__", "__init__", "joinpath", "children", "search", "mtime", "lookup"}},
    {"Lookup", {"__init__", "search"}},
    {"Prepared", {"__init__", "normalize", "legacy_normalize", "__bool__"}},
};

bool route_is_standard(py::handle ns, py::handle functools_ns) {
  for (const Route& r : kRoute) {
    py::object cls = r.cls ? dict_item(ns, r.cls) : py::object();
    if (r.cls && !cls) return false;
    for (const char* a : r.attrs) {
      py::object attr = r.cls ? class_attr(cls, a) : dict_item(ns, a);
      if (!written_in(attr, {ns, functools_ns})) return false;
    }
  }
  // Distribution.discover builds a DistributionFinder.Context and reads its path.
  py::object finder = dict_item(ns, "DistributionFinder");
  py::object context = finder ? class_attr(finder, "Context") : py::object();
  return written_in(class_attr(context, "__init__"), {ns}) && written_in(class_attr(context, "path"), {ns});
}

// Prepared.normalize and legacy_normalize for an ASCII name:
// re.sub(r"[-_.]+", "-", name).lower().replace("-", "_") and name.lower().replace("-", "_").
std::pair<std::string, std::string> ascii_normalized(std::string_view name) {
  std::string normalized, legacy;
  normalized.reserve(name.size());
  legacy.reserve(name.size());
  bool in_run = false;
  for (char ch : name) {
    char low = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    legacy.push_back(low == '-' ? '_' : low);
    if (ch == '-' || ch == '_' || ch == '.') {
      if (!in_run) normalized.push_back('_');
      in_run = true;
    } else {
      normalized.push_back(low);
      in_run = false;
    }
  }
  return {normalized, legacy};
}

// The first candidate of `key` in one of a Lookup's tables: a non-empty list.
py::object first_of(py::handle table, py::handle key, bool& unexpected) {
  PyObject* hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
  if (hit == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  if (!PyList_CheckExact(hit)) {
    unexpected = true;
    return py::object();
  }
  if (PyList_GET_SIZE(hit) == 0) return py::object();
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hit, 0));
}

bool is_header_name_char(unsigned char ch) { return ch >= 0x21 && ch <= 0x7e && ch != ':'; }

// The value of the first "Version" field of a METADATA text, as the mail
// parser of importlib.metadata gives it, or nothing for a text this reading
// does not cover exactly (a leading envelope line, a folded Version field, no
// Version field before the header ends).
std::optional<py::object> version_field(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.empty()) return std::nullopt;  // the end of the header
    if (line.substr(0, 5) == "From ") return std::nullopt;
    if (line[0] == ' ' || line[0] == '\t') continue;  // folded part of another field
    std::size_t colon = 0;
    while (colon < line.size() && is_header_name_char(static_cast<unsigned char>(line[colon]))) ++colon;
    if (colon == line.size() || line[colon] != ':') return std::nullopt;  // not a header line: the body begins
    std::string_view field = line.substr(0, colon);
    bool is_version = field.size() == 7;
    for (std::size_t i = 0; is_version && i < 7; ++i) {
      char ch = field[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      is_version = ch == "version"[i];
    }
    if (!is_version) continue;
    // A folded value is joined and re-indented by the parser: leave it to it.
    if (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    PyObject* v = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  return std::nullopt;
}

// The text of <folder>/METADATA as PathDistribution.read_text reads it, or
// nothing when that read would not simply give a non-empty text.
std::optional<py::object> metadata_text(py::handle folder) {
  py::object path = ops::steal(PyOS_FSPath(folder.ptr()));
  if (!PyUnicode_CheckExact(path.ptr())) return std::nullopt;
  py::object file = ops::steal(PyUnicode_FromFormat("%U/METADATA", path.ptr()));
  py::object io = ops::steal(PyImport_ImportModule("io"));
  try {
    py::object f = io.attr("open")(file, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
      text = f.attr("read")();
    } catch (py::error_already_set&) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    if (!PyUnicode_CheckExact(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return std::nullopt;
    return text;
  } catch (py::error_already_set& e) {
    // Missing, unreadable or not UTF-8: version() tells what follows.
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

}  // namespace

std::optional<DistributionScan> DistributionScan::take(py::handle metadata) {
  py::handle ns = PyModule_GetDict(metadata.ptr());
  py::object functools_ns = module_namespace("importlib.metadata._functools");
  py::object bootstrap_ns = module_namespace("_frozen_importlib_external");
  py::object pathlib_ns = module_namespace("pathlib");
  if (!functools_ns || !bootstrap_ns || !pathlib_ns || !route_is_standard(ns, functools_ns)) return std::nullopt;

  py::object sys = dict_item(ns, "sys");
  py::object path_finder = dict_item(bootstrap_ns, "PathFinder");
  if (!sys || !path_finder) return std::nullopt;
  DistributionScan scan;
  scan.prepared_ = dict_item(ns, "Prepared");
  scan.path_type_ = dict_item(pathlib_ns, "Path");
  if (!scan.path_type_) return std::nullopt;
  try {
    scan.path_type_ = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(Py_TYPE(ops::call(scan.path_type_, py::str(".")).ptr())));
    // Distribution._discover_resolvers: getattr(finder, "find_distributions", None) on every finder.
    py::tuple finders = ops::steal(PySequence_Tuple(sys.attr("meta_path").ptr()));
    bool searches_paths = false;
    for (py::handle finder : finders) {
      if (finder.ptr() == path_finder.ptr()) {
        if (!written_in(class_attr(path_finder, "find_distributions"), {bootstrap_ns})) return std::nullopt;
        searches_paths = true;
        continue;
      }
      // A finder whose attribute cannot even be read is left to the literal
      // calls, which meet the same error there.
      py::object found;
      try {
        found = optional_attr(finder, "find_distributions");
      } catch (py::error_already_set&) {
        return std::nullopt;
      }
      if (found && !found.is_none()) return std::nullopt;
    }
    if (!searches_paths) return scan;

    // MetadataPathFinder._search_paths: FastPath(p).search(prepared) for p in sys.path.
    py::object fast_path = dict_item(ns, "FastPath");
    py::tuple paths = ops::steal(PySequence_Tuple(sys.attr("path").ptr()));
    for (py::handle p : paths) {
      py::object fp = ops::call(fast_path, p);
      py::object lookup = fp.attr("lookup")(fp.attr("mtime"));
      py::object infos = lookup.attr("infos"), eggs = lookup.attr("eggs");
      if (!PyDict_Check(infos.ptr()) || !PyDict_Check(eggs.ptr())) return std::nullopt;
      scan.lookups_.emplace_back(std::move(infos), std::move(eggs));
    }
  } catch (py::error_already_set&) {
    // The literal calls meet the same error, where and if they would.
    return std::nullopt;
  }
  return scan;
}

DistributionScan::Outcome DistributionScan::find(py::handle name, py::object& version) const {
  // An empty name is a ValueError of version(); anything but a str, its own business.
  if (!PyUnicode_CheckExact(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return Outcome::kAsk;
  py::object normalized, legacy;
  if (PyUnicode_IS_ASCII(name.ptr())) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (s == nullptr) throw py::error_already_set();
    auto [n, l] = ascii_normalized(std::string_view(s, static_cast<std::size_t>(size)));
    normalized = py::str(n);
    legacy = py::str(l);
  } else {
    py::object prepared = ops::call(prepared_, name);
    normalized = prepared.attr("normalized");
    legacy = prepared.attr("legacy_normalized");
  }

  py::object candidate;
  bool unexpected = false;
  for (const auto& [infos, eggs] : lookups_) {
    candidate = first_of(infos, normalized, unexpected);
    if (!candidate && !unexpected) candidate = first_of(eggs, legacy, unexpected);
    if (unexpected) return Outcome::kAsk;
    if (candidate) break;
  }
  if (!candidate) return Outcome::kAbsent;
  if (Py_TYPE(candidate.ptr()) != reinterpret_cast<PyTypeObject*>(path_type_.ptr())) return Outcome::kAsk;

  std::optional<py::object> text = metadata_text(candidate);
  if (!text) return Outcome::kAsk;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text->ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  std::optional<py::object> v = version_field(std::string_view(utf8, static_cast<std::size_t>(size)));
  if (!v) return Outcome::kAsk;
  version = std::move(*v);
  return Outcome::kFound;
}

}  // namespace zemlon::mtdump
