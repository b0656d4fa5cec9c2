// The versions of many top-level names from one look at the installed
// distributions, giving for each name what importlib.metadata.version(name)
// gives, without its one discovery per name and full mail-header parse per hit.
#pragma once

#include "core/python.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zemlon::mtdump {

class DistributionScan {
 public:
  enum class Outcome {
    kAbsent,  // no distribution of that name: version() raises PackageNotFoundError
    kFound,   // the version it returns
    kAsk,     // not predicted here: call version() itself
  };

  // The scan of the folders on the metadata module's sys.path, or nothing
  // when the lookup that version(name) would make is not the standard
  // library's own (a replaced function or class of `metadata`, a finder on
  // sys.meta_path with its own find_distributions): the caller then makes
  // the literal calls. `metadata` must be the importlib.metadata module.
  static std::optional<DistributionScan> take(py::handle metadata);

  Outcome find(py::handle name, py::object& version) const;

 private:
  DistributionScan() = default;

  py::object prepared_;   // importlib.metadata.Prepared, for names beyond ASCII
  py::object path_type_;  // the type of the metadata folders that FastPath gives
  std::vector<std::pair<py::object, py::object>> lookups_;  // (infos, eggs) per sys.path entry
};

}  // namespace zemlon::mtdump
