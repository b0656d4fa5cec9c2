// zemlon info: a dump's info header, read once, nothing after it.
#include "cli/command.hpp"
#include "cli/outline.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

#include <algorithm>
#include <string>

namespace zemlon::cli {
namespace {

// Registers the info parser on main's subparsers action. add_source supplies FILE|URL and
// --storage-option, which main turns into the Invocation's options.
py::object add(const Call&, py::handle commands) {
  py::object info = commands.attr("add_parser")(
      "info", py::arg("help") = "show a dump's info header",
      py::arg("description") =
          "Show a dump's info header; nothing after it is read. Each value is JSON, and what the dump says is "
          "escaped where a terminal would act on it. The source is read once: from a pipe or a FIFO too. A file "
          "shorter than its header declares is reported as truncated, with exit status 1.");
  add_source(info, kSourceHelp);
  info.attr("add_argument")("--json", py::arg("action") = "store_true", py::arg("help") = "print the header as JSON");
  return info;
}

void field(const Call& c, const char* label, py::handle value) {
  std::string head = std::string(label) + ":";
  // Pads the label and its colon with spaces to 16 columns, always leaving at least one space:
  // "source:" (7 characters) becomes 16 wide, so the values line up.
  head.resize(std::max<size_t>(head.size() + 1, 16), ' ');
  out_line(c, ops::add(py::str(head), json_value(c, value)));
}

void print_info(const Call& c, py::handle outline) {
  py::object info = ops::item(outline, "info");
  py::object get_field = outline.attr("get");
  field(c, "source", ops::item(outline, "source"));
  // file_bytes and payload_bytes may be missing or None, and then their line is left out.
  // header_bytes is read with item, so it must be present whenever info is.
  if (py::object size = get_field("file_bytes"); !size.is_none()) field(c, "file bytes", size);
  field(c, "header bytes", ops::item(outline, "header_bytes"));
  if (py::object size = get_field("payload_bytes"); !size.is_none()) field(c, "payload bytes", size);
  py::object dump = ops::item(info, "dump");
  py::object get = dump.attr("get");
  for (const char* key : {"serializer", "compression", "encrypted", "checksum", "created_on"}) {
    std::string label = key;
    std::replace(label.begin(), label.end(), '_', ' ');
    // A key the dump dict lacks yields None from get, so all five lines are printed every time.
    field(c, label.c_str(), get(key));
  }
  field(c, "version", info.attr("get")("version"));
  field(c, "meta", info.attr("get")("meta"));
  for (const char* section : {"environment", "modules"}) {
    py::object entries = info.attr("get")(section);
    // A section that is not a dict (None when absent) gets one field line. A dict gets its name as
    // a heading, then one indented key: value line per entry.
    if (!PyDict_Check(entries.ptr())) {
      field(c, section, entries);
      continue;
    }
    out_line(c, py::str(std::string(section) + ":"));
    py::tuple items = py::tuple(entries.attr("items")());
    for (size_t i = 0; i < items.size(); ++i) {
      py::tuple kv = items[i];
      out_line(c, ops::add(ops::add(ops::add(py::str("  "), json_value(c, kv[0])), py::str(": ")), json_value(c, kv[1])));
    }
  }
}

int run(const Call& c, const Invocation& in) {
  py::object outline = mtdump().attr("_dump_outline")(in.args.attr("source"), in.options);
  // Truncation is judged before anything is printed but reported after, so the part of the header
  // that was read still shows on stdout.
  py::object cut = truncation(outline);
  if (ops::truthy(py::bool_(outline.attr("__contains__")("info")))) {
    if (ops::truthy(in.args.attr("json")))
      out_line(c, json_value(c, ops::item(outline, "info"), py::int_(2)));
    else
      print_info(c, outline);
  }
  // truncation returns an empty object for a whole dump, which gives exit status 0.
  if (!cut) return 0;
  err_line(c, escaped(message("zemlon: error: ", cut)));
  return 1;
}

}  // namespace

const Subcommand info_command = {"info", add, run};

}  // namespace zemlon::cli
