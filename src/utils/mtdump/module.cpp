// zemlon.utils.mtdump: what importing the module binds, in order: imports,
// the three guarded optional groups with their flags, the format constants,
// the error family, then the functions.
#include "core/module_def.hpp"
#include "modules.hpp"
#include "utils/dump_format.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon {
namespace {

// One optional group: ImportError (and its subclasses) means "absent";
// anything else fails the import of the module.
template <class F>
bool optional_group(F&& imports) {
  try {
    imports();
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  for (const char* name : {"base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct", "sys", "io",
                           "importlib.metadata"})
    import_module(g, name);
  from_import(g, "urllib.request", {"urlopen", "Request"});
  from_import(g, "pathlib", {"Path"});
  from_import(g, "typing", {"Any", "Dict", "Literal", "Optional", "Union"});

  bool crypto = optional_group([&] {
    from_import(g, "cryptography.hazmat.primitives.ciphers", {"Cipher", "algorithms", "modes"});
    from_import(g, "cryptography.hazmat.primitives", {"padding"});
    from_import(g, "cryptography.hazmat.backends", {"default_backend"});
  });
  m.attr("CRYPTOGRAPHY_AVAILABLE") = py::bool_(crypto);
  m.attr("ZSTANDARD_AVAILABLE") = py::bool_(optional_group([&] { import_as(g, "zstandard", "zstd"); }));
  m.attr("DILL_AVAILABLE") = py::bool_(optional_group([&] { import_module(g, "dill"); }));

  bind_format_constants(m);
  // What a plain numpy array needs to unpickle (protocols 3 to 5, written by
  // numpy 1 or 2); load_dump_trusted allows these besides the caller's names.
  // Protocol 2 also needs _codecs.encode (and bytes for an empty array): both
  // take arguments that reach far (any codec, any size), so the caller trusts
  // them by name, as dump_imports lists them.
  m.attr("_TRUSTED_ARRAY_GLOBALS") =
      py::make_tuple("numpy.ndarray", "numpy.dtype", "numpy._core.multiarray._reconstruct",
                     "numpy._core.numeric._frombuffer", "numpy.core.multiarray._reconstruct",
                     "numpy.core.numeric._frombuffer");
  define_error_family(m);
  error_class(m, "MTDUntrustedError", m.attr("MTDError"),
              "Loading the dump would import a global that the caller did not trust.");

  py::object Any = lookup(g, "Any"), Dict = lookup(g, "Dict"), Literal = lookup(g, "Literal"),
             Optional = lookup(g, "Optional"), Union = lookup(g, "Union"), Path = lookup(g, "Path");
  py::object str = builtin("str"), bytes = builtin("bytes"), int_ = builtin("int"), bool_ = builtin("bool"),
             dict = builtin("dict"), tuple = builtin("tuple");
  py::object none = py::none();
  py::object str_or_bytes_or_none = subscript(Union, py::make_tuple(none, str, bytes));
  py::object opt_str = subscript(Optional, str);
  py::object opt_bytes = subscript(Optional, bytes);
  py::object env_block = subscript(Dict, py::make_tuple(str, opt_str));
  py::object serializer_t = subscript(Literal, py::make_tuple("pickle", "dill"));
  py::object path_t = subscript(Union, py::make_tuple(str, Path));

  using mtdump::calculate_checksum, mtdump::compress_data, mtdump::decompress_data, mtdump::decrypt_data,
      mtdump::deserialize_obj, mtdump::encrypt_data, mtdump::generate_key, mtdump::get_environment_info,
      mtdump::get_loaded_modules_info, mtdump::load_dump, mtdump::prepare_key, mtdump::save_dump,
      mtdump::serialize_obj, mtdump::read_dump_info, mtdump::verify_dump, mtdump::dump_imports,
      mtdump::load_dump_trusted, mtdump::rekey_dump, mtdump::trusted_find_class, mtdump::refuse_persistent_load;

  define_function(m,
                  {"_get_environment_info", {}, nullptr,
                   "Versions of the interpreter and of scipy, numpy, pandas, scikit-learn, torch and xgboost.\n\n"
                   "Returns a dict with the keys \"python\" (sys.version), \"scipy\", \"numpy\", \"pandas\",\n"
                   "\"scikit-learn\", \"torch\", \"xgboost\" in this order; a library that cannot be imported,\n"
                   "or has no __version__, maps to None. Importing a library here leaves it loaded.",
                   get_environment_info},
                  py::tuple(), annotations({{"return", env_block}}));
  define_function(m,
                  {"_get_loaded_modules_info", {}, nullptr,
                   "Installed-distribution versions of the top-level modules loaded in this process.\n\n"
                   "Names in sys.modules that start with \"_\" are dropped, the rest are cut at the first \".\",\n"
                   "and each distinct name is looked up with importlib.metadata.version in ascending order;\n"
                   "names without a distribution of their own are left out. While that lookup is the standard\n"
                   "library's own, one scan of the installed distributions gives the same answers for all names.",
                   get_loaded_modules_info},
                  py::tuple(), annotations({{"return", env_block}}));
  define_function(m,
                  {"_generate_key", {}, nullptr,
                   "A new random 32-byte AES-256 key from os.urandom.\n\n"
                   "Raises ImportError when the cryptography library is not installed.",
                   generate_key},
                  py::tuple(), annotations({{"return", bytes}}));
  define_function(m,
                  {"_prepare_key", {"passphrase"}, nullptr,
                   "Turn a passphrase into the 32-byte key it stands for.\n\n"
                   "None gives None; a str is the standard Base64 text of the key (characters outside the\n"
                   "alphabet, such as line breaks, are ignored); bytes are the key itself. Raises ValueError\n"
                   "for text that is not Base64 or a key that is not 32 bytes long, and TypeError for any\n"
                   "other type (bytearray included).",
                   prepare_key},
                  py::tuple(), annotations({{"passphrase", str_or_bytes_or_none}, {"return", opt_bytes}}));
  define_function(m,
                  {"_encrypt_data", {"data", "key"}, nullptr,
                   "AES-256-CBC encryption with PKCS #7 padding under a fresh random IV.\n\n"
                   "Returns the 16-byte IV followed by the ciphertext.",
                   encrypt_data},
                  py::tuple(), annotations({{"data", bytes}, {"key", bytes}, {"return", bytes}}));
  define_function(m,
                  {"_decrypt_data", {"data", "key"}, nullptr,
                   "Undo _encrypt_data: split off the IV, decrypt, remove the padding.\n\n"
                   "Raises MTDFormatError when data is shorter than the IV and MTDDecryptionError when\n"
                   "decryption or unpadding fails (usually a wrong key).",
                   decrypt_data},
                  py::tuple(), annotations({{"data", bytes}, {"key", bytes}, {"return", bytes}}));
  define_function(m,
                  {"_compress_data", {"data", "compression"}, nullptr,
                   "Compress with Zstandard (\"zstd\") or return the data unchanged (None).",
                   compress_data},
                  py::tuple(), annotations({{"data", bytes}, {"compression", opt_str}, {"return", bytes}}));
  define_function(m,
                  {"_decompress_data", {"data", "compression"}, nullptr,
                   "Undo _compress_data: one Zstandard frame (\"zstd\"), or the data unchanged (None).\n\n"
                   "A frame whose header claims more content than its bytes can expand to fails with\n"
                   "zstandard's ZstdError without reserving the claimed size.",
                   decompress_data},
                  py::tuple(), annotations({{"data", bytes}, {"compression", opt_str}, {"return", bytes}}));
  define_function(m,
                  {"_serialize_obj", {"obj", "serializer", "protocol"}, nullptr,
                   "Serialise an object with pickle or dill at the given protocol.",
                   serialize_obj},
                  py::tuple(),
                  annotations({{"obj", Any}, {"serializer", serializer_t}, {"protocol", int_}, {"return", bytes}}));
  define_function(m,
                  {"_deserialize_obj", {"data", "serializer"}, nullptr,
                   "Deserialise bytes with pickle or dill. Unpickling runs code: use only on verified data.",
                   deserialize_obj},
                  py::tuple(), annotations({{"data", bytes}, {"serializer", serializer_t}, {"return", Any}}));
  define_function(m,
                  {"_calculate_checksum", {"data"}, nullptr,
                   "SHA-256 of the data as 64 lowercase hexadecimal digits.", calculate_checksum},
                  py::tuple(), annotations({{"data", bytes}, {"return", str}}));
  define_function(
      m,
      {"save_dump", {"obj", "path", "compression", "protocol", "serializer", "passphrase", "meta"}, nullptr,
       "Write any object to one .mtd file and say how to read it back.\n\n"
       "The object is serialised (serializer \"pickle\" or \"dill\", pickle `protocol`), guarded by the\n"
       "SHA-256 of those bytes, compressed with Zstandard unless compression is None, and encrypted\n"
       "with AES-256-CBC when a passphrase is given: \"auto\" draws a new random key, a str is the\n"
       "Base64 text of a 32-byte key, bytes are the key. A JSON info header records the checksum,\n"
       "the settings, the writing environment and `meta`.\n\n"
       "The file is written whole to a temporary file beside `path` and then renamed over it, with\n"
       "the old file's mode, owner and group, so a failed save leaves any previous dump at `path`\n"
       "untouched. A dump with more than one hard link, or another user's dump whose owner cannot be\n"
       "kept, is rewritten in place instead (as open(path, \"wb\") would), without that guarantee.\n\n"
       "`path` may also be an object storage URL that fsspec knows (\"s3://team/pld.mtd\", gs://,\n"
       "az://, memory://, file://), configured by fsspec and the cloud library's environment, or a\n"
       "upath.UPath carrying its own storage options. The dump is uploaded in parts and published\n"
       "only when complete: on any failure, KeyboardInterrupt included, the upload is aborted and\n"
       "the previous object stays as it was. The result keeps the UPath as \"path\".\n\n"
       "Returns {\"path\": path, \"checksum\": sha256_hex} plus \"passphrase\" (the key as Base64 text)\n"
       "for an encrypted dump. The key is never stored in the file: keep the returned passphrase,\n"
       "and pass the result on as load_dump(**result).",
       save_dump},
      py::make_tuple("zstd", 5, "pickle", none, none),
      annotations({{"obj", Any},
                   {"path", path_t},
                   {"compression", subscript(Optional, subscript(Literal, py::str("zstd")))},
                   {"protocol", int_},
                   {"serializer", serializer_t},
                   {"passphrase", subscript(Union, py::make_tuple(none, str, bytes, subscript(Literal, py::str("auto"))))},
                   {"meta", subscript(Optional, subscript(Dict, py::make_tuple(str, Any)))},
                   {"return", subscript(Dict, py::make_tuple(str, path_t))}}));
  define_function(
      m,
      {"load_dump", {"path", "passphrase", "checksum", "return_info", "storage_options"}, nullptr,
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
       "checksum that save_dump returned, obtained through a trusted channel.",
       load_dump},
      py::make_tuple(none, none, false, none),
      annotations({{"path", path_t},
                   {"passphrase", str_or_bytes_or_none},
                   {"checksum", opt_str},
                   {"return_info", bool_},
                   {"storage_options", subscript(Optional, subscript(Dict, py::make_tuple(str, str)))},
                   {"return", subscript(Union, py::make_tuple(Any, subscript(tuple, py::make_tuple(Any, dict))))}}));

  // Looking into a dump without deserialising it.
  // Request headers for an http(s) URL, the file system's options for any other URL.
  py::object storage_t = subscript(Optional, subscript(Dict, py::make_tuple(str, Any)));
  py::object info_t = subscript(Dict, py::make_tuple(str, Any));
  py::object list_ = builtin("list");
  define_function(
      m,
      {"read_dump_info", {"path", "storage_options"}, nullptr,
       "The info header of a .mtd dump, read without touching its payload.\n\n"
       "Reads the magic, the header length and the header only: nothing after the header is read\n"
       "from a local file, and from an http(s) URL only the header's bytes are requested (Range),\n"
       "or read before the response is closed when the server ignores ranges; from object storage\n"
       "two ranged reads fetch the lengths and the header. Nothing is\n"
       "decrypted, verified or deserialised. Raises MTDFormatError when the data is not a dump.",
       read_dump_info},
      py::make_tuple(none), annotations({{"path", path_t}, {"storage_options", storage_t}, {"return", info_t}}));
  define_function(
      m,
      {"verify_dump", {"path", "passphrase", "checksum", "storage_options"}, nullptr,
       "Check a dump as load_dump would, without deserialising it; return its info header.\n\n"
       "The payload is decrypted (when encrypted), decompressed and its SHA-256 compared with\n"
       "`checksum` (or the stored checksum), with load_dump's errors up to that point.",
       verify_dump},
      py::make_tuple(none, none, none),
      annotations({{"path", path_t},
                   {"passphrase", str_or_bytes_or_none},
                   {"checksum", opt_str},
                   {"storage_options", storage_t},
                   {"return", info_t}}));
  define_function(
      m,
      {"dump_imports", {"path", "passphrase", "checksum", "storage_options"}, nullptr,
       "The globals that deserialising a dump would import, found without running it.\n\n"
       "After verify_dump's checks, the payload's pickle opcodes are read (never executed) and\n"
       "every global they name is listed as \"module.qualname\", sorted and unique: GLOBAL, INST,\n"
       "STACK_GLOBAL with its string arguments, and extension codes resolved through copyreg.\n"
       "Review the list, then pass it to load_dump_trusted. A stream that cannot be read, or one\n"
       "that computes a global's name while loading, raises MTDFormatError.",
       dump_imports},
      py::make_tuple(none, none, none),
      annotations({{"path", path_t},
                   {"passphrase", str_or_bytes_or_none},
                   {"checksum", opt_str},
                   {"storage_options", storage_t},
                   {"return", subscript(list_, str)}}));
  define_function(
      m,
      {"load_dump_trusted", {"path", "trusted", "passphrase", "checksum", "storage_options"}, nullptr,
       "load_dump for pickle dumps whose unpickling may import only the globals you trust.\n\n"
       "`trusted` is an iterable of \"module.qualname\" strings, typically what dump_imports\n"
       "returned and you reviewed; the few globals that plain numpy arrays need are always\n"
       "allowed. Any other global raises MTDUntrustedError before it is imported, and so do\n"
       "persistent ids and extension codes that resolve to an untrusted global. Dill payloads\n"
       "are refused with ValueError.",
       load_dump_trusted},
      py::make_tuple(none, none, none),
      annotations({{"path", path_t},
                   {"trusted", subscript(py::module_::import("typing").attr("Iterable"), str)},
                   {"passphrase", str_or_bytes_or_none},
                   {"checksum", opt_str},
                   {"storage_options", storage_t},
                   {"return", Any}}));
  define_function(m,
                  {"_trusted_find_class", {"self", "module", "name"}, nullptr,
                   "find_class of load_dump_trusted's unpickler: the global, if it is trusted.",
                   trusted_find_class},
                  py::tuple(), annotations({{"module", str}, {"name", str}, {"return", Any}}));
  define_function(m,
                  {"_refuse_persistent_load", {"self", "pid"}, nullptr,
                   "persistent_load of load_dump_trusted's unpickler: always MTDUntrustedError.",
                   refuse_persistent_load},
                  py::tuple(), annotations({{"pid", Any}, {"return", Any}}));
  define_function(
      m,
      {"rekey_dump", {"path", "passphrase", "new_passphrase", "out"}, nullptr,
       "Re-encrypt a dump under a new key, or decrypt it for good, without deserialising it.\n\n"
       "The payload is decrypted with `passphrase` and verified against its stored checksum, then\n"
       "encrypted under `new_passphrase` (\"auto\" draws a new key; bytes or Base64 text as for\n"
       "save_dump) or stored unencrypted when it is None. The header is kept, with \"encrypted\"\n"
       "updated. The new dump replaces `path`, or goes to `out`, with save_dump's safe replace (a\n"
       "completed upload for object storage). Either may be an object storage URL or a UPath.\n"
       "Returns save_dump's result for the new file.",
       rekey_dump},
      py::make_tuple(none, "auto", none),
      annotations({{"path", path_t},
                   {"passphrase", str_or_bytes_or_none},
                   {"new_passphrase", subscript(Union, py::make_tuple(none, str, bytes, subscript(Literal, py::str("auto"))))},
                   {"out", subscript(Optional, path_t)},
                   {"return", subscript(Dict, py::make_tuple(str, path_t))}}));
}

}  // namespace

PyModuleDef* mtdump_module_def() {
  return module_def<exec>("zemlon.utils.mtdump",
                          "The .mtd model-dump container: save_dump writes any object to one file (pickle or dill,\n"
                          "SHA-256 guarded, optionally Zstandard-compressed and AES-256-CBC encrypted, behind a JSON\n"
                          "info header); load_dump reads it back from a path or an http(s) URL and verifies it\n"
                          "before deserialising.\n\n"
                          "File layout: b\"MTD1\" | info length (<Q) | info header (UTF-8 JSON) | payload length (<Q)\n"
                          "| payload.");
}

}  // namespace zemlon
