#include "utils/dump/pickle_adopt.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <sched.h>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "core/worker.hpp"

namespace zemlon::dump {
namespace {

constexpr unsigned char kNextBuffer = 0x97;
// The address alignment of the buffers handed over: what the allocator gives
// the unpickler's own bytes and bytearrays, which array libraries rely on.
constexpr std::uintptr_t kAlign = 16;
// From this size up, a bytes or bytearray of the stream is handed over.
constexpr Py_ssize_t kHandOverMin = Py_ssize_t{1} << 20;
// The copies into handed-over objects are shared among this many threads at
// most, in pieces of this size.
constexpr unsigned kCopyThreads = 4;
constexpr std::size_t kCopyPiece = std::size_t{4} << 20;

// The offset in its payload, modulo kAlign, of the last buffer adopted.
std::atomic<Py_ssize_t> g_last_phase{0};

// A BYTEARRAY8, BINBYTES8 or BINBYTES of the stream, outside every frame.
struct Large {
  Py_ssize_t op;  // offset of the opcode; its bytes follow its length
  Py_ssize_t length;
  bool mutable_;  // a bytearray
  int width;      // of the length
  Py_ssize_t start() const { return op + 1 + width; }
};

struct Outline {
  std::vector<Large> large;  // in stream order
  Py_ssize_t end = 0;        // just past STOP, or the end of a frame that runs past it
};

// Walks the opcodes up to STOP as the unpickler reads them, without running
// any: the bytes and bytearrays of at least kHandOverMin outside every frame.
// Nothing where the walk meets an opcode it does not know, a NEXT_BUFFER (the
// stream already takes buffers out of band), or the end of the data before
// STOP: those streams are unpickled as they are.
std::optional<Outline> outline(const unsigned char* p, Py_ssize_t n) {
  Py_ssize_t at = 0, frame_end = 0;
  Outline found;
  auto left = [&] { return static_cast<std::uint64_t>(n - at); };
  // A little-endian unsigned integer of `width` bytes.
  auto uint = [&](int width, std::uint64_t& v) {
    if (left() < static_cast<std::uint64_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
    at += width;
    return true;
  };
  auto skip = [&](std::uint64_t k) {
    if (left() < k) return false;
    at += static_cast<Py_ssize_t>(k);
    return true;
  };
  auto counted = [&](int width) {
    std::uint64_t k = 0;
    return uint(width, k) && skip(k);
  };
  auto line = [&] {
    const void* nl = std::memchr(p + at, '\n', static_cast<std::size_t>(n - at));
    if (nl == nullptr) return false;
    at = static_cast<const unsigned char*>(nl) - p + 1;
    return true;
  };
  while (at < n) {
    const Py_ssize_t op_at = at;
    const unsigned char op = p[at++];
    bool ok = true;
    switch (op) {
      case '.':
        // A frame that runs past STOP is read whole by the unpickler, which
        // refuses a stream that ends inside it: its bytes stay in the stream.
        found.end = std::max(at, frame_end);
        return found;
      case '(': case ')': case '0': case '1': case '2': case 'N': case 'Q': case 'R': case ']': case 'a':
      case 'b': case 'd': case 'e': case 'l': case 'o': case 's': case 't': case 'u': case '}': case 0x81:
      case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90: case 0x91: case 0x92:
      case 0x93: case 0x94: case 0x98:
        break;
      case 'K': case 'h': case 'q': case 0x80: case 0x82: ok = skip(1); break;
      case 'M': case 0x83: ok = skip(2); break;
      case 'J': case 'j': case 'r': case 0x84: ok = skip(4); break;
      case 'G': ok = skip(8); break;
      case 'C': case 'U': case 0x8a: case 0x8c: ok = counted(1); break;
      case 'T': case 'X': case 0x8b: ok = counted(4); break;
      case 0x8d: ok = counted(8); break;
      case 'F': case 'I': case 'L': case 'P': case 'S': case 'V': case 'g': case 'p': ok = line(); break;
      case 'c': case 'i': ok = line() && line(); break;
      case 0x95: {  // FRAME: the opcodes of the next k bytes are framed
        std::uint64_t k = 0;
        ok = uint(8, k) && k <= left();
        if (ok) frame_end = std::max(frame_end, at + static_cast<Py_ssize_t>(k));
        break;
      }
      case 'B': case 0x8e: case 0x96: {  // BINBYTES, BINBYTES8, BYTEARRAY8
        const int width = op == 'B' ? 4 : 8;
        std::uint64_t k = 0;
        ok = uint(width, k) && k <= left();
        if (ok && op_at >= frame_end && k >= static_cast<std::uint64_t>(kHandOverMin))
          found.large.push_back({op_at, static_cast<Py_ssize_t>(k), op == 0x96, width});
        ok = ok && skip(k);
        break;
      }
      default:  // NEXT_BUFFER, or no opcode
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  return std::nullopt;
}

struct Copy {
  char* to;
  const char* from;
  std::size_t length;
};

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  return worker::hardware_threads();
}

// The copies, without the GIL, shared among threads: the first touch of the
// new objects' memory (its page faults) is most of their cost. They touch
// only memory that no other thread can reach: the caller's own payload, and
// objects nobody has seen yet.
void copy_all(const std::vector<Copy>& copies) {
  std::vector<Copy> pieces;
  for (const Copy& c : copies)
    for (std::size_t at = 0; at < c.length; at += kCopyPiece)
      pieces.push_back({c.to + at, c.from + at, std::min(kCopyPiece, c.length - at)});
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>({usable_cpus(), kCopyThreads, pieces.size()}));
  Py_BEGIN_ALLOW_THREADS
  worker::fork_join(static_cast<int>(threads), pieces.size(),
                    [&](std::size_t i) { std::memcpy(pieces[i].to, pieces[i].from, pieces[i].length); });
  Py_END_ALLOW_THREADS
}

// The one bytearray that may keep the payload's memory: nearly all of it.
bool may_be_adopted(const Large& l, Py_ssize_t n) { return l.mutable_ && n - l.length <= n / 8; }

// The objects the large items are copied into: new, empty, on huge pages,
// held here alone (out of the collector's reach, since other threads fill
// them) until they are complete.
py::object new_copy(const Large& l, std::vector<Copy>& copies, const unsigned char* p) {
  py::object o = ops::steal(l.mutable_ ? PyByteArray_FromStringAndSize(nullptr, l.length)
                                       : PyBytes_FromStringAndSize(nullptr, l.length));
  char* to = l.mutable_ ? PyByteArray_AS_STRING(o.ptr()) : PyBytes_AS_STRING(o.ptr());
  advise_huge_pages(to, l.length);
  copies.push_back({to, reinterpret_cast<const char*>(p + l.start()), static_cast<std::size_t>(l.length)});
  return o;
}

}  // namespace

struct EarlyCopies {
  const char* content = nullptr;  // where the payload's bytes were: for identity only
  Py_ssize_t size = 0;
  std::optional<Outline> found;
  std::vector<py::object> copies;  // one per large item; none for one that may be adopted
};

std::shared_ptr<EarlyCopies> copy_early(const char* content, Py_ssize_t size) {
  auto early = std::make_shared<EarlyCopies>();
  early->content = content;
  early->size = size;
  const auto* p = reinterpret_cast<const unsigned char*>(content);
  {
    // The walk allocates only its list of items; the hash's thread needs
    // the GIL meanwhile.
    PyThreadState* saved = PyEval_SaveThread();
    try {
      early->found = outline(p, size);
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
  }
  if (!early->found) return early;
  const std::vector<Large>& large = early->found->large;
  early->copies.resize(large.size());
  std::vector<Copy> copies;
  for (std::size_t i = 0; i < large.size(); ++i)
    if (!may_be_adopted(large[i], size)) early->copies[i] = new_copy(large[i], copies, p);
  copy_all(copies);
  return early;
}

Py_ssize_t adoption_lead() {
  const auto align = static_cast<Py_ssize_t>(kAlign);
  return (align - g_last_phase.load()) % align;
}

py::object loads_adopting(py::handle pickle, py::object payload, std::shared_ptr<EarlyCopies> early) {
  py::object loads = pickle.attr("loads");
  auto* array = reinterpret_cast<PyByteArrayObject*>(payload.ptr());
  const Py_ssize_t n = PyByteArray_GET_SIZE(payload.ptr());
  auto* p = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(payload.ptr()));
  // The C unpickler reads any buffer as it reads bytes, copying out of it
  // whatever it builds.
  if (Py_REFCNT(payload.ptr()) != 1 || array->ob_exports != 0) return ops::call(loads, payload);
  // Copies made before the payload was verified are of these very bytes
  // only where the payload is the bytearray they were made from: nobody
  // else has held it since.
  const bool early_here = early && early->content == reinterpret_cast<const char*>(p) && early->size == n;
  std::optional<Outline> found = early_here ? std::move(early->found) : outline(p, n);
  if (!found || found->large.empty()) return ops::call(loads, payload);
  const std::vector<Large>& large = found->large;

  // A bytearray that is nearly all of the payload keeps the payload's memory
  // (the rest of the stream, at most an eighth, is copied to a new stream);
  // its bytes move down to an aligned address inside what precedes them
  // (its own opcode header at least), which the new stream no longer needs.
  std::ptrdiff_t adopted = -1;
  Py_ssize_t misaligned = 0;
  for (std::size_t i = 0; i < large.size(); ++i) {
    const Large& l = large[i];
    if (!may_be_adopted(l, n)) continue;
    misaligned = static_cast<Py_ssize_t>(reinterpret_cast<std::uintptr_t>(p + l.start()) % kAlign);
    if (misaligned <= l.start()) adopted = static_cast<std::ptrdiff_t>(i);
  }

  // Every other one is copied to an object of its own kind, as the
  // unpickler would copy it, but on huge pages and by several threads
  // (unless that was done while the payload's hash was being taken).
  std::vector<py::object> handed(large.size());
  std::vector<Copy> copies;
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(i) == adopted) continue;
    if (early_here && early->copies[i]) {
      handed[i] = std::move(early->copies[i]);
      continue;
    }
    handed[i] = new_copy(large[i], copies, p);
  }
  copy_all(copies);

