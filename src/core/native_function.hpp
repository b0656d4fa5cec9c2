// NativeFunction: the one callable type behind every function of the package.
// It looks and binds like a Python `def` (name, qualname, module, doc,
// defaults, annotations, signature, pickling by reference) while its body is
// a plain C++ function that receives the bound arguments and its module's
// namespace.
#pragma once

#include "core/python.hpp"

#include <array>
#include <utility>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zemlon {

// The parameter names of one function, declared beside its body. A body
// reads an argument as c[P("name")]: the name is resolved to its slot while
// compiling, so a name the declaration lacks does not build, and a call does
// no string lookup.
template <std::size_t N>
struct Params {
  std::array<const char*, N> names;
  std::size_t positional;  // the first `positional` names; the rest are keyword-only

  consteval std::size_t operator()(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i)
      if (std::string_view(names[i]) == name) return i;
    throw "no parameter of that name";  // reached only while compiling: a build error
  }
  std::vector<const char*> positional_names() const { return {names.begin(), names.begin() + positional}; }
  std::vector<const char*> keyword_only_names() const { return {names.begin() + positional, names.end()}; }

  // These parameters followed by keyword-only ones (after a bare `*`).
  template <class... S>
  consteval Params<N + sizeof...(S)> then_keyword_only(S... more) const {
    Params<N + sizeof...(S)> r{{}, positional};
    for (std::size_t i = 0; i < N; ++i) r.names[i] = names[i];
    const char* extra[] = {more...};
    for (std::size_t i = 0; i < sizeof...(S); ++i) r.names[N + i] = extra[i];
    return r;
  }
};

// params("path", "passphrase", ...): positional-or-keyword parameters, in order.
template <class... S>
consteval Params<sizeof...(S)> params(S... names) {
  return {{names...}, sizeof...(S)};
}

// What a body receives: the module namespace it reads its names from at call
// time, the named parameters bound in order (positional-or-keyword ones, then
// keyword-only ones), and the **kwargs dict if any.
struct Call {
  py::handle globals;
  PyObject* const* args;
  std::size_t nargs;
  py::handle varkw;  // empty handle unless the function takes **kwargs

  // The argument in slot i; slots come from the function's Params, so one
  // beyond them is a body reading another function's declaration.
  py::handle operator[](std::size_t i) const {
    if (i >= nargs) throw std::logic_error("argument slot beyond the function's parameters");
    return args[i];
  }
  // A module-level name as the body sees it right now.
  py::object name(const char* n) const { return lookup(globals, n); }
};

using Body = py::object (*)(const Call&);

struct FunctionSpec {
  const char* name;
  std::vector<const char*> params;  // positional-or-keyword, in order
  const char* varkw = nullptr;      // name of the **kwargs parameter, if any
  const char* doc = nullptr;
  Body body = nullptr;
  // False for a function that lives only inside a data structure (an
  // anonymous helper such as a lambda stored in a table): it keeps the
  // module's namespace as its globals but is not bound there under its name.
  bool bind_in_module = true;
  // Keyword-only parameters (after a bare `*`), bound after `params`; their
  // defaults are the __kwdefaults__ dict given to define_function.
  std::vector<const char*> kwonly = {};

  FunctionSpec(const char* name, std::vector<const char*> params, const char* varkw = nullptr,
               const char* doc = nullptr, Body body = nullptr, bool bind_in_module = true,
               std::vector<const char*> kwonly = {})
      : name(name), params(std::move(params)), varkw(varkw), doc(doc), body(body), bind_in_module(bind_in_module),
        kwonly(std::move(kwonly)) {}
  // A function whose parameters are the Params its body reads.
  template <std::size_t N>
  FunctionSpec(const char* name, const Params<N>& p, const char* doc, Body body, const char* varkw = nullptr,
               bool bind_in_module = true)
      : FunctionSpec(name, p.positional_names(), varkw, doc, body, bind_in_module, p.keyword_only_names()) {}
};

// Creates the function in module `m` (its globals are m's namespace) and,
// unless spec.bind_in_module is false, binds it there under spec.name. `defaults` covers the last parameters, as
// a def's __defaults__ does; `annotations` is the __annotations__ dict.
py::object define_function(py::module_ m, const FunctionSpec& spec, py::tuple defaults = py::tuple(),
                           py::dict annotations = py::dict(), py::object kwdefaults = py::none());

// Whether `f` is a function of this package whose body is `body`: how a fast
// path recognises that a module-level name still holds the original.
bool is_native_function(py::handle f, Body body);

// A function made while a body runs (a callback handed to a library), whose
// globals are `globals` and whose __module__ is that namespace's __name__.
// It is bound nowhere.
py::object make_function(py::handle globals, const FunctionSpec& spec, py::tuple defaults = py::tuple(),
                         py::dict annotations = py::dict(), py::object kwdefaults = py::none());

// An annotations dict built in the order given ("return" last, by convention).
py::dict annotations(std::initializer_list<std::pair<const char*, py::object>> items);

// Whether `f` is the package's own function with this body, defined in the
// module whose namespace is `globals`: how a body tells that a sibling it
// would call through the namespace has not been replaced.
bool is_native_function(py::handle f, Body body, py::handle globals);

// Readies the type; called once from the package's init.
int init_native_function_type();

}  // namespace zemlon
