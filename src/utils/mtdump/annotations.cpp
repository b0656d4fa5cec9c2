/*
 * Builds the typing objects that the dump modules' annotations are made from by subscripting the
 * real typing constructors once per exec, so each is a genuine object such as Union[str, Path].
 * Path is the one name taken from the module itself, so the module's imports must have bound it
 * before of() runs.
 */
#include "utils/mtdump/annotations.hpp"

namespace zemlon::mtdump {

Annotations Annotations::of(py::module_ m) {
  // typing is imported directly rather than read from the module, so these annotations do not
  // depend on which typing names the module's imports bound.
  py::module_ typing = py::module_::import("typing");
  py::object Any = typing.attr("Any"), Dict = typing.attr("Dict"), Literal = typing.attr("Literal"),
             Optional = typing.attr("Optional"), Union = typing.attr("Union");
  Annotations t;
  t.Optional = Optional;
  t.Union = Union;
  t.Dict = Dict;
  t.Literal = Literal;
  t.Iterable = typing.attr("Iterable");
  t.any = Any;
  t.none = py::none();
  t.str = builtin("str");
  t.bytes = builtin("bytes");
  t.int_ = builtin("int");
  t.bool_ = builtin("bool");
  t.dict = builtin("dict");
  t.tuple = builtin("tuple");
  t.list = builtin("list");
  t.opt_str = subscript(Optional, t.str);
  t.opt_bytes = subscript(Optional, t.bytes);
  t.passphrase = subscript(Union, py::make_tuple(t.none, t.str, t.bytes));
  t.new_passphrase = subscript(Union, py::make_tuple(t.none, t.str, t.bytes, subscript(Literal, py::str("auto"))));
  // lookup reads Path from the module's namespace at this moment.
  t.path = subscript(Union, py::make_tuple(t.str, lookup(m.attr("__dict__"), "Path")));
  t.storage = subscript(Optional, subscript(Dict, py::make_tuple(t.str, t.any)));
  t.info = subscript(Dict, py::make_tuple(t.str, Any));
  t.env_block = subscript(Dict, py::make_tuple(t.str, t.opt_str));
  // A tuple subscript gives one Literal over both values, Literal['pickle', 'dill'], not a nested
  // one.
  t.serializer = subscript(Literal, py::make_tuple("pickle", "dill"));
  return t;
}

}  // namespace zemlon::mtdump
