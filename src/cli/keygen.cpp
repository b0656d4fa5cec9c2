// zemlon keygen: a new key, as the Base64 text that every key option and
// the dump functions' `passphrase` take.
#include "cli/command.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

namespace zemlon::cli {
namespace {

py::object add(const Call&, py::handle commands) {
  return commands.attr("add_parser")(
      "keygen", py::arg("help") = "print a new key (Base64 text of 32 random bytes)",
      py::arg("description") =
          "Print a new key: the Base64 text of 32 bytes from the system's random source (os.urandom), on one "
          "line. A passphrase is such a key, not a password: save_dump(..., passphrase=KEY), "
          "--passphrase-env NAME with the key in the variable NAME, or --passphrase-file PATH. Keep it: a dump "
          "encrypted under it cannot be read without it.");
}

// The Invocation goes unused: keygen takes no arguments.
int run(const Call& c, const Invocation&) {
  py::object os = c.name("os");
  // The key has AES_KEY_SIZE random bytes, a size taken from the module. b64encode gives bytes,
  // which are decoded as ASCII into the printed text.
  py::object key = os.attr("urandom")(mtdump().attr("AES_KEY_SIZE"));
  py::object text = c.name("base64").attr("b64encode")(key).attr("decode")("ascii");
  try {
    print_key(c.name("sys"), os, c.name("stat"), text);
  } catch (py::error_already_set& e) {
    // A reader that closed stdout shows up as BrokenPipeError. It becomes StdoutClosed, which main
    // turns into exit status 141; other errors pass on.
    if (e.matches(PyExc_BrokenPipeError)) throw StdoutClosed{};
    throw;
  }
  return 0;
}

}  // namespace

const Subcommand keygen_command = {"keygen", add, run};

}  // namespace zemlon::cli
