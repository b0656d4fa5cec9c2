/*
 * Turns the dict that the module's _dump_outline returns into one "<location> is truncated"
 * message, or into an empty object when the dump is whole. truncation_after_failure outlines the
 * source a second time after verify or imports failed, and hands that outline to truncation.
 */
#include "cli/outline.hpp"

#include "cli/command.hpp"
#include "core/ops.hpp"

#include <string>

namespace zemlon::cli {
namespace {

bool has(py::handle outline, const char* key) { return ops::truthy(py::bool_(outline.attr("__contains__")(key))); }

std::string text(py::handle value) { return py::cast<std::string>(py::str(value)); }

}  // namespace

py::object truncation(py::handle o) {
  py::str shown = ops::item(o, "shown");
  auto said = [&](const std::string& what) { return py::object(message("", shown, " is truncated" + what)); };
  // The checks follow how far reading got: without header_bytes even the header's length was cut
  // short, without info the header itself, and without payload_bytes the payload's length field.
  if (!has(o, "header_bytes")) return said(" (" + text(ops::item(o, "present")) + " bytes), or is not a .mtd dump");
  py::object header_bytes = ops::item(o, "header_bytes");
  if (!has(o, "info"))
    return said(message(": its header declares a header of ", header_bytes, " bytes, ").cast<std::string>() +
                text(ops::item(o, "header_present")) + " are there");
  if (!has(o, "payload_bytes")) return said(": it ends inside the payload's length field");
  // Without file_bytes the source's size is unknown, so no shortfall can be measured.
  if (!has(o, "file_bytes")) return py::object();
  py::object payload_bytes = ops::item(o, "payload_bytes");
  py::object there = ops::sub(ops::item(o, "file_bytes"), ops::item(o, "present"));
  // there counts the bytes after those the outline read: payload 100, file 150, read 80 gives
  // there 70 and missing 30. Zero or less missing is a whole dump.
  py::object missing = ops::sub(payload_bytes, there);
  if (!ops::truthy(py::bool_(py::int_(missing) > py::int_(0)))) return py::object();
  return said(message(": its header declares ", payload_bytes, " payload bytes, ").cast<std::string>() +
              message("", there, " are there (").cast<std::string>() +
              message("", missing, " bytes missing)").cast<std::string>());
}

py::object truncation_after_failure(const Call& c, py::handle source, py::handle options) {
  try {
    if (location_kind(source) == "local") {
      py::object st = c.name("os").attr("stat")(source);
      if (!ops::truthy(c.name("stat").attr("S_ISREG")(st.attr("st_mode")))) return py::object();
    }
    return truncation(mtdump().attr("_dump_outline")(source, options));
  } catch (py::error_already_set& e) {
    // Any Exception from the second look yields an empty object; KeyboardInterrupt and SystemExit
    // pass on.
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

}  // namespace zemlon::cli
