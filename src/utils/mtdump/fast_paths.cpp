// The dump module's fast paths, each with the names of the module namespace
// it stands for; bound as _FAST_PATHS, and asked by every body through
// stands_for before it takes one.
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {
namespace {

using dump::FastPath;
using dump::FastPathEntry;
using dump::Original;
using dump::originals::own;
namespace originals = dump::originals;

// Each Original pairs a module-level name with the function this module binds under it. One name
// can sit in several lists: "_calculate_checksum" is in kDecodeSteps, kVerifySteps and
// kEncodeSteps, so hashed_load, streamed_verify and hashed_save all name it.
constexpr Original kDecodeSteps[] = {{"_decompress_data", own<decompress_data>},
                                     {"_calculate_checksum", own<calculate_checksum>}};
constexpr Original kUnpickleStep[] = {{"_deserialize_obj", own<deserialize_obj>}};
constexpr Original kVerifySteps[] = {{"_prepare_key", own<prepare_key>},
                                     {"_decrypt_data", own<decrypt_data>},
                                     {"_decompress_data", own<decompress_data>},
                                     {"_calculate_checksum", own<calculate_checksum>}};
constexpr Original kEncodeSteps[] = {{"_compress_data", own<compress_data>},
                                     {"_calculate_checksum", own<calculate_checksum>}};
constexpr Original kPickleStep[] = {{"_serialize_obj", own<serialize_obj>}};

// Each path's names come as a list of spans, joining this file's own step arrays with shared lists
// from dump::originals. streamed_decryption and streamed_save name only shared lists.
const std::span<const Original> kHashedLoad[] = {kDecodeSteps, originals::kHashlib};
const std::span<const Original> kAdoptingLoad[] = {kUnpickleStep, originals::kPickleLoads};
const std::span<const Original> kStreamedVerify[] = {kVerifySteps, originals::kHashlib};
const std::span<const Original> kStreamedDecryption[] = {originals::kCipher};
const std::span<const Original> kHashedSave[] = {kEncodeSteps, originals::kHashlib};
const std::span<const Original> kStreamedSave[] = {originals::kOpenFile};
const std::span<const Original> kPickledPieces[] = {kPickleStep, originals::kPickleDumps};

// The trailing true is given only to hashed_load, streamed_verify and hashed_save, the three paths
// whose lists include originals::kHashlib. The other four leave that field at its default.
const FastPathEntry kFastPaths[] = {
    {FastPath::hashed_load, "hashed_load", kHashedLoad, true},
    {FastPath::adopting_load, "adopting_load", kAdoptingLoad},
    {FastPath::streamed_verify, "streamed_verify", kStreamedVerify, true},
    {FastPath::streamed_decryption, "streamed_decryption", kStreamedDecryption},
    {FastPath::hashed_save, "hashed_save", kHashedSave, true},
    {FastPath::streamed_save, "streamed_save", kStreamedSave},
    {FastPath::pickled_pieces, "pickled_pieces", kPickledPieces},
};

}  // namespace

dump::FastPathTable fast_paths() { return kFastPaths; }

// Asks the same kFastPaths that fast_paths() returns and _FAST_PATHS is built from, so the three
// never disagree about a path's names.
bool stands_for(const Call& c, FastPath path) { return dump::stands_for(c, kFastPaths, path); }

void define_fast_paths(py::module_ m) { m.attr("_FAST_PATHS") = dump::fast_paths_mapping(kFastPaths); }

}  // namespace zemlon::mtdump
