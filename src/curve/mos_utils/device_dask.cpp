// A Dask DataFrame of devices: the same call on every partition, run where
// Dask runs it. The checks run on the client first (the call on the table's
// empty meta), and a models mapping is sent to the workers of a distributed
// client once, then referred to by key in each task; a models dump goes as
// its reference, loaded once in each worker process.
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

}  // namespace

// One can exist only once dask.dataframe has been imported.
bool is_dask_frame(py::handle devices) {
  py::object dd = loaded_module("dask.dataframe");
  py::object frame_type = dd ? optional_attr(dd, "DataFrame") : py::object();
  return frame_type && is_instance(devices, frame_type);
}

py::object dask_frame(const Call& c, py::handle models, py::handle devices, py::handle device_type,
                      py::handle curve_types, py::handle config, py::handle batch_size, py::handle progress,
                      py::handle engine, py::handle n_jobs) {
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
    if (!client.is_none()) {
      py::list one;
      one.append(models);
      // A key of its own for every call: with a key hashed from the models, a
      // scatter can meet the release of the same key from an earlier call still
      // in flight, and the computation then fails for lost dependencies.
      shipped = item(client.attr("scatter")(one, py::arg("broadcast") = true, py::arg("hash") = false), py::int_(0));
    }
  }
  return devices.attr("map_partitions")(c.name("_predict_devices_partition"), shipped, device_type, curve_types,
                                        config, batch_size, py::arg("meta") = meta, py::arg("engine") = engine,
                                        py::arg("n_jobs") = n_jobs);
}

}  // namespace zemlon::mos_utils::devices
