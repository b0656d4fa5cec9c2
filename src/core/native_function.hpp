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

// One function's declaration, in the manner of a clinic table: its name, one
// row per parameter (name, annotation, default), its return annotation and its
// docstring, written once beside the body. A row named "*" is the bare star:
// the rows after it are keyword-only; a row named "**name" is the **kwargs
// parameter. Annotations are written as the stubs spell them ("Optional[Dict[
// str, str]]") and resolved when the function is defined, from the module's
// namespace, then the builtins, then typing. A body reads an argument as
// c[P("name")]: the name is resolved to its slot while compiling, so a name
// the declaration lacks does not build, and a call does no string lookup.
struct NoneDefault {};
inline constexpr NoneDefault None{};

// A parameter's default: none at all (the parameter is required), or a
// constant that a literal can say.
struct Default {
  enum Tag : unsigned char { required, none, boolean, integer, string };
  Tag tag = required;
  long long integer_value = 0;
  const char* text = nullptr;

  constexpr Default() = default;
  constexpr Default(NoneDefault) : tag(none) {}
  constexpr Default(bool b) : tag(boolean), integer_value(b) {}
  constexpr Default(int i) : tag(integer), integer_value(i) {}
  constexpr Default(const char* s) : tag(string), text(s) {}
  py::object value() const;  // the default as Python sees it; empty for `required`
};

struct Param {
  const char* name;
  const char* annotation = nullptr;  // nullptr: not annotated
  Default default_ = {};
};

template <std::size_t N>
struct Declaration {
  const char* name;
  std::array<Param, N> rows;
  const char* returns;  // the return annotation; nullptr: not annotated
  const char* doc;      // nullptr: no docstring

  static constexpr bool is_star(const char* n) { return n[0] == '*' && n[1] == '\0'; }
  static constexpr bool is_varkw(const char* n) { return n[0] == '*' && n[1] == '*'; }

  // The same parameters under another docstring: another module's variant of a function whose body
  // is shared, so that its slots are this declaration's by construction.
  consteval Declaration with_doc(const char* other_doc) const { return {name, rows, returns, other_doc}; }

  // The slot of a named parameter: positional-or-keyword ones first, then keyword-only ones, in row order.
  consteval std::size_t operator()(std::string_view name) const {
    std::size_t slot = 0;
    for (const Param& p : rows) {
      if (is_star(p.name) || is_varkw(p.name)) continue;
      if (std::string_view(p.name) == name) return slot;
      ++slot;
    }
    throw "no parameter of that name";  // reached only while compiling: a build error
  }
};

// declare("name", {{"x", "int"}, {"y", "int", 0}}, "int", "doc") or, for a function without parameters,
// declare("name", "int", "doc").
template <std::size_t N>
consteval Declaration<N> declare(const char* name, const Param (&rows)[N], const char* returns, const char* doc) {
  Declaration<N> d{name, {}, returns, doc};
  bool star = false, varkw = false, defaults = false;
  for (std::size_t i = 0; i < N; ++i) {
    const Param& p = rows[i];
    if (varkw) throw "**kwargs comes last";
    if (Declaration<N>::is_star(p.name)) {
      if (star) throw "one bare star";
      star = true;
    } else if (Declaration<N>::is_varkw(p.name)) {
      if (p.default_.tag != Default::required) throw "**kwargs has no default";
      varkw = true;
    } else if (!star) {
      // As in a def: after a parameter with a default, every positional one has one.
      if (p.default_.tag != Default::required) defaults = true;
      else if (defaults) throw "a required parameter after one with a default";
    }
    d.rows[i] = p;
  }
  return d;
}
inline consteval Declaration<0> declare(const char* name, const char* returns, const char* doc) {
  return {name, {}, returns, doc};
}

// The declaration as define_function reads it, independent of its size.
struct DeclarationView {
  const char* name;
  const Param* rows;
  std::size_t count;
  const char* returns;
  const char* doc;
  template <std::size_t N>
  DeclarationView(const Declaration<N>& d)
      : name(d.name), rows(d.rows.data()), count(N), returns(d.returns), doc(d.doc) {}
};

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

// Creates the function in module `m` (its globals are m's namespace) and binds
// it there under its name. __defaults__, __kwdefaults__, __annotations__,
// __doc__ and the signature all come from the declaration.
py::object define_function(py::module_ m, DeclarationView decl, Body body);

// Whether `f` is a function of this package whose body is `body`: how a fast
// path recognises that a module-level name still holds the original.
bool is_native_function(py::handle f, Body body);

// A function bound nowhere (a callback handed to a library, a helper kept in a
// table), whose globals are `globals` and whose __module__ is that namespace's
// __name__.
py::object make_function(py::handle globals, DeclarationView decl, Body body);

// The object an annotation's text stands for, resolved as a declaration's are:
// names from `globals`, then the builtins, then typing; `a.b` attributes;
// `X[a, b]` subscripts; `[a, b]` lists; quoted strings; None.
py::object resolve_annotation(py::handle globals, const char* text);

// Whether `f` is the package's own function with this body, defined in the
// module whose namespace is `globals`: how a body tells that a sibling it
// would call through the namespace has not been replaced.
bool is_native_function(py::handle f, Body body, py::handle globals);

// Readies the type; called once from the package's init.
int init_native_function_type();

}  // namespace zemlon
