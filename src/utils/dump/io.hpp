// Stream handling shared by the dump writer and the dump readers: the
// with-statement protocol, truth tests, and reads of a length taken from a file.
#pragma once

#include "core/native_function.hpp"
#include "core/ops.hpp"

#include <exception>
#include <utility>

namespace zemlon::dump {

using ops::truthy;

namespace detail {

// __enter__ / __exit__ looked up on the type, as the interpreter looks them
// up for a with statement (TypeError when the protocol is missing).
std::pair<py::object, py::object> context_methods(py::handle mgr);

// Calls exit(None, None, None), or exit(type, value, tb) with the suite's
// error as the handled exception (so an error raised by __exit__ carries it
// as __context__). Returns whether __exit__ swallowed the error.
void exit_normally(py::handle exit);
bool exit_with_error(py::handle exit, py::error_already_set& e);

// A C++ exception of the suite turned into the pending Python error.
py::error_already_set as_python_error(std::exception_ptr p);

}  // namespace detail

// `with mgr as value: body(value)`. Returns false when __exit__ swallowed an
// error raised by the suite (the code after the block then runs, as in Python).
template <class F>
bool with_block(py::handle mgr, F&& body) {
  auto [enter, exit] = detail::context_methods(mgr);
  py::object value = enter();
  try {
    try {
      body(value);
    } catch (py::error_already_set&) {
      throw;
    } catch (...) {
      throw detail::as_python_error(std::current_exception());
    }
  } catch (py::error_already_set& e) {
    if (detail::exit_with_error(exit, e)) return false;
    throw;
  }
  detail::exit_normally(exit);
  return true;
}

// UnboundLocalError as a Python function that never bound `name` raises it.
[[noreturn]] void unbound(const char* name);

// `f.read(n)` for a length `n` that a file declared: one read, but never of
// more than the stream still holds, so a forged length reserves no memory the
// source does not have. Streams whose remaining size cannot be known (pipes)
// are read in growing chunks that stop at the end of the data.
py::object read_declared(const Call& c, py::handle f, py::handle n);

// Up to `want` bytes as one bytes object, through calls of `read(k)` whose k
// is bounded (1 MiB, doubling up to 64 MiB): memory grows with the data that
// really arrives, never with a length a file or a server declared. Stops
// early at the end of the data (an empty or None read).
py::object read_in_steps(py::handle read, Py_ssize_t want);

}  // namespace zemlon::dump
