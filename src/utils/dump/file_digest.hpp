// The SHA-256 of every byte a dump's source gives (the fields before the
// payload, the payload, whatever follows it), taken while the reader reads
// them, for a reader that must compare the whole file with a signed digest
// before any of the payload is decrypted, decompressed or deserialised. The
// hash runs on a thread of its own, as the payload's checksum does.
#pragma once

#include "core/native_function.hpp"

#include <functional>
#include <memory>

namespace zemlon::dump {

class PayloadPrefetch;

class FileDigest {
 public:
  // `check(hexdigest)` raises when the file is not the one expected.
  FileDigest(const Call& c, std::function<void(py::handle hexdigest)> check);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // What the reader reads the fields before the payload from (and a payload
  // it reads itself): a stream whose reads are those of `f`, each hashed.
  py::object tee(py::handle f);

  // At the end of the reader's with-block on `f`, before any of the payload
  // is decoded: a payload still arriving is hashed as it comes and handed
  // over whole in `payload` (`arriving` is then gone), everything after the
  // payload is read and hashed, and check() decides.
  void finish(py::handle f, py::object& payload, std::unique_ptr<PayloadPrefetch>& arriving);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zemlon::dump
