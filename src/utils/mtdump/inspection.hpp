// What the inspection functions share with load_dump_trusted and rekey_dump:
// a dump read and verified as load_dump verifies it, with this module's own
// codec, its header held to kHeaderCap.
#pragma once

#include "utils/dump/reader.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {

Verified verified_dump(const Call& c, const Source& source, py::handle passphrase, py::handle checksum,
                       bool keep_compressed = false, bool cap_window = false);

}  // namespace zemlon::mtdump
