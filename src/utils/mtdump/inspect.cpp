// Looking into a dump without deserialising it: its header, its integrity,
// the globals its payload would import, and re-keying it. Each function runs
// the reader core's stages up to the point it needs and never further.
#include "utils/dump_header_fetch.hpp"
#include "utils/dump_io.hpp"
#include "utils/dump_reader.hpp"
#include "utils/dump_store.hpp"
#include "utils/mtdump/bodies.hpp"
#include "utils/pickle_scan.hpp"

namespace zemlon::mtdump {
namespace {

// What every function here reads first: the dump, verified as load_dump
// verifies it, with this module's own codec.
Verified verified_dump(const Call& c, py::handle path, py::handle passphrase, py::handle checksum,
                      py::handle storage_options, bool keep_compressed = false) {
  return read_verified(c,
                       {.path = path, .passphrase = passphrase, .checksum = checksum, .storage_options = storage_options,
                        .own_decompress = decompress_data, .decompress_tests_flag = true},
                       keep_compressed);
}

}  // namespace

py::object read_dump_info(const Call& c) {
  py::handle path = c[0], storage_options = c[1];
  // Unbuffered for a local file, so that no byte past the header is read.
  py::object f = is_url(path)               ? fetch_header(c, path, storage_options)
                  : store::is_store(path) ? store::fetch_header(c, path, storage_options)
                                          : c.name("open")(path, "rb", py::arg("buffering") = 0);
  py::object info;
  with_block(f, [&](py::handle) { info = read_header(c, f); });
  if (!info) unbound("info");
  return info;
}

py::object verify_dump(const Call& c) {
  // path, passphrase, checksum, storage_options
  return verified_dump(c, c[0], c[1], c[2], c[3]).info;
}

py::object dump_imports(const Call& c) {
  Verified v = verified_dump(c, c[0], c[1], c[2], c[3]);
  py::object serializer = ops::item(v.payload.dump_info, "serializer");
  // Both serializers write pickle opcode streams; dill's own names show up
  // as the globals they are.
  if (!ops::equals(serializer, py::str("pickle")) && !ops::equals(serializer, py::str("dill")))
    raise(PyExc_ValueError, message("Unknown serializer: ", serializer));
  return pickle_globals(c, v.payload.serialized_data);
}

py::object rekey_dump(const Call& c) {
  py::handle path = c[0], passphrase = c[1], new_passphrase = c[2], out = c[3];

  // The new key first, as save_dump checks its passphrase before any work.
  auto [key, key_text] = writer_key(c, new_passphrase);
  py::handle destination = out.is_none() ? path : out;
  if (is_url(destination)) raise(PyExc_ValueError, "rekey_dump writes a local file: give `out` for a dump read from a URL.");

  // Verified against the stored checksum before anything is written; the
  // compressed bytes are re-encrypted as they are, never decompressed again.
  Verified v = verified_dump(c, path, passphrase, py::none(), py::none(), /*keep_compressed=*/true);
  v.payload.serialized_data = py::object();
  bool encrypted = truthy(key);
  py::object payload = std::move(v.payload.compressed_data);
  if (encrypted) payload = c.name("_encrypt_data")(payload, key);

  v.payload.dump_info[py::str("encrypted")] = py::bool_(encrypted);
  py::object header = c.name("json").attr("dumps")(v.info, py::arg("indent") = 2).attr("encode")("utf-8");
  write_dump_file(c, destination, header, payload);

  py::dict result;
  result["path"] = destination;
  result["checksum"] = v.payload.checksum;
  if (truthy(key_text)) result["passphrase"] = key_text;
  return result;
}

}  // namespace zemlon::mtdump
