// zemlon rekey: a dump re-encrypted under a new key, or decrypted for good.
// A key the command generates is handed over (printed, or written to a new
// file) before the new dump replaces the old one; if it cannot be, the old
// dump stays as it was.
#include "cli/command.hpp"
#include "cli/parser.hpp"
#include "cli/terminal.hpp"
#include "core/ops.hpp"

#include <memory>
#include <string>

namespace zemlon::cli {
namespace {

py::object add(const Call&, py::handle commands) {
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
  return rekey;
}

// How far the hand-over of a generated key got. The step that delivers it
// runs inside the module's re-key and may be kept by whatever replaced that
// function, so it owns what it uses.
struct Delivery {
  enum { kWriting, kDelivering, kDelivered } stage = kWriting;
  bool created = false;  // the key file exists and is ours
};

int rekey_generated(const Call& c, py::handle source, py::handle passphrase, py::handle out, py::handle options,
                    py::handle key_file) {
  py::module_ m = mtdump();
  auto state = std::make_shared<Delivery>();
  py::object sys = c.name("sys"), os = c.name("os"), stat = c.name("stat");
  py::object write_key_file = m.attr("_write_key_file");
  py::object kf = py::reinterpret_borrow<py::object>(key_file);
  py::cpp_function deliver([state, sys, os, stat, write_key_file, kf](py::object result) {
    state->stage = Delivery::kDelivering;
    py::object key_text = ops::item(result, "passphrase");
    if (kf.is_none()) {
      print_key(sys, os, stat, key_text);
    } else {
      write_key_file(kf, key_text);
      state->created = true;
    }
    state->stage = Delivery::kDelivered;
  });
  py::handle destination = out.is_none() ? source : out;
  try {
    m.attr("_rekey_dump")(source, passphrase, "auto", out, options, deliver);
  } catch (py::error_already_set& e) {
    // A key file that names no dump only misleads; one the new dump may be
    // under (the store published it before the error came) is the only way
    // to open it.
    bool may_be_published = state->stage == Delivery::kDelivered &&
                            py::hasattr(e.value(), "_zemlon_store_published");
    if (state->created && !may_be_published) {
      try {
        os.attr("unlink")(key_file);
      } catch (py::error_already_set&) {
      }
    }
    if (state->stage != Delivery::kDelivering || !e.matches(PyExc_Exception)) throw;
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

int run(const Call& c, const Invocation& in) {
  py::handle parser = in.parser, options = in.options;
  py::object source = in.args.attr("source");
  py::object out = in.args.attr("out");
  if (!out.is_none() && location_kind(out) == "http")
    usage(parser, py::str("argument --out: a local path or object storage, not an http(s) URL"));
  if (out.is_none() && location_kind(source) == "http")
    usage(parser, py::str("a dump read from a URL is written to --out PATH"));
  if (!options.is_none() && location_kind(source) != "store" && (out.is_none() || location_kind(out) != "store"))
    usage(parser, py::str("argument --storage-option: rekey takes it for object storage URLs only"));
  py::object key_file = in.args.attr("new_passphrase_file");
  if (!key_file.is_none() && ops::truthy(c.name("os").attr("path").attr("lexists")(key_file)))
    usage(parser, py::str("argument --new-passphrase-file: the file exists; a new key is only written to a new file"));

  py::object passphrase = key_from(c, parser, "--passphrase-env", in.args.attr("passphrase_env"), "--passphrase-file",
                                   in.args.attr("passphrase_file"));
  if (ops::truthy(in.args.attr("decrypt"))) {
    mtdump().attr("_rekey_dump")(source, passphrase, py::none(), out, options);
    return 0;
  }
  if (!in.args.attr("new_passphrase_env").is_none()) {
    py::object new_passphrase =
        key_from(c, parser, "--new-passphrase-env", in.args.attr("new_passphrase_env"), "", py::none());
    mtdump().attr("_rekey_dump")(source, passphrase, new_passphrase, out, options);
    return 0;
  }
  return rekey_generated(c, source, passphrase, out, options, key_file);
}

}  // namespace

const Subcommand rekey_command = {"rekey", add, run};

}  // namespace zemlon::cli
