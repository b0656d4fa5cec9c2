#include "utils/dump/file_digest.hpp"

#include "core/ops.hpp"
#include "utils/dump/hash_thread.hpp"
#include "utils/dump/prefetch.hpp"

namespace zemlon::dump {

// What the digest and the streams it hands out share: a stream kept past
// the reading (by whatever the reader called) refuses to read.
struct FileDigest::State {
  py::object hash;
  std::unique_ptr<HashThread> hashing;
  std::function<void(py::handle)> check;
  Py_ssize_t consumed = 0;  // bytes read through a tee, from the start of the file

  void add(py::handle piece) {
    if (!hashing) raise(PyExc_ValueError, "read from a file whose digest was already taken");
    hashing->add(piece);
    consumed += ops::length(piece);
  }
};

namespace {

constexpr Py_ssize_t kPiece = Py_ssize_t{4} << 20;
constexpr const char* kTeeName = "zemlon.file_digest_tee";

struct Tee {
  std::shared_ptr<FileDigest::State> state;
  py::object read;
};

void drop_tee(PyObject* capsule) { delete static_cast<Tee*>(PyCapsule_GetPointer(capsule, kTeeName)); }

PyObject* tee_read(PyObject* capsule, PyObject* args) {
  auto* tee = static_cast<Tee*>(PyCapsule_GetPointer(capsule, kTeeName));
  if (tee == nullptr) return nullptr;
  try {
    // Both held across the call: it runs the stream's code.
    std::shared_ptr<FileDigest::State> state = tee->state;
    py::object read = tee->read;
    py::object piece = ops::steal(PyObject_Call(read.ptr(), args, nullptr));
    if (!piece.is_none()) state->add(piece);
    return piece.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef tee_read_def = {"read", tee_read, METH_VARARGS, nullptr};

}  // namespace

FileDigest::FileDigest(const Call& c, std::function<void(py::handle)> check) : state_(std::make_shared<State>()) {
  state_->hash = c.name("hashlib").attr("sha256")();
  state_->hashing = std::make_unique<HashThread>(state_->hash.attr("update"), true);
  state_->check = std::move(check);
}

FileDigest::~FileDigest() { state_->hashing.reset(); }

py::object FileDigest::tee(py::handle f) {
  auto* tee = new Tee{state_, f.attr("read")};
  PyObject* raw = PyCapsule_New(tee, kTeeName, drop_tee);
  if (raw == nullptr) {
    delete tee;
    throw py::error_already_set();
  }
  py::object capsule = py::reinterpret_steal<py::object>(raw);
  py::dict fields;
  fields["read"] = ops::steal(PyCFunction_New(&tee_read_def, capsule.ptr()));
  // What a reader asks of a stream to learn how much it still holds; none of them reads.
  for (const char* name : {"fileno", "tell", "seek", "seekable"})
    if (py::object method = optional_attr(f, name)) fields[name] = method;
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

void FileDigest::finish(py::handle f, py::object& payload, std::unique_ptr<PayloadPrefetch>& arriving) {
  State& s = *state_;
  if (arriving) {
    {
      py::object read = arriving->source().attr("read");
      for (;;) {
        py::object piece = read(py::int_(kPiece));
        if (ops::length(piece) == 0) break;
        s.add(piece);
      }
    }
    // The stream was left where the payload starts; what follows the payload comes next.
    f.attr("seek")(py::int_(s.consumed));
  }
  py::object read = f.attr("read");
  for (;;) {
    py::object piece = read(py::int_(kPiece));
    if (piece.is_none() || ops::length(piece) == 0) break;
    s.add(piece);
  }
  s.hashing->finish();
  s.hashing.reset();
  // Every window of the arriving payload is hashed and let go: it becomes the payload without a copy.
  if (arriving) {
    payload = arriving->whole();
    arriving.reset();
  }
  s.check(s.hash.attr("hexdigest")());
}

}  // namespace zemlon::dump