  // The stream with each of them replaced by NEXT_BUFFER: in a new bytes
  // object beside an adopted bytearray, otherwise in place, at the front of
  // the payload (whose handed-over bytes are copied by now).
  Py_ssize_t stream_size = found->end + static_cast<Py_ssize_t>(large.size());
  for (const Large& l : large) stream_size -= l.start() - l.op + l.length;
  py::object stream;
  unsigned char* out = p;
  if (adopted >= 0) {
    stream = ops::steal(PyBytes_FromStringAndSize(nullptr, stream_size));
    out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(stream.ptr()));
  }
  Py_ssize_t w = 0, r = 0;
  for (const Large& l : large) {
    std::memmove(out + w, p + r, static_cast<std::size_t>(l.op - r));
    w += l.op - r;
    out[w++] = kNextBuffer;
    r = l.start() + l.length;
  }
  std::memmove(out + w, p + r, static_cast<std::size_t>(found->end - r));

  auto buffers = [&handed] {
    py::tuple t(handed.size());
    for (std::size_t i = 0; i < handed.size(); ++i)
      PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), handed[i].release().ptr());
    return t;
  };
  if (adopted < 0) {
    stream = ops::steal(PyMemoryView_FromObject(payload.ptr()));
    stream = ops::item(stream, py::slice(0, stream_size, 1));
    return loads(stream, py::arg("buffers") = buffers());
  }
  const Large& a = large[static_cast<std::size_t>(adopted)];
  g_last_phase = a.start() % static_cast<Py_ssize_t>(kAlign);
  Py_ssize_t start = a.start();
  if (misaligned != 0) {
    std::memmove(p + start - misaligned, p + start, static_cast<std::size_t>(a.length));
    start -= misaligned;
  }
  // Cutting a bytearray's front only moves its start, and its end only its size.
  if (PySequence_DelSlice(payload.ptr(), start + a.length, n) < 0 || PySequence_DelSlice(payload.ptr(), 0, start) < 0)
    throw py::error_already_set();
  handed[static_cast<std::size_t>(adopted)] = std::move(payload);
  return loads(stream, py::arg("buffers") = buffers());
}

}  // namespace zemlon::dump
