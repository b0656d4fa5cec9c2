#include "utils/dump/pickle_adopt.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/ops.hpp"

namespace zemlon::dump {
namespace {

constexpr unsigned char kNextBuffer = 0x97;
// The address alignment of the adopted bytes: what the allocator gives the
// unpickler's own bytearrays, which array libraries rely on.
constexpr std::uintptr_t kAlign = 16;

// The offset in its payload, modulo kAlign, of the last buffer handed over.
std::atomic<Py_ssize_t> g_last_phase{0};

struct Adoptable {
  Py_ssize_t op;     // offset of the BYTEARRAY8 opcode
  Py_ssize_t start;  // its bytes
  Py_ssize_t length;
  Py_ssize_t end;    // just past STOP
};

// Walks the opcodes up to STOP as the unpickler reads them, without running
// any: the largest BYTEARRAY8 outside every frame. Nothing where the walk
// meets an opcode it does not know, a NEXT_BUFFER (the stream already takes
// buffers out of band), or the end of the data before STOP: those streams
// are unpickled as they are.
std::optional<Adoptable> largest_bytearray(const unsigned char* p, Py_ssize_t n) {
  Py_ssize_t at = 0, frame_end = 0;
  std::optional<Adoptable> best;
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
        if (best) best->end = at;
        return best;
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
      case 'B': case 'T': case 'X': case 0x8b: ok = counted(4); break;
      case 0x8d: case 0x8e: ok = counted(8); break;
      case 'F': case 'I': case 'L': case 'P': case 'S': case 'V': case 'g': case 'p': ok = line(); break;
      case 'c': case 'i': ok = line() && line(); break;
      case 0x95: {  // FRAME: the opcodes of the next k bytes are framed
        std::uint64_t k = 0;
        ok = uint(8, k) && k <= left();
        if (ok) frame_end = std::max(frame_end, at + static_cast<Py_ssize_t>(k));
        break;
      }
      case 0x96: {  // BYTEARRAY8
        std::uint64_t k = 0;
        ok = uint(8, k) && k <= left();
        if (ok && op_at >= frame_end && (!best || static_cast<Py_ssize_t>(k) > best->length))
          best = Adoptable{op_at, at, static_cast<Py_ssize_t>(k), 0};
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

}  // namespace

Py_ssize_t adoption_lead() {
  const auto align = static_cast<Py_ssize_t>(kAlign);
  return (align - g_last_phase.load()) % align;
}

bool real_pickle(py::handle pickle) {
  py::object own = loaded_module("pickle"), accelerated = loaded_module("_pickle");
  if (!own || !accelerated || own.ptr() != pickle.ptr()) return false;
  py::object loads = optional_attr(pickle, "loads");
  return loads && loads.ptr() == optional_attr(accelerated, "loads").ptr();
}

py::object loads_adopting(py::handle pickle, py::object payload) {
  py::object loads = pickle.attr("loads");
  auto* array = reinterpret_cast<PyByteArrayObject*>(payload.ptr());
  const Py_ssize_t n = PyByteArray_GET_SIZE(payload.ptr());
  auto* p = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(payload.ptr()));
  // The C unpickler reads any buffer as it reads bytes, copying out of it
  // whatever it builds.
  auto as_bytes = [&] { return ops::call(loads, payload); };
  std::optional<Adoptable> found;
  if (Py_REFCNT(payload.ptr()) == 1 && array->ob_exports == 0) found = largest_bytearray(p, n);
  // The rest of the stream is copied, and the trimmed bytearray keeps the
  // payload's memory: both are bounded by this share.
  if (!found || n - found->length > n / 8) return as_bytes();
  const Adoptable a = *found;
  // The bytes move down to an aligned address inside what precedes them
  // (the opcode's own header at least), which the new stream no longer
  // needs; the bytearray is then cut to them (cutting its front only moves
  // its start, and its end only its size).
  Py_ssize_t start = a.start;
  const auto misaligned = static_cast<Py_ssize_t>(reinterpret_cast<std::uintptr_t>(p + start) % kAlign);
  if (misaligned > start) return as_bytes();
  g_last_phase = a.start % static_cast<Py_ssize_t>(kAlign);

  const Py_ssize_t tail = a.end - (a.start + a.length);
  py::object stream = ops::steal(PyBytes_FromStringAndSize(nullptr, a.op + 1 + tail));
  char* s = PyBytes_AS_STRING(stream.ptr());
  std::memcpy(s, p, static_cast<std::size_t>(a.op));
  s[a.op] = static_cast<char>(kNextBuffer);
  std::memcpy(s + a.op + 1, p + a.start + a.length, static_cast<std::size_t>(tail));
  if (misaligned != 0) {
    std::memmove(p + start - misaligned, p + start, static_cast<std::size_t>(a.length));
    start -= misaligned;
  }
  if (PySequence_DelSlice(payload.ptr(), start + a.length, n) < 0 || PySequence_DelSlice(payload.ptr(), 0, start) < 0)
    throw py::error_already_set();
  py::tuple buffers = py::make_tuple(std::move(payload));
  payload = py::object();
  return loads(stream, py::arg("buffers") = buffers);
}

}  // namespace zemlon::dump
