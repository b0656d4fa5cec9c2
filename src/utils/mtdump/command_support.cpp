// What the `zemlon` command asks of the module beyond its public functions:
// the kind of a location and what of it may be printed, a dump's start as one read of it finds it, a
// re-key that hands its new key over before anything is replaced, and a new
// file for such a key. The command reaches the dump engine through these
// alone, so it never needs the engine's headers.
#include "utils/dump/destination.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/reader.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/store.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {
namespace {

constexpr auto kLocationKind = declare("_location_kind",
            {{"location", "Any"}},
            "str",
            "Where `location` is read from: \"local\" (a path or a file descriptor), \"http\" (an\n"
            "http(s) URL: read-only) or \"store\" (object storage through fsspec).");
constexpr auto kShownLocation = declare("_location_without_credentials",
            {{"location", "Any"}},
            "Any",
            "`location` as the command may print it: a local path as given, a URL without user\n"
            "information, query or fragment (where credentials travel); None for a URL that cannot\n"
            "be parsed.");
constexpr auto kDumpOutline = declare("_dump_outline",
            {{"path", "Union[str, Path]"}, {"storage_options", "Optional[Dict[str, Any]]", None}},
            "Dict[str, Any]",
            "A dump's start as one read of it finds it, for a reader that tells a dump cut short.\n\n"
            "The location is opened once (a pipe or a FIFO works) and read up to the payload's length\n"
            "field. The dict holds \"source\" (the location without credentials, None for a URL that\n"
            "cannot be parsed), \"shown\" (the location as a message shows it), \"present\" (bytes read)\n"
            "and \"header_present\" (header bytes read), and, where the read got that far,\n"
            "\"file_bytes\" (where the location tells its size), \"header_bytes\", \"info\" and\n"
            "\"payload_bytes\". Raises read_dump_info's errors for data that is not a dump.");
constexpr auto kRekeyHandingOver = declare("_rekey_dump",
            {{"path", "Union[str, Path]"},
             {"passphrase", "Union[None, str, bytes]", None},
             {"new_passphrase", "Union[None, str, bytes, Literal['auto']]", "auto"},
             {"out", "Optional[Union[str, Path]]", None},
             {"storage_options", "Optional[Dict[str, Any]]", None},
             {"before_replace", "Optional[Callable[[dict], None]]", None}},
            "Dict[str, Union[str, Path]]",
            "rekey_dump for object storage URLs given with `storage_options`, and with a step that\n"
            "runs once the new dump is complete and before it replaces anything.\n\n"
            "`before_replace` receives the result (its \"passphrase\" is the new key's text); if it\n"
            "raises, the new dump is discarded, the old one stays as it was, and the error propagates.\n"
            "Such a re-key only ever replaces: where that is impossible it fails with OSError.");
constexpr auto kWriteKeyFile = declare("_write_key_file",
            {{"path", "Union[str, Path]"}, {"text", "str"}},
            "None",
            "Write `text` and a line break to a new file at `path`, readable by its owner only,\n"
            "synced with its directory entry. An existing file is never touched (FileExistsError);\n"
            "on any failure after the file was created, the file is removed.");

py::object location_kind(const Call& c) {
  switch (classify(c[kLocationKind("location")])) {
    case Kind::kHttp:
      return py::str("http");
    case Kind::kStore:
      return py::str("store");
    case Kind::kLocal:
      break;
  }
  return py::str("local");
}

py::object location_without_credentials(const Call& c) {
  return Source(c[kShownLocation("location")], py::none()).without_credentials(c);
}

py::object dump_outline(const Call& c) {
  constexpr auto& P = kDumpOutline;
  // One open of the source (a pipe or a FIFO can be read only once), and
  // through it the header, the payload's length field and the size.
  Source src(c[P("path")], c[P("storage_options")]);
  HeaderExtent extent;
  Outline o;
  py::object f = src.open_header(c, &extent);
  with_block(f, [&](py::handle) { o = read_outline(c, f, src); });
  py::dict r;
  r["source"] = src.without_credentials(c);
  r["shown"] = src.shown(c);
  r["present"] = py::int_(o.present);
  r["header_present"] = py::int_(o.header_present);
  // A field the read did not reach is absent (a header may itself be null).
  if (extent.size) r["file_bytes"] = extent.size;
  if (o.header_length) r["header_bytes"] = o.header_length;
  if (o.info) r["info"] = o.info;
  if (o.payload_length) r["payload_bytes"] = o.payload_length;
  return r;
}

py::object rekey_handing_over(const Call& c) {
  constexpr auto& P = kRekeyHandingOver;
  py::object path = py::reinterpret_borrow<py::object>(c[P("path")]);
  py::object out = py::reinterpret_borrow<py::object>(c[P("out")]);
  py::object options = py::reinterpret_borrow<py::object>(c[P("storage_options")]);
  // rekey_dump takes locations that carry their options: object storage
  // URLs become UPaths with the options given.
  if (!options.is_none()) {
    if (!PyDict_Check(options.ptr())) raise(PyExc_TypeError, "storage_options must be a dict or None.");
    options = py::dict(options);
    auto with_options = [&](py::handle where) -> py::object {
      if (classify(where) != Kind::kStore) return py::reinterpret_borrow<py::object>(where);
      py::object upath = store::upath_type(c, where);
      return ops::steal(PyObject_Call(upath.ptr(), py::make_tuple(where).ptr(), options.ptr()));
    };
    path = with_options(path);
    if (!out.is_none()) out = with_options(out);
  }
  py::object hook = py::reinterpret_borrow<py::object>(c[P("before_replace")]);
  Rekey r{.path = path, .passphrase = c[P("passphrase")], .new_passphrase = c[P("new_passphrase")], .out = out};
  if (!hook.is_none()) r.before_replace = [&](py::handle result) { hook(result); };
  return rekey(c, r);
}

py::object write_key_file(const Call& c) {
  constexpr auto& P = kWriteKeyFile;
  py::handle path = c[P("path")];
  py::object data = ops::add(c[P("text")], py::str("\n")).attr("encode")("ascii");
  py::object os = c.name("os");
  // Created new: an existing file may hold the only copy of another key.
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC");
  py::object fd = os.attr("open")(path, flags, 0600);
  try {
    py::object f;
    try {
      f = c.name("open")(fd, "wb");
    } catch (py::error_already_set&) {
      os.attr("close")(fd);
      throw;
    }
    with_block(f, [&](py::handle) {
      f.attr("write")(data);
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    });
  } catch (py::error_already_set&) {
    // Part of a key is no key.
    try {
      os.attr("unlink")(path);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  sync_directory(c, os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path)));
  return py::none();
}

}  // namespace

void define_command_support(py::module_ m) {
  define_function(m, kLocationKind, location_kind);
  define_function(m, kShownLocation, location_without_credentials);
  define_function(m, kDumpOutline, dump_outline);
  define_function(m, kRekeyHandingOver, rekey_handing_over);
  define_function(m, kWriteKeyFile, write_key_file);
}

}  // namespace zemlon::mtdump
