// A local dump's payload read by a thread of its own while the caller
// decodes what has already arrived: reading the file and decoding the frame
// overlap instead of following one another.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/zstd_codec.hpp"

#include <memory>

namespace zemlon::dump {

class PayloadPrefetch final : public zstd_codec::ArrivingBytes {
 public:
  // The payload of `payload_len` bytes that follows the stream position of
  // `f`, where `f` is a file of the built-in open() in binary read mode on a
  // regular file (the module's `open` being the built-in one) and the
  // payload is large enough to pay for a thread; empty otherwise, and then
  // nothing has been read. As f.read(payload_len) does, it reads at most what
  // the file holds. The file object itself is not read and may be closed.
  static std::unique_ptr<PayloadPrefetch> start(const Call& c, py::handle f, py::handle payload_len);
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
