// Zstandard payloads on the real zstandard and hashlib libraries: the one
// decoder behind both dump modules, and the writer's parallel encoder. Each
// function is what a chain of library calls gives (zstd.decompress,
// zstd.compress, hashlib.sha256(...).hexdigest()), done in fewer passes over
// the bytes; callers take it only where the names they would call are the
// originals, which real_zstd and real_hashlib tell.
#pragma once

#include "core/native_function.hpp"

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zemlon::dump::zstd_codec {

// `zstd` is the zstandard package itself, with its own one-shot functions,
// classes and error type in place.
bool real_zstd(py::handle zstd);
// `hashlib` is the standard module itself, with its own sha256.
bool real_hashlib(py::handle hashlib);

// zstd.decompress(data). A frame whose header claims more content than its
// compressed bytes can expand to is decoded as a stream instead of reserving
// the claim: it cannot succeed, and failing costs a small window rather than
// the claimed size.
py::object decompress(py::handle zstd, py::handle data);

struct Hashed {
  py::object data;       // bytes
  py::object hexdigest;  // str: hashlib.sha256(the plaintext).hexdigest()
};

// What a decoded payload comes back as. `bytearray` asks for the content of
// a frame that the stream decoder reads in a bytearray of its own, which the
// caller may hand on as a buffer instead of copying from it; a frame left to
// the one-shot decoder, or a small one, still comes back as bytes.
struct Plain {
  bool bytearray = false;
  // Bytes of the bytearray's memory left before its content (and cut off
  // after decoding, which only moves its start): where the caller knows at
  // which offset the part it will hand on begins, a lead that puts that
  // part at an aligned address spares it a move.
  Py_ssize_t lead = 0;
  // Called with the GIL once the whole content is in the bytearray, while
  // its hash may still be being taken on another thread: work that only
  // reads the content (and gives up the GIL while it does) is done there
  // instead of after the checksum is verified. The content must not change,
  // nor the pointer be kept past the call for anything but identity.
  std::function<void(const char* content, Py_ssize_t size)> while_hashing;
};

// decompress(zstd, data) and the SHA-256 of the result, in one pass over the
// plaintext: the frame is decoded chunk by chunk into the preallocated result,
// and each chunk is hashed as soon as it is written (for a large result on a
// thread of its own, which follows the decoder).
Hashed decompress_hashed(py::handle zstd, py::handle hashlib, py::handle data, Plain plain);

// A payload that is still arriving (read from its file by another thread).
class ArrivingBytes {
 public:
  virtual ~ArrivingBytes() = default;
  // Its length, as a single read of it would give.
  virtual Py_ssize_t size() const = 0;
  // Its first min(n, size()) bytes, once they are there.
  virtual py::object head(Py_ssize_t n) = 0;
  // An object with read(k) for zstandard's stream_reader: the bytes in
  // order, each call returning what has arrived (waiting for at least one
  // byte), b"" at the end; a failed read raises its OSError.
  virtual py::object source() = 0;
  // All of it as one bytes object, once it has all arrived.
  virtual py::object whole() = 0;
};

// decompress_hashed(zstd, hashlib, data.whole()), decoding while the bytes arrive.
Hashed decompress_hashed(py::handle zstd, py::handle hashlib, ArrivingBytes& data, Plain plain);

// Payloads from this size up are compressed by zstandard's worker threads
// (one frame, content size in its header, the default level), with the
// SHA-256 taken on a thread of its own while they work; results of this size
// up are hashed on such a thread while they are decoded. The frame does not
// depend on the number of threads, so a dump's bytes do not depend on the
// machine that wrote it; it differs from zstd.compress's single-threaded
// frame, and every Zstandard decoder reads it to the same bytes.
constexpr Py_ssize_t kParallelMin = Py_ssize_t{4} << 20;

// zstd.decompress(data) for a `data` that arrives in pieces, its content
// handed to `write` a bounded piece at a time instead of returned: memory is
// the decoder's window and one piece, whatever the frame expands to. As the
// one-shot decoder, it decodes the first frame only (later bytes are
// ignored), and a frame that ends early or fails fails with the one-shot
// decoder's ZstdError and message. It serves frames that state their
// content size and whose window the stream decoder accepts; open() tells.
class FrameStream {
 public:
  // Enough bytes to hold any frame header.
  static constexpr std::size_t kHeaderMax = 18;

  // `head`: the first kHeaderMax bytes of the data, or all of it if shorter.
  // Empty when the one-shot decoder must judge the data itself (no frame, no
  // content size, a window beyond the stream decoder's default limit).
  static std::optional<FrameStream> open(py::handle zstd, py::handle head, py::handle write);

  // The next piece of the data (a bytes object). A failure of the decoder is
  // kept for finish(): how the one-shot decoder words it depends on the
  // length of the whole data.
  void feed(py::handle piece);
  // The data has ended: raises what the one-shot decoder raises for a frame
  // that failed or did not end.
  void finish();

 private:
  FrameStream(py::handle zstd, py::object writer, std::uint64_t header_size, bool has_checksum,
              std::uint64_t claim, std::uint64_t window);
  // How much of `n` more bytes belongs to the frame, walking its block headers.
  std::size_t frame_part(const unsigned char* p, std::size_t n);

  py::object zstd_;
  py::object write_;
  std::uint64_t claim_, window_;
  std::uint64_t total_ = 0;  // bytes of data fed, the frame's and any after it
  std::optional<std::string> failure_;
  bool has_checksum_;
  enum class Part { header, block_header, block, checksum, done } part_ = Part::header;
  unsigned char block_head_[3] = {0, 0, 0};
  std::size_t block_head_have_ = 0;
  std::uint64_t left_ = 0;  // bytes left of the current header, block or checksum
  bool last_block_ = false;
};

// (frame, SHA-256) of the concatenation of `pieces`, bytes objects of
// `size` bytes in all, at least kParallelMin. How the bytes are cut into
// pieces does not change the frame.
Hashed compress_hashed(py::handle zstd, py::handle hashlib, const std::vector<py::object>& pieces, Py_ssize_t size);

// The frame header that zstandard writes for a large input of unknown size,
// and the one that announces a size below 4 GiB (FrameEncoder::finish gives
// the one to use).
constexpr Py_ssize_t kOpenFrameHeader = 6;
constexpr Py_ssize_t kSizedFrameHeader = 10;

// Where the frame of a FrameEncoder goes as zstandard's workers produce it.
// put() is called with the GIL held, on the thread that feeds the stream,
// with the frame's bytes in order; the first chunk starts with the frame
// header written for an unknown content size, which finish() replaces.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  virtual void put(py::object chunk) = 0;
};

// The frame and SHA-256 of compress_hashed for content whose size is known
// only when it ends: the pickler's pieces are hashed and compressed as they
// are written. The workers' blocks do not depend on the size the frame
// header announces (from kParallelMin up, the parameters are those of any
// large input), so the frame is compressed with the size unknown and its
// header rewritten at the end to carry it: the result is byte for byte the
// frame compress_hashed gives for the same bytes.
class FrameEncoder {
 public:
  FrameEncoder(py::handle zstd, py::handle hashlib, FrameOutput& out);
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;
  ~FrameEncoder();

  // A bytes object that nobody changes: hashed on the hash thread and
  // compressed before this returns.
  void add(py::handle piece);
  Py_ssize_t size() const { return size_; }

  struct Finished {
    py::object header;     // bytes: the frame header announcing size() bytes of content
    Py_ssize_t skip;       // bytes of the first output chunk that the header replaces
    py::object hexdigest;  // str
  };
  // Ends the frame (its last chunks reach the output before this returns).
  Finished finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  Py_ssize_t size_ = 0;
};

}  // namespace zemlon::dump::zstd_codec
