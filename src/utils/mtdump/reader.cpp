// load_dump of the dump module, on the shared reader core.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

py::object load_dump(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtdump
