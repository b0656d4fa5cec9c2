// Reading a pickle stream's opcodes without executing them: which globals
// would unpickling import? The opcodes are read here, as the unpickler reads
// them, in one pass over the bytes; the stack is followed far enough to know
// the strings that STACK_GLOBAL consumes.
#pragma once

#include "core/native_function.hpp"

#include <optional>
#include <utility>

namespace zemlon::dump {

// The sorted, unique "module.qualname" names that loading `data` with
// pickle.loads (fix_imports on) would import, extension codes resolved
// through copyreg's registry. A stream that cannot be read to its STOP, or
// whose imports cannot be named without running it, raises the calling
// module's MTDFormatError (the parser's error as its context).
py::list pickle_globals(const Call& c, py::handle data);

// pickle_globals, and how the stream's lookups map Python 2 names: true when
// every lookup runs under a protocol below 3 (mapped), false when every one
// runs under 3 or above, empty when a PROTO opcode switches between the two.
struct PickleScan {
  py::list names;
  std::optional<bool> python2_names;
};
PickleScan scan_pickle(const Call& c, py::handle data);

// The (module, name) that the unpickler imports for a global written as
// (module, name): protocols below 3 map Python 2 names to their Python 3
// homes, as pickle does with fix_imports.
std::pair<py::object, py::object> effective_global(py::handle module, py::handle name, bool python2_names);

}  // namespace zemlon::dump
