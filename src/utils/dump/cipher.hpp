// The cipher of a dump's payload, built from the calling module's names
// (Cipher, algorithms, modes, padding, default_backend) at call time: what
// _encrypt_data and _decrypt_data run, and what the streamed verification
// runs piece by piece on its fast path, while those are the originals.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::dump {

// Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())
py::object aes_cbc(const Call& c, py::handle key, py::handle iv);
// padding.PKCS7(algorithms.AES.block_size): the 128-bit block of AES.
py::object pkcs7(const Call& c);

// `_prepare_key(passphrase)` of the calling module, as the writers and the
// readers call it: a ValueError it raises (a passphrase that is no key: often
// a password typed where a key belongs) keeps its message and gains a note
// on what a passphrase is and how to make one.
py::object key_of_passphrase(const Call& c, py::handle passphrase);

}  // namespace zemlon::dump
