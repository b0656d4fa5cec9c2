#include "utils/dump/http.hpp"

#include <utility>

#include "utils/dump/io.hpp"

namespace zemlon::dump {
namespace {

// (scheme, host, port) of a URL, the default port filled in; empty for a URL
// whose port is not a number, which then matches no origin.
py::object origin(py::handle urllib_parse, py::handle url) {
  try {
    py::object parts = urllib_parse.attr("urlsplit")(url);
    py::object scheme = parts.attr("scheme");
    py::object port = parts.attr("port");
    if (port.is_none()) {
      port = py::int_(0);
      for (auto [name, number] : {std::pair{"http", 80}, std::pair{"https", 443}, std::pair{"ftp", 21}})
        if (ops::equals(scheme, py::str(name))) port = py::int_(number);
    }
    return py::make_tuple(scheme, parts.attr("hostname"), port);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return py::object();
  }
}

// HTTPRedirectHandler.redirect_request, bound to the handler of one opening:
// the library decides whether and where to redirect, and the headers named in
// the handler's `withheld_headers` stay behind when the new URL is of another
// origin. A redirected request only carries them while every hop before it
// stayed at the caller's origin, so comparing with the request being
// redirected is comparing with the caller's origin.
constexpr auto kRedirectRequest = declare("redirect_request",
            {{"self"}, {"req"}, {"fp"}, {"code"}, {"msg"}, {"headers"}, {"newurl"}},
            nullptr,
            "Redirect as the library does, without the caller's headers (withheld_headers) when the\n"
            "new URL is of another origin (scheme, host, port) than the one redirecting.");

py::object withhold_headers_from_other_origins(const Call& c) {
  constexpr auto& P = kRedirectRequest;
  py::handle self = c[P("self")], req = c[P("req")], fp = c[P("fp")], code = c[P("code")], msg = c[P("msg")],
             headers = c[P("headers")], newurl = c[P("newurl")];
  py::object base = py::type::of(self).attr("redirect_request");
  py::object redirected = base(self, req, fp, code, msg, headers, newurl);
  if (redirected.is_none()) return redirected;

  py::object urllib_parse = import_at_call(c.globals, "urllib.parse");
  py::object from = origin(urllib_parse, req.attr("full_url"));
  py::object to = origin(urllib_parse, redirected.attr("full_url"));
  if (from && to && ops::equals(from, to)) return redirected;
  py::object withheld = ops::steal(PySequence_Tuple(self.attr("withheld_headers").ptr()));
  py::object remove = redirected.attr("remove_header");
  for (py::handle name : py::reinterpret_borrow<py::tuple>(withheld)) remove(name);
  return redirected;
}

// The names under which Request files the caller's headers (key.capitalize()).
// A bytes name is sent as a header just as a str one is (http.client takes
// both), so both are withheld; a key of another type cannot have become a
// header (Request would have failed on it) and is passed over.
py::tuple header_names(py::handle storage_options) {
  py::list names;
  if (!truthy(storage_options)) return py::tuple(names);
  // A snapshot of the keys: capitalize() is a call, and the mapping is the caller's.
  py::object keys = ops::steal(PySequence_Tuple(storage_options.ptr()));
  for (py::handle key : py::reinterpret_borrow<py::tuple>(keys))
    if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) names.append(key.attr("capitalize")());
  return py::tuple(names);
}

py::object guarded_opener(const Call& c, py::handle urllib_request, py::handle withheld) {
  py::object handler = urllib_request.attr("HTTPRedirectHandler")();
  py::object guard = make_function(c.globals, kRedirectRequest, withhold_headers_from_other_origins);
  handler.attr("withheld_headers") = withheld;
  handler.attr("redirect_request") = guard.attr("__get__")(handler, py::type::of(handler));
  return urllib_request.attr("build_opener")(handler);
}

py::object timeout(const Call& c) {
  py::object t = import_at_call(c.globals, "socket").attr("getdefaulttimeout")();
  return t.is_none() ? py::float_(kUrlTimeoutSeconds) : t;
}

}  // namespace

py::object url_request(const Call& c, py::handle url, py::handle storage_options) {
  py::object request_type = c.name("Request");
  py::object headers = truthy(storage_options) ? py::reinterpret_borrow<py::object>(storage_options) : py::dict();
  return request_type(url, py::arg("headers") = headers);
}

py::object open_url(const Call& c, py::handle req, py::handle storage_options) {
  py::object urlopen = c.name("urlopen");
  py::object urllib_request = import_at_call(c.globals, "urllib.request");
  if (!urlopen.is(urllib_request.attr("urlopen"))) return urlopen(req);
  py::tuple withheld = header_names(storage_options);
  // Without headers of the caller there is nothing to withhold: the shared
  // opener (or one the program installed) serves.
  if (withheld.empty()) return urlopen(req, py::arg("timeout") = timeout(c));
  py::object opener = guarded_opener(c, urllib_request, withheld);
  return opener.attr("open")(req, py::arg("timeout") = timeout(c));
}

py::object read_body(const Call& c, py::handle response, Py_ssize_t limit) {
  py::object http_response = import_at_call(c.globals, "http.client").attr("HTTPResponse");
  int library_response = PyObject_IsInstance(response.ptr(), http_response.ptr());
  if (library_response < 0) throw py::error_already_set();
  py::object read = response.attr("read");
  if (!library_response) return limit == PY_SSIZE_T_MAX ? read() : read(py::int_(limit));

  py::object body = read_in_steps(read, limit);
  if (ops::length(body) < limit) {
    // read(n) reports a connection closed before the declared length as an
    // early end; read() would have raised, so raise what it raises.
    py::object left = py::getattr(response, "length", py::none());
    if (PyLong_Check(left.ptr()) && truthy(left)) {
      py::object error = import_at_call(c.globals, "http.client").attr("IncompleteRead")(body, left);
      raise(py::type::handle_of(error), error);
    }
  }
  return body;
}

}  // namespace zemlon::dump
