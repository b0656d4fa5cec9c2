// The loader's own variants: no library-availability tests (the module cannot
// be imported without the libraries) and pickle payloads only.
#include "utils/mtd_loader/bodies.hpp"

namespace zemlon::mtd_loader {

py::object decrypt_data(const Call&) { throw py::value_error("not implemented yet"); }
py::object decompress_data(const Call&) { throw py::value_error("not implemented yet"); }
py::object deserialize_obj(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtd_loader
