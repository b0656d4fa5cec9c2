// load_dump of the dump module, on the shared reader core.
#include "utils/dump/reader.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

py::object load_dump(const Call& c) {
  // path, passphrase, checksum, return_info, storage_options
  return read_dump(c, {.path = c[0], .passphrase = c[1], .checksum = c[2], .storage_options = c[4], .return_info = c[3],
                      .own_decompress = decompress_data, .decompress_tests_flag = true});
}

}  // namespace zemlon::mtdump
