// One subcommand of `zemlon`: a file of its own defines its parser and what
// it does, as a Subcommand named <name>_command, and one line of
// ZEMLON_SUBCOMMANDS registers it (in the order `zemlon --help` lists them).
// A subcommand reaches dumps through the module's functions only.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::cli {

// What argparse made of the words, for the subcommand that runs.
struct Invocation {
  py::object parser;   // the subcommand's parser, for usage errors
  py::object args;     // argparse's namespace
  py::object options;  // --storage-option as {KEY: VALUE}, or None
};

struct Subcommand {
  const char* name;
  // Adds the subcommand's parser to argparse's subparsers action; returns it.
  py::object (*add)(const Call& c, py::handle commands);
  // Runs it; returns the exit status.
  int (*run)(const Call& c, const Invocation& in);
};

#define ZEMLON_SUBCOMMANDS(X) X(info) X(verify) X(imports) X(rekey)

#define ZEMLON_DECLARE_SUBCOMMAND(name) extern const Subcommand name##_command;
ZEMLON_SUBCOMMANDS(ZEMLON_DECLARE_SUBCOMMAND)
#undef ZEMLON_DECLARE_SUBCOMMAND

// zemlon.utils.mtdump, whose functions do the work.
inline py::module_ mtdump() { return py::module_::import("zemlon.utils.mtdump"); }

// Where a location is read from, as the module tells it: "local", "http" or "store".
inline std::string location_kind(py::handle location) {
  return py::cast<std::string>(mtdump().attr("_location_kind")(location));
}

}  // namespace zemlon::cli
