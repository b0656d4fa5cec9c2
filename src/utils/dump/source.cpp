#include "utils/dump/source.hpp"

#include "core/ops.hpp"
#include "utils/dump/format.hpp"
#include "utils/dump/http.hpp"
#include "utils/dump/http_header.hpp"
#include "utils/dump/io.hpp"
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
  if (!f) unbound("f");
  return f;
}

}  // namespace

Kind classify(py::handle location) {
  if (!PyUnicode_Check(location.ptr())) return store::is_store(location) ? Kind::kStore : Kind::kLocal;
  py::object startswith = location.attr("startswith");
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
  return c.name("open")(location_, "rb");
}

py::object Source::open_header(const Call& c) const {
  switch (kind_) {
    case Kind::kHttp:
      return fetch_header(c, location_, storage_options_);
    case Kind::kStore:
      return store::fetch_header(c, location_, storage_options_);
    case Kind::kLocal:
      break;
  }
  return c.name("open")(location_, "rb", py::arg("buffering") = 0);
}

std::optional<Source::Sizes> Source::sizes(const Call& c) const {
  if (kind_ != Kind::kLocal) return std::nullopt;
  py::object size = c.name("os").attr("stat")(location_).attr("st_size");
  py::object prefix;
  with_block(open_header(c), [&](py::handle f) { prefix = f.attr("read")(kPrefixSize); });
  long long header = declared_info_length(prefix);
  if (header < 0) return std::nullopt;
  py::object payload = size - py::int_(header) - py::int_(kPrefixSize + kLengthFieldSize);
  return Sizes{size, py::int_(header), payload};
}

py::str Source::shown(const Call& c) const {
  if (kind_ == Kind::kLocal) return py::str(py::repr(location_));
  if (kind_ == Kind::kStore) return py::str(py::repr(store::shown(location_)));
  // scheme://host[:port]/path: user info, query and fragment can carry credentials.
  try {
    py::object parts = import_at_call(c.globals, "urllib.parse").attr("urlsplit")(location_);
    py::object netloc = parts.attr("netloc").attr("rpartition")("@")[py::int_(2)];
    py::object url = parts.attr("_replace")(py::arg("netloc") = netloc, py::arg("query") = "", py::arg("fragment") = "");
    return py::str(py::repr(url.attr("geturl")()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return py::str("<a URL that cannot be parsed>");
  }
}

}  // namespace zemlon::dump
