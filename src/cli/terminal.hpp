// What the command writes: lines on stdout and stderr, and text from a dump
// made safe for a terminal. What a dump says is an attacker's text: every
// string taken from one goes through escaped() or json_value() before it
// reaches the terminal, and one field takes one line.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::cli {

// Standard output was closed under us: the command ends quietly.
struct StdoutClosed {};

// `text` as a str (str() of anything else).
py::str as_str(py::handle text);

// `text` as a terminal may show it: printable characters as they are, a
// backslash doubled, and everything else (controls, format characters such
// as bidirectional overrides, lone surrogates, separators other than the
// space) as the escape a Python literal uses for it.
py::str escaped(py::handle text);

// `value` as JSON that a terminal may show: letters of any script stay
// readable, and whatever is not printable becomes a JSON \u escape (a
// surrogate pair beyond the basic plane), so the text still parses as JSON.
// One line, or with `indent` the indented form, whose line breaks are its own
// (json escapes every line break inside a string).
py::str json_value(const Call& c, py::handle value, py::handle indent = py::none());

// One line on stdout; StdoutClosed when its reader went away.
void out_line(const Call& c, py::handle text);
// One line on stderr.
void err_line(const Call& c, py::handle text);
// What is still buffered for a closed standard output goes nowhere, so that
// the interpreter's last flush at exit has nothing to report.
void discard_stdout(const Call& c);

// A key printed: written, flushed, and synced where stdout is a file, with
// the given sys, os and stat modules (a step that runs after the command's
// call has returned holds its own references to them).
void print_key(py::handle sys, py::handle os, py::handle stat, py::handle key_text);

}  // namespace zemlon::cli
