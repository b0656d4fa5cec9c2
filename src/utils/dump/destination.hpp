// Where a dump is written. save_dump and rekey_dump hand the finished header
// and payload to write_dump, which alone decides how the location is
// written; it publishes only a complete dump, so the previous dump at the
// location survives every failure.
//
// A local path (the only writable kind today) is replaced whole: the dump
// goes to a new file beside it (with the old file's mode, owner and group),
// is synced, and is renamed over it. Where a replacement would change what
// others see of the file (another name links to it, or its owner cannot be
// kept), or the location is not a regular file (a FIFO, a device, a file
// descriptor), the dump is written in place, as open(path, "wb") does.
//
// Another store is a further Kind (see source.hpp): writable() accepts it and
// write_dump writes it with the same promise (for a bucket: a completed
// upload, and an aborted one on any failure).
#pragma once

#include "core/native_function.hpp"

#include <vector>

namespace zemlon::dump {

// Whether write_dump writes `location` as what it names: an http(s) URL is
// read-only (save_dump, whose contract is a path, passes it on as a path).
bool writable(py::handle location);

// The five fields (magic | info length | header | payload length | payload)
// written to `location`, with the names (open, os, struct, MAGIC_NUMBER,
// *_LEN_FORMAT) of the calling module.
void write_dump(const Call& c, py::handle location, py::handle header, py::handle payload);
// The same, with the payload given as consecutive pieces.
void write_dump(const Call& c, py::handle location, py::handle header, const std::vector<py::object>& payload);

}  // namespace zemlon::dump
