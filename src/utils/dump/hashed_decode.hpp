// Decoding into a reserved result while a thread hashes what is written: the
// one pass over the plaintext that every stream decoder of the codec table
// shares. The decoder is anything with readinto(buffer).
#pragma once

#include "utils/dump/payload_codec.hpp"

#include <optional>

namespace zemlon::dump {

// What a decoder's readinto is asked to fill at a time: small enough that
// hashing follows close behind the decoder, large enough that the calls cost
// nothing.
inline constexpr Py_ssize_t kDecodeChunk = Py_ssize_t{1} << 20;

// The `size` bytes that `readinto` produces (it fills the buffer it is given
// and returns how many bytes it wrote, 0 at the end), written into a result
// of the kind `plain` asks for, each chunk hashed with hashlib.sha256 as soon
// as it is written (on a thread of its own from kLargePayload up). Empty when
// the decoder stops short of `size` or has more: the caller then decodes the
// payload in one call. The decoder's errors propagate.
std::optional<Hashed> decode_hashed(py::handle hashlib, py::handle readinto, Py_ssize_t size, const Plain& plain);

}  // namespace zemlon::dump
