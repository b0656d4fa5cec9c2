// zemlon.cli: the `zemlon` command, a console script whose target is main().
// It looks into .mtd dumps without deserialising them (info, verify,
// imports) and re-keys them (rekey). Keys never come from the command line
// and never reach the output, except a key that rekey generated itself.
//
// What a dump says is an attacker's text: every string taken from one is
// escaped before it reaches the terminal, and one field takes one line.
#include "core/module_def.hpp"
#include "core/native_function.hpp"
#include "core/ops.hpp"
#include "modules.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/reader.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/store.hpp"
#include "utils/mtdump/bodies.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zemlon {
namespace {

using dump::with_block;

// Whether the command takes `location` for a URL: the dump source's rule.
// An http(s) URL: read-only (object storage is written like a path).
bool is_url(py::handle location) { return dump::classify(location) == dump::Kind::kHttp; }
bool in_store(py::handle location) { return dump::classify(location) == dump::Kind::kStore; }

// The dump engine's stages and rekey_dump's work run with the names of
// zemlon.utils.mtdump (its format constants, error classes, codecs, open,
// urlopen), as that module's own functions do.
Call in_namespace(py::handle module) { return Call{PyModule_GetDict(module.ptr()), nullptr, 0, py::handle()}; }

constexpr auto kMain = params("argv");
constexpr auto kUsageError = params("self", "message");
constexpr auto kChecksumArgument = params("text");

// The exit status of a command whose reader went away (128 + SIGPIPE), as a
// shell reports a tool that the signal ended.
constexpr int kClosedPipe = 141;

// Standard output was closed under us: the command ends quietly.
struct StdoutClosed {};

// A new str reference from the C API, or its error raised.
py::str new_str(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::str as_str(py::handle text) {
  return PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
}

// `text` as a terminal may show it: printable characters as they are, a
// backslash doubled, and everything else (controls, format characters such
// as bidirectional overrides, lone surrogates, separators other than the
// space) as the escape a Python literal uses for it.
py::str escaped(py::handle text) {
  py::str s = as_str(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<size_t>(n));
  static constexpr char kHex[] = "0123456789abcdef";
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch == '\\') {
      out.insert(out.end(), {'\\', '\\'});
    } else if (Py_UNICODE_ISPRINTABLE(ch)) {
      out.push_back(ch);
    } else {
      int digits = ch < 0x100 ? 2 : ch < 0x10000 ? 4 : 8;
      out.insert(out.end(), {'\\', static_cast<Py_UCS4>(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U')});
      for (int d = digits - 1; d >= 0; --d) out.push_back(static_cast<Py_UCS4>(kHex[(ch >> (4 * d)) & 0xF]));
    }
  }
  return new_str(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// `value` as JSON that a terminal may show: letters of any script stay
// readable, and whatever is not printable becomes a JSON \u escape (a
// surrogate pair beyond the basic plane), so the text still parses as JSON.
// One line, or with `indent` the indented form, whose line breaks are its own
// (json escapes every line break inside a string).
py::str json_value(const Call& c, py::handle value, py::handle indent = py::none()) {
  py::str s = c.name("json").attr("dumps")(value, py::arg("ensure_ascii") = false, py::arg("indent") = indent);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<size_t>(n));
  static constexpr char kHex[] = "0123456789abcdef";
  auto unit = [&](Py_UCS4 u) {
    out.insert(out.end(), {'\\', 'u'});
    for (int d = 3; d >= 0; --d) out.push_back(static_cast<Py_UCS4>(kHex[(u >> (4 * d)) & 0xF]));
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (Py_UNICODE_ISPRINTABLE(ch) || ch == '\n') {
      out.push_back(ch);
    } else if (ch < 0x10000) {
      unit(ch);
    } else {
      unit(0xD800 + ((ch - 0x10000) >> 10));
      unit(0xDC00 + ((ch - 0x10000) & 0x3FF));
    }
  }
  return new_str(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

void write_text(const Call& c, const char* stream, py::handle text) {
  py::object out = c.name("sys").attr(stream);
  out.attr("write")(ops::add(text, py::str("\n")));
  out.attr("flush")();
}

void out_line(const Call& c, py::handle text) {
  try {
    write_text(c, "stdout", text);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_BrokenPipeError)) throw StdoutClosed{};
    throw;
  }
}

void err_line(const Call& c, py::handle text) { write_text(c, "stderr", text); }

// What is still buffered for a closed standard output goes nowhere, so that
// the interpreter's last flush at exit has nothing to report.
void discard_stdout(const Call& c) {
  py::object os = c.name("os");
  try {
    py::object fd = c.name("sys").attr("stdout").attr("fileno")();
    py::object devnull = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(devnull, fd);
    os.attr("close")(devnull);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// ---- usage errors ---------------------------------------------------------

py::str slice_str(py::handle s, Py_ssize_t start, Py_ssize_t stop) {
  return new_str(PyUnicode_Substring(s.ptr(), start, stop));
}

Py_ssize_t find(py::handle s, const char* what) {
  return py::cast<Py_ssize_t>(s.attr("find")(what));
}

// argparse repeats the words it could not place, and a word typed where none
// belongs may be a key: of each word only what names an option is kept.
py::str option_part(py::str word) {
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
    py::list words = slice_str(msg, std::char_traits<char>::length(kUnrecognized), n).attr("split")();
    for (size_t i = 0; i < words.size(); ++i) words[i] = option_part(py::str(words[i]));
    return py::str(ops::add(py::str(kUnrecognized), py::str(" ").attr("join")(words)));
  }
  if (ops::truthy(msg.attr("startswith")(kAmbiguous))) {
    Py_ssize_t at = find(msg, " could match ");
    if (at < 0) return py::str(kAmbiguous).attr("rstrip")();
    py::str option = slice_str(msg, std::char_traits<char>::length(kAmbiguous), at);
    return py::str(ops::add(ops::add(py::str(kAmbiguous), option.attr("split")("=", 1)[py::int_(0)]),
                            slice_str(msg, at, n)));
  }
  if (Py_ssize_t at = find(msg, kChoice); at >= 0) {
    py::str head = slice_str(msg, 0, at);
    Py_ssize_t list = find(msg, kChoices);
    if (list < 0) return py::str(ops::add(head, py::str("invalid choice")));
    py::str choices = slice_str(msg, list, n).attr("replace")("'", "");
    return py::str(ops::add(ops::add(head, py::str("invalid choice")), choices));
  }
  if (Py_ssize_t at = find(msg, kExplicit); at >= 0)
    return slice_str(msg, 0, at + static_cast<Py_ssize_t>(std::char_traits<char>::length(kExplicit)) - 1);
  return msg;
}

// ArgumentParser.error: one line on stderr and exit status 2, without the
// usage block argparse would print first, and without any value.
py::object usage_error(const Call& c) {
  py::handle self = c[kUsageError("self")];
  py::str msg = without_values(as_str(c[kUsageError("message")]));
  err_line(c, escaped(ops::add(ops::add(py::str(self.attr("prog")), py::str(": error: ")), msg)));
  raise(PyExc_SystemExit, py::int_(2));
}

// --checksum: the SHA-256 hex digest save_dump returned, in either case.
py::object checksum_argument(const Call& c) {
  py::str text = as_str(c[kChecksumArgument("text")]);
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

// ---- the parser -------------------------------------------------------------

struct Parser {
  py::object top;
  py::dict commands;  // command name -> its parser
};

void add_key_options(py::handle parser) {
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

constexpr const char* kSourceHelp =
    "a .mtd file, its http(s) URL, or an object storage URL (s3://, gs://, az://, memory://, ...)";

// {"KEY": VALUE} of the --storage-option words, or None when there are none.
// No word reaches a message: a value may be a secret.
py::object storage_options(const Call& c, py::handle parser, py::handle words) {
  if (words.is_none()) return py::none();
  py::dict options;
  py::object loads = c.name("json").attr("loads");
  for (py::handle word : py::reinterpret_borrow<py::list>(words)) {
    py::tuple kv = py::reinterpret_borrow<py::str>(word).attr("partition")("=");
    if (!ops::truthy(kv[1]) || !ops::truthy(kv[0]))
      parser.attr("error")("argument --storage-option: expected KEY=VALUE");
    py::object value = kv[2];
    try {
      value = loads(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
    options[kv[0]] = value;
  }
  return options;
}

Parser build_parser(const Call& c) {
  py::object argparse = c.name("argparse");
  py::dict body;
  body["__module__"] = c.name("__name__");
  body["error"] = c.name("_usage_error");
  py::object parser_type =
      builtin("type")("ArgumentParser", py::make_tuple(argparse.attr("ArgumentParser")), body);

  Parser p;
  p.top = parser_type(
      py::arg("prog") = "zemlon",
      py::arg("description") = "Look into .mtd model dumps without deserialising them, and re-key them.",
      py::arg("epilog") = "Exit status: 0 done; 1 the dump failed, is truncated, or a new key could not be "
                          "delivered (one line on stderr); 2 a usage error; 141 the reader of the output went away.");
  p.top.attr("add_argument")("--version", py::arg("action") = "version", py::arg("version") = "zemlon " ZEMLON_VERSION);
  py::object commands = p.top.attr("add_subparsers")(py::arg("dest") = "command", py::arg("metavar") = "COMMAND",
                                                      py::arg("required") = true);

  py::object info = commands.attr("add_parser")(
      "info", py::arg("help") = "show a dump's info header",
      py::arg("description") =
          "Show a dump's info header; nothing after it is read. Each value is JSON, and what the dump says is "
          "escaped where a terminal would act on it. The source is read once: from a pipe or a FIFO too. A file "
          "shorter than its header declares is reported as truncated, with exit status 1.");
  add_source(info, kSourceHelp);
  info.attr("add_argument")("--json", py::arg("action") = "store_true", py::arg("help") = "print the header as JSON");
  p.commands["info"] = info;

  py::object checksum = c.name("_checksum_argument");
  for (const char* name : {"verify", "imports"}) {
    bool verify = std::string(name) == "verify";
    py::object sub = commands.attr("add_parser")(
        name, py::arg("help") = verify ? "check a dump's key and checksum without deserialising it"
                                       : "list the globals that loading the dump would import",
        py::arg("description") = verify ? "Decrypt, decompress and check the SHA-256 of a dump as loading would, "
                                          "without deserialising it. Exit status 0 when it verifies, 1 when not."
                                        : "List, one per line, the globals that deserialising the dump would import, "
                                          "read from its verified pickle stream without running it. A name with "
                                          "characters a terminal would act on is shown with them escaped.");
    add_source(sub, kSourceHelp);
    sub.attr("add_argument")("--checksum", py::arg("metavar") = "HEX", py::arg("type") = checksum,
                             py::arg("help") = "the SHA-256 you expect (64 hexadecimal digits, as save_dump returned it)");
    add_key_options(sub);
    p.commands[name] = sub;
  }

  py::object rekey = commands.attr("add_parser")(
      "rekey", py::arg("help") = "re-encrypt a dump under a new key, or decrypt it for good",
      py::arg("description") =
          "Re-encrypt a dump under a new key without deserialising it. Unless --new-passphrase-env or --decrypt "
          "is given, a new key is generated: it is printed (or written to --new-passphrase-file) before the new "
          "dump replaces the old one, and if it cannot be delivered the old dump stays as it was (exit status 1). "
          "Until then the new dump waits beside its destination as DEST.new-*.tmp; a killed rekey may leave that "
          "file behind. A dump that cannot be replaced whole (another name links to it) is left alone: use --out.");
  add_source(rekey, "a .mtd file, an object storage URL, or an http(s) URL (then with --out)");
  rekey.attr("add_argument")("--out", py::arg("metavar") = "PATH|URL",
                             py::arg("help") = "write the new dump here (a path or an object storage URL) instead of "
                                               "replacing the source");
  add_key_options(rekey);
  py::object target = rekey.attr("add_mutually_exclusive_group")();
  target.attr("add_argument")("--new-passphrase-env", py::arg("metavar") = "NAME",
                              py::arg("help") = "the new key (Base64 text) from this environment variable");
  target.attr("add_argument")("--new-passphrase-file", py::arg("metavar") = "PATH",
                              py::arg("help") = "write the generated key to this new file (mode 0600) instead of "
                                                "printing it; an existing file is never overwritten");
  target.attr("add_argument")("--decrypt", py::arg("action") = "store_true",
                              py::arg("help") = "store the payload unencrypted");
  p.commands["rekey"] = rekey;
  return p;
}

// ---- keys -------------------------------------------------------------------

[[noreturn]] void usage(py::handle parser, py::handle text) {
  parser.attr("error")(text);
  throw std::logic_error("ArgumentParser.error returned");
}

// The key named by --passphrase-env / --passphrase-file (or their --new-
// forms), or None. Neither the key nor the name that led to it reaches a
// message: either may be a key typed in the wrong place.
py::object key_from(const Call& c, py::handle parser, const char* env_option, py::handle env_name,
                    const char* file_option, py::handle file_path) {
  if (!env_name.is_none()) {
    py::object value = c.name("os").attr("environ").attr("get")(env_name);
    if (value.is_none()) usage(parser, message("argument ", py::str(env_option), ": the environment variable is not set"));
    return value;
  }
  if (file_path.is_none()) return py::none();
  // 32 bytes are the key itself; anything else is its Base64 text.
  py::object data;
  try {
    py::object f = c.name("open")(file_path, "rb");
    with_block(f, [&](py::handle) { data = f.attr("read")(); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object reason = py::getattr(e.value(), "strerror", py::none());
    if (reason.is_none()) reason = py::type::handle_of(e.value()).attr("__name__");
    usage(parser, message("argument ", py::str(file_option), ": cannot read the file: " + std::string(py::str(reason))));
  }
  if (py::len(data) == 32) return data;
  // One trailing line break is the file's, not the key's.
  for (const char* end : {"\r\n", "\n"})
    if (ops::truthy(data.attr("endswith")(py::bytes(end)))) {
      data = subscript(data, py::slice(0, py::len(data) - std::char_traits<char>::length(end), 1));
      break;
    }
  if (ops::truthy(data.attr("isascii")())) return data.attr("decode")("ascii");
  return data;
}

// ---- info -------------------------------------------------------------------

void field(const Call& c, const char* label, py::handle value) {
  std::string head = std::string(label) + ":";
  head.resize(std::max<size_t>(head.size() + 1, 16), ' ');
  out_line(c, ops::add(py::str(head), json_value(c, value)));
}

// A dump's start as one read of its source finds it: the outline, and the
// size where the location tells it.
struct Look {
  py::object size;
  dump::Outline outline;
};

Look look(py::handle mtdump, const dump::Source& src) {
  Call m = in_namespace(mtdump);
  dump::HeaderExtent extent;
  Look l;
  py::object f = src.open_header(m, &extent);
  with_block(f, [&](py::handle) { l.outline = dump::read_outline(m, f, src); });
  l.size = extent.size;
  return l;
}

// "<location> is truncated: ..." when what the look found is a dump cut
// short, else an empty object. A file is truncated when its header declares
// more bytes than the source holds; bytes beyond the payload are not a fault
// (a loader never reads them).
py::object truncation(py::handle mtdump, const dump::Source& src, const Look& l) {
  const dump::Outline& o = l.outline;
  py::str shown = src.shown(in_namespace(mtdump));
  auto said = [&](const std::string& text) { return py::object(message("", shown, " is truncated" + text)); };
  if (!o.header_length) return said(" (" + std::to_string(o.present) + " bytes), or is not a .mtd dump");
  if (!o.info) return said(message(": its header declares a header of ", o.header_length, " bytes, ")
                               .cast<std::string>() + std::to_string(o.header_present) + " are there");
  if (!o.payload_length) return said(": it ends inside the payload's length field");
  if (!l.size) return py::object();
  py::object there = ops::sub(l.size, py::int_(o.present));
  py::object missing = ops::sub(o.payload_length, there);
  if (!ops::truthy(py::bool_(py::int_(missing) > py::int_(0)))) return py::object();
  return said(message(": its header declares ", o.payload_length, " payload bytes, ").cast<std::string>() +
              message("", there, " are there (").cast<std::string>() + message("", missing, " bytes missing)").cast<std::string>());
}

// After verify or imports failed: whether the source is a dump cut short,
// which then is the error to report. Only a location that can be read again
// is looked at (a regular file, a URL), and a look that fails says nothing.
py::object truncation_after_failure(const Call& c, py::handle mtdump, py::handle source, py::handle options) {
  try {
    dump::Source src(source, options);
    if (src.kind() == dump::Kind::kLocal) {
      py::object st = c.name("os").attr("stat")(source);
      if (!ops::truthy(c.name("stat").attr("S_ISREG")(st.attr("st_mode")))) return py::object();
    }
    return truncation(mtdump, src, look(mtdump, src));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

void print_info(const Call& c, py::handle source, const Look& l) {
  py::handle info = l.outline.info;
  field(c, "source", source);
  if (l.size) field(c, "file bytes", l.size);
  field(c, "header bytes", l.outline.header_length);
  if (l.outline.payload_length) field(c, "payload bytes", l.outline.payload_length);
  py::object dump = ops::item(info, "dump");
  py::object get = dump.attr("get");
  for (const char* key : {"serializer", "compression", "encrypted", "checksum", "created_on"}) {
    std::string label = key;
    std::replace(label.begin(), label.end(), '_', ' ');
    field(c, label.c_str(), get(key));
  }
  field(c, "version", info.attr("get")("version"));
  field(c, "meta", info.attr("get")("meta"));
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

// ---- rekey ------------------------------------------------------------------

// A generated key into a file of its own: created new (an existing file may
// hold the only copy of another key), readable by its owner only, and synced
// with its directory entry before the new dump replaces anything.
void write_key_file(const Call& c, py::handle path, py::handle key_text, bool& created) {
  py::object os = c.name("os");
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC");
  py::object fd = os.attr("open")(path, flags, 0600);
  created = true;
  py::object f;
  try {
    f = c.name("open")(fd, "wb");
  } catch (py::error_already_set&) {
    os.attr("close")(fd);
    throw;
  }
  with_block(f, [&](py::handle) {
    f.attr("write")(ops::add(key_text, py::str("\n")).attr("encode")("ascii"));
    f.attr("flush")();
    os.attr("fsync")(f.attr("fileno")());
  });
  try {
    py::object dir = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    py::object dfd = os.attr("open")(dir, os.attr("O_RDONLY"));
    try {
      os.attr("fsync")(dfd);
    } catch (py::error_already_set&) {
      os.attr("close")(dfd);
      throw;
    }
    os.attr("close")(dfd);
  } catch (py::error_already_set& e) {
    // A directory that cannot be synced costs durability across a crash of
    // the system, not the key: the file itself is synced.
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// The key printed: written, flushed, and synced where stdout is a file.
void print_key(const Call& c, py::handle key_text) {
  write_text(c, "stdout", key_text);
  py::object fd;
  try {
    fd = c.name("sys").attr("stdout").attr("fileno")();
  } catch (py::error_already_set& e) {
    // A stream without a descriptor (a caller's in-memory stream) has nothing to sync.
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  py::object os = c.name("os");
  if (ops::truthy(c.name("stat").attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")))) os.attr("fsync")(fd);
}

int rekey_generated(const Call& c, py::handle source, py::handle passphrase, py::handle out, py::handle key_file) {
  py::module_ mtdump = py::module_::import("zemlon.utils.mtdump");
  enum { kWriting, kDelivering, kDelivered } stage = kWriting;
  bool created = false;
  auto deliver = [&](py::handle result) {
    stage = kDelivering;
    py::object key_text = ops::item(result, "passphrase");
    if (key_file.is_none())
      print_key(c, key_text);
    else
      write_key_file(c, key_file, key_text, created);
    stage = kDelivered;
  };
  py::handle destination = out.is_none() ? source : out;
  try {
    mtdump::rekey(in_namespace(mtdump),
                  {.path = source, .passphrase = passphrase, .new_passphrase = py::str("auto"), .out = out,
                   .before_replace = deliver});
  } catch (py::error_already_set& e) {
    // A key file that names no dump only misleads; one the new dump may be
    // under (published before the error came) is the only way to open it.
    if (created && !(stage == kDelivered && dump::store::may_be_published(e.value()))) {
      try {
        c.name("os").attr("unlink")(key_file);
      } catch (py::error_already_set&) {
      }
    }
    if (stage != kDelivering || !e.matches(PyExc_Exception)) throw;
    if (key_file.is_none()) discard_stdout(c);
    py::str reason = py::str(e.value());
    py::object type_name = py::type::handle_of(e.value()).attr("__name__");
    err_line(c, escaped(message("zemlon: error: the new key could not be delivered (",
                                ops::add(ops::add(py::str(type_name), py::str(": ")), reason),
                                std::string("); ") + std::string(py::str(destination)) + " is unchanged")));
    return 1;
  }
  return 0;
}

int run(const Call& c, const Parser& p, py::handle args) {
  py::module_ mtdump = py::module_::import("zemlon.utils.mtdump");
  std::string command = py::cast<std::string>(args.attr("command"));
  py::object parser = p.commands[py::str(command)];
  py::object source = args.attr("source");
  py::object options = storage_options(c, parser, args.attr("storage_options"));

  if (command == "info") {
    // One open of the source (a pipe or a FIFO can be read only once), and
    // through it the header, the payload's length field and the size.
    dump::Source src(source, options);
    Look l = look(mtdump, src);
    py::object cut = truncation(mtdump, src, l);
    if (l.outline.info) {
      if (ops::truthy(args.attr("json")))
        out_line(c, json_value(c, l.outline.info, py::int_(2)));
      else
        print_info(c, src.without_credentials(in_namespace(mtdump)), l);
    }
    if (!cut) return 0;
    err_line(c, escaped(message("zemlon: error: ", cut)));
    return 1;
  }

  if (command == "rekey") {
    py::object out = args.attr("out");
    if (!out.is_none() && is_url(out)) usage(parser, py::str("argument --out: a local path or object storage, not an http(s) URL"));
    if (out.is_none() && is_url(source)) usage(parser, py::str("a dump read from a URL is written to --out PATH"));
    if (!options.is_none() && !in_store(source) && (out.is_none() || !in_store(out)))
      usage(parser, py::str("argument --storage-option: rekey takes it for object storage URLs only"));
    py::object key_file = args.attr("new_passphrase_file");
    if (!key_file.is_none() && ops::truthy(c.name("os").attr("path").attr("lexists")(key_file)))
      usage(parser, py::str("argument --new-passphrase-file: the file exists; a new key is only written to a new file"));
  }

  py::object passphrase = key_from(c, parser, "--passphrase-env", args.attr("passphrase_env"), "--passphrase-file",
                                   args.attr("passphrase_file"));
  if (command == "verify" || command == "imports") {
    py::object result;
    try {
      result = mtdump.attr(command == "verify" ? "verify_dump" : "dump_imports")(source, passphrase, args.attr("checksum"),
                                                                                 options);
    } catch (py::error_already_set& e) {
      // A dump cut short fails in whichever stage meets the missing bytes
      // first; what to say is that it is cut short.
      if (!e.matches(PyExc_Exception)) throw;
      py::object cut = truncation_after_failure(c, mtdump, source, options);
      if (!cut) throw;
      err_line(c, escaped(message("zemlon: error: ", cut)));
      return 1;
    }
    if (command == "verify") {
      out_line(c, escaped(message("OK ", ops::item(ops::item(result, "dump"), "checksum"))));
    } else {
      py::list names = result;
      for (size_t i = 0; i < names.size(); ++i) out_line(c, escaped(names[i]));
    }
    return 0;
  }
  // rekey: rekey_dump takes locations that carry their options, so object
  // storage URLs become UPaths with the options given.
  py::object out = args.attr("out");
  if (!options.is_none()) {
    auto with_options = [&](py::handle where) -> py::object {
      if (!in_store(where)) return py::reinterpret_borrow<py::object>(where);
      py::object upath = dump::store::upath_type(c, where);
      return ops::steal(PyObject_Call(upath.ptr(), py::make_tuple(where).ptr(), options.ptr()));
    };
    source = with_options(source);
    if (!out.is_none()) out = with_options(out);
  }
  if (ops::truthy(args.attr("decrypt"))) {
    mtdump.attr("rekey_dump")(source, passphrase, py::none(), out);
    return 0;
  }
  if (!args.attr("new_passphrase_env").is_none()) {
    py::object new_passphrase =
        key_from(c, parser, "--new-passphrase-env", args.attr("new_passphrase_env"), "", py::none());
    mtdump.attr("rekey_dump")(source, passphrase, new_passphrase, out);
    return 0;
  }
  return rekey_generated(c, source, passphrase, out, args.attr("new_passphrase_file"));
}

py::object main(const Call& c) {
  py::handle given = c[kMain("argv")];
  py::object argv = given.is_none() ? subscript(c.name("sys").attr("argv"), py::slice(1, PY_SSIZE_T_MAX, 1))
                                    : builtin("list")(given);
  Parser p = build_parser(c);
  if (ops::length(argv) == 0) {
    // Nothing asked: what there is to ask.
    py::object err = c.name("sys").attr("stderr");
    err.attr("write")(p.top.attr("format_help")());
    err.attr("flush")();
    raise(PyExc_SystemExit, py::int_(2));
  }
  try {
    py::object args = p.top.attr("parse_args")(argv);
    return py::int_(run(c, p, args));
  } catch (StdoutClosed&) {
    discard_stdout(c);
    return py::int_(kClosedPipe);
  } catch (py::error_already_set& e) {
    // What went wrong, in one line; KeyboardInterrupt and SystemExit pass.
    if (!e.matches(PyExc_Exception)) throw;
    py::object type_name = py::type::handle_of(e.value()).attr("__name__");
    py::str text = py::str(e.value());
    err_line(c, escaped(ops::add(ops::add(py::str("zemlon: error: "), py::str(type_name)),
                                 ops::truthy(text) ? py::str(ops::add(py::str(": "), text)) : py::str(""))));
    return py::int_(1);
  }
}

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  for (const char* name : {"argparse", "json", "os", "stat", "sys"}) import_module(g, name);
  py::object str = builtin("str"), int_ = builtin("int");
  py::object typing = py::module_::import("typing");
  define_function(m,
                  FunctionSpec("main", kMain,
                               "Run the `zemlon` command with `argv` (default: sys.argv[1:]); return its exit status.\n\n"
                               "  zemlon info FILE|URL [--json]\n"
                               "  zemlon verify FILE|URL [--checksum HEX] [--passphrase-env NAME | --passphrase-file PATH]\n"
                               "  zemlon imports FILE|URL [--checksum HEX] [key options]\n"
                               "  zemlon rekey FILE|URL [--out PATH|URL] [key options]\n"
                               "               [--new-passphrase-env NAME | --new-passphrase-file PATH | --decrypt]\n"
                               "  zemlon --version\n"
                               "Each command takes --storage-option KEY=VALUE (repeatable) for object storage URLs\n"
                               "(s3://, gs://, az://, ...): VALUE is JSON when it parses as JSON, else text.\n\n"
                               "0: done; 1: the dump failed, is truncated, or a new key could not be delivered (one\n"
                               "line on stderr); 2: a usage error (SystemExit); 141: standard output was closed.",
                               main),
                  py::make_tuple(py::none()),
                  annotations({{"argv", subscript(typing.attr("Optional"), subscript(typing.attr("Sequence"), str))},
                               {"return", int_}}));
  define_function(m,
                  FunctionSpec("_usage_error", kUsageError,
                               "ArgumentParser.error for the command: one line on stderr that repeats no value, "
                               "then exit status 2.",
                               usage_error),
                  py::tuple(), annotations({{"message", str}, {"return", typing.attr("NoReturn")}}));
  define_function(m,
                  FunctionSpec("_checksum_argument", kChecksumArgument,
                               "The --checksum value: 64 hexadecimal digits, returned in lower case; anything "
                               "else is argparse.ArgumentTypeError.",
                               checksum_argument),
                  py::tuple(), annotations({{"text", str}, {"return", str}}));
}

}  // namespace

PyModuleDef* cli_module_def() {
  return module_def<exec>("zemlon.cli",
                          "The `zemlon` command: look into .mtd dumps without deserialising them (info, verify,\n"
                          "imports) and re-key them (rekey). Its console script runs zemlon.cli.main().");
}

}  // namespace zemlon
