// The file that carries a dump's signature, beside the dump (PATH.sig) or
// wherever the caller keeps it, in any place a dump can live: where it is
// by default and reading it with a size cap (it is published as a dump is:
// write_file, destination.hpp); and the SHA-256 of a dump as it is stored,
// which the signature names.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/source.hpp"

namespace zemlon::dump::sidecar {

// PATH.sig for the dump at `path`: a str or bytes gets ".sig" appended, a
// path object (pathlib.Path, upath.UPath, which keeps its options) the
// path of the same name with ".sig" appended. A file descriptor has no
// name: ValueError asking for `signature`.
py::object beside(py::handle path);

// The sidecar at `location` (storage_options as for a dump there), at most
// signature::kBundleCap bytes of it. A sidecar that does not exist (a
// missing file or object, an http(s) 404) is the module's
// MTDSignatureError, with the library's error as its context; so is a
// larger one. Other failures propagate as the source's errors. With
// `missing`, an absent sidecar sets it and gives an empty object instead.
py::object read(const Call& c, py::handle location, py::handle storage_options, bool* missing = nullptr);

// The SHA-256 (hex) of every byte of the dump at `source`, read in one
// pass with the hash on a thread of its own. A file that does not start
// with the module's MAGIC_NUMBER is MTDFormatError "Not a valid .mtd file.".
py::object file_sha256(const Call& c, const Source& source);

// The final component of a dump's location: the name a signature gives it.
py::object file_name(const Call& c, py::handle path);

// The location as a str, what a function tells its caller: a local path
// decoded, a URL or path object in its text form.
py::object as_text(const Call& c, py::handle location);

}  // namespace zemlon::dump::sidecar
