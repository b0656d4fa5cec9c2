// URL sources of the dump readers: building the request, opening it, and
// reading its body. Every reader that fetches over http(s) goes through these
// three steps, so a dump read from a URL has one policy for credentials,
// waiting and memory, whichever function reads it.
#pragma once

#include "core/native_function.hpp"

namespace zemlon {

// How long connecting and each wait for data may take when the program has
// set no default of its own with socket.setdefaulttimeout.
inline constexpr double kUrlTimeoutSeconds = 60.0;

// `Request(url, headers=...)` with the module's `Request`: the caller's
// storage_options mapping itself when truthy, else a new empty dict. Headers
// added to the request afterwards (add_header) travel under the same rules.
py::object url_request(const Call& c, py::handle url, py::handle storage_options);

// Opens `req` with one GET and returns the response (a context manager).
//
// With the module's `urlopen` being the library's own, the request goes
// through a fresh opener of the library's standard handlers whose redirect
// handler withholds the request's headers from any other origin (scheme,
// host, port) than the one the redirect came from, so credentials never follow a
// redirect to another host or from https to http; and it is opened with the
// program's socket default timeout, or kUrlTimeoutSeconds when there is none.
// Any other `urlopen` (a program's replacement) is called as `urlopen(req)`.
py::object open_url(const Call& c, py::handle req);

// The body of an open response as bytes, read in bounded steps so a forged
// Content-Length reserves no memory the data does not fill; at most `limit`
// bytes. A body that ends before its declared length raises the library's
// http.client.IncompleteRead (unless `limit` stopped the reading first).
// Responses that are not the library's HTTPResponse are read with one read()
// (or read(limit)), as they always were.
py::object read_body(const Call& c, py::handle response, Py_ssize_t limit = PY_SSIZE_T_MAX);

}  // namespace zemlon
