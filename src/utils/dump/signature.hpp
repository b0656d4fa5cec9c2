// Signatures of whole dump files, in the form OpenSSF model signing reads
// and writes: a Sigstore bundle (JSON) holding a DSSE envelope over an
// in-toto statement that names the SHA-256 of the file, signed with an
// ECDSA key. The dump format itself does not change; the bundle lives in a
// file of its own beside the dump (sidecar.hpp).
//
// Every cryptographic step is the cryptography library's, imported when a
// call needs it. Keys are never shown: messages name a key by the SHA-256 of
// its public half (the bundle's "hint").
#pragma once

#include "core/native_function.hpp"

#include <vector>

namespace zemlon::dump::signature {

// How large a bundle may be: a real one is a few KB.
inline constexpr Py_ssize_t kBundleCap = Py_ssize_t{1} << 20;

// A signing key from what a caller gave: a cryptography private key object,
// PEM bytes, PEM text, or a path to a PEM file (unencrypted). Only ECDSA
// keys on P-256, P-384 and P-521 sign (what model signing verifies); any
// other kind of key is a ValueError that says so.
py::object private_key(const Call& c, py::handle given);

// The pinned public keys from what a caller gave: one key (a cryptography
// public key object, PEM bytes, PEM text or a path to a PEM file) or a
// list or tuple of them. At least one; each of the kinds private_key takes.
std::vector<py::object> public_keys(const Call& c, py::handle given);

// The bundle's text (bytes) for a file called `name` whose SHA-256 is
// `digest_hex`, signed with `key`.
py::object make_bundle(const Call& c, py::handle key, py::handle name, py::handle digest_hex);

// What a bundle that holds says, once its signature is checked.
struct Signed {
  py::object digest;  // the SHA-256 of the signed file, 64 lowercase hex digits
  py::object name;    // the name the signer gave the file (informative only)
};

// Parses `bundle` (the sidecar's bytes) strictly, accepts it only when one
// of `keys` made its signature (a hint in the bundle must name that key),
// and only then reads the statement. Raises the module's MTDSignatureError,
// naming `where` (the sidecar as messages may show it), for a bundle that
// is not one, a signature no pinned key made, or a statement that does not
// describe one whole file by its SHA-256.
Signed check(const Call& c, py::handle bundle, const std::vector<py::object>& keys, py::handle where);

// The key hint a bundle names, read without any check, for display: None
// when the bundle names none, an empty object when it is not a bundle.
py::object claimed_hint(const Call& c, py::handle bundle);

}  // namespace zemlon::dump::signature
