// zemlon.cli: the `zemlon` command, a console script whose target is main().
// It looks into .mtd dumps without deserialising them (info, verify,
// imports) and re-keys them (rekey). Keys never come from the command line
// and never reach the output, except a key that rekey generated itself.
#include "core/module_def.hpp"
#include "core/native_function.hpp"
#include "core/ops.hpp"
#include "modules.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/store.hpp"

#include <algorithm>
#include <string>

namespace zemlon {
namespace {

constexpr auto kMain = params("argv");
constexpr auto kUsageError = params("self", "message");

void write_line(const Call& c, const char* stream, py::handle text) {
  py::object out = c.name("sys").attr(stream);
  out.attr("write")(py::str(text) + py::str("\n"));
  out.attr("flush")();
}

// One line, whatever the message holds.
py::str one_line(py::handle text) { return py::str(text).attr("replace")("\n", " ").attr("replace")("\r", " "); }

// ArgumentParser.error: one line on stderr and exit status 2, without the
// usage block argparse would print first.
py::object usage_error(const Call& c) {
  py::handle self = c[kUsageError("self")];
  py::str msg(c[kUsageError("message")]);
  // argparse repeats the words it could not place; one of them may be a key
  // typed where none belongs, so only option names are repeated.
  py::str unrecognized("unrecognized arguments: ");
  if (ops::truthy(msg.attr("startswith")(unrecognized))) {
    py::list words = msg[py::slice(py::len(unrecognized), py::len(msg), 1)].attr("split")();
    for (size_t i = 0; i < words.size(); ++i)
      if (!ops::truthy(words[i].attr("startswith")("-"))) words[i] = py::str("<value>");
    msg = unrecognized + py::str(" ").attr("join")(words);
  }
  write_line(c, "stderr", one_line(py::str(self.attr("prog")) + py::str(": error: ") + msg));
  raise(PyExc_SystemExit, py::int_(2));
}

void add_key_options(py::handle parser) {
  py::object group = parser.attr("add_mutually_exclusive_group")();
  group.attr("add_argument")("--passphrase-env", py::arg("metavar") = "NAME",
                             py::arg("help") = "read the dump's key (Base64 text) from this environment variable");
  group.attr("add_argument")("--passphrase-file", py::arg("metavar") = "PATH",
                             py::arg("help") = "read the dump's key from this file (Base64 text, or 32 raw bytes)");
}

void add_source(py::handle parser, const char* metavar) {
  parser.attr("add_argument")("source", py::arg("metavar") = metavar,
                              py::arg("help") = "a .mtd file, its http(s) URL, or an object storage URL "
                                                "(s3://, gs://, az://, memory://, ...)");
  parser.attr("add_argument")(
      "--storage-option", py::arg("action") = "append", py::arg("metavar") = "KEY=VALUE",
      py::arg("dest") = "storage_options",
      py::arg("help") = "an option of the object store's file system, repeatable (VALUE is read as JSON when it "
                        "is valid JSON, else as text); secrets may come from the environment instead");
}

// {"KEY": VALUE} of the --storage-option words, or None when there are none.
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

py::object build_parser(const Call& c) {
  py::object argparse = c.name("argparse");
  py::dict body;
  body["__module__"] = c.name("__name__");
  body["error"] = c.name("_usage_error");
  py::object parser_type =
      builtin("type")("ArgumentParser", py::make_tuple(argparse.attr("ArgumentParser")), body);

  py::object parser = parser_type(
      py::arg("prog") = "zemlon",
      py::arg("description") = "Look into .mtd model dumps without deserialising them, and re-key them.");
  parser.attr("add_argument")("--version", py::arg("action") = "version", py::arg("version") = "zemlon " ZEMLON_VERSION);
  py::object commands = parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("metavar") = "COMMAND",
                                                       py::arg("required") = true);

  py::object info = commands.attr("add_parser")("info", py::arg("help") = "show a dump's info header",
                                                py::arg("description") = "Show a dump's info header; nothing after it is read.");
  add_source(info, "FILE|URL");
  info.attr("add_argument")("--json", py::arg("action") = "store_true", py::arg("help") = "print the header as JSON");

  for (const char* name : {"verify", "imports"}) {
    bool verify = std::string(name) == "verify";
    py::object p = commands.attr("add_parser")(
        name, py::arg("help") = verify ? "check a dump's key and checksum without deserialising it"
                                       : "list the globals that loading the dump would import",
        py::arg("description") = verify ? "Decrypt, decompress and check the SHA-256 of a dump as loading would, "
                                          "without deserialising it. Exit status 0 when it verifies, 1 when not."
                                        : "List, one per line, the globals that deserialising the dump would import, "
                                          "read from its verified pickle stream without running it.");
    add_source(p, "FILE|URL");
    p.attr("add_argument")("--checksum", py::arg("metavar") = "HEX",
                           py::arg("help") = "the SHA-256 you expect (as save_dump returned it)");
    add_key_options(p);
  }

