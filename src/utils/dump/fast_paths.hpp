// One table per dump module of its fast paths and the names each stands for.
// A fast path is native work that replaces a chain of calls of the literal
// path; it runs only while every name it stands for still holds the
// original, which one query tells: stands_for(c, table, FastPath::X), asked
// where the literal chain would make its calls. The module binds the same
// table, as names only, as its `_FAST_PATHS` (a read-only mapping from each
// fast path's name to the dotted names it stands for), so that tests replace
// exactly those names and see the literal path give the same bits, bytes
// and errors.
#pragma once

#include "core/native_function.hpp"

#include <span>

namespace zemlon::dump {

enum class FastPath {
  // Decompression and the checksum in one pass over the plaintext (load_dump,
  // the inspection tools, rekey_dump).
  hashed_load,
  // A large payload decoded into a bytearray whose largest buffer the
  // unpickler takes over.
  adopting_load,
  // verify_dump's stages run on the payload as it is read: key, decryption,
  // decompression and checksum, piece by piece.
  streamed_verify,
  // The decryption of verify_dump's stream, for an encrypted payload.
  streamed_decryption,
  // The checksum and compression in one pass (save_dump).
  hashed_save,
  // save_dump's frame written to the new file beside a local destination
  // while it is produced.
  streamed_save,
  // The pickler's pieces kept as it writes them, without joining them.
  pickled_pieces,
};

// One name a fast path stands for, and how its original is known: `holds`
// tells whether the value now bound under `name` (resolved through the
// namespace and attributes; empty when unbound) is the original. A name that
// is not `listed` (a library's module, an availability flag) is checked all
// the same but is no function a test could wrap.
struct Original {
  const char* name;  // dotted, from the module namespace: "_decrypt_data", "zstd.ZstdDecompressor"
  bool (*holds)(const Call& c, py::handle value);
  bool listed = true;
};

struct FastPathEntry {
  FastPath path;
  const char* key;  // its name in _FAST_PATHS
  std::span<const std::span<const Original>> names;
  // It also stands for the payload codec's own names (Codec::originals),
  // which the codec table checks for the codec a dump names.
  bool with_codec = false;
};

using FastPathTable = std::span<const FastPathEntry>;

// Whether every name `path` stands for still holds its original in the
// calling module's namespace (the codec's names aside: codecs.hpp).
bool stands_for(const Call& c, FastPathTable table, FastPath path);
// Whether the table has such a fast path at all.
bool has_fast_path(FastPathTable table, FastPath path);
// Whether each of `names` holds its original.
bool all_hold(const Call& c, std::span<const Original> names);

// `_FAST_PATHS` for `table`: a types.MappingProxyType of tuples of the listed names.
py::object fast_paths_mapping(FastPathTable table);

// Originals the dump modules share.
namespace originals {
// `v` is sys.modules[module] itself.
bool is_module(py::handle v, const char* module);
// `v` is module.attr of the loaded library module.
bool is_library_object(py::handle v, const char* module, const char* attr);
// A function the module `module` defined itself under `name` (not one put there later).
bool defined_in(py::handle v, const char* module, const char* name);
bool is_true(const Call&, py::handle v);
// The calling module's own function whose body is `Own`.
template <Body Own>
bool own(const Call& c, py::handle v) {
  return v && is_native_function(v, Own, c.globals);
}

// Groups of names that both dump modules' fast paths stand for.
extern const std::span<const Original> kHashlib;      // the standard hashlib and its sha256
extern const std::span<const Original> kPickleLoads;  // the standard pickle and the C unpickler's loads
extern const std::span<const Original> kPickleDumps;  // the standard pickle and the C pickler's dumps
extern const std::span<const Original> kCipher;       // the cryptography names _decrypt_data builds its cipher from
extern const std::span<const Original> kOpenFile;     // open and os, with which a dump is written to a new file
}  // namespace originals

}  // namespace zemlon::dump
