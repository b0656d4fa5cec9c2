// zemlon verify and zemlon imports: a dump checked as loading would check
// it, and the globals loading it would import, without deserialising it.
#include "cli/command.hpp"
#include "cli/outline.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

namespace zemlon::cli {
namespace {

// Selects which of the two subcommands add and run build; both share the source, --checksum and
// passphrase options.
enum class Check { kVerify, kImports };

py::object add(const Call& c, py::handle commands, Check check) {
  bool verify = check == Check::kVerify;
  py::object sub = commands.attr("add_parser")(
      verify ? "verify" : "imports",
      py::arg("help") = verify ? "check a dump's key and checksum without deserialising it"
                               : "list the globals that loading the dump would import",
      py::arg("description") = verify ? "Decrypt, decompress and check the SHA-256 of a dump as loading would, "
                                        "without deserialising it. Exit status 0 when it verifies, 1 when not."
                                      : "List, one per line, the globals that deserialising the dump would import, "
                                        "read from its verified pickle stream without running it. A name with "
                                        "characters a terminal would act on is shown with them escaped.");
  add_source(sub, kSourceHelp);
  // The value goes through the module's _checksum_argument before run sees it; without the option
  // it is None.
  sub.attr("add_argument")("--checksum", py::arg("metavar") = "HEX", py::arg("type") = c.name("_checksum_argument"),
                           py::arg("help") = "the SHA-256 you expect (64 hexadecimal digits, as save_dump returned it)");
  add_key_options(sub);
  return sub;
}

int run(const Call& c, const Invocation& in, Check check) {
  py::object source = in.args.attr("source");
  py::object passphrase = key_from(c, in.parser, "--passphrase-env", in.args.attr("passphrase_env"),
                                   "--passphrase-file", in.args.attr("passphrase_file"));
  py::object result;
  try {
    // Both checks take the same arguments: the source, the passphrase, the expected checksum and
    // the storage options. Only the function name differs.
    result = mtdump().attr(check == Check::kVerify ? "verify_dump" : "dump_imports")(
        source, passphrase, in.args.attr("checksum"), in.options);
  } catch (py::error_already_set& e) {
    // A dump cut short fails in whichever stage meets the missing bytes
    // first; what to say is that it is cut short.
    if (!e.matches(PyExc_Exception)) throw;
    py::object cut = truncation_after_failure(c, source, in.options);
    // When truncation_after_failure finds nothing, the original exception propagates unchanged;
    // otherwise its message replaces it and the status is 1.
    if (!cut) throw;
    err_line(c, escaped(message("zemlon: error: ", cut)));
    return 1;
  }
  if (check == Check::kVerify) {
    // verify_dump's result holds the checksum under ["dump"]["checksum"], and it is printed as "OK
    // <checksum>".
    out_line(c, escaped(message("OK ", ops::item(ops::item(result, "dump"), "checksum"))));
  } else {
    py::list names = result;
    // Each name is escaped and printed on its own line, so a name holding a line break still takes
    // one line.
    for (size_t i = 0; i < names.size(); ++i) out_line(c, escaped(names[i]));
  }
  return 0;
}

}  // namespace

// Capture-free lambdas fix the Check, so both subcommands share one add and one run.
const Subcommand verify_command = {
    "verify", [](const Call& c, py::handle commands) { return add(c, commands, Check::kVerify); },
    [](const Call& c, const Invocation& in) { return run(c, in, Check::kVerify); }};
const Subcommand imports_command = {
    "imports", [](const Call& c, py::handle commands) { return add(c, commands, Check::kImports); },
    [](const Call& c, const Invocation& in) { return run(c, in, Check::kImports); }};

}  // namespace zemlon::cli
