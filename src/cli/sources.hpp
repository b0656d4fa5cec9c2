// The reading subcommands (info, verify, imports) take several sources, as
// checksum tools do: one result per source, each in turn, and exit status 1
// when any of them failed. With one source the output is what it always
// was; with several, each line or block names its source. With JSON lines
// (--json), each source gives one JSON object on one line of stdout:
// {"source": S, ...the result...} or {"source": S, "error": "..."}, where S
// is the location as given, a URL without credentials (null for a URL that
// cannot be parsed).
#pragma once

#include "cli/command.hpp"

namespace zemlon::cli {

// What one source gave.
struct Outcome {
  py::dict fields;           // the result, as JSON lines show it besides "source"
  py::object error;          // one line on why the source fails; empty when it does not
  bool names_source = false; // `error` already names the source
};

struct Reading {
  // The work for one source; may raise (an Exception becomes its error).
  Outcome (*look)(const Call& c, const Invocation& in, py::handle source);
  // The outcome as text (not called for JSON lines); `shown` names the
  // source, the `index`-th of them.
  void (*show)(const Call& c, const Invocation& in, const Outcome& o, py::handle shown, size_t index, bool several);
  bool json_lines;
};

int each_source(const Call& c, const Invocation& in, const Reading& r);

// "Type: message" (or "Type") of the error being handled.
py::str error_text(const py::error_already_set& e);

}  // namespace zemlon::cli
