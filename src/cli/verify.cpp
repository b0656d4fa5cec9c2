// zemlon verify and zemlon imports: a dump checked as loading would check
// it, and the globals loading it would import, without deserialising it.
#include "cli/command.hpp"
#include "cli/outline.hpp"
#include "cli/parser.hpp"
#include "cli/sources.hpp"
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
  add_source(sub, kSourceHelp, /*several=*/true);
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
  sub.attr("add_argument")(
      "--json", py::arg("action") = "store_true",
      py::arg("help") = verify ? "one JSON object per source and line: {\"source\": ..., \"checksum\": ...}, or "
                                 "{\"source\": ..., \"error\": ...} for one that fails"
                               : "one JSON object per source and line: {\"source\": ..., \"imports\": [...]}, or "
                                 "{\"source\": ..., \"error\": ...} for one that fails");
  return sub;
}

template <Check check>
Outcome look(const Call& c, const Invocation& in, py::handle source) {
  py::object passphrase = key_from(c, in.parser, "--passphrase-env", in.args.attr("passphrase_env"),
                                   "--passphrase-file", in.args.attr("passphrase_file"));
  Outcome o;
  try {
    py::object result;
    if (check == Check::kVerify && !in.args.attr("public_key").is_none())
      result = mtdump().attr("verify_dump")(source, passphrase, in.args.attr("checksum"), in.options,
                                            py::arg("public_key") = in.args.attr("public_key"),
                                            py::arg("signature") = in.args.attr("signature"));
    else
      result = mtdump().attr(check == Check::kVerify ? "verify_dump" : "dump_imports")(
          source, passphrase, in.args.attr("checksum"), in.options);
    if (check == Check::kVerify)
      o.fields["checksum"] = ops::item(ops::item(result, "dump"), "checksum");
    else
      o.fields["imports"] = py::list(result);
  } catch (py::error_already_set& e) {
    // A dump cut short fails in whichever stage meets the missing bytes
    // first; what to say is that it is cut short.
    if (!e.matches(PyExc_Exception) || e.matches(mtdump().attr("MTDSignatureError"))) throw;
    py::object cut = truncation_after_failure(c, source, in.options);
    if (!cut) throw;
    o.error = cut;
    o.names_source = true;
  }
  return o;
}

template <Check check>
void show(const Call& c, const Invocation& in, const Outcome& o, py::handle shown, size_t, bool several) {
  if (o.error) return;
  // With several sources, each line opens with its source, as grep's do.
  py::str head = several ? message("", shown, ": ") : py::str("");
  if (check == Check::kVerify) {
    py::str line = message("OK ", o.fields["checksum"]);
    if (!in.args.attr("public_key").is_none()) line = py::str(ops::add(line, py::str(", signed by a pinned key")));
    out_line(c, escaped(ops::add(head, line)));
  } else {
    py::list names = o.fields["imports"];
    for (size_t i = 0; i < names.size(); ++i) out_line(c, escaped(ops::add(head, as_str(names[i]))));
  }
}

template <Check check>
int run(const Call& c, const Invocation& in) {
  if (ops::length(in.args.attr("source")) > 1 && !in.args.attr("checksum").is_none())
    usage(in.parser, py::str("argument --checksum: names the SHA-256 of one dump; give one FILE|URL with it"));
  if (check == Check::kVerify) {
    if (in.args.attr("public_key").is_none() && !in.args.attr("signature").is_none())
      usage(in.parser, py::str("argument --signature: it is checked with --public-key PEM"));
    if (ops::length(in.args.attr("source")) > 1 && !in.args.attr("signature").is_none())
      usage(in.parser, py::str("argument --signature: names the signature of one dump; give one FILE|URL with it"));
  }
  return each_source(c, in, {look<check>, show<check>, ops::truthy(in.args.attr("json"))});
}

}  // namespace

const Subcommand verify_command = {
    "verify", [](const Call& c, py::handle commands) { return add(c, commands, Check::kVerify); },
    run<Check::kVerify>};
const Subcommand imports_command = {
    "imports", [](const Call& c, py::handle commands) { return add(c, commands, Check::kImports); },
    run<Check::kImports>};

}  // namespace zemlon::cli
