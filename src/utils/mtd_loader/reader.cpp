// load_dump of the standalone loader, on the shared reader core: the same
// steps, this module's names, and the object alone as the result.
#include "utils/dump/reader.hpp"
#include "utils/mtd_loader/bodies.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtd_loader {
namespace {

constexpr auto kLoadDump = declare("load_dump",
            {{"path", "Union[str, Path]"},
             {"passphrase", "Union[None, str, bytes]", None},
             {"checksum", "Optional[str]", None},
             {"storage_options", "Optional[Dict[str, str]]", None}},
            "Any",
            "Read a pickle object back from a .mtd file or an http(s) URL.\n\n"
            "Works as zemlon.utils.mtdump.load_dump without return_info, for pickle payloads only (a URL\n"
            "is fetched the same way: headers only to its origin, a 60-second default timeout): the\n"
            "payload is decrypted when the header says so (`passphrase` required), decompressed and its\n"
            "SHA-256 verified against `checksum` (or the stored checksum) before it is unpickled.\n"
            "Errors are this module's own MTDError family.\n\n"
            "Unpickling runs code from the file: load only dumps from a source you trust, or pass the\n"
            "checksum that save_dump returned, obtained through a trusted channel.");

// The object alone comes back because return_info is empty. The fast-path table lets the reader
// combine its steps while this module's namespace still holds the originals. deserialises makes
// the reader call _deserialize_obj only after the checksum has been verified.
py::object load_dump(const Call& c) {
  constexpr auto& P = kLoadDump;
  // The Source is built once from path and storage_options. Whether the path is a URL, an fsspec
  // location or a local file is decided inside the reader.
  dump::Source source(c[P("path")], c[P("storage_options")]);
  return dump::read_dump(c, {.source = source,
                       .passphrase = c[P("passphrase")],
                       .checksum = c[P("checksum")],
                       .return_info = {},
                       .fast_paths = fast_paths(),
                       .decompress_tests_flag = false,
                       .deserialises = true});
}

}  // namespace

// Binds load_dump after define_functions, so the names it reads at call time are already in place.
void define_reader(py::module_ m) {
  define_function(m, kLoadDump, load_dump);
}

}  // namespace zemlon::mtd_loader