  py::object rekey = commands.attr("add_parser")(
      "rekey", py::arg("help") = "re-encrypt a dump under a new key, or decrypt it for good",
      py::arg("description") = "Re-encrypt a dump under a new key without deserialising it. Without "
                               "--new-passphrase-env a new key is generated and printed: keep it.");
  add_source(rekey, "FILE|URL");
  rekey.attr("add_argument")("--out", py::arg("metavar") = "PATH|URL",
                             py::arg("help") = "write the new dump here instead of replacing the source");
  add_key_options(rekey);
  py::object target = rekey.attr("add_mutually_exclusive_group")();
  target.attr("add_argument")("--new-passphrase-env", py::arg("metavar") = "NAME",
                              py::arg("help") = "the new key (Base64 text) from this environment variable");
  target.attr("add_argument")("--decrypt", py::arg("action") = "store_true",
                              py::arg("help") = "store the payload unencrypted");
  return parser;
}

// The key named by --passphrase-env / --passphrase-file, or None. Its text
// never reaches a message.
py::object key_from(const Call& c, py::handle parser, py::handle env_name, py::handle file_path) {
  if (!env_name.is_none()) {
    py::object value = c.name("os").attr("environ").attr("get")(env_name);
    if (value.is_none()) parser.attr("error")(message("the environment variable ", env_name, " is not set"));
    return value;
  }
  if (!file_path.is_none()) {
    // 32 bytes are the key itself; anything else is its Base64 text.
    py::object data;
    py::object f = c.name("open")(file_path, "rb");
    try {
      data = f.attr("read")();
    } catch (py::error_already_set&) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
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
  return py::none();
}

void print_info(const Call& c, py::handle source, py::handle info) {
  py::object json = c.name("json");
  auto line = [&](const char* label, py::handle value) {
    std::string head = std::string(label) + ":";
    py::str text(value);
    if (ops::truthy(text)) head.resize(std::max<size_t>(head.size() + 1, 14), ' ');
    write_line(c, "stdout", py::str(head) + text);
  };
  auto as_json = [&](py::handle v) { return json.attr("dumps")(v); };
  dump::Source src(source, py::none());
  line("source", src.kind() == dump::Kind::kStore ? dump::store::shown(source) : py::str(source));
  if (auto sizes = src.sizes(c)) {
    line("file size", py::str(sizes->file) + py::str(" bytes"));
    line("header", py::str(sizes->header) + py::str(" bytes"));
    line("payload", py::str(sizes->payload) + py::str(" bytes"));
  }
  py::object dump = ops::item(info, "dump");
  py::object get = dump.attr("get");
  line("serializer", get("serializer"));
  line("compression", as_json(get("compression")));
  line("encrypted", ops::truthy(get("encrypted")) ? py::str("yes") : py::str("no"));
  line("checksum", get("checksum"));
  line("created on", get("created_on"));
  line("version", as_json(info.attr("get")("version")));
  line("meta", as_json(info.attr("get")("meta")));
  for (const char* section : {"environment", "modules"}) {
    py::object entries = info.attr("get")(section);
    if (!PyDict_Check(entries.ptr())) {
      line(section, as_json(entries));
      continue;
    }
    py::tuple items = py::tuple(entries.attr("items")());
    line(section, py::str(std::string(section) == "modules" ? std::to_string(items.size()) + " loaded" : ""));
    for (size_t i = 0; i < items.size(); ++i) {
      py::tuple kv = items[i];
      py::object value = kv[1];
      write_line(c, "stdout", py::str("  ") + py::str(kv[0]) + py::str(" ") + (value.is_none() ? py::str("-") : py::str(value)));
    }
  }
}

int run(const Call& c, py::handle parser, py::handle args) {
  py::module_ mtdump = py::module_::import("zemlon.utils.mtdump");
  std::string command = py::cast<std::string>(args.attr("command"));
  py::object source = args.attr("source");
  py::object options = storage_options(c, parser, args.attr("storage_options"));

  if (command == "info") {
    py::object info = mtdump.attr("read_dump_info")(source, options);
    if (ops::truthy(args.attr("json")))
      write_line(c, "stdout", c.name("json").attr("dumps")(info, py::arg("indent") = 2));
    else
      print_info(c, source, info);
    return 0;
  }

  py::object passphrase = key_from(c, parser, args.attr("passphrase_env"), args.attr("passphrase_file"));
  if (command == "verify") {
    py::object info = mtdump.attr("verify_dump")(source, passphrase, args.attr("checksum"), options);
    write_line(c, "stdout", message("OK ", ops::item(ops::item(info, "dump"), "checksum")));
    return 0;
  }
  if (command == "imports") {
    py::list names = mtdump.attr("dump_imports")(source, passphrase, args.attr("checksum"), options);
    for (size_t i = 0; i < names.size(); ++i) write_line(c, "stdout", names[i]);
    return 0;
  }
  // rekey
  py::object new_passphrase = py::str("auto");
  if (ops::truthy(args.attr("decrypt")))
    new_passphrase = py::none();
  else if (!args.attr("new_passphrase_env").is_none())
    new_passphrase = key_from(c, parser, args.attr("new_passphrase_env"), py::none());
  bool generated = PyUnicode_Check(new_passphrase.ptr()) && ops::equals(new_passphrase, py::str("auto")) &&
                   args.attr("new_passphrase_env").is_none();
  // rekey_dump takes locations that carry their options: object storage
  // URLs become UPaths with the options given.
  py::object out = args.attr("out");
  auto in_store = [](py::handle where) { return dump::classify(where) == dump::Kind::kStore; };
  if (!options.is_none()) {
    py::object upath = import_at_call(c.globals, "upath").attr("UPath");
    auto with_options = [&](py::handle where) -> py::object {
      if (!in_store(where)) return py::reinterpret_borrow<py::object>(where);
      return ops::steal(PyObject_Call(upath.ptr(), py::make_tuple(where).ptr(), options.ptr()));
    };
    if (!in_store(source) && (out.is_none() || !in_store(out)))
      parser.attr("error")("argument --storage-option: rekey takes it for object storage URLs only");
    source = with_options(source);
    if (!out.is_none()) out = with_options(out);
  }
  py::object result = mtdump.attr("rekey_dump")(source, passphrase, new_passphrase, out);
  if (generated) write_line(c, "stdout", ops::item(result, "passphrase"));
  return 0;
}

py::object main(const Call& c) {
  py::object parser = build_parser(c);
  py::object args = parser.attr("parse_args")(c[kMain("argv")]);
  try {
    return py::int_(run(c, parser, args));
  } catch (py::error_already_set& e) {
    // What went wrong, in one line; KeyboardInterrupt and SystemExit pass.
    if (!e.matches(PyExc_Exception)) throw;
    py::object type_name = py::type::handle_of(e.value()).attr("__name__");
    py::str text = py::str(e.value());
    write_line(c, "stderr", one_line(py::str("zemlon: error: ") + py::str(type_name) +
                                     (ops::truthy(text) ? py::str(": ") + text : py::str(""))));
    return py::int_(1);
  }
}

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  for (const char* name : {"argparse", "json", "os", "sys"}) import_module(g, name);
  py::object str = builtin("str"), int_ = builtin("int");
  py::object typing = py::module_::import("typing");
  define_function(m,
                  {"main", kMain,
                   "Run the `zemlon` command with `argv` (default: sys.argv[1:]); return its exit status.\n\n"
                   "  zemlon info FILE|URL [--json]\n"
                   "  zemlon verify FILE|URL [--checksum HEX] [--passphrase-env NAME | --passphrase-file PATH]\n"
                   "  zemlon imports FILE|URL [--checksum HEX] [key options]\n"
                   "  zemlon rekey FILE|URL [--out PATH|URL] [key options] [--new-passphrase-env NAME | --decrypt]\n"
                   "Each command takes --storage-option KEY=VALUE (repeatable) for object storage URLs\n"
                   "(s3://, gs://, az://, ...): VALUE is JSON when it parses as JSON, else text.\n"
                   "  zemlon --version\n\n"
                   "0: done; 1: the dump failed (one line on stderr); 2: a usage error (SystemExit).",
                   main},
                  py::make_tuple(py::none()),
                  annotations({{"argv", subscript(typing.attr("Optional"), subscript(typing.attr("Sequence"), str))},
                               {"return", int_}}));
  define_function(m,
                  {"_usage_error", kUsageError,
                   "ArgumentParser.error for the command: one line on stderr, then exit status 2.", usage_error},
                  py::tuple(), annotations({{"message", str}, {"return", typing.attr("NoReturn")}}));
}

}  // namespace

PyModuleDef* cli_module_def() {
  return module_def<exec>("zemlon.cli",
                          "The `zemlon` command: look into .mtd dumps without deserialising them (info, verify,\n"
                          "imports) and re-key them (rekey). Its console script runs zemlon.cli.main().");
}

}  // namespace zemlon
