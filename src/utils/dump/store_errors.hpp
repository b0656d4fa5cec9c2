// What a store's failure becomes: the built-in error naming the location as
// messages show it, never with anything that could be a secret. Shared by
// the store's transports (store.cpp, store_read.cpp, s3_upload.cpp).
#pragma once

#include "core/native_function.hpp"

#include <cerrno>
#include <string>

namespace zemlon::dump::store {

// The parts of a location's text that its shown form leaves out because
// credentials travel there: each link's user information, query and
// fragment.
py::list secrets_of(py::handle path);

// Whether an error, with everything chained to it and its notes, shows any
// of `secrets`.
bool shows_secret(py::handle secrets, py::handle error);

// The HTTP status an error carries, or 0.
long status_of(py::handle error);

// What fsspec reports for a missing or refused object, raised again as the
// built-in error naming the location (the way open() names a file). The
// library's own error stays chained only where its text shows nothing that
// the location's shown form leaves out (a signed URL's query, a token): an
// error that does is replaced by one built from the shown location alone.
template <class F>
auto translated(const py::str& where, py::handle secrets, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    bool leaks = shows_secret(secrets, e.value());
    py::handle context = leaks ? py::handle() : py::handle(e.value());
    long status = leaks && e.matches(PyExc_Exception) ? status_of(e.value()) : 0;
    py::object botocore = loaded_module("botocore.exceptions");
    auto is_botocore = [&](const char* name) {
      py::object type = botocore ? optional_attr(botocore, name) : py::object();
      return type && e.matches(type);
    };
    if (is_botocore("NoCredentialsError"))
      raise(PyExc_PermissionError,
            py::make_tuple(EACCES,
                           "No credentials for the store: give them in the environment (AWS_ACCESS_KEY_ID and "
                           "AWS_SECRET_ACCESS_KEY), as a profile (AWS_PROFILE, ~/.aws/credentials), or as "
                           "storage_options key and secret (on a UPath, its own options)",
                           where),
            context);
    if (is_botocore("EndpointConnectionError"))
      raise(PyExc_ConnectionError,
            leaks ? message("cannot connect to the store's endpoint for ", where)
                  : message("cannot connect to the store's endpoint for ", where,
                            ": " + py::cast<std::string>(py::str(e.value()))),
            context);
    if (e.matches(PyExc_FileNotFoundError) || status == 404) {
      // A bucket that does not exist is not an object that does not.
      py::str text(e.value());
      bool bucket = PySequence_Contains(text.ptr(), py::str("bucket does not exist").ptr()) == 1 ||
                    PySequence_Contains(text.ptr(), py::str("NoSuchBucket").ptr()) == 1;
      raise(PyExc_FileNotFoundError,
            py::make_tuple(ENOENT, bucket ? "No such bucket" : "No such file or directory", where), context);
    }
    if (e.matches(PyExc_PermissionError) || status == 401 || status == 403)
      raise(PyExc_PermissionError, py::make_tuple(EACCES, "Permission denied", where), context);
    if (leaks && e.matches(PyExc_Exception)) {
      std::string what = py::cast<std::string>(py::type::handle_of(e.value()).attr("__name__"));
      if (status != 0) what += " (HTTP status " + std::to_string(status) + ")";
      raise(PyExc_OSError, message("the store failed at ", where, ": " + what));
    }
    throw;
  }
}

}  // namespace zemlon::dump::store
