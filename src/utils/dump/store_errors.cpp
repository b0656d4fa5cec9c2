/*
 * Finds the parts of a location's text that could carry credentials and tells whether an error, as
 * its traceback would print, shows any of them; it also reads an HTTP status off an error.
 * translated in store_errors.hpp uses these to pick the error a store failure is raised as.
 */
#include "utils/dump/store_errors.hpp"

#include <string_view>

#include "core/ops.hpp"

namespace zemlon::dump::store {

// Only a str has such parts: a UPath or other object yields an empty list. Each "::" link is
// scanned on its own.
py::list secrets_of(py::handle path) {
  py::list out;
  if (!PyUnicode_Check(path.ptr())) return out;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(path.ptr(), &n);
  if (p == nullptr) {
    // Lone surrogates: no URL, and nothing a message shows of it.
    PyErr_Clear();
    return out;
  }
  std::string_view s(p, static_cast<size_t>(n));
  size_t start = 0;
  for (;;) {
    size_t sep = s.find("::", start);
    std::string_view link = s.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    size_t mark = link.find_first_of("?#");
    if (mark != std::string_view::npos && mark + 1 < link.size()) {
      // The query and the fragment, each on its own and together.
      std::string_view rest = link.substr(mark + 1);
      out.append(py::str(std::string(rest)));
      size_t hash = rest.find('#');
      // A rest that starts with '#' is a fragment alone, already appended whole.
      if (hash != std::string_view::npos && rest.front() != '#') {
        if (hash > 0) out.append(py::str(std::string(rest.substr(0, hash))));
        if (hash + 1 < rest.size()) out.append(py::str(std::string(rest.substr(hash + 1))));
      }
    }
    size_t authority = link.find("://");
    if (authority != std::string_view::npos) {
      authority += 3;
      std::string_view host = link.substr(authority, link.find_first_of("/?#", authority) - authority);
      // The last '@' ends the user information, so "u:p@host" gives "u:p"; a bare "@host" gives
      // nothing.
      size_t at = host.rfind('@');
      if (at != std::string_view::npos && at > 0) out.append(py::str(std::string(host.substr(0, at))));
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

bool shows_secret(py::handle secrets, py::handle error) {
  if (!ops::truthy(secrets)) return false;
  py::str text;
  try {
    // format_exception takes in chained errors and notes too.
    text = py::str("").attr("join")(py::module_::import("traceback").attr("format_exception")(error));
  } catch (py::error_already_set& e) {
    // An error that cannot even be formatted is not shown as it is.
    if (!e.matches(PyExc_Exception)) throw;
    return true;
  }
  for (py::handle secret : secrets)
    if (PySequence_Contains(text.ptr(), secret.ptr()) == 1) return true;
  return false;
}

long status_of(py::handle error) {
  py::object status = optional_attr(error, "status");
  // Only an exact int counts, so a bool is 0.
  if (!status || !PyLong_CheckExact(status.ptr())) return 0;
  long n = PyLong_AsLong(status.ptr());
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n;
}

}  // namespace zemlon::dump::store
