// A dump cut short, told as such: info reports it beside what it shows, and
// verify and imports report it instead of whichever stage met the missing
// bytes first.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::cli {

// "<location> is truncated: ..." when `outline` (what the module's
// _dump_outline found) is a dump cut short, else an empty object. A file is
// truncated when its header declares more bytes than the source holds; bytes
// beyond the payload are not a fault (a loader never reads them).
py::object truncation(py::handle outline);

// After verify or imports failed: whether the source is a dump cut short,
// which then is the error to report. Only a location that can be read again
// is looked at (a regular file, a URL), and a look that fails says nothing.
py::object truncation_after_failure(const Call& c, py::handle source, py::handle options);

}  // namespace zemlon::cli
