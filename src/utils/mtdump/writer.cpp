// save_dump: everything prepared in memory, then written in one go.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

py::object save_dump(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtdump
