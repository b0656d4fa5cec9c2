// zemlon.cli: the `zemlon` command, a console script whose target is main().
// It looks into .mtd dumps without deserialising them (info, verify,
// imports) and re-keys them (rekey), each subcommand in a file of its own
// (command.hpp), all of them through zemlon.utils.mtdump's functions. Keys
// never come from the command line and never reach the output, except a key
// that the command generated itself.
#include "cli/command.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/module_def.hpp"
#include "core/ops.hpp"
#include "modules.hpp"

#include <string>

namespace zemlon {
namespace {

using namespace cli;

constexpr auto kMain = declare("main",
            {{"argv", "Optional[Sequence[str]]", None}},
            "int",
            "Run the `zemlon` command with `argv` (default: sys.argv[1:]); return its exit status.\n\n"
            "  zemlon info FILE|URL [--json]\n"
            "  zemlon verify FILE|URL [--checksum HEX] [--passphrase-env NAME | --passphrase-file PATH]\n"
            "  zemlon imports FILE|URL [--checksum HEX] [key options]\n"
            "  zemlon rekey FILE|URL [--out PATH|URL] [key options]\n"
            "               [--new-passphrase-env NAME | --new-passphrase-file PATH | --decrypt]\n"
            "  zemlon keygen\n"
            "  zemlon --version\n"
            "Each command takes --storage-option KEY=VALUE (repeatable) for object storage URLs\n"
            "(s3://, gs://, az://, ...): VALUE is JSON when it parses as JSON, else text.\n\n"
            "0: done; 1: the dump failed, is truncated, or a new key could not be delivered (one\n"
            "line on stderr); 2: a usage error (SystemExit); 141: standard output was closed.");

// The exit status of a command whose reader went away (128 + SIGPIPE), as a
// shell reports a tool that the signal ended.
constexpr int kClosedPipe = 141;

#define ZEMLON_LIST_SUBCOMMAND(name) &name##_command,
constexpr const Subcommand* kSubcommands[] = {ZEMLON_SUBCOMMANDS(ZEMLON_LIST_SUBCOMMAND)};
#undef ZEMLON_LIST_SUBCOMMAND

int run(const Call& c, py::handle top, py::handle parsers, py::handle args) {
  std::string name = py::cast<std::string>(args.attr("command"));
  for (const Subcommand* command : kSubcommands) {
    if (name != command->name) continue;
    py::object parser = ops::item(parsers, py::str(name));
    Invocation in{parser, py::reinterpret_borrow<py::object>(args), py::none()};
    in.options = storage_options(c, parser, py::getattr(args, "storage_options", py::none()));
    return command->run(c, in);
  }
  usage(top, py::str("argument COMMAND: invalid choice"));
}

py::object main(const Call& c) {
  py::handle given = c[kMain("argv")];
  py::object argv = given.is_none() ? subscript(c.name("sys").attr("argv"), py::slice(1, PY_SSIZE_T_MAX, 1))
                                    : builtin("list")(given);
  TopParser top = top_parser(c);
  py::dict parsers;  // subcommand name -> its parser
  for (const Subcommand* command : kSubcommands) {
    py::object parser = command->add(c, top.commands);
    parser.attr("allow_abbrev") = py::bool_(false);
    parsers[command->name] = parser;
  }
  if (ops::length(argv) == 0) {
    // Nothing asked: what there is to ask.
    py::object err = c.name("sys").attr("stderr");
    err.attr("write")(top.parser.attr("format_help")());
    err.attr("flush")();
    raise(PyExc_SystemExit, py::int_(2));
  }
  try {
    py::object args = top.parser.attr("parse_args")(argv);
    return py::int_(run(c, top.parser, parsers, args));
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
  for (const char* name : {"argparse", "base64", "json", "os", "stat", "sys"}) import_module(g, name);
  define_function(m, kMain, main);
  define_function(m, kUsageError, usage_error);
  define_function(m, kChecksumArgument, checksum_argument);
}

}  // namespace

PyModuleDef* cli_module_def() {
  return module_def<exec>("zemlon.cli",
                          "The `zemlon` command: look into .mtd dumps without deserialising them (info, verify,\n"
                          "imports), re-key them (rekey) and make keys (keygen). Its console script runs\n"
                          "zemlon.cli.main().");
}

}  // namespace zemlon
