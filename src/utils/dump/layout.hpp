// The dump layout, in one place: magic (4 bytes) | header length | info
// header (UTF-8 JSON) | payload length | payload. Writers build the fields
// before the payload here and hand "prefix + body" to a transport; readers
// parse them here from whatever stream a source gives. The magic and the
// length formats are the calling module's (MAGIC_NUMBER, INFO_LEN_FORMAT,
// PAYLOAD_LEN_FORMAT, packed and unpacked with its `struct`), read when the
// call runs. No other file writes or parses these fields.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/format.hpp"

#include <string>
#include <vector>

namespace zemlon::dump {

class Source;

// ---- writing --------------------------------------------------------------

// The four fields before a payload of `payload_length` bytes, as one bytes object.
py::object dump_prefix(const Call& c, py::handle header, py::handle payload_length);

// The five fields written with `write` in five calls, as the format's writer
// makes them (the payload's in as many calls as it has pieces).
void write_fields(const Call& c, py::handle write, py::handle header, const std::vector<py::object>& payload);

// The first bytes of a dump whose payload was written before they were known
// (a streamed save): the four fields, then `payload_head`, the payload's own
// first bytes as they turned out at its end (a frame's final header), with
// `body` bytes of payload after them.
std::string streamed_head(const Call& c, py::handle header, py::handle payload_head, Py_ssize_t body);

// ---- reading --------------------------------------------------------------

// Magic, info length and info header, read from `f` (inside the caller's
// with-block); returns the parsed header. With `cap` given, a declared info
// length above kHeaderCap is MTDFormatError naming the source, before any of
// the header is read.
py::object read_header(const Call& c, py::handle f, const Source* cap = nullptr);
// The payload length field, read from `f` right after the header.
py::object read_payload_length(const Call& c, py::handle f);
// Payload length and payload, read from `f` right after the header.
py::object read_payload(const Call& c, py::handle f);

// What one pass over the start of a dump finds, for a reader that must tell a
// dump cut short from a damaged one (the command): the declared lengths and
// the header, each as far as the stream holds it. Unlike read_header, a
// stream that ends early is an answer, not an error; a stream that is no
// dump (a wrong magic number) and a header over the cap are MTDFormatError.
struct Outline {
  Py_ssize_t present = 0;         // bytes the pass read; once payload_length is read, where the payload starts
  py::object header_length;       // declared; empty when the stream ends before it
  Py_ssize_t header_present = 0;  // bytes of the header the stream held
  py::object info;                // the parsed header; empty when the stream ends inside it
  py::object payload_length;      // declared; empty when the stream ends before it
};
Outline read_outline(const Call& c, py::handle f, const Source& source);

// For a transport that fetches the header by ranges (http(s), a store): the
// bytes of the magic and the info length, then how many header bytes those
// bytes declare (empty when they are not a dump's, or declare more than
// kHeaderCap: the header stage refuses them from these bytes alone), then the
// size of the payload length field that follows the header.
Py_ssize_t lead_size(const Call& c);
py::object declared_header_length(const Call& c, py::handle lead);
py::object payload_length_size(const Call& c);

}  // namespace zemlon::dump
