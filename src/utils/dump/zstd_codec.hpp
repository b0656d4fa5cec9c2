// Zstandard payloads on the original zstandard and hashlib libraries: the one
// decoder behind both dump modules (zstd_decode.cpp), and the writer's
// parallel encoder (zstd_encode.cpp); the frame format itself is read in
// zstd_frame. Each function is what a chain of library calls gives
// (zstd.decompress, zstd.compress, hashlib.sha256(...).hexdigest()), done in
// fewer passes over the bytes; callers take it only on the fast path, where
// the names they would call are the originals. The codec table (codecs.hpp)
// is the only caller.
#pragma once

#include "utils/dump/payload_codec.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zemlon::dump::zstd_codec {

// `zstd` is the zstandard package itself, with its own one-shot functions,
// classes and error type in place.
bool original_zstd(py::handle zstd);

// zstd.decompress(data). A frame whose header claims more content than its
// compressed bytes can expand to is decoded as a stream instead of reserving
// the claim: it cannot succeed, and failing costs a small window rather than
// the claimed size.
py::object decompress(py::handle zstd, py::handle data);

// decompress(zstd, data) and the SHA-256 of the result, in one pass over the
// plaintext: the frame is decoded chunk by chunk into the preallocated result,
// and each chunk is hashed as soon as it is written (decode_hashed).
Hashed decompress_hashed(py::handle zstd, py::handle hashlib, py::handle data, Plain plain);
// The same for a payload still arriving: decoded while the bytes arrive.
Hashed decompress_arriving(py::handle zstd, py::handle hashlib, ArrivingBytes& data, Plain plain);

// Payloads from this size up are compressed by zstandard's worker threads
// (one frame, content size in its header, the default level), with the
// SHA-256 taken on a thread of its own while they work. The frame does not
// depend on the number of threads, so a dump's bytes do not depend on the
// machine that wrote it; it differs from zstd.compress's single-threaded
// frame, and every Zstandard decoder reads it to the same bytes.
constexpr Py_ssize_t kParallelMin = kLargePayload;

// zstd.decompress(data) for a `data` that arrives in pieces, its content
// handed to `write` a bounded piece at a time instead of returned: memory is
// the decoder's window and one piece, whatever the frame expands to. As the
// one-shot decoder, it decodes the first frame only (later bytes are
// ignored), and a frame that ends early or fails fails with the one-shot
// decoder's ZstdError and message. `head`: the payload's first bytes (at
// least the frame header, or all of it if shorter). Empty when the one-shot
// decoder must judge the data itself (no frame, no content size, a window
// beyond the stream decoder's default limit).
std::unique_ptr<StreamDecoder> open_stream(py::handle zstd, py::handle head, py::handle write);

// (frame, SHA-256) of the concatenation of `pieces`, bytes objects of
// `size` bytes in all, at least kParallelMin. How the bytes are cut into
// pieces does not change the frame.
Hashed compress_hashed(py::handle zstd, py::handle hashlib, const std::vector<py::object>& pieces, Py_ssize_t size);

// The frame and SHA-256 of compress_hashed for content whose size is known
// only when it ends: the pickler's pieces are hashed and compressed as they
// are written. The workers' blocks do not depend on the size the frame
// header announces (from kParallelMin up, the parameters are those of any
// large input), so the frame is compressed with the size unknown and its
// header rewritten at the end to carry it: the result is byte for byte the
// frame compress_hashed gives for the same bytes.
std::unique_ptr<PayloadEncoder> open_encoder(py::handle zstd, py::handle hashlib, PayloadOutput& out);

// The frame header zstandard writes for a large input of unknown size: the
// provisional bytes of an encoder's output (PayloadOutput::provisional). The
// object-storage upload still reads it here.
constexpr Py_ssize_t kOpenFrameHeader = 6;

}  // namespace zemlon::dump::zstd_codec
