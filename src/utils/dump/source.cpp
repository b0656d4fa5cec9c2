/*
 * Decides how a dump's bytes are read from what the caller points at. classify sorts a location
 * into a local path, an http(s) URL or a store, and each Source method switches on that kind,
 * going to a local open, one GET held in memory, or the store functions. Local opens go through
 * noting_url, which adds a note to a FileNotFoundError when the name looks like a store URL
 * missing a slash. Messages show URLs through without_credentials, which drops user info, query
 * and fragment but keeps any "::"-chained protocol names in front.
 */
#include "utils/dump/source.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "core/ops.hpp"
#include "utils/dump/http.hpp"
#include "utils/dump/http_header.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/prefetch.hpp"
#include "utils/dump/store.hpp"

namespace zemlon::dump {
namespace {

// One GET; the response is closed before any of the body is parsed. The body
// is handed to an in-memory stream without a copy.
py::object fetch(const Call& c, py::handle url, py::handle storage_options) {
  py::object req = url_request(c, url, storage_options);
  py::object f;
  with_block(open_url(c, req, storage_options), [&](py::handle response) {
    py::object bytes_io = c.name("io").attr("BytesIO");
    f = bytes_io(read_body(c, response));
  });
  // f stays empty only when the with-block's callback never ran; that case goes to unbound instead
  // of returning an empty object.
  if (!f) unbound("f");
  return f;
}

// A local name that reads like a store URL with one slash too few
// ("s3:/team/x.mtd") gets a note saying which URL it may have meant.
template <class F>
py::object noting_url(const Call& c, py::handle location, F&& open) {
  try {
    return open();
  } catch (py::error_already_set& e) {
    // Only a missing file named by a str gets a note; bytes, path objects and every other error
    // propagate unchanged.
    if (!e.matches(PyExc_FileNotFoundError) || !PyUnicode_Check(location.ptr())) throw;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(location.ptr(), &n);
    // A str with lone surrogates cannot be encoded; that new error is cleared so the original
    // FileNotFoundError is rethrown.
    if (p == nullptr) {
      PyErr_Clear();
      throw;
    }
    std::string_view s(p, static_cast<size_t>(n));
    size_t colon = s.find(":/");
    // Example: for "s3:/team/x.mtd", colon is 2 and the text there is ":/t", not "://", so the
    // check goes on. A name starting with ":/" or already holding "://" is rethrown.
    if (colon == std::string_view::npos || colon == 0 || s.substr(colon, 3) == "://") throw;
    std::string scheme(s.substr(0, colon));
    // The scheme is lowered only to match the list, so "S3:/x" is noted too; the suggestion keeps
    // the caller's spelling.
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool known = false;
    for (const char* name : {"s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "adl", "memory", "file"})
      known = known || scheme == name;
    if (!known) throw;
    std::string meant = std::string(s.substr(0, colon)) + "://" + std::string(s.substr(colon + 2));
    // The error is put back and taken out as an object so that add_note can be called on it; if
    // add_note fails, that failure is cleared and the original error is raised again.
    e.restore();
    PyObject* error = PyErr_GetRaisedException();
    py::object note = message("Did you mean ", py::str(meant), "? A URL's scheme is followed by two slashes.");
    PyObject* r = PyObject_CallMethod(error, "add_note", "O", note.ptr());
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_SetRaisedException(error);
    throw py::error_already_set();
  }
}

}  // namespace

Kind classify(py::handle location) {
  // A location that is not a str is never http(s), but a UPath of a non-local protocol is still a
  // store.
  if (!PyUnicode_Check(location.ptr())) return store::is_store(location) ? Kind::kStore : Kind::kLocal;
  py::object startswith = location.attr("startswith");
  // Only the exact lower-case prefixes count; other spellings go on to is_store.
  if (ops::truthy(startswith("http://")) || ops::truthy(startswith("https://"))) return Kind::kHttp;
  return store::is_store(location) ? Kind::kStore : Kind::kLocal;
}

Source::Source(py::handle location, py::handle storage_options)
    : kind_(classify(location)),
      location_(py::reinterpret_borrow<py::object>(location)),
      storage_options_(py::reinterpret_borrow<py::object>(storage_options ? storage_options : py::none())) {}

py::object Source::open(const Call& c) const {
  switch (kind_) {
    case Kind::kHttp:
      return fetch(c, location_, storage_options_);
    case Kind::kStore:
      return store::open_read(c, location_, storage_options_);
    case Kind::kLocal:
      break;
  }
  return noting_url(c, location_, [&] { return c.name("open")(location_, "rb"); });
}

py::object Source::open_header(const Call& c, HeaderExtent* extent) const {
  switch (kind_) {
    case Kind::kHttp:
      return fetch_header(c, location_, storage_options_, extent);
    case Kind::kStore:
      return store::fetch_header(c, location_, storage_options_, extent);
    case Kind::kLocal:
      break;
  }
  // Unbuffered, so reading the header reads nothing of the payload beyond what is asked for.
  py::object f = noting_url(c, location_, [&] { return c.name("open")(location_, "rb", py::arg("buffering") = 0); });
  if (extent != nullptr) {
    // The size of the file just opened: only a regular file has one before it is read.
    try {
      py::object os = c.name("os");
      py::object st = os.attr("fstat")(f.attr("fileno")());
      // A pipe or FIFO has no meaningful st_size, so extent->size stays empty for anything but a
      // regular file.
      if (ops::truthy(import_at_call(c.globals, "stat").attr("S_ISREG")(st.attr("st_mode")))) extent->size = st.attr("st_size");
    } catch (py::error_already_set&) {
      // The file is closed before the error goes on, so a failed fstat does not leave it open.
      f.attr("close")();
      throw;
    }
  }
  return f;
}

std::unique_ptr<PayloadPrefetch> Source::prefetch(const Call& c, py::handle f, py::handle payload_len) const {
  switch (kind_) {
    case Kind::kLocal:
      return PayloadPrefetch::start(c, f, payload_len);
    case Kind::kStore:
      return store::prefetch(c, location_, f, payload_len);
    case Kind::kHttp:
      break;
  }
  // An http(s) dump gets no prefetch; nothing is read from f.
  return nullptr;
}

std::unique_ptr<StreamedPayload> Source::stream(const Call& c, py::handle f, py::handle payload_len) const {
  if (kind_ != Kind::kStore) return nullptr;
  return store::stream(c, location_, f, payload_len);
}

py::str Source::shown(const Call& c) const {
  if (kind_ == Kind::kLocal) return py::str(py::repr(location_));
  // A UPath is turned into its URL text before credentials are removed.
  return shown_url(c, kind_ == Kind::kStore ? py::str(location_) : location_, true);
}

py::str shown_url(const Call& c, py::handle url, bool quoted) {
  py::object safe = without_credentials(c, url);
  // None means urlsplit rejected the URL with a ValueError.
  if (safe.is_none()) return py::str("<a URL that cannot be parsed>");
  return quoted ? py::str(py::repr(safe)) : py::str(safe);
}

py::object Source::without_credentials(const Call& c) const {
  if (kind_ == Kind::kLocal) return location_;
  return dump::without_credentials(c, kind_ == Kind::kStore ? py::str(location_) : location_);
}

bool is_protocol_name(std::string_view s) {
  // fsspec takes a single letter before "://" for a Windows drive, never a protocol.
  if (s.size() < 2 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '.' && ch != '-') return false;
  return true;
}

py::object without_credentials(const Call& c, py::handle url) {
  py::str text(url);
  // scheme://[user[:password]@]host[:port]/path?query#fragment: user info,
  // query and fragment can carry credentials.
  py::object parts;
  try {
    parts = import_at_call(c.globals, "urllib.parse").attr("urlsplit")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return py::none();
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (p == nullptr) {
    // Lone surrogates: urllib's own reassembly.
    PyErr_Clear();
    // rpartition keeps what follows the last "@", so "u:p@host" becomes "host".
    py::object netloc = parts.attr("netloc").attr("rpartition")("@")[py::int_(2)];
    return parts.attr("_replace")(py::arg("netloc") = netloc, py::arg("query") = "", py::arg("fragment") = "")
        .attr("geturl")();
  }
  // Otherwise the rest is shown as written, each chained protocol in front too.
  std::string_view s(p, static_cast<size_t>(n));
  size_t front = 0;
  for (size_t sep; (sep = s.find("::", front)) != std::string_view::npos && is_protocol_name(s.substr(front, sep - front));)
    front = sep + 2;
  std::string_view u = s.substr(front);
  u = u.substr(0, u.find_first_of("?#"));
  std::string out(s.substr(0, front));
  size_t authority = u.find("://");
  if (authority == std::string_view::npos) {
    out += u;
  } else {
    authority += 3;
    size_t end = std::min(u.find('/', authority), u.size());
    size_t at = u.substr(authority, end - authority).rfind('@');
    out += u.substr(0, authority);
    out += u.substr(at == std::string_view::npos ? authority : authority + at + 1);
  }
  return py::str(out);
}

}  // namespace zemlon::dump
