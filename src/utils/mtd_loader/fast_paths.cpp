// The standalone loader's fast paths, each with the names of its namespace it
// stands for; bound as _FAST_PATHS.
#include "utils/dump/fast_paths.hpp"
#include "utils/mtd_loader/bodies.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtd_loader {
namespace {

using dump::FastPath;
using dump::FastPathEntry;
using dump::Original;
using dump::originals::own;
namespace originals = dump::originals;

// The two names that hashed_load stands for, each paired with the body it expects to find bound
// there: the loader's own _decompress_data, and the checksum body it shares with the dump module.
constexpr Original kDecodeSteps[] = {{"_decompress_data", own<decompress_data>},
                                     {"_calculate_checksum", own<mtdump::calculate_checksum>}};
constexpr Original kUnpickleStep[] = {{"_deserialize_obj", own<deserialize_obj>}};

// hashed_load also covers the shared hashlib names, and adopting_load covers _deserialize_obj
// together with the shared pickle.loads names.
const std::span<const Original> kHashedLoad[] = {kDecodeSteps, originals::kHashlib};
const std::span<const Original> kAdoptingLoad[] = {kUnpickleStep, originals::kPickleLoads};

// Only hashed_load sets the trailing field to true; adopting_load leaves it at its default.
const FastPathEntry kFastPaths[] = {
    {FastPath::hashed_load, "hashed_load", kHashedLoad, true},
    {FastPath::adopting_load, "adopting_load", kAdoptingLoad},
};

}  // namespace

// A view over the static table, which the reader receives from load_dump.
dump::FastPathTable fast_paths() { return kFastPaths; }

// The same table, exposed to Python as a mapping.
void define_fast_paths(py::module_ m) { m.attr("_FAST_PATHS") = dump::fast_paths_mapping(kFastPaths); }

}  // namespace zemlon::mtd_loader
