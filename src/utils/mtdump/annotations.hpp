// The typing objects that the dump modules' annotations are built from, made
// once per module exec from the real typing objects.
#pragma once

#include "core/python.hpp"

namespace zemlon::mtdump {

struct Annotations {
  // The typing constructors, for annotations of one function alone.
  py::object Optional, Union, Dict, Literal, Iterable;
  py::object any, none, str, bytes, int_, bool_, dict, tuple, list;
  py::object opt_str, opt_bytes;
  py::object passphrase;      // Union[None, str, bytes]
  py::object new_passphrase;  // Union[None, str, bytes, Literal['auto']]
  py::object path;            // Union[str, Path]
  py::object storage;         // Optional[Dict[str, Any]]: headers for http(s), file system options otherwise
  py::object info;            // Dict[str, Any]
  py::object env_block;       // Dict[str, Optional[str]]
  py::object serializer;      // Literal['pickle', 'dill']

  // From the typing module and the module's own `Path` (bound by its imports).
  static Annotations of(py::module_ m);
};

}  // namespace zemlon::mtdump
