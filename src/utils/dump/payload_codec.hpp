// What the codec table and the stages around it exchange, whatever the
// codec: a decoded payload with its SHA-256, how the caller wants it, a
// payload still arriving, a decoder fed in pieces, and an encoder whose
// output goes somewhere as it is produced. A codec's own unit implements
// these; nothing outside it names the codec's types.
#pragma once

#include "core/native_function.hpp"

#include <functional>
#include <memory>

namespace zemlon::dump {

// From this size up a payload is worth threads: its hash is taken on a
// thread of its own, it is read ahead of its decoder, and it is encoded by
// the codec's workers.
inline constexpr Py_ssize_t kLargePayload = Py_ssize_t{4} << 20;

struct Hashed {
  py::object data;       // bytes (or a bytearray, see Plain)
  py::object hexdigest;  // str: hashlib.sha256(data).hexdigest()
};

// What a decoded payload comes back as. `bytearray` asks for the content in
// a bytearray of its own, which the caller may hand on as a buffer instead
// of copying from it; a payload the codec decodes in one call, or a small
// one, still comes back as bytes.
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

// A payload that is still arriving (read from its file by another thread).
class ArrivingBytes {
 public:
  virtual ~ArrivingBytes() = default;
  // Its length, as a single read of it would give.
  virtual Py_ssize_t size() const = 0;
  // Its first min(n, size()) bytes, once they are there.
  virtual py::object head(Py_ssize_t n) = 0;
  // An object with read(k) for a stream decoder: the bytes in order, each
  // call returning what has arrived (waiting for at least one byte), b"" at
  // the end; a failed read raises its OSError.
  virtual py::object source() = 0;
  // All of it as one bytes object, once it has all arrived.
  virtual py::object whole() = 0;
};

// A decoder fed the payload a piece at a time, handing what it decodes to a
// write function; memory is its window and one piece, whatever the payload
// expands to. It fails as the codec's one-shot decoder fails.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // The next piece (a bytes object). A failure may be kept for finish().
  virtual void feed(py::handle piece) = 0;
  // The payload has ended: raises what the one-shot decoder raises for it.
  virtual void finish() = 0;
};

// Where an encoder's output goes as it is produced. put() is called with the
// GIL held, on the thread that feeds the encoder, with the encoded bytes in
// order. The first `provisional` of them (set by the encoder before its first
// put) stand in for bytes known only at the end (EncodedEnd::head).
class PayloadOutput {
 public:
  virtual ~PayloadOutput() = default;
  virtual void put(py::object chunk) = 0;
  Py_ssize_t provisional = 0;
};

struct EncodedEnd {
  py::object header;     // bytes: the payload's final first bytes
  Py_ssize_t skip;       // bytes of the output that `header` replaces (PayloadOutput::provisional)
  py::object hexdigest;  // str: the SHA-256 of the content
};

// The encoder of content whose size is known only when it ends: pieces are
// hashed and encoded as they are added, the output goes to a PayloadOutput.
class PayloadEncoder {
 public:
  virtual ~PayloadEncoder() = default;
  // A bytes object that nobody changes.
  virtual void add(py::handle piece) = 0;
  virtual Py_ssize_t size() const = 0;
  // Ends the payload (its last output reaches the PayloadOutput before this returns).
  virtual EncodedEnd finish() = 0;
};

}  // namespace zemlon::dump
