// rekey_dump: a dump re-encrypted under a new key (or decrypted for good)
// without deserialising it: read through the dump source, written through
// the dump destination.
#include "utils/dump/destination.hpp"
#include "utils/dump/io.hpp"
#include "utils/mtdump/inspection.hpp"

namespace zemlon::mtdump {
namespace {

constexpr auto kRekeyDump = declare("rekey_dump",
            {{"path", "Union[str, Path]"},
             {"passphrase", "Union[None, str, bytes]", None},
             {"new_passphrase", "Union[None, str, bytes, Literal['auto']]", "auto"},
             {"out", "Optional[Union[str, Path]]", None}},
            "Dict[str, Union[str, Path]]",
            "Re-encrypt a dump under a new key, or decrypt it for good, without deserialising it.\n\n"
            "The payload is decrypted with `passphrase` and verified against its stored checksum, then\n"
            "encrypted under `new_passphrase` (\"auto\" draws a new key; bytes or Base64 text as for\n"
            "save_dump) or stored unencrypted when it is None. The header is kept, with \"encrypted\"\n"
            "updated. The new dump replaces `path`, or goes to `out`, with save_dump's safe replace (a\n"
            "completed upload for object storage); a dump read from an http(s) URL needs `out`, which\n"
            "must be a local path or object storage.\n"
            "Returns save_dump's result for the new file.");

py::object rekey_dump(const Call& c) {
  constexpr auto& P = kRekeyDump;
  return rekey(c, {.path = c[P("path")], .passphrase = c[P("passphrase")], .new_passphrase = c[P("new_passphrase")],
                   .out = c[P("out")]});
}

}  // namespace

py::object rekey(const Call& c, const Rekey& r) {
  py::handle path = r.path, passphrase = r.passphrase, new_passphrase = r.new_passphrase, out = r.out;

  // The new key first, as save_dump checks its passphrase before any work.
  auto [key, key_text] = writer_key(c, new_passphrase);
  // Where the dump is read from and where it goes are decided by the engine
  // alone: a URL is read as a URL and is never written, so a dump read from
  // one needs `out`, and `out` must be a place that can be written.
  py::handle destination = out.is_none() ? path : out;
  if (!out.is_none() && !dump::writable(out))
    raise(PyExc_ValueError, "rekey_dump writes to a local path or object storage: `out` cannot be a URL of http(s), which is read-only.");
  if (!dump::writable(destination))
    raise(PyExc_ValueError, "rekey_dump writes to a local path or object storage: give `out` for a dump read from an http(s) URL.");

  // Verified against the stored checksum before anything is written; the
  // compressed bytes are re-encrypted as they are, never decompressed again.
  Source source(path, py::none());
  Verified v = verified_dump(c, source, passphrase, py::none(), /*keep_compressed=*/true);
  v.payload.serialized_data = py::object();
  bool encrypted = truthy(key);
  py::object payload = std::move(v.payload.compressed_data);
  if (encrypted) payload = c.name("_encrypt_data")(payload, key);

  v.payload.dump_info[py::str("encrypted")] = py::bool_(encrypted);
  py::object header = c.name("json").attr("dumps")(v.info, py::arg("indent") = 2).attr("encode")("utf-8");
  py::dict result;
  result["path"] = destination;
  result["checksum"] = v.payload.checksum;
  if (truthy(key_text)) result["passphrase"] = key_text;
  if (r.before_replace)
    dump::write_dump(c, destination, header, payload, [&] { r.before_replace(result); });
  else
    dump::write_dump(c, destination, header, payload);
  warn_if_signed(c, destination);
  return result;
}

void define_rekey(py::module_ m) {
  define_function(m, kRekeyDump, rekey_dump);
}

}  // namespace zemlon::mtdump
