// A dump's payload read by a thread of its own while the caller decodes what
// has already arrived: reading and decoding overlap instead of following one
// another. Where the bytes come from is a PayloadFiller: a local file read
// with pread, or a store's object (store.hpp).
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/zstd_codec.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace zemlon::dump {

// What ended a fill early: the errno of a failed read, or the exception a
// call into Python raised (an owned reference, taken with the GIL).
struct FillFailure {
  int error = 0;
  PyObject* exception = nullptr;
};

class PayloadFiller {
 public:
  virtual ~PayloadFiller() = default;
  // Whether fill() calls into Python: it then takes the GIL itself around
  // those calls, so whoever waits for it must not hold the GIL, and a wait
  // is one that KeyboardInterrupt may end.
  virtual bool calls_python() const { return false; }
  // On the reading thread, without the GIL: the payload's bytes into
  // [data, data + size), in order, calling arrived(n) once the first n are
  // there, until all are, the source ends (a short payload), `stop` is set,
  // or a read fails (`failure`).
  virtual void fill(char* data, Py_ssize_t size, const std::atomic<bool>& stop,
                    const std::function<void(Py_ssize_t)>& arrived, FillFailure& failure) = 0;
};

class PayloadPrefetch final : public zstd_codec::ArrivingBytes {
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

}  // namespace zemlon::dump
