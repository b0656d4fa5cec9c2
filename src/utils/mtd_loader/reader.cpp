// load_dump of the standalone loader, on the shared reader core: the same
// steps, this module's names, and the object alone as the result.
#include "utils/dump/reader.hpp"
#include "utils/mtd_loader/bodies.hpp"

namespace zemlon::mtd_loader {

py::object load_dump(const Call& c) {
  // path, passphrase, checksum, storage_options
  return read_dump(c, {.path = c[0], .passphrase = c[1], .checksum = c[2], .storage_options = c[3], .return_info = {},
                      .own_decompress = decompress_data, .decompress_tests_flag = false});
}

}  // namespace zemlon::mtd_loader
