#include "utils/dump/hashed_decode.hpp"

#include <algorithm>
#include <memory>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/hash_thread.hpp"

namespace zemlon::dump {
namespace {

py::object memory_slice(py::handle view, Py_ssize_t start, Py_ssize_t stop) {
  py::object s = py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return ops::item(view, s);
}

// The reserved result of a decode, in the kind asked for.
class Plaintext {
 public:
  Plaintext(Py_ssize_t size, const Plain& plain) {
    // A small payload's copy costs nothing worth a bytearray's handover.
    if (!plain.bytearray || size < kLargePayload) {
      bytes_ = std::make_unique<BytesBuilder>(size);
      return;
    }
    lead_ = std::clamp<Py_ssize_t>(plain.lead, 0, 64);
    array_ = ops::steal(PyByteArray_FromStringAndSize(nullptr, lead_ + size));
    advise_huge_pages(PyByteArray_AS_STRING(array_.ptr()), lead_ + size);
    view_ = ops::steal(PyMemoryView_FromObject(array_.ptr()));
  }

  // Where the result's bytes go, while it is being filled.
  char* data() { return bytes_ ? bytes_->data() : PyByteArray_AS_STRING(array_.ptr()) + lead_; }
  bool is_bytearray() const { return !bytes_; }

  py::object window(Py_ssize_t start, Py_ssize_t stop) {
    return bytes_ ? bytes_->window(start, stop) : memory_slice(view_, lead_ + start, lead_ + stop);
  }

  // The result, once the windows are no longer in use (the hash has
  // finished with them); a bytearray whose windows someone kept is copied,
  // so that whoever takes it over can resize it.
  py::object finish(Py_ssize_t size) {
    if (bytes_) return bytes_->finish(size);
    view_ = py::object();
    if (reinterpret_cast<PyByteArrayObject*>(array_.ptr())->ob_exports != 0)
      return ops::steal(PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(array_.ptr()) + lead_, size));
    if (lead_ > 0 && PySequence_DelSlice(array_.ptr(), 0, lead_) < 0) throw py::error_already_set();
    return std::move(array_);
  }

 private:
  std::unique_ptr<BytesBuilder> bytes_;
  py::object array_, view_;
  Py_ssize_t lead_ = 0;
};

}  // namespace

std::optional<Hashed> decode_hashed(py::handle hashlib, py::handle readinto, Py_ssize_t size, const Plain& plain) {
  Plaintext out(size, plain);
  py::object hash = hashlib.attr("sha256")();
  {
    PageMapper mapping(out.data(), size);
    HashThread hashing(hash.attr("update"), size >= kLargePayload);
    Py_ssize_t pos = 0;
    while (pos < size) {
      Py_ssize_t want = std::min(kDecodeChunk, size - pos);
      py::object window = out.window(pos, pos + want);
      Py_ssize_t got = ops::as_size(ops::call(readinto, window));
      if (got <= 0 || got > want) return std::nullopt;
      hashing.add(got == want ? window : out.window(pos, pos + got));
      pos += got;
      mapping.filled(pos);
    }
    // The payload must end here (a frame's checksum, if it has one, is
    // verified on the way): content beyond the claim is damage.
    py::object probe = ops::steal(PyByteArray_FromStringAndSize(nullptr, 1));
    if (ops::as_size(ops::call(readinto, probe)) != 0) return std::nullopt;
    if (plain.while_hashing && out.is_bytearray()) plain.while_hashing(out.data(), size);
    hashing.finish();
  }
  py::object digest = hash.attr("hexdigest")();
  return Hashed{out.finish(size), std::move(digest)};
}

}  // namespace zemlon::dump
