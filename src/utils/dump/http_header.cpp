#include "utils/dump/http_header.hpp"

#include "utils/dump/layout.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/http.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace zemlon::dump {
namespace {

// The first byte position of a 206 response's "Content-Range: bytes a-b/n".
std::optional<std::string> range_start(py::handle response) {
  py::object headers = py::getattr(response, "headers", py::none());
  if (headers.is_none()) return std::nullopt;
  py::object value = headers.attr("get")("Content-Range");
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  std::string text = py::cast<std::string>(value);
  const std::string unit = "bytes ";
  if (text.rfind(unit, 0) != 0) return std::nullopt;
  size_t dash = text.find('-', unit.size());
  if (dash == std::string::npos) return std::nullopt;
  return text.substr(unit.size(), dash - unit.size());
}

// The dump's size as a response tells it: n of a 206's "Content-Range: bytes
// a-b/n", or the Content-Length of a whole body. Empty when it does not.
py::object told_size(py::handle response, bool partial) {
  py::object headers = py::getattr(response, "headers", py::none());
  if (headers.is_none()) return py::object();
  py::object value = headers.attr("get")(partial ? "Content-Range" : "Content-Length");
  if (!PyUnicode_Check(value.ptr())) return py::object();
  std::string text = py::cast<std::string>(value);
  if (partial) {
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) return py::object();
    text = text.substr(slash + 1);
  }
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return py::object();
  return py::int_(std::stoll(text));
}

// Whether the response carries exactly the part asked for, starting at `start`.
bool is_partial_from(py::handle response, long long start) {
  py::object status = py::getattr(response, "status", py::none());
  if (!PyLong_Check(status.ptr()) || py::cast<long>(status) != 206) return false;
  std::optional<std::string> first = range_start(response);
  if (!first || *first != std::to_string(start))
    raise(PyExc_OSError, "The server answered a range request with a part that starts elsewhere.");
  return true;
}

struct RangeAnswer {
  py::object response;  // empty: the source ends before `start`
};

// GET with "Range: bytes=start-(start+length-1)", under the readers' URL
// policy. A 416 answer means the body ends before `start`: nothing is there.
RangeAnswer request_range(const Call& c, py::handle path, py::handle storage_options, long long start, py::handle length) {
  py::object last = py::int_(start) + py::reinterpret_borrow<py::object>(length) - py::int_(1);
  py::object req = url_request(c, path, storage_options);
  req.attr("add_header")("Range", message("bytes=" + std::to_string(start) + "-", last));
  try {
    return RangeAnswer{open_url(c, req, storage_options)};
  } catch (py::error_already_set& e) {
    py::object http_error = py::module_::import("urllib.error").attr("HTTPError");
    if (!e.matches(http_error)) throw;
    py::object code = py::getattr(e.value(), "code", py::none());
    if (!PyLong_Check(code.ptr()) || py::cast<long>(code) != 416) throw;
    e.value().attr("close")();
    return RangeAnswer{};
  }
}

// At most `n` bytes of the response body (a declared length, however large).
py::object read_at_most(const Call& c, py::handle response, py::handle n) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  Py_ssize_t limit = (overflow > 0 || v > PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(std::max(v, 0LL));
  return read_body(c, response, limit);
}

}  // namespace

py::object fetch_header(const Call& c, py::handle path, py::handle storage_options, HeaderExtent* extent) {
  // Bytes wanted after the header: the payload's length field, when asked for.
  py::object after = extent != nullptr ? payload_length_size(c) : py::object(py::int_(0));
  const long long prefix_len = lead_size(c);

  py::object prefix = py::bytes(""), header = py::bytes("");
  // The info length, when the prefix is a dump's and the length one the
  // header stage accepts: where the header ends. A longer one is refused by
  // that stage from the prefix alone, so none of it is fetched.
  auto declared_length = [&]() -> py::object { return declared_header_length(c, prefix); };

  bool whole_body = false;
  RangeAnswer first = request_range(c, path, storage_options, 0, py::int_(prefix_len));
  if (first.response) {
    with_block(first.response, [&](py::handle response) {
      whole_body = !is_partial_from(response, 0);
      if (extent != nullptr) extent->size = told_size(response, !whole_body);
      prefix = read_at_most(c, response, py::int_(prefix_len));
      // A server that ignores Range sends everything: go on reading the
      // header from the same response, then close it before the payload.
      if (whole_body)
        if (py::object n = declared_length(); n && (truthy(n) || truthy(after)))
          header = read_at_most(c, response, n + after);
    });
  }
  if (!whole_body) {
    if (py::object n = declared_length(); n && (truthy(n) || truthy(after))) {
      RangeAnswer rest = request_range(c, path, storage_options, prefix_len, n + after);
      if (rest.response) {
        with_block(rest.response, [&](py::handle response) {
          if (!is_partial_from(response, prefix_len)) read_at_most(c, response, py::int_(prefix_len));
          header = read_at_most(c, response, n + after);
        });
      }
    }
  }
  return c.name("io").attr("BytesIO")(prefix + header);
}

}  // namespace zemlon::dump
