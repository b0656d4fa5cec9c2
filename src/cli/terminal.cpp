/*
 * Writes lines to sys.stdout and sys.stderr, and escapes text in one pass over its code points,
 * either as a Python literal would or, for json.dumps output, as JSON escapes. out_line turns a
 * closed pipe into StdoutClosed, after which discard_stdout can point the stdout descriptor at the
 * null device. print_key also fsyncs the key when stdout is a regular file.
 */
#include "cli/terminal.hpp"

#include "core/ops.hpp"

#include <vector>

namespace zemlon::cli {
namespace {

// A new str reference from the C API, or its error raised.
py::str new_str(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

enum class Style {
  kLiteral,  // a Python literal's escapes; a backslash doubled
  kJson,     // text that already is JSON: \u escapes, its own line breaks kept
};

// The one pass that decides what of a text reaches a terminal as it is.
py::str escape(py::handle text, Style style) {
  py::str s = as_str(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  // Collected as UCS4 code points so that any character fits; reserved at the input length because
  // a printable character maps to itself.
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<size_t>(n));
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](char marker, Py_UCS4 value, int digits) {
    out.insert(out.end(), {'\\', static_cast<Py_UCS4>(marker)});
    for (int d = digits - 1; d >= 0; --d) out.push_back(static_cast<Py_UCS4>(kHex[(value >> (4 * d)) & 0xF]));
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    // The backslash is printable, so it has to be doubled before the printable test; in JSON style
    // json.dumps has already escaped backslashes.
    if (style == Style::kLiteral && ch == '\\') {
      out.insert(out.end(), {'\\', '\\'});
    } else if (Py_UNICODE_ISPRINTABLE(ch) || (style == Style::kJson && ch == '\n')) {
      out.push_back(ch);
    } else if (style == Style::kJson && ch < 0x10000) {
      hex('u', ch, 4);
    } else if (style == Style::kJson) {
      hex('u', 0xD800 + ((ch - 0x10000) >> 10), 4);
      hex('u', 0xDC00 + ((ch - 0x10000) & 0x3FF), 4);
    } else if (ch < 0x100) {
      hex('x', ch, 2);
    } else if (ch < 0x10000) {
      hex('u', ch, 4);
    } else {
      hex('U', ch, 8);
    }
  }
  return new_str(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

void write_text(py::handle sys, const char* stream, py::handle text) {
  py::object out = sys.attr(stream);
  out.attr("write")(ops::add(text, py::str("\n")));
  out.attr("flush")();
}

}  // namespace

py::str as_str(py::handle text) {
  return PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
}

py::str escaped(py::handle text) { return escape(text, Style::kLiteral); }

py::str json_value(const Call& c, py::handle value, py::handle indent) {
  return escape(c.name("json").attr("dumps")(value, py::arg("ensure_ascii") = false, py::arg("indent") = indent),
                Style::kJson);
}

void out_line(const Call& c, py::handle text) {
  try {
    write_text(c.name("sys"), "stdout", text);
  } catch (py::error_already_set& e) {
    // A reader that went away shows up as BrokenPipeError on write or flush; other errors
    // propagate unchanged.
    if (e.matches(PyExc_BrokenPipeError)) throw StdoutClosed{};
    throw;
  }
}

void err_line(const Call& c, py::handle text) { write_text(c.name("sys"), "stderr", text); }

void discard_stdout(const Call& c) {
  py::object os = c.name("os");
  try {
    py::object fd = c.name("sys").attr("stdout").attr("fileno")();
    py::object devnull = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(devnull, fd);
    os.attr("close")(devnull);
  } catch (py::error_already_set& e) {
    // A stream without a usable descriptor has nothing to redirect, so any Exception is ignored.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

void print_key(py::handle sys, py::handle os, py::handle stat, py::handle key_text) {
  write_text(sys, "stdout", key_text);
  py::object fd;
  try {
    fd = sys.attr("stdout").attr("fileno")();
  } catch (py::error_already_set& e) {
    // A stream without a descriptor (a caller's in-memory stream) has nothing to sync.
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  // Only a regular file is synced; a pipe or terminal is left as it is after the flush.
  if (ops::truthy(stat.attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")))) os.attr("fsync")(fd);
}

}  // namespace zemlon::cli
