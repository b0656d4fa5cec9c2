/*
 * Builds the zemlon argument parser and the helpers its subcommands share: the source and key
 * options, the --checksum check, and readers that turn --storage-option words and the key options
 * into values. The top parser's class is made at run time with _usage_error as its error method.
 * Every message passes through without_values, which cuts argparse's errors down to option names,
 * so no typed word, which might be a key, is echoed. Key and storage-option failures also go
 * through the parser's error, and so end with exit status 2.
 */
#include "cli/parser.hpp"

#include "cli/terminal.hpp"
#include "core/ops.hpp"

#include <stdexcept>
#include <string>

namespace zemlon::cli {
namespace {

// Indices count code points. A null result means Python has set an error, which is rethrown.
py::str slice_str(py::handle s, Py_ssize_t start, Py_ssize_t stop) {
  PyObject* o = PyUnicode_Substring(s.ptr(), start, stop);
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

Py_ssize_t find(py::handle s, const char* what) { return py::cast<Py_ssize_t>(s.attr("find")(what)); }

// argparse repeats the words it could not place, and a word typed where none
// belongs may be a key: of each word only what names an option is kept.
py::str option_part(py::str word) {
  // "--passphrase-env=abc" gives "--passphrase-env", "-xSECRET" gives "-x", a bare "-x" stays as
  // it is, and any other word becomes "<value>".
  if (ops::truthy(word.attr("startswith")("--"))) return py::str(word.attr("split")("=", 1)[py::int_(0)]);
  if (ops::truthy(word.attr("startswith")("-")) && ops::length(word) > 2) return slice_str(word, 0, 2);
  if (ops::truthy(word.attr("startswith")("-"))) return word;
  return py::str("<value>");
}

py::str without_values(py::str msg) {
  static constexpr const char* kUnrecognized = "unrecognized arguments: ";
  static constexpr const char* kAmbiguous = "ambiguous option: ";
  static constexpr const char* kChoice = "invalid choice: ";
  static constexpr const char* kChoices = " (choose from ";
  static constexpr const char* kExplicit = "ignored explicit argument ";
  Py_ssize_t n = ops::length(msg);
  if (ops::truthy(msg.attr("startswith")(kUnrecognized))) {
    // "unrecognized arguments: --foo=bar secret" becomes "unrecognized arguments: --foo <value>".
    py::list words = slice_str(msg, std::char_traits<char>::length(kUnrecognized), n).attr("split")();
    for (size_t i = 0; i < words.size(); ++i) words[i] = option_part(py::str(words[i]));
    return py::str(ops::add(py::str(kUnrecognized), py::str(" ").attr("join")(words)));
  }
  if (ops::truthy(msg.attr("startswith")(kAmbiguous))) {
    Py_ssize_t at = find(msg, " could match ");
    // With no " could match " to find, nothing after the prefix is kept, and rstrip drops its
    // trailing space.
    if (at < 0) return py::str(kAmbiguous).attr("rstrip")();
    py::str option = slice_str(msg, std::char_traits<char>::length(kAmbiguous), at);
    // Keeps the option's name before any "=" and the " could match ..." tail, which lists the
    // parser's own option names.
    return py::str(ops::add(ops::add(py::str(kAmbiguous), option.attr("split")("=", 1)[py::int_(0)]),
                            slice_str(msg, at, n)));
  }
  // The rejected word between "invalid choice: " and " (choose from" is dropped, and the quotes
  // around the choices go: "...: invalid choice: 'x' (choose from 'info', 'verify')" becomes "...:
  // invalid choice (choose from info, verify)".
  if (Py_ssize_t at = find(msg, kChoice); at >= 0) {
    py::str head = slice_str(msg, 0, at);
    Py_ssize_t list = find(msg, kChoices);
    if (list < 0) return py::str(ops::add(head, py::str("invalid choice")));
    py::str choices = slice_str(msg, list, n).attr("replace")("'", "");
    return py::str(ops::add(ops::add(head, py::str("invalid choice")), choices));
  }
  if (Py_ssize_t at = find(msg, kExplicit); at >= 0)
    return slice_str(msg, 0, at + static_cast<Py_ssize_t>(std::char_traits<char>::length(kExplicit)) - 1);
  // Any other message is passed on as argparse wrote it.
  return msg;
}

// The whole of a file's content; the file is closed on every way out.
py::object read_file(const Call& c, py::handle path) {
  py::object f = c.name("open")(path, "rb");
  py::object data;
  try {
    data = f.attr("read")();
  } catch (py::error_already_set&) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return data;
}

}  // namespace

py::object usage_error(const Call& c) {
  py::handle self = c[kUsageError("self")];
  py::str msg = without_values(as_str(c[kUsageError("message")]));
  // Prints prog, ": error: " and the cleaned message as one escaped line, without argparse's usage
  // block.
  err_line(c, escaped(ops::add(ops::add(py::str(self.attr("prog")), py::str(": error: ")), msg)));
  raise(PyExc_SystemExit, py::int_(2));
}

py::object checksum_argument(const Call& c) {
  py::str text = as_str(c[kChecksumArgument("text")]);
  // Valid input is exactly 64 code points, each a hex digit in either case; the loop stops at the
  // first bad one.
  bool ok = PyUnicode_GET_LENGTH(text.ptr()) == 64;
  for (Py_ssize_t i = 0; ok && i < 64; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
    ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  }
  if (!ok)
    raise(c.name("argparse").attr("ArgumentTypeError"),
          "must be 64 hexadecimal digits (the SHA-256 that save_dump returned)");
  return text.attr("lower")();
}

TopParser top_parser(const Call& c) {
  py::object argparse = c.name("argparse");
  py::dict body;
  body["__module__"] = c.name("__name__");
  // Built with type() so that the class's error method is the module's _usage_error. Subparsers
  // made by add_subparsers take the parent's class, so subcommands share it.
  body["error"] = c.name("_usage_error");
  py::object parser_type =
      builtin("type")("ArgumentParser", py::make_tuple(argparse.attr("ArgumentParser")), body);
  TopParser p;
  p.parser = parser_type(
      py::arg("prog") = "zemlon",
      py::arg("description") = "Look into .mtd model dumps without deserialising them, and re-key them.",
      py::arg("epilog") = "Exit status: 0 done; 1 the dump failed, is truncated, or a new key could not be "
                          "delivered (one line on stderr); 2 a usage error; 141 the reader of the output went away.");
  p.parser.attr("add_argument")("--version", py::arg("action") = "version",
                                py::arg("version") = "zemlon " ZEMLON_VERSION);
  // required=True makes a missing subcommand a usage error, and dest "command" is what main's run
  // reads to pick the subcommand.
  p.commands = p.parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("metavar") = "COMMAND",
                                               py::arg("required") = true);
  return p;
}

[[noreturn]] void usage(py::handle parser, py::handle text) {
  parser.attr("error")(text);
  // ArgumentParser.error exits through SystemExit. Should it ever return, the logic_error keeps
  // [[noreturn]] true.
  throw std::logic_error("ArgumentParser.error returned");
}

void add_key_options(py::handle parser) {
  // In a mutually exclusive group, argparse rejects both options given together.
  py::object group = parser.attr("add_mutually_exclusive_group")();
  group.attr("add_argument")("--passphrase-env", py::arg("metavar") = "NAME",
                             py::arg("help") = "read the dump's key (Base64 text) from this environment variable");
  group.attr("add_argument")("--passphrase-file", py::arg("metavar") = "PATH",
                             py::arg("help") = "read the dump's key from this file (Base64 text, or 32 raw bytes)");
}

void add_source(py::handle parser, const char* help) {
  parser.attr("add_argument")("source", py::arg("metavar") = "FILE|URL", py::arg("help") = help);
  parser.attr("add_argument")(
      "--storage-option", py::arg("action") = "append", py::arg("metavar") = "KEY=VALUE",
      py::arg("dest") = "storage_options",
      py::arg("help") = "an option of the object store's file system, repeatable (VALUE is read as JSON when it "
                        "is valid JSON, else as text); secrets may come from the environment instead");
}

// No word reaches a message: a value may be a secret.
py::object storage_options(const Call& c, py::handle parser, py::handle words) {
  if (words.is_none()) return py::none();
  py::dict options;
  py::object loads = c.name("json").attr("loads");
  for (py::handle word : py::reinterpret_borrow<py::list>(words)) {
    py::tuple kv = py::reinterpret_borrow<py::str>(word).attr("partition")("=");
    // A word with no "=" or an empty KEY is an error that quotes no word. "retries=3" stores 3;
    // "region=eu" fails json.loads with ValueError and keeps "eu" as text.
    if (!ops::truthy(kv[1]) || !ops::truthy(kv[0]))
      parser.attr("error")("argument --storage-option: expected KEY=VALUE");
    py::object value = kv[2];
    try {
      value = loads(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
    // A repeated KEY keeps its last VALUE.
    options[kv[0]] = value;
  }
  return options;
}

// Neither the key nor the name that led to it reaches a message: either may
// be a key typed in the wrong place.
py::object key_from(const Call& c, py::handle parser, const char* env_option, py::handle env_name,
                    const char* file_option, py::handle file_path) {
  if (!env_name.is_none()) {
    py::object value = c.name("os").attr("environ").attr("get")(env_name);
    // An unset variable is reported by its option alone, never by its name.
    if (value.is_none()) usage(parser, message("argument ", py::str(env_option), ": the environment variable is not set"));
    return value;
  }
  if (file_path.is_none()) return py::none();
  // 32 bytes are the key itself; anything else is its Base64 text.
  py::object data;
  try {
    data = read_file(c, file_path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    // Uses the OSError's strerror, else its type name; the path never appears.
    py::object reason = py::getattr(e.value(), "strerror", py::none());
    if (reason.is_none()) reason = py::type::handle_of(e.value()).attr("__name__");
    usage(parser, message("argument ", py::str(file_option), ": cannot read the file: " + std::string(py::str(reason))));
  }
  // Exactly 32 bytes are returned raw as bytes, before any line break is stripped, so 32 raw bytes
  // ending in "\n" stay whole.
  if (py::len(data) == 32) return data;
  // One trailing line break is the file's, not the key's.
  for (const char* end : {"\r\n", "\n"})
    if (ops::truthy(data.attr("endswith")(py::bytes(end)))) {
      // "\r\n" is tried first so that both characters go: a 45-byte file holding 44 Base64
      // characters and "\n" yields those 44 characters.
      data = subscript(data, py::slice(0, py::len(data) - std::char_traits<char>::length(end), 1));
      break;
    }
  // ASCII content becomes str; other bytes are returned as they are.
  if (ops::truthy(data.attr("isascii")())) return data.attr("decode")("ascii");
  return data;
}

}  // namespace zemlon::cli
