/*
 * Runs a reading subcommand over each source in turn and returns 1 when any of them failed, else
 * 0. A first pass refuses a missing local path that looks like a key. Then Reading::look gives
 * each source's Outcome, which is printed either as one JSON object per line or through
 * Reading::show, and in text mode an error also goes to stderr. An Exception raised by look
 * becomes that source's error, so the later sources still run.
 */
#include "cli/sources.hpp"

#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

namespace zemlon::cli {

py::str error_text(const py::error_already_set& e) {
  py::object type_name = py::type::handle_of(e.value()).attr("__name__");
  py::str text = py::str(e.value());
  // When str() of the exception is empty only the type name remains: ValueError() gives
  // "ValueError", and ValueError("bad") gives "ValueError: bad".
  return py::str(ops::add(py::str(type_name), ops::truthy(text) ? py::str(ops::add(py::str(": "), text)) : py::str("")));
}

int each_source(const Call& c, const Invocation& in, const Reading& r) {
  py::tuple sources = py::tuple(in.args.attr("source"));
  bool several = sources.size() > 1;
  // A key typed among the sources would be repeated by the error for a
  // file that does not exist: it is refused first, and not repeated.
  for (size_t i = 0; i < sources.size(); ++i) {
    py::object source = sources[i];
    // lexists counts a dangling symlink as present, so looks_like_a_key is asked only about a str
    // that names nothing at all.
    if (location_kind(source) == "local" && PyUnicode_Check(source.ptr()) &&
        !ops::truthy(c.name("os").attr("path").attr("lexists")(source)) && looks_like_a_key(c, source))
      usage(in.parser, py::str("argument FILE|URL: a source names no file and looks like a key (not repeated "
                               "here); keys are given with --passphrase-env or --passphrase-file"));
  }
  int status = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    py::object source = sources[i];
    Outcome o;
    try {
      o = r.look(c, in, source);
    } catch (py::error_already_set& e) {
      // Only Exception subclasses become a per-source error; KeyboardInterrupt and SystemExit
      // still end the run.
      if (!e.matches(PyExc_Exception)) throw;
      o = Outcome{py::dict(), error_text(e), false};
    }
    py::object shown = mtdump().attr("_location_without_credentials")(source);
    if (o.error) status = 1;
    if (r.json_lines) {
      py::dict line;
      line["source"] = shown;
      line.attr("update")(o.fields);
      if (o.error) line["error"] = o.error;
      out_line(c, json_value(c, line));
      continue;
    }
    if (shown.is_none()) shown = py::str("<a URL that cannot be parsed>");
    r.show(c, in, o, shown, i, several);
    if (!o.error) continue;
    // With several sources the location is put in front unless the error already names it, e.g.
    // "a.mtd: ValueError: bad".
    py::object why = several && !o.names_source ? py::object(message("", shown, ": " + py::cast<std::string>(py::str(o.error))))
                                                : o.error;
    err_line(c, escaped(message("zemlon: error: ", why)));
  }
  return status;
}

}  // namespace zemlon::cli
