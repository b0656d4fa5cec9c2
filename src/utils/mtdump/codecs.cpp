// Payload codecs: serialisation, compression, checksum.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

py::object compress_data(const Call&) { throw py::value_error("not implemented yet"); }
py::object decompress_data(const Call&) { throw py::value_error("not implemented yet"); }
py::object serialize_obj(const Call&) { throw py::value_error("not implemented yet"); }
py::object deserialize_obj(const Call&) { throw py::value_error("not implemented yet"); }
py::object calculate_checksum(const Call&) { throw py::value_error("not implemented yet"); }

}  // namespace zemlon::mtdump
