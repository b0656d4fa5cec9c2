// A dump's payload read by a job of its own (core/worker.hpp) while the caller decodes what
// has already arrived: reading and decoding overlap instead of following one
// another. Where the bytes come from is a PayloadFiller: a local file read
// with pread, or a store's object (store.hpp). Where they go is either the
// whole payload's buffer (PayloadPrefetch, for a reader that keeps it all) or
// a buffer of a few pieces that the reader frees as it takes them
// (StreamedPayload, for a reader whose memory must not grow with the payload).
#pragma once

#include "core/native_function.hpp"
#include "core/worker.hpp"
#include "utils/dump/zstd_codec.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <span>

namespace zemlon::dump {

// Where a filler puts the payload's bytes, in order. Called on the reading
// thread, without the GIL.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  // Where the next bytes go: at least one and at most `n` (n > 0) of them,
  // once the reader has made room for them; empty once the reader has
  // stopped, and the filler then returns.
  virtual std::span<char> room(Py_ssize_t n) = 0;
  // The first `n` bytes of what room() gave last were written.
  virtual void wrote(Py_ssize_t n) = 0;
  // Whether the reader has stopped: nothing more is wanted.
  virtual bool stopped() const = 0;
};

class PayloadFiller {
 public:
  virtual ~PayloadFiller() = default;
  // Whether fill() calls into Python: it then runs with the GIL (and gives
  // it up around its waits), so whoever waits for it must not hold the GIL,
  // and a wait is one that KeyboardInterrupt may end.
  virtual bool calls_python() const { return false; }
  // On the reading thread, with the GIL where calls_python(), else without:
  // the payload's `size` bytes into `sink`, in order, until all are there,
  // the source ends (a short payload), the sink stops, or a read fails
  // (`failure`: an errno, or the exception a call into Python raised).
  virtual void fill(Py_ssize_t size, PayloadSink& sink, worker::Failure& failure) = 0;
};

class PayloadPrefetch final : public ArrivingBytes {
 public:
  // The payload of `payload_len` bytes that follows the stream position of
  // `f`, where `f` is a file of the built-in open() in binary read mode on a
  // regular file (the module's `open` being the built-in one) and the
  // payload is large enough to pay for a thread; empty otherwise, and then
  // nothing has been read. As f.read(payload_len) does, it reads at most what
  // the file holds. The file object itself is not read and may be closed.
  static std::unique_ptr<PayloadPrefetch> start(const Call& c, py::handle f, py::handle payload_len);
  // A payload of `size` bytes (what the source really holds, never merely
  // what a dump declares) read by `filler`; empty, with nothing read, where
  // no thread can be started.
  static std::unique_ptr<PayloadPrefetch> start(std::unique_ptr<PayloadFiller> filler, Py_ssize_t size);
  ~PayloadPrefetch() override;

  Py_ssize_t size() const override;
  py::object head(Py_ssize_t n) override;
  py::object source() override;
  py::object whole() override;

  struct Impl;

 private:
  explicit PayloadPrefetch(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A payload of `size` bytes read by `filler` into a buffer of `capacity`
// bytes that the reader empties as it takes pieces in order: the thread
// waits while the buffer is full, so memory is the buffer and what the
// filler holds of one read, whatever the payload's size.
class StreamedPayload {
 public:
  // Empty, with nothing read, where no thread can be started.
  static std::unique_ptr<StreamedPayload> start(std::unique_ptr<PayloadFiller> filler, Py_ssize_t size,
                                                Py_ssize_t capacity);
  ~StreamedPayload();

  // With the GIL: the next bytes, at most `n` of them and at least one,
  // once they have arrived; empty bytes at the end (a short source too). A
  // failure of the filler raises here, when the reader comes to it.
  py::object read(Py_ssize_t n);
  // An object whose read(n) is read() above, for code that reads a stream.
  // It refuses to read once the payload is gone.
  py::object source();

  struct Impl;

 private:
  explicit StreamedPayload(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zemlon::dump
