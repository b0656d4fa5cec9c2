// The http(s) source's header stage: the info header of a dump behind a URL,
// without its payload.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/source.hpp"

namespace zemlon::dump {

// An in-memory stream holding the magic, the info length and the info header
// of the dump at `path` (or whatever shorter bytes the source has there), for
// read_header to parse. A server that honours Range requests sends only
// those bytes; from one that ignores them, only those bytes are read before
// the response is closed. A declared header length above kHeaderCap is not
// fetched at all: the prefix alone goes to read_header, which refuses it.
//
// With `extent`, the payload's length field is fetched after the header too
// (extent->payload_length_field), and extent->size is set to the dump's size
// where the server tells it (Content-Range of a part, Content-Length of the
// whole body).
py::object fetch_header(const Call& c, py::handle path, py::handle storage_options, HeaderExtent* extent = nullptr);

}  // namespace zemlon::dump
