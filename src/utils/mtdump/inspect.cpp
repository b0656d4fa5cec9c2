// Looking into a dump without deserialising it: its header, its integrity,
// and the globals its payload would import. Each function runs the reader
// core's stages up to the point it needs and never further, on dumps it does
// not yet trust: the info header is held to kHeaderCap.
#include "utils/mtdump/inspection.hpp"

#include "utils/dump/io.hpp"
#include "utils/dump/pickle_scan.hpp"

namespace zemlon::mtdump {

// Reads with the header always capped and with this module's fast paths. cap_window is the
// caller's choice, and keep_compressed goes to read_verified beside the request. rekey keeps the
// compressed bytes and leaves the window uncapped, while dump_imports caps the window and asks for
// no compressed bytes.
Verified verified_dump(const Call& c, const Source& source, py::handle passphrase, py::handle checksum,
                       bool keep_compressed, bool cap_window) {
  return read_verified(c,
                       {.source = source,
                        .passphrase = passphrase,
                        .checksum = checksum,
                        .fast_paths = fast_paths(),
                        .decompress_tests_flag = true,
                        .cap_header = true,
                        .cap_window = cap_window},
                       keep_compressed);
}

namespace {

// The parameter entries give each name, its annotation and an optional default. read_dump_info
// looks its arguments up by these names, through kReadDumpInfo("path") and the like.
constexpr auto kReadDumpInfo = declare("read_dump_info",
            {{"path", "Union[str, Path]"}, {"storage_options", "Optional[Dict[str, Any]]", None}},
            "Dict[str, Any]",
            "The info header of a .mtd dump, read without touching its payload.\n\n"
            "Reads the magic, the header length and the header only: nothing after the header is read\n"
            "from a local file, and from an http(s) URL only the header's bytes are requested (Range),\n"
            "or read before the response is closed when the server ignores ranges; from object storage\n"
            "two ranged reads fetch the lengths and the header. Nothing is\n"
            "decrypted, verified or deserialised. Raises MTDFormatError when the data is not a dump,\n"
            "or when it declares an info header longer than 16 MiB (save_dump writes a few KB plus\n"
            "`meta`), before any of that header is read.");
// dump_imports takes the same passphrase, checksum and storage_options as verify_dump but no keys,
// so it has no signed route.
constexpr auto kDumpImports = declare("dump_imports",
            {{"path", "Union[str, Path]"},
             {"passphrase", "Union[None, str, bytes]", None},
             {"checksum", "Optional[str]", None},
             {"storage_options", "Optional[Dict[str, Any]]", None}},
            "list[str]",
            "The globals that deserialising a dump would import, found without running it.\n\n"
            "After verify_dump's checks, the payload's pickle opcodes are read (never executed) and\n"
            "every global they name is listed as \"module.qualname\", sorted and unique: GLOBAL, INST,\n"
            "STACK_GLOBAL with its string arguments, and extension codes resolved through copyreg.\n"
            "Review the list, then pass it to load_dump_trusted. A stream that cannot be read, or one\n"
            "that computes a global's name while loading, raises MTDFormatError, and so does a payload\n"
            "whose decoding window exceeds 128 MiB, as in verify_dump.");
// public_key and signature follow the bare "*" entry, which marks them keyword-only, as in a
// Python signature.
constexpr auto kVerifyDump = declare("verify_dump",
            {{"path", "Union[str, Path]"}, {"passphrase", "Union[None, str, bytes]", None},
             {"checksum", "Optional[str]", None}, {"storage_options", "Optional[Dict[str, Any]]", None}, {"*"},
             {"public_key", "Any", None}, {"signature", "Optional[Union[str, Path]]", None}},
            "Dict[str, Any]",
            "Check a dump as load_dump would, without deserialising it; return its info header.\n\n"
            "The payload is decrypted (when encrypted), decompressed and its SHA-256 compared with\n"
            "`checksum` (or the stored checksum), with load_dump's errors up to that point.\n"
            "A payload whose decoding window exceeds 128 MiB (2**27 bytes; a Zstandard frame can declare\n"
            "its whole content as its window in a few bytes) is refused with MTDFormatError before it is\n"
            "decoded; load_dump decodes such a frame whole, as zstd.decompress does.\n\n"
            "With `public_key` (one key or a list, as load_dump_signed takes them), the dump's signature\n"
            "(`signature`, by default the dump's path with \".sig\" appended) is checked first, then the\n"
            "SHA-256 of the whole file against the one it names: MTDSignatureError when either fails,\n"
            "before anything is decrypted.");

// Only open_header's handle is used, and read_header runs inside its with block, so the handle is
// closed whether the header parses or raises.
py::object read_dump_info(const Call& c) {
  Source source(c[kReadDumpInfo("path")], c[kReadDumpInfo("storage_options")]);
  py::object f = source.open_header(c);
  py::object info;
  with_block(f, [&](py::handle) { info = read_header(c, f, &source); });
  // The lambda may never assign info, as when the block's exit suppresses an error from
  // read_header. In that case unbound("info") is called rather than a null object being returned.
  if (!info) unbound("info");
  return info;
}

py::object verify_dump(const Call& c) {
  constexpr auto& P = kVerifyDump;
  Source source(c[P("path")], c[P("storage_options")]);
  // The request is built here, not through verified_dump, because the signed route needs the whole
  // request to add its whole-file digest. Its settings match verified_dump's, with cap_window
  // fixed true.
  ReadRequest r{.source = source,
                .passphrase = c[P("passphrase")],
                .checksum = c[P("checksum")],
                .fast_paths = fast_paths(),
                .decompress_tests_flag = true,
                .cap_header = true,
                .cap_window = true};
  // A signed dump is read whole in one pass: nothing is decrypted before its signature and whole file hold.
  if (!c[P("public_key")].is_none())
    return verify_signed(c, r, c[P("path")], c[P("public_key")], c[P("signature")], c[P("storage_options")]);
  // The payload is checked as a stream.
  return verify_streamed(c, r);
}

// Verifies the dump with the window capped and no signature check, then scans the decompressed
// pickle bytes. The header's "serializer" must equal "pickle" or "dill", else ValueError. That
// test runs after verification, so a damaged dump fails its checks first.
py::object dump_imports(const Call& c) {
  constexpr auto& P = kDumpImports;
  Source source(c[P("path")], c[P("storage_options")]);
  Verified v = verified_dump(c, source, c[P("passphrase")], c[P("checksum")], false, /*cap_window=*/true);
  py::object serializer = ops::item(v.payload.dump_info, "serializer");
  // Both serializers write pickle opcode streams; dill's own names show up
  // as the globals they are.
  if (!ops::equals(serializer, py::str("pickle")) && !ops::equals(serializer, py::str("dill")))
    raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
  // pickle_globals reads the opcode stream held in serialized_data; nothing from the payload is
  // imported or run here.
  return pickle_globals(c, v.payload.serialized_data);
}

}  // namespace

// Binds the three functions under the names their declarations carry.
void define_inspection(py::module_ m) {
  // Looking into a dump without deserialising it.
  define_function(m, kReadDumpInfo, read_dump_info);
  define_function(m, kVerifyDump, verify_dump);
  define_function(m, kDumpImports, dump_imports);
}

}  // namespace zemlon::mtdump
