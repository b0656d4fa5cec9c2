// zemlon verify and zemlon imports: a dump checked as loading would check
// it, and the globals loading it would import, without deserialising it.
#include "cli/command.hpp"
#include "cli/outline.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

namespace zemlon::cli {
namespace {

enum class Check { kVerify, kImports };

py::object add(const Call& c, py::handle commands, Check check) {
  bool verify = check == Check::kVerify;
  py::object sub = commands.attr("add_parser")(
      verify ? "verify" : "imports",
      py::arg("help") = verify ? "check a dump's key, checksum and signature without deserialising it"
                               : "list the globals that loading the dump would import",
      py::arg("description") = verify ? "Decrypt, decompress and check the SHA-256 of a dump as loading would, "
                                        "without deserialising it; with --public-key, its signature and the SHA-256 of the whole file first. "
                                        "Exit status 0 when it verifies, 1 when not."
                                      : "List, one per line, the globals that deserialising the dump would import, "
                                        "read from its verified pickle stream without running it. A name with "
                                        "characters a terminal would act on is shown with them escaped.");
  add_source(sub, kSourceHelp);
  sub.attr("add_argument")("--checksum", py::arg("metavar") = "HEX", py::arg("type") = c.name("_checksum_argument"),
                           py::arg("help") = "the SHA-256 you expect (64 hexadecimal digits, as save_dump returned it)");
  add_key_options(sub);
  if (verify) {
    sub.attr("add_argument")("--public-key", py::arg("metavar") = "PEM", py::arg("action") = "append",
                             py::arg("help") = "check the dump's signature too: the publisher's public key (PEM "
                                               "file); repeat it to accept any of several keys");
    sub.attr("add_argument")("--signature", py::arg("metavar") = "SIG",
                             py::arg("help") = "the signature to check (default: the dump's location with .sig "
                                               "appended)");
  }
  return sub;
}

int run(const Call& c, const Invocation& in, Check check) {
  py::object source = in.args.attr("source");
  if (check == Check::kVerify && in.args.attr("public_key").is_none() && !in.args.attr("signature").is_none())
    usage(in.parser, py::str("argument --signature: it is checked with --public-key PEM"));
  py::object passphrase = key_from(c, in.parser, "--passphrase-env", in.args.attr("passphrase_env"),
                                   "--passphrase-file", in.args.attr("passphrase_file"));
  py::object result;
  try {
    if (check == Check::kVerify && !in.args.attr("public_key").is_none())
      result = mtdump().attr("verify_dump")(source, passphrase, in.args.attr("checksum"), in.options,
                                            py::arg("public_key") = in.args.attr("public_key"),
                                            py::arg("signature") = in.args.attr("signature"));
    else
      result = mtdump().attr(check == Check::kVerify ? "verify_dump" : "dump_imports")(
          source, passphrase, in.args.attr("checksum"), in.options);
  } catch (py::error_already_set& e) {
    // A dump cut short fails in whichever stage meets the missing bytes
    // first; what to say is that it is cut short.
    if (!e.matches(PyExc_Exception) || e.matches(mtdump().attr("MTDSignatureError"))) throw;
    py::object cut = truncation_after_failure(c, source, in.options);
    if (!cut) throw;
    err_line(c, escaped(message("zemlon: error: ", cut)));
    return 1;
  }
  if (check == Check::kVerify) {
    py::str line = message("OK ", ops::item(ops::item(result, "dump"), "checksum"));
    if (!in.args.attr("public_key").is_none()) line = py::str(ops::add(line, py::str(", signed by a pinned key")));
    out_line(c, escaped(line));
  } else {
    py::list names = result;
    for (size_t i = 0; i < names.size(); ++i) out_line(c, escaped(names[i]));
  }
  return 0;
}

}  // namespace

const Subcommand verify_command = {
    "verify", [](const Call& c, py::handle commands) { return add(c, commands, Check::kVerify); },
    [](const Call& c, const Invocation& in) { return run(c, in, Check::kVerify); }};
const Subcommand imports_command = {
    "imports", [](const Call& c, py::handle commands) { return add(c, commands, Check::kImports); },
    [](const Call& c, const Invocation& in) { return run(c, in, Check::kImports); }};

}  // namespace zemlon::cli
