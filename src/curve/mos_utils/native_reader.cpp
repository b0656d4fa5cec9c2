// Re-reading what a compiled program was read from.
#include "curve/mos_utils/native_reader.hpp"

namespace zemlon::mos_utils::native {

using namespace ops;

// Hashes n bytes from seed h. Each 32-byte block feeds one 8-byte word to each of four lanes, and
// the remaining bytes go into lane 0 one at a time; for n = 40 that is one block and eight tail
// bytes.
std::uint64_t digest(const void* data, std::size_t n, std::uint64_t h) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t lanes[4] = {h, h ^ 0x9e3779b97f4a7c15ull, h ^ 0xbf58476d1ce4e5b9ull, h ^ 0x94d049bb133111ebull};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      // memcpy reads the word with no alignment requirement on p.
      std::memcpy(&w, p + i + 8 * l, 8);
      lanes[l] = (lanes[l] ^ w) * 0x100000001b3ull;
    }
  for (; i < n; ++i) lanes[0] = (lanes[0] ^ p[i]) * 0x100000001b3ull;
  // The lanes are combined with distinct multipliers, and the byte count n is mixed in as well.
  return lanes[0] ^ (lanes[1] * 3) ^ (lanes[2] * 5) ^ (lanes[3] * 7) ^ n;
}

// True only if every recorded read still gives the same result: the identical object for an
// attribute or item, the same count for a length, and the same type object for a type. A read with
// no owner is taken on root.
bool Reader::unchanged(const std::vector<Read>& reads, py::handle root) {
  for (const Read& read : reads) {
    Read r = read;
    if (!r.owner) r.owner = py::reinterpret_borrow<py::object>(root);
    switch (r.kind) {
      case Read::attr: {
        PyObject* v = nullptr;
        // Returns 1 when found, 0 when absent and -1 on error; an absence or an error counts as a
        // change.
        int found = PyObject_GetOptionalAttr(r.owner.ptr(), r.key.ptr(), &v);
        if (found <= 0) return false;
        bool same = v == r.value.ptr();
        Py_DECREF(v);
        if (!same) return false;
        break;
      }
      case Read::item: {
        PyObject* v = PyObject_GetItem(r.owner.ptr(), r.key.ptr());
        if (v == nullptr) return false;
        bool same = v == r.value.ptr();
        Py_DECREF(v);
        if (!same) return false;
        break;
      }
      case Read::length:
        if (PyObject_Length(r.owner.ptr()) != r.n) return false;
        break;
      case Read::type:
        if (reinterpret_cast<PyObject*>(Py_TYPE(r.owner.ptr())) != r.value.ptr()) return false;
        break;
      case Read::class_attr: {
        py::object now = class_attribute(r.owner, py::str(r.key).cast<std::string>().c_str());
        if (now.ptr() != r.value.ptr()) return false;
        break;
      }
      case Read::not_in_dict: {
        // The key must still be absent from the object's instance dictionary.
        py::object dict = steal(PyObject_GenericGetDict(r.owner.ptr(), nullptr));
        if (contains(dict, r.key)) return false;
        break;
      }
      case Read::array: {
        // A nonzero n marks the array as read through an attribute, and zero marks it as read
        // through an item.
        py::object value =
            r.n ? py::reinterpret_steal<py::object>(PyObject_GetAttr(r.owner.ptr(), r.key.ptr()))
                : py::reinterpret_steal<py::object>(PyObject_GetItem(r.owner.ptr(), r.key.ptr()));
        if (!value) return false;
        auto a = py::reinterpret_borrow<py::array>(value);
        if (Py_TYPE(value.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
        int ndim = static_cast<int>(a.ndim());
        // The value must be exactly an ndarray, and only float64 and int64 arrays are compared
        // against their recorded hash; any other dtype counts as changed.
        bool same = a.dtype().equal(py::dtype::of<double>())          ? same_array<double>(value, ndim, r.hash)
                    : a.dtype().equal(py::dtype::of<std::int64_t>()) ? same_array<std::int64_t>(value, ndim, r.hash)
                                                                      : false;
        if (!same) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace zemlon::mos_utils::native
