// Keys and AES-256-CBC: a passphrase is the key itself (raw or Base64), never stretched.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

py::object generate_key(const Call&) { throw py::value_error("not implemented yet"); }
py::object prepare_key(const Call&) { throw py::value_error("not implemented yet"); }
py::object encrypt_data(const Call&) { throw py::value_error("not implemented yet"); }
py::object decrypt_data(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtdump
