// The loader's own variants: no library-availability tests (the module cannot
// be imported without the libraries) and pickle payloads only.
#include "utils/mtd_loader/bodies.hpp"
#include "core/ops.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtd_loader {

py::object decrypt_data(const Call& c) { return mtdump::decrypt(c, false); }

py::object decompress_data(const Call& c) { return mtdump::decompress(c, false); }

py::object deserialize_obj(const Call& c) {
  py::handle data = c[0], serializer = c[1];
  if (ops::equals(serializer, py::str("pickle"))) return c.name("pickle").attr("loads")(data);
  raise(PyExc_ValueError, message("Unsupported serializer: ", serializer, ". This loader only supports 'pickle'."));
}

}  // namespace zemlon::mtd_loader
