// URL sources of the dump readers: building the request, opening it, and
// reading its body. Every reader that fetches over http(s) goes through these
// three steps, so a dump read from a URL has one policy for credentials,
// waiting and memory, whichever function reads it.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::dump {

// How long connecting and each wait for data may take when the program has
// set no default of its own with socket.setdefaulttimeout.
inline constexpr double kUrlTimeoutSeconds = 60.0;

// `Request(url, headers=...)` with the module's `Request`: the caller's
// storage_options mapping itself when truthy, else a new empty dict. A reader
// may add headers of its own afterwards (req.add_header("Range", ...)).
py::object url_request(const Call& c, py::handle url, py::handle storage_options);

// Opens `req` with one GET and returns the response (a context manager).
//
// With the module's `urlopen` being the library's own, the request is opened
// with the program's socket default timeout, or kUrlTimeoutSeconds when there
// is none. When `storage_options` holds headers (the caller's, typically
// credentials), the request goes through a fresh opener of the library's
// standard handlers (build_opener) whose redirect handler withholds those
// headers from any origin (scheme, host, port) other than the caller's: a
// redirect to another host or port, or from https to http, is followed
// without them. An opener the program installed cannot be trusted with that
// promise, so it serves only requests without such headers. Headers a reader
// added itself follow every redirect. Any other `urlopen` (a program's
// replacement) is called as `urlopen(req)`: it decides for itself.
py::object open_url(const Call& c, py::handle req, py::handle storage_options);

// The body of an open response as bytes, read in bounded steps so a forged
// Content-Length reserves no memory the data does not fill; at most `limit`
// bytes. A body that ends before its declared length raises the library's
// http.client.IncompleteRead (unless `limit` stopped the reading first).
// Responses that are not the library's HTTPResponse are read with one read()
// (or read(limit)): their read decides how.
py::object read_body(const Call& c, py::handle response, Py_ssize_t limit = PY_SSIZE_T_MAX);

}  // namespace zemlon::dump
