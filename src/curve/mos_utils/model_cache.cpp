// Models given as the result of save_dump: each process loads the dump once.
//
// An entry is only ever the object that load_dump returned for a payload whose
// SHA-256 equals the key's checksum, so a fresh load could only give the same
// content (or fail for a reason outside the dump: a server that is gone). The
// cache lives as long as the process (never freed, so nothing is released
// after the interpreter is finalised) and keeps a few entries.
#include "curve/mos_utils/devices.hpp"

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

constexpr const char* kDumpKeys[] = {"path", "checksum", "passphrase", "storage_options"};
constexpr Py_ssize_t kLoadedDumpsKept = 4;
PyObject* loaded_dumps = nullptr;  // dict: cache key -> models
PyObject* loading_lock = nullptr;  // threading.RLock: one load per dump, whatever the worker threads

// Everything load_dump is given, as a hashable key.
py::object cache_key(py::handle ref) {
  py::dict d = py::reinterpret_borrow<py::dict>(ref);
  auto get = [&](const char* name) { return d.attr("get")(name); };
  py::object path = get("path");
  py::object fspath = steal(PyOS_FSPath(path.ptr()));
  py::object options = get("storage_options");
  if (PyDict_Check(options.ptr())) options = steal(PySequence_Tuple(options.attr("items")().ptr()));
  return py::make_tuple(py::str(py::type::handle_of(fspath)), fspath, get("checksum"), get("passphrase"), options);
}

py::object cached(py::handle cache, py::handle key) {
  PyObject* hit = nullptr;
  if (PyDict_GetItemRef(cache.ptr(), key.ptr(), &hit) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(hit);
}

py::object load_into(const Call& c, py::handle ref, py::dict cache, py::handle key) {
  py::object load_dump = import_at_call(c.globals, "zemlon.utils.mtdump").attr("load_dump");
  py::dict kwargs;
  for (const char* name : kDumpKeys)
    if (contains(ref, py::str(name))) kwargs[name] = item(ref, name);
  py::object models = steal(PyObject_Call(load_dump.ptr(), py::tuple().ptr(), kwargs.ptr()));
  while (PyDict_GET_SIZE(cache.ptr()) >= kLoadedDumpsKept) {
    py::object oldest = next(iterate(cache));
    if (PyDict_DelItem(cache.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
  }
  cache[key] = models;
  return models;
}

py::object load_models_dump(const Call& c, py::handle ref) {
  py::object checksum = py::reinterpret_borrow<py::dict>(ref).attr("get")("checksum");
  if (!PyUnicode_Check(checksum.ptr()) || length(checksum) == 0)
    raise(PyExc_ValueError,
          "A models dump needs the 'checksum' that save_dump returned: each process loads it once and "
          "verifies it by that checksum.");
  py::object key = cache_key(ref);
  if (PyObject_Hash(key.ptr()) == -1) throw py::error_already_set();
  if (loaded_dumps == nullptr) {
    py::object threading = import_at_call(c.globals, "threading");
    loading_lock = threading.attr("RLock")().release().ptr();
    loaded_dumps = PyDict_New();
    if (loaded_dumps == nullptr) throw py::error_already_set();
  }
  py::dict cache = py::reinterpret_borrow<py::dict>(loaded_dumps);
  if (py::object hit = cached(cache, key)) return hit;

  py::object lock = py::reinterpret_borrow<py::object>(loading_lock);
  lock.attr("acquire")();
  py::object models;
  try {
    models = cached(cache, key);
    if (!models) models = load_into(c, ref, cache, key);
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return models;
}

}  // namespace

bool is_dump_reference(py::handle models) {
  if (!PyDict_Check(models.ptr())) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(models);
  if (!d.contains("path")) return false;
  py::object keys = steal(PySequence_Tuple(d.attr("keys")().ptr()));
  for (py::handle key : keys) {
    bool known = false;
    for (const char* name : kDumpKeys) known = known || (PyUnicode_Check(key.ptr()) && py::str(name).equal(key));
    if (!known) return false;
  }
  return true;
}

py::object resolve_models(const Call& c, py::handle models) {
  if (is_dump_reference(models)) return load_models_dump(c, models);
  return py::reinterpret_borrow<py::object>(models);
}

}  // namespace zemlon::mos_utils::devices
