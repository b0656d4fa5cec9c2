// A Dask DataFrame of devices: the same call on every partition, run where
// Dask runs it. The checks run on the client first (the call on the table's
// empty meta). A models mapping goes to the workers of a distributed client
// once for as long as it stays the same (see shipped_models); a models dump
// goes as its reference, loaded once in each worker process. Each partition
// numbers its rows from the devices of the partitions before it, so the
// computed frame carries the in-process result's RangeIndex.
#include "curve/mos_utils/devices.hpp"

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

py::object import_dask(const Call& c, const char* dotted) {
  return import_extra(c, dotted,
                      "Dask DataFrames of devices need dask[distributed], which is not installed. Please install it "
                      "with 'pip install \"dask[dataframe,distributed]\"' (zemlon's 'dask' extra)");
}

bool is_instance(py::handle o, py::handle cls) {
  int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The distributed client that would run a graph now, or None.
py::object active_client(const Call& c) {
  py::object scheduler = import_dask(c, "dask.base").attr("get_scheduler")();
  py::object owner = optional_attr(scheduler, "__self__");
  if (!owner || owner.is_none()) return py::none();
  py::object distributed = loaded_module("distributed");
  py::object client_type = distributed ? optional_attr(distributed, "Client") : py::object();
  return client_type && is_instance(owner, client_type) ? owner : py::none();
}

// The models sent to a client's workers, kept for the next call with the same
// models: per client (weakly, so a closed and dropped client takes its entry
// along), the SHA-256 of the models' pickle and the future of the scattered
// copy. Any change to the models (a model replaced, refitted or edited in
// place) changes their pickle, and they are sent again; when any of the
// models is collected, the entry goes, and so does the workers' copy once no
// lazy result refers to it.
PyObject* shipped_by_client = nullptr;  // weakref.WeakKeyDictionary: client -> entry dict

py::object models_digest(const Call& c, py::handle models) {
  py::object pickled;
  try {
    pickled = import_at_call(c.globals, "pickle").attr("dumps")(models, py::arg("protocol") = 5);
  } catch (py::error_already_set& e) {
    // Models that pickle cannot take (Dask sends them its own way) are sent on every call.
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
  return import_at_call(c.globals, "hashlib").attr("sha256")(pickled).attr("digest")();
}

// The models' leaves: the objects the mapping of mappings holds (one level
// down, as the models mapping has them), where they can be referred to weakly.
std::vector<py::object> model_objects(py::handle models) {
  std::vector<py::object> out;
  if (!PyDict_Check(models.ptr())) return out;
  py::object outer = steal(PySequence_List(models.attr("values")().ptr()));
  for (py::handle inner : outer) {
    if (!PyDict_Check(inner.ptr())) continue;
    py::object values = steal(PySequence_List(inner.attr("values")().ptr()));
    for (py::handle model : values)
      if (Py_TYPE(model.ptr())->tp_weaklistoffset != 0) out.push_back(py::reinterpret_borrow<py::object>(model));
  }
  return out;
}

bool usable(py::handle future) {
  py::object status = optional_attr(future, "status");
  return status && PyUnicode_Check(status.ptr()) && py::str("finished").equal(status);
}

py::object shipped_models(const Call& c, py::handle client, py::handle models) {
  py::object digest = models_digest(c, models);
  auto scatter = [&] {
    py::list one;
    one.append(models);
    // A fresh key for every copy sent: a key hashed from the models could meet
    // the release of an earlier copy of the same key still in flight, and the
    // computation would then fail for lost dependencies.
    return item(client.attr("scatter")(one, py::arg("broadcast") = true, py::arg("hash") = false), py::int_(0));
  };
  if (!digest) return scatter();
  py::object weakref = import_at_call(c.globals, "weakref");
  if (shipped_by_client == nullptr) shipped_by_client = weakref.attr("WeakKeyDictionary")().release().ptr();
  py::object by_client = py::reinterpret_borrow<py::object>(shipped_by_client);
  py::object entry = by_client.attr("get")(client);
  if (!entry.is_none() && PyDict_Check(entry.ptr())) {
    py::dict e = py::reinterpret_borrow<py::dict>(entry);
    if (e.contains("digest") && e.contains("future") && equals(e["digest"], digest) && usable(e["future"]))
      return e["future"];
    // Another copy replaces this one: its watchers go.
    if (e.contains("watchers"))
      for (py::handle watcher : py::reinterpret_borrow<py::object>(e["watchers"])) watcher.attr("detach")();
    e.attr("clear")();
  }
  py::object future = scatter();
  py::dict fresh;
  fresh["digest"] = digest;
  fresh["future"] = future;
  py::list watchers;
  py::object clear = fresh.attr("clear");
  for (const py::object& model : model_objects(models)) watchers.append(weakref.attr("finalize")(model, clear));
  fresh["watchers"] = watchers;
  by_client[client] = fresh;
  return future;
}

}  // namespace

// One can exist only once dask.dataframe has been imported.
bool is_dask_frame(py::handle devices) {
  py::object dd = loaded_module("dask.dataframe");
  py::object frame_type = dd ? optional_attr(dd, "DataFrame") : py::object();
  return frame_type && is_instance(devices, frame_type);
}

py::object dask_frame(const Call& c, py::handle models, py::handle devices, py::handle device_type,
                      py::handle curve_types, py::handle config, py::handle batch_size, py::handle progress) {
  import_dask(c, "dask.dataframe");
  // Nothing is computed here, and a bar on each worker would show one partition.
  if (truthy(progress) &&
      PyErr_WarnEx(PyExc_UserWarning,
                   "progress=True does not apply to a Dask DataFrame of devices: the result is lazy. Show the "
                   "progress of its computation with Dask's own tools (dask.diagnostics.ProgressBar, or "
                   "distributed.progress with a client).",
                   1) < 0)
    throw py::error_already_set();
  // The result's meta: the same call on the table's empty pandas meta (checks
  // the labels and, for a models mapping, the models; loads no dump).
  py::object self = c.name("predict_curves_for_devices");
  py::object meta = self(models, devices.attr("_meta"), device_type, curve_types, config);
  // Each partition's device column has the labels of its own devices as categories.
  py::list device_column;
  device_column.append("device");
  meta = import_dask(c, "dask.dataframe.utils").attr("clear_known_categories")(meta, py::arg("cols") = device_column);

  py::object shipped = py::reinterpret_borrow<py::object>(models);
  if (!is_dump_reference(models)) {
    py::object client = active_client(c);
    if (!client.is_none()) shipped = shipped_models(c, client, models);
  }
  // The devices of each partition and all before it: where its rows start.
  py::object counts = devices.attr("map_partitions")(builtin("len"), py::arg("meta") = py::make_tuple(py::none(), "int64"));
  py::object through = counts.attr("cumsum")();
  return devices.attr("map_partitions")(c.name("_predict_devices_partition"), shipped, device_type, curve_types,
                                        config, batch_size, through, py::arg("meta") = meta);
}

}  // namespace zemlon::mos_utils::devices
