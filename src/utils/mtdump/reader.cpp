// load_dump of the dump module, on the shared reader core.
#include "utils/dump/reader.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {
namespace {

// return_info defaults to false, so load_dump returns the object alone unless it is asked for the
// header too.
constexpr auto kLoadDump = declare("load_dump",
            {{"path", "Union[str, Path]"},
             {"passphrase", "Union[None, str, bytes]", None},
             {"checksum", "Optional[str]", None},
             {"return_info", "bool", false},
             {"storage_options", "Optional[Dict[str, str]]", None}},
            "Union[Any, tuple[Any, dict]]",
            "Read an object back from a .mtd file, an http(s) URL or object storage.\n\n"
            "`path` is a local path, or a str starting with \"http://\" or \"https://\" (fetched with one GET,\n"
            "`storage_options` sent as request headers to that URL's origin only: a redirect to another\n"
            "scheme, host or port is followed without them). Connecting and each wait for data time out\n"
            "after 60 seconds unless the program set socket.setdefaulttimeout. Any other URL that fsspec\n"
            "knows (\"s3://...\", gs://, az://, memory://, file://, \"simplecache::s3://...\") is read\n"
            "through fsspec with `storage_options` as the file system's options; a upath.UPath carries\n"
            "its own (giving both is a ValueError).\n\n"
            "The payload is decrypted when the header says it is encrypted (`passphrase` required),\n"
            "decompressed, and its SHA-256 compared with `checksum` (or, when that is not given, with the\n"
            "checksum stored in the file) before it is deserialised. With return_info true, returns\n"
            "(obj, info_header).\n\n"
            "Deserialising runs code from the file: load only dumps from a source you trust, or pass the\n"
            "checksum that save_dump returned, obtained through a trusted channel.");

// Leaves whole_file at its default, so no whole-file digest is taken; load_dump_signed reaches the
// same load with one.
py::object load_dump(const Call& c) {
  constexpr auto& P = kLoadDump;
  Source source(c[P("path")], c[P("storage_options")]);
  return load(c, source, c[P("passphrase")], c[P("checksum")], c[P("return_info")]);
}

}  // namespace

// The one read path behind load_dump and load_dump_signed. Unlike verified_dump, the request sets
// deserialises and passes return_info on. It sets neither cap_header nor cap_window, leaving both
// at the request's defaults where verified_dump sets cap_header true.
py::object load(const Call& c, const Source& source, py::handle passphrase, py::handle checksum,
                py::handle return_info, FileDigest* whole_file) {
  // When whole_file is given, load_dump_signed's FileDigest rides along in the request, so its
  // comparison is part of this same read.
  return read_dump(c, {.source = source,
                       .passphrase = passphrase,
                       .checksum = checksum,
                       .return_info = return_info,
                       .fast_paths = fast_paths(),
                       .decompress_tests_flag = true,
                       .deserialises = true,
                       .whole_file = whole_file});
}

// Only load_dump is bound; load stays a C++ entry that other bodies call.
void define_reader(py::module_ m) {
  define_function(m, kLoadDump, load_dump);
}

}  // namespace zemlon::mtdump
