// The writing process's environment, recorded in every dump's info header.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

py::object get_environment_info(const Call&) { throw py::value_error("not implemented yet"); }
py::object get_loaded_modules_info(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtdump
