// zemlon info: a dump's info header, read once, nothing after it.
#include "cli/command.hpp"
#include "cli/outline.hpp"
#include "cli/sources.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zemlon::cli {
namespace {

py::object add(const Call&, py::handle commands) {
  py::object info = commands.attr("add_parser")(
      "info", py::arg("help") = "show a dump's info header",
      py::arg("description") =
          "Show a dump's info header; nothing after it is read. A signature beside the dump (DUMP.sig) is named "
          "with the key hint it carries, not verified (zemlon verify --public-key checks it). Each value is JSON, and what the dump says is "
          "escaped where a terminal would act on it. The source is read once: from a pipe or a FIFO too. A file "
          "shorter than its header declares is reported as truncated, with exit status 1.");
  add_source(info, kSourceHelp, /*several=*/true);
  info.attr("add_argument")("--json", py::arg("action") = "store_true",
                            py::arg("help") = "print the header as JSON, indented (on one line when it nests "
                                              "lists or objects more than 32 deep); for several sources, one "
                                              "object per line: {\"source\": ..., \"header\": ...}, with "
                                              "\"error\" for a source that fails");
  return info;
}

void field(const Call& c, const char* label, py::handle value) {
  std::string head = std::string(label) + ":";
  head.resize(std::max<size_t>(head.size() + 1, 16), ' ');
  out_line(c, ops::add(py::str(head), json_value(c, value)));
}

void print_info(const Call& c, py::handle outline) {
  py::object info = ops::item(outline, "info");
  py::object get_field = outline.attr("get");
  field(c, "source", ops::item(outline, "source"));
  if (py::object size = get_field("file_bytes"); !size.is_none()) field(c, "file bytes", size);
  field(c, "header bytes", ops::item(outline, "header_bytes"));
  if (py::object size = get_field("payload_bytes"); !size.is_none()) field(c, "payload bytes", size);
  py::object dump = ops::item(info, "dump");
  py::object get = dump.attr("get");
  for (const char* key : {"serializer", "compression", "encrypted", "checksum", "created_on"}) {
    std::string label = key;
    std::replace(label.begin(), label.end(), '_', ' ');
    field(c, label.c_str(), get(key));
  }
  field(c, "version", info.attr("get")("version"));
  field(c, "meta", info.attr("get")("meta"));
  field(c, "signature", ops::item(outline, "signature"));
  for (const char* section : {"environment", "modules"}) {
    py::object entries = info.attr("get")(section);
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

// Indentation grows with depth, so an indented header's size grows with the
// square of its nesting: a header nested deeper than this is printed on one
// line, whose size follows the header's own.
constexpr size_t kIndentedDepth = 32;

// Whether `value` nests lists and dicts more than `limit` deep, walked depth
// first with one frame per level (never more than `limit`). Only the C API
// runs while it walks, so nothing can change what it holds.
bool nested_deeper_than(py::handle value, size_t limit) {
  struct Frame {
    PyObject* container;
    Py_ssize_t pos;
  };
  auto is_container = [](PyObject* o) { return PyList_Check(o) || PyDict_Check(o); };
  std::vector<Frame> stack;
  if (is_container(value.ptr())) stack.push_back({value.ptr(), 0});
  while (!stack.empty()) {
    if (stack.size() > limit) return true;
    Frame& f = stack.back();
    PyObject* child = nullptr;
    if (PyList_Check(f.container)) {
      if (f.pos < PyList_GET_SIZE(f.container)) child = PyList_GET_ITEM(f.container, f.pos++);
    } else {
      PyObject *key, *item;
      if (PyDict_Next(f.container, &f.pos, &key, &item)) child = item;
    }
    if (child == nullptr)
      stack.pop_back();
    else if (is_container(child))
      stack.push_back({child, 0});
  }
  return false;
}

Outcome look(const Call&, const Invocation& in, py::handle source) {
  py::object outline = mtdump().attr("_dump_outline")(source, in.options);
  // What a signature beside the dump claims, read but not checked: checking takes the publisher's key (verify).
  if (!ops::truthy(in.args.attr("json")))
    outline[py::str("signature")] = mtdump().attr("_signature_claim")(source, in.options);
  Outcome o;
  o.fields["outline"] = outline;
  if (ops::truthy(py::bool_(outline.attr("__contains__")("info")))) o.fields["header"] = ops::item(outline, "info");
  o.error = truncation(outline);
  o.names_source = true;
  return o;
}

void show(const Call& c, const Invocation& in, const Outcome& o, py::handle, size_t index, bool several) {
  if (!ops::truthy(py::bool_(o.fields.attr("__contains__")("header")))) return;
  py::object info = o.fields["header"];
  if (ops::truthy(in.args.attr("json"))) {
    out_line(c, json_value(c, info, nested_deeper_than(info, kIndentedDepth) ? py::object(py::none()) : py::int_(2)));
    return;
  }
  // Blocks of several sources are parted by an empty line; each opens with its source.
  if (several && index > 0) out_line(c, py::str(""));
  print_info(c, o.fields["outline"]);
}

Outcome look_json_line(const Call& c, const Invocation& in, py::handle source) {
  Outcome o = look(c, in, source);
  o.fields.attr("pop")("outline");
  return o;
}

int run(const Call& c, const Invocation& in) {
  bool json_lines = ops::truthy(in.args.attr("json")) && ops::length(in.args.attr("source")) > 1;
  return each_source(c, in, {json_lines ? look_json_line : look, show, json_lines});
}

}  // namespace

const Subcommand info_command = {"info", add, run};

}  // namespace zemlon::cli
