// load_dump of the standalone loader, on the shared reader core.
#include "utils/mtd_loader/bodies.hpp"

namespace zemlon::mtd_loader {

py::object load_dump(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtd_loader
