/*
 * Each field is packed and unpacked with the calling module's `struct`, its format looked up by
 * name on every call. Three writers emit the same field order: a joined prefix, separate write
 * calls, and a finished string for a streamed save. Two readers parse it: read_header fails on
 * anything wrong, while read_outline reports how far a short stream got. The cap test in over_cap
 * is shared by read_header (when given a source), read_outline and declared_header_length, so each
 * path refuses an oversized header before reading it.
 */
#include "utils/dump/layout.hpp"

#include "core/ops.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/source.hpp"

#include <string>
#include <string_view>

namespace zemlon::dump {
namespace {

// `format` names a module constant such as "INFO_LEN_FORMAT", resolved through c.name, not a
// struct format string itself.
py::object pack(const Call& c, const char* format, py::handle value) {
  return c.name("struct").attr("pack")(c.name(format), value);
}

// struct.unpack returns a tuple; the single field is element 0. Bytes shorter than the format's
// size raise the struct module's own error here.
py::object unpack(const Call& c, const char* format, py::handle bytes) {
  return subscript(c.name("struct").attr("unpack")(c.name(format), bytes), py::int_(0));
}

py::object field_size(const Call& c, const char* format) { return c.name("struct").attr("calcsize")(c.name(format)); }

// A Python comparison, so a declared length of any size, even beyond 64 bits, is compared exactly;
// -1 means the comparison itself raised.
bool over_cap(py::handle length) {
  int over = PyObject_RichCompareBool(length.ptr(), py::int_(kHeaderCap).ptr(), Py_GT);
  if (over < 0) throw py::error_already_set();
  return over != 0;
}

[[noreturn]] void header_too_large(const Call& c, const Source& source, py::handle length) {
  py::object text = py::str("The info header of ") + source.shown(c) +
                    message(" declares ", length,
                            " bytes, more than a dump header may have (" + std::to_string(kHeaderCap) + ").");
  raise(c.name("MTDFormatError"), text);
}

// With the caller's bytes moved in, dropping them here lets them be freed before json.loads builds
// its objects, so the raw and decoded copies are not both held for the whole parse.
py::object parse_header(const Call& c, py::object bytes) {
  py::object text = bytes.attr("decode")("utf-8");
  bytes = py::object();
  return c.name("json").attr("loads")(text);
}

// Up to `n` bytes: reads until there are n or the stream ends (an unbuffered
// pipe may hand over fewer bytes than asked while more are on their way).
py::object read_up_to(py::handle read, py::handle n) {
  // The first read asks for all `n`; a None answer becomes empty bytes. For example, with want 4
  // and a first read of 1 byte, the next read asks for 3, until a read comes back empty or None.
  py::object data = read(n);
  Py_ssize_t want = ops::as_size(n);
  while (!data.is_none() && ops::length(data) < want) {
    py::object more = read(py::int_(want - ops::length(data)));
    if (more.is_none() || ops::length(more) == 0) break;
    data = ops::add(data, more);
  }
  return data.is_none() ? py::object(py::bytes("")) : data;
}

}  // namespace

// The info length is len(header), so `header` must already be the encoded bytes, not the dict.
py::object dump_prefix(const Call& c, py::handle header, py::handle payload_length) {
  return py::bytes("").attr("join")(py::make_tuple(c.name("MAGIC_NUMBER"), pack(c, "INFO_LEN_FORMAT", py::int_(py::len(header))),
                                                   header, pack(c, "PAYLOAD_LEN_FORMAT", payload_length)));
}

void write_fields(const Call& c, py::handle write, py::handle header, const std::vector<py::object>& payload) {
  std::size_t length = 0;
  // The payload length is the sum of the pieces' lengths, taken before anything is written.
  for (const py::object& piece : payload) length += py::len(piece);
  write(c.name("MAGIC_NUMBER"));
  write(pack(c, "INFO_LEN_FORMAT", py::int_(py::len(header))));
  write(header);
  write(pack(c, "PAYLOAD_LEN_FORMAT", py::int_(length)));
  for (const py::object& piece : payload) write(piece);
}

std::string streamed_head(const Call& c, py::handle header, py::handle payload_head, Py_ssize_t body) {
  const Py_ssize_t head_len = ops::length(payload_head);
  // The payload length field covers the head and the body: a 10-byte head with 990 bytes after it
  // declares 1000.
  py::object fields[] = {
      c.name("MAGIC_NUMBER"),
      pack(c, "INFO_LEN_FORMAT", py::int_(py::len(header))),
      py::reinterpret_borrow<py::object>(header),
      pack(c, "PAYLOAD_LEN_FORMAT", py::int_(head_len + body)),
      py::reinterpret_borrow<py::object>(payload_head),
  };
  std::string out;
  for (py::object& field : fields) {
    // PyBytes_FromObject turns each field into bytes, whatever buffer type the caller passed.
    py::bytes b = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(field.ptr()));
    if (!b) throw py::error_already_set();
    out += std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
  }
  return out;
}

