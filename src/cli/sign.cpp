// zemlon sign: a signature of a dump as it is stored, beside it (DUMP.sig)
// or at --signature, in the form OpenSSF model signing verifies.
#include "cli/command.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

namespace zemlon::cli {
namespace {

// Adds the "sign" parser to the argparse subparsers object `commands` and returns it; --key is
// required, so argparse rejects a call without it before run is reached.
py::object add(const Call&, py::handle commands) {
  py::object sign = commands.attr("add_parser")(
      "sign", py::arg("help") = "sign a dump with a publisher's key",
      py::arg("description") =
          "Sign a dump as it is stored: the SHA-256 of the whole file, in a Sigstore bundle that OpenSSF model "
          "signing verifies (model_signing verify key DUMP --signature DUMP.sig --public_key PUB). The signature "
          "goes beside the dump (DUMP.sig) or to --signature, and replaces any signature there only once it is "
          "complete. The key is an ECDSA key on P-256, P-384 or P-521 in an unencrypted PEM file.");
  add_source(sign, "a .mtd file, an object storage URL, or an http(s) URL (then with --signature)");
  sign.attr("add_argument")("--key", py::arg("metavar") = "PEM", py::arg("required") = true,
                            py::arg("help") = "the private key's PEM file");
  sign.attr("add_argument")("--signature", py::arg("metavar") = "SIG",
                            py::arg("help") = "where the signature goes (default: the dump's path with .sig appended)");
  return sign;
}

int run(const Call& c, const Invocation& in) {
  py::object source = in.args.attr("source"), signature = in.args.attr("signature");
  // A dump read over http(s) has no local path to put DUMP.sig beside, so it must name
  // --signature; the refusal goes through usage with the parser.
  if (signature.is_none() && location_kind(source) == "http")
    usage(in.parser, py::str("a dump read from a URL is signed into --signature SIG"));
  // The signature is written, so --signature may be a local path or object storage, but never an
  // http(s) URL.
  if (!signature.is_none() && location_kind(signature) == "http")
    usage(in.parser, py::str("argument --signature: a local path or object storage, not an http(s) URL"));
  py::object where = mtdump().attr("sign_dump")(source, in.args.attr("key"), py::arg("signature") = signature,
                                                py::arg("storage_options") = in.options);
  // What sign_dump returns names where the signature went; it is escaped before printing because
  // it can carry text from the arguments.
  out_line(c, escaped(message("signed: ", where)));
  // Errors from sign_dump are not caught here and leave as Python exceptions.
  return 0;
}

}  // namespace

const Subcommand sign_command = {"sign", add, run};

}  // namespace zemlon::cli
