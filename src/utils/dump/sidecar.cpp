/*
 * Finds, reads and hashes the signature sidecar of a dump. beside derives the default sidecar
 * location from however the dump's location was given. read fetches the sidecar from an http(s)
 * URL, a store object or a local file, reading at most one byte past the bundle cap and turning a
 * missing sidecar into MTDSignatureError or the `missing` flag. file_sha256 streams the dump once
 * into hashlib, checking MAGIC_NUMBER on the way. file_name and as_text render a location as the
 * name a signature records and the text shown to callers.
 */
#include "utils/dump/sidecar.hpp"

#include "core/ops.hpp"
#include "utils/dump/http.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/prefetch.hpp"
#include "utils/dump/signature.hpp"
#include "utils/dump/store.hpp"

namespace zemlon::dump::sidecar {
namespace {

// What the hashing pass reads at a time: pieces of a store's stream, and the
// buffer a file is read into.
constexpr Py_ssize_t kPiece = Py_ssize_t{4} << 20;
// The readinto path reuses one bytearray of this size for the whole file, so it bounds that path's
// memory whatever the file's size.
constexpr Py_ssize_t kBuffer = Py_ssize_t{1} << 20;

// A missing local file or store object is FileNotFoundError and a missing URL is an HTTPError with
// code 404. urllib.error is imported only when the first test fails. An HTTPError whose `code` is
// not an int counts as found, so read rethrows it.
bool not_found(const Call& c, py::error_already_set& e) {
  if (e.matches(PyExc_FileNotFoundError)) return true;
  py::object http_error = import_at_call(c.globals, "urllib.error").attr("HTTPError");
  if (!e.matches(http_error)) return false;
  // getattr with a default, so an error value without `code` gives None instead of raising.
  py::object code = py::getattr(e.value(), "code", py::none());
  return PyLong_Check(code.ptr()) && PyLong_AsLong(code.ptr()) == 404;
}

// The first `limit` bytes of the stream `f`, inside its with-block.
py::object read_from(py::handle f, Py_ssize_t limit) {
  py::object data;
  with_block(f, [&](py::handle) { data = read_in_steps(f.attr("read"), limit); });
  return data;
}

}  // namespace

// The order of the tests decides the result: an int (file descriptor) is refused, then str, then
// bytes, then objects with `name` and `with_name`, and last anything os.fspath accepts, whose str
// or bytes result decides the suffix's type.
py::object beside(py::handle path) {
  if (PyLong_Check(path.ptr()))
    raise(PyExc_ValueError, "A dump given as a file descriptor has no name to put its signature beside: give `signature`.");
  if (PyUnicode_Check(path.ptr())) {
    // A URL's query and fragment stay behind the name they qualify.
    if (classify(path) == Kind::kHttp) {
      Py_ssize_t cut = ops::as_size(path.attr("find")("?"));
      if (cut < 0) cut = ops::as_size(path.attr("find")("#"));
      if (cut >= 0)
        return ops::add(ops::add(path[py::slice(0, cut, 1)], py::str(".sig")),
                        path[py::slice(cut, ops::length(path), 1)]);
    }
    return ops::add(path, py::str(".sig"));
  }
  if (PyBytes_Check(path.ptr())) return ops::add(path, py::bytes(".sig"));
  // pathlib.Path and upath.UPath answer with_name, which keeps the parent directory (and a UPath's
  // options). Only a str `name` takes this path; a bytes name falls through to os.fspath.
  py::object name = optional_attr(path, "name"), with_name = optional_attr(path, "with_name");
  if (name && with_name && PyUnicode_Check(name.ptr())) return with_name(ops::add(name, py::str(".sig")));
  py::object fspath = ops::steal(PyOS_FSPath(path.ptr()));
  return ops::add(fspath, PyBytes_Check(fspath.ptr()) ? py::object(py::bytes(".sig")) : py::object(py::str(".sig")));
}

py::object read(const Call& c, py::handle location, py::handle storage_options, bool* missing) {
  Source source(location, storage_options);
  // One byte past kBundleCap: a body that reaches `limit` is known to be over the cap without
  // reading the rest of it.
  const Py_ssize_t limit = signature::kBundleCap + 1;
  py::object data;
  try {
    switch (source.kind()) {
      case Kind::kHttp: {
        py::object req = url_request(c, location, storage_options);
        with_block(open_url(c, req, storage_options), [&](py::handle response) { data = read_body(c, response, limit); });
        break;
      }
      case Kind::kStore:
        data = read_from(store::open_read(c, location, storage_options), limit);
        break;
      case Kind::kLocal:
        data = read_from(c.name("open")(location, "rb"), limit);
        break;
    }
  } catch (py::error_already_set& e) {
    // Any other failure (permissions, network, other HTTP statuses) propagates unchanged.
    if (!not_found(c, e)) throw;
    if (missing) {
      *missing = true;
      return py::object();
    }
    // The library's error is passed as the third argument, so it becomes the new error's context.
    raise(c.name("MTDSignatureError"), message("No signature at ", source.shown(c), "."), e.value());
  }
  // data stays unset only if no case of the switch ran.
  if (!data) unbound("data");
  if (ops::length(data) >= limit)
    raise(c.name("MTDSignatureError"),
          message("The signature at ", source.shown(c), " is larger than a signature bundle may be (1 MiB)."));
  return data;
}

// One pass both hashes and validates. `take` collects leading bytes in `head` until it holds
// magic_size of them, and only then compares, so a first piece shorter than the magic is still
// checked once later pieces complete it.
py::object file_sha256(const Call& c, const Source& source) {
  py::object hash = c.name("hashlib").attr("sha256")();
  py::object update = hash.attr("update");
  py::object magic = c.name("MAGIC_NUMBER");
  const Py_ssize_t magic_size = ops::length(magic);
  py::object head = py::bytes("");
  // The start of the file must be a dump's; the rest is hashed as it comes.
  auto take = [&](py::handle piece) {
    if (ops::length(head) < magic_size) {
      // Example: with an 8-byte magic and a 5-byte first piece, head holds 5 bytes and no check
      // runs yet. The next piece adds up to 8 more, and head[0:8] is then compared. The bytes are
      // copied out because the readinto buffer is overwritten by the next read.
      head = ops::add(head, ops::steal(PyBytes_FromObject(piece[py::slice(0, magic_size, 1)].ptr())));
      if (ops::length(head) >= magic_size && !ops::equals(head[py::slice(0, magic_size, 1)], magic))
        raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
    }
    ops::call(update, piece);
  };
  py::object f = source.open(c);
  with_block(f, [&](py::handle) {
    // A store object is read as one sequential stream a few pieces ahead of the hash.
    if (std::unique_ptr<StreamedPayload> streamed = source.stream(c, f, py::int_(PY_SSIZE_T_MAX))) {
      py::object read = streamed->source().attr("read");
      for (py::object piece; ops::length(piece = read(py::int_(kPiece))) > 0;) take(piece);
      return;
    }
    // Anything else into one buffer, over and over: the hash (which lets go of the
    // GIL) is what takes the time, and fresh pieces would each cost their page faults.
    py::object readinto = optional_attr(f, "readinto");
    if (!readinto) {
      py::object read = f.attr("read");
      // A None from read, as a non-blocking stream can give, ends the loop just as an empty piece
      // does.
      for (py::object piece; !(piece = read(py::int_(kPiece))).is_none() && ops::length(piece) > 0;) take(piece);
      return;
    }
    py::object buffer = ops::steal(PyByteArray_FromStringAndSize(nullptr, kBuffer));
    py::object view = ops::steal(PyMemoryView_FromObject(buffer.ptr()));
    for (;;) {
      py::object n = readinto(view);
      if (n.is_none() || !ops::truthy(n)) break;
      // Only the n bytes filled in this round are hashed. The slice is a view into the shared
      // buffer, and update consumes it before the next readinto overwrites it.
      take(view[py::slice(py::int_(0), n, py::none())]);
    }
    // Released before leaving the with-block, so no memoryview export is still holding the
    // bytearray.
    view.attr("release")();
  });
  // A file shorter than the magic, including an empty one, never reached the comparison inside
  // take.
  if (ops::length(head) < magic_size) raise(c.name("MTDFormatError"), "Not a valid .mtd file.");
  return hash.attr("hexdigest")();
}

py::object file_name(const Call& c, py::handle path) {
  if (PyLong_Check(path.ptr())) return py::str(path);
  if (classify(path) == Kind::kLocal) {
    py::object os = c.name("os");
    return os.attr("path").attr("basename")(os.attr("fsdecode")(path));
  }
  py::str text(path);
  py::object url_path = import_at_call(c.globals, "urllib.parse").attr("urlsplit")(text).attr("path");
  py::object name = import_at_call(c.globals, "posixpath").attr("basename")(url_path);
  return ops::truthy(name) ? name : py::object(text);
}

py::object as_text(const Call& c, py::handle location) {
  // Descriptors and non-local locations use str(); only local paths go through os.fsdecode, so
  // bytes paths come back as text.
  if (PyLong_Check(location.ptr()) || classify(location) != Kind::kLocal) return py::str(location);
  return c.name("os").attr("fsdecode")(location);
}

}  // namespace zemlon::dump::sidecar
