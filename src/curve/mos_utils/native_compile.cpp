// The per-process cache of compiled estimators. Only exact scikit-learn
// classes whose prediction methods are scikit-learn's own are compiled, from
// their public fitted attributes; every value is copied and checked (dtype,
// shape, agreement between layers, tree links and features within bounds)
// before it is used, so no attribute, however edited, makes a program read
// outside its own data. What a program was read from is read again on each
// call, and the estimator compiled again when any of it differs, so a refitted
// model or a replaced or edited attribute is never evaluated from a stale program.
#include "curve/mos_utils/native_compile.hpp"

#include "curve/mos_utils/native_estimators.hpp"

namespace zemlon::mos_utils::native {

namespace {

struct Entry {
  py::object model;  // a weak reference to the estimator
  std::vector<Read> reads;
  std::shared_ptr<const Program> program;
};

constexpr Py_ssize_t kEntriesKept = 64;
PyObject* entries = nullptr;  // dict: (id, width) -> capsule of an Entry; never freed, like the process's models

void free_entry(PyObject* capsule) {
  delete static_cast<Entry*>(PyCapsule_GetPointer(capsule, "zemlon.native_entry"));
}

std::shared_ptr<const Program> compile(const Call& c, py::handle estimator, std::size_t width,
                                       std::vector<Read>& reads) {
  Reader R(c);
  try {
    StagePtr stage = regressor(R, estimator, width);
    require(stage->in_width == width && stage->out_width == 1);
    auto program = std::make_shared<Program>();
    program->width = width;
    program->stage = std::move(stage);
    reads = std::move(R.reads);
    return program;
  } catch (NotCompiled&) {
  } catch (py::error_already_set& e) {
    // An attribute that raises: the estimator's own predict meets it too.
    if (!e.matches(PyExc_Exception)) throw;
  }
  reads = std::move(R.reads);
  return nullptr;
}

// Entries whose estimator is gone: their programs are of no use to anyone.
void drop_dead_entries() {
  std::vector<py::object> dead;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *capsule = nullptr;
  while (PyDict_Next(entries, &pos, &key, &capsule)) {  // borrowed; nothing here runs Python code
    auto* entry = static_cast<Entry*>(PyCapsule_GetPointer(capsule, "zemlon.native_entry"));
    if (entry == nullptr) throw py::error_already_set();
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(entry->model.ptr(), &alive) < 0) throw py::error_already_set();
    if (alive)
      Py_DECREF(alive);
    else
      dead.push_back(py::reinterpret_borrow<py::object>(key));
  }
  for (const py::object& k : dead)
    if (PyDict_DelItem(entries, k.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

std::shared_ptr<const Program> compiled(const Call& c, py::handle estimator, std::size_t width) {
  if (entries == nullptr) {
    entries = PyDict_New();
    if (entries == nullptr) throw py::error_already_set();
  }
  py::dict cache = py::reinterpret_borrow<py::dict>(entries);
  py::object key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(estimator.ptr())), width);
  PyObject* hit = nullptr;
  if (PyDict_GetItemRef(entries, key.ptr(), &hit) < 0) throw py::error_already_set();
  if (hit) {
    py::object capsule = steal(hit);
    auto* entry = static_cast<Entry*>(PyCapsule_GetPointer(capsule.ptr(), "zemlon.native_entry"));
    if (entry == nullptr) throw py::error_already_set();
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(entry->model.ptr(), &alive) < 0) throw py::error_already_set();
    py::object referent = py::reinterpret_steal<py::object>(alive);
    bool same = referent.ptr() == estimator.ptr();
    try {
      same = same && Reader::unchanged(entry->reads, estimator);
      // A read that no longer succeeds (a key or attribute gone) answers "changed"
      // and leaves its error behind: compiling again meets it afresh if it matters.
      if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      same = false;
    }
    if (same) return entry->program;
  }
  auto entry = std::make_unique<Entry>();
  entry->program = compile(c, estimator, width, entry->reads);
  PyObject* ref = PyWeakref_NewRef(estimator.ptr(), nullptr);
  if (ref == nullptr) {
    // Not weakly referable: compiled for this call only.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return entry->program;
  }
  entry->model = steal(ref);
  // The reads made on the estimator itself keep no reference to it: a model
  // the caller lets go is freed, and its entry dropped at the next compile.
  for (Read& read : entry->reads)
    if (read.owner.ptr() == estimator.ptr()) read.owner = py::object();
  drop_dead_entries();
  std::shared_ptr<const Program> program = entry->program;
  py::object capsule = steal(PyCapsule_New(entry.get(), "zemlon.native_entry", free_entry));
  entry.release();
  while (PyDict_GET_SIZE(entries) >= kEntriesKept && !cache.contains(key)) {
    py::object oldest = next(iterate(cache));
    if (PyDict_DelItem(entries, oldest.ptr()) < 0) throw py::error_already_set();
  }
  cache[key] = capsule;
  return program;
}

}  // namespace zemlon::mos_utils::native