py::object read_header(const Call& c, py::handle f, const Source* cap) {
  py::object read = f.attr("read");
  py::object magic = read(py::len(c.name("MAGIC_NUMBER")));
  // PyObject_RichCompareBool returns -1 when the comparison raised, which is also nonzero, so the
  // pending error is rethrown before it could be read as a wrong magic number.
  if (PyObject_RichCompareBool(magic.ptr(), c.name("MAGIC_NUMBER").ptr(), Py_NE) != 0) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
  }
  // A plain read: a stream that ends inside this field fails in unpack instead of returning.
  py::object info_len = unpack(c, "INFO_LEN_FORMAT", read(field_size(c, "INFO_LEN_FORMAT")));
  if (cap != nullptr && over_cap(info_len)) header_too_large(c, *cap, info_len);
  return parse_header(c, read_declared(c, f, info_len));
}

py::object read_payload_length(const Call& c, py::handle f) {
  return unpack(c, "PAYLOAD_LEN_FORMAT", f.attr("read")(field_size(c, "PAYLOAD_LEN_FORMAT")));
}

py::object read_payload(const Call& c, py::handle f) { return read_declared(c, f, read_payload_length(c, f)); }

Outline read_outline(const Call& c, py::handle f, const Source& source) {
  Outline o;
  py::object read = f.attr("read");
  py::object magic_number = c.name("MAGIC_NUMBER");
  py::object magic = read_up_to(read, py::int_(py::len(magic_number)));
  o.present += ops::length(magic);
  // A stream of 2 bytes matching the first 2 of the magic is a dump cut short, with present 2; an
  // empty stream also passes startswith and returns with present 0.
  if (!ops::equals(magic, magic_number)) {
    // Fewer bytes than the magic number, and the start of it: cut short.
    if (ops::length(magic) < ops::length(magic_number) && ops::truthy(magic_number.attr("startswith")(magic))) return o;
    raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
  }
  // Each length field adds what it read to `present` and comes back empty when the stream ended
  // inside it.
  auto length_field = [&](const char* format) -> py::object {
    py::object size = field_size(c, format);
    py::object bytes = read_up_to(read, size);
    o.present += ops::length(bytes);
    if (ops::length(bytes) < ops::as_size(size)) return py::object();
    return unpack(c, format, bytes);
  };
  o.header_length = length_field("INFO_LEN_FORMAT");
  if (!o.header_length) return o;
  if (over_cap(o.header_length)) header_too_large(c, source, o.header_length);
  py::object header = read_declared(c, f, o.header_length);
  o.header_present = ops::length(header);
  o.present += o.header_present;
  // A header cut short leaves info empty; nothing after it is read.
  if (o.header_present < ops::as_size(o.header_length)) return o;
  o.info = parse_header(c, std::move(header));
  o.payload_length = length_field("PAYLOAD_LEN_FORMAT");
  return o;
}

Py_ssize_t lead_size(const Call& c) {
  return ops::length(c.name("MAGIC_NUMBER")) + ops::as_size(field_size(c, "INFO_LEN_FORMAT"));
}

// Empty when `lead` is shorter than lead_size (the source ended early), when its first bytes are
// not the magic, or when the length is over the cap.
py::object declared_header_length(const Call& c, py::handle lead) {
  py::object magic = c.name("MAGIC_NUMBER");
  const Py_ssize_t magic_len = ops::length(magic), size = lead_size(c);
  if (ops::length(lead) != size) return py::object();
  if (!ops::equals(subscript(lead, py::slice(0, magic_len, 1)), magic)) return py::object();
  py::object n = unpack(c, "INFO_LEN_FORMAT", subscript(lead, py::slice(magic_len, size, 1)));
  return over_cap(n) ? py::object() : n;
}

py::object payload_length_size(const Call& c) { return field_size(c, "PAYLOAD_LEN_FORMAT"); }

}  // namespace zemlon::dump
