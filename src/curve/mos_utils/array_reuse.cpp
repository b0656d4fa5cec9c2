// Large numpy arrays made while a batch of devices is predicted come from
// blocks freed earlier in the same call, in processes whose environment fixed
// glibc's mmap threshold.
//
// A model's predict on the stacked rows of a batch makes arrays of megabytes
// (activations, transformed inputs, prediction matrices) and frees them again,
// every curve and every submodel. Where MALLOC_TRIM_THRESHOLD_ or one of its
// siblings is set (Distributed sets it in every worker process), glibc serves
// every block above 128 KiB from a fresh mapping and unmaps it when freed, so
// each of these arrays is page-faulted and zeroed by the kernel anew: about a
// quarter of a worker's time with neural networks. Elsewhere glibc's threshold
// grows and its heap reuses the blocks already, better than a pool would.
// numpy lets a caller choose the allocator of the arrays its own context makes
// (a context variable), so for the duration of the batched predictions the
// arrays of this thread's context come from here: freed large blocks are kept
// and handed out again for requests that fit them, and all of them are given
// back when the last such call ends, so the process still returns its memory
// between calls as that setting asks. Arrays that outlive the call free
// through here, straight to the system. The arithmetic is untouched: only the
// addresses of the arrays change, and blocks keep malloc's alignment.
#include "curve/mos_utils/devices.hpp"
#include "curve/mos_utils/numpy_api.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace zemlon::mos_utils::devices {

using namespace ops;

namespace {

// Every block starts with its capacity; 16 bytes keep malloc's alignment.
struct alignas(16) Header {
  std::size_t capacity;
};
constexpr std::size_t kKept = 256 * 1024;                         // smaller blocks go straight back
constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 30;       // beyond this, freed blocks go back too

std::mutex pool_mutex;
std::multimap<std::size_t, void*> pool;  // capacity -> block (its header)
std::size_t pool_bytes = 0;
int active_calls = 0;

void* user(Header* h) { return reinterpret_cast<char*>(h) + sizeof(Header); }
Header* header(void* p) { return reinterpret_cast<Header*>(reinterpret_cast<char*>(p) - sizeof(Header)); }

// numpy's own allocator asks for huge pages on arrays of 4 MiB and more:
// one fault per 2 MiB instead of one per 4 KiB.
void advise_huge_pages(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < (std::size_t{1} << 22)) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t aligned = (start + page - 1) / page * page;
  std::uintptr_t end = (start + size) / page * page;
  if (end > aligned) madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

Header* with_header(void* block, std::size_t size) {
  if (!block) return nullptr;
  auto* h = static_cast<Header*>(block);
  h->capacity = size;
  advise_huge_pages(block, sizeof(Header) + size);
  return h;
}

void* fresh(std::size_t size) {
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  Header* h = with_header(std::malloc(sizeof(Header) + (size ? size : 1)), size);
  return h ? user(h) : nullptr;
}

// A kept block that fits `size` without wasting more than half of itself.
void* reused(std::size_t size) {
  if (size < kKept) return nullptr;
  std::lock_guard<std::mutex> lock(pool_mutex);
  auto it = pool.lower_bound(size);
  if (it == pool.end() || it->first / 2 > size) return nullptr;
  auto* h = static_cast<Header*>(it->second);
  pool_bytes -= it->first;
  pool.erase(it);
  return user(h);
}

void* pool_malloc(void*, std::size_t size) {
  if (void* p = reused(size)) return p;
  return fresh(size);
}

void* pool_calloc(void*, std::size_t nelem, std::size_t elsize) {
  if (elsize != 0 && nelem > SIZE_MAX / elsize) return nullptr;
  std::size_t size = nelem * elsize;
  if (void* p = reused(size)) {
    std::memset(p, 0, size);
    return p;
  }
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  Header* h = with_header(std::calloc(1, sizeof(Header) + (size ? size : 1)), size);
  return h ? user(h) : nullptr;
}

void pool_free(void*, void* p, std::size_t) {
  if (!p) return;
  Header* h = header(p);
  std::size_t capacity = h->capacity;
  if (capacity >= kKept) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (active_calls > 0 && pool_bytes + capacity <= kMaxKeptBytes) {
      pool.emplace(capacity, h);
      pool_bytes += capacity;
      return;
    }
  }
  std::free(h);
}

void* pool_realloc(void* ctx, void* p, std::size_t new_size) {
  if (!p) return pool_malloc(ctx, new_size);
  Header* h = header(p);
  if (new_size <= h->capacity && new_size >= h->capacity / 2) return p;
  void* q = pool_malloc(ctx, new_size);
  if (!q) return nullptr;
  std::memcpy(q, p, new_size < h->capacity ? new_size : h->capacity);
  pool_free(ctx, p, h->capacity);
  return q;
}

PyDataMem_Handler handler = [] {
  PyDataMem_Handler h{};
  std::strncpy(h.name, "zemlon_batch_arrays", sizeof(h.name) - 1);
  h.version = 1;
  h.allocator = PyDataMemAllocator{nullptr, pool_malloc, pool_calloc, pool_realloc, pool_free};
  return h;
}();

// Whether the environment fixed glibc's mmap threshold: setting any of these
// turns off the threshold's growth, by which glibc otherwise comes to serve
// repeated large blocks from its heap without new page faults.
bool fixed_mmap_threshold() {
  static const bool fixed = [] {
    for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_MMAP_MAX_"})
      if (std::getenv(name)) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables) return false;
    for (const char* name : {"glibc.malloc.trim_threshold", "glibc.malloc.top_pad", "glibc.malloc.mmap_threshold",
                             "glibc.malloc.mmap_max"})
      if (std::strstr(tunables, name)) return true;
    return false;
  }();
  return fixed;
}

}  // namespace

ReusedArrays::ReusedArrays(const Call&) {
  if (!fixed_mmap_threshold()) return;
  // The capsule refers to the handler, which lives as long as the process:
  // arrays made now keep it as their allocator after this call.
  py::object capsule = steal(PyCapsule_New(&handler, "mem_handler", nullptr));
  PyObject* previous = PyDataMem_SetHandler(capsule.ptr());
  if (!previous) throw py::error_already_set();
  previous_ = steal(previous);
  std::lock_guard<std::mutex> lock(pool_mutex);
  ++active_calls;
}

ReusedArrays::~ReusedArrays() {
  if (!previous_) return;
  PyObject* pending = PyErr_GetRaisedException();
  if (PyObject* mine = PyDataMem_SetHandler(previous_.ptr())) Py_DECREF(mine);
  else PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
  std::multimap<std::size_t, void*> released;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (--active_calls == 0) {
      released.swap(pool);
      pool_bytes = 0;
    }
  }
  for (auto& [capacity, block] : released) std::free(block);
}

}  // namespace zemlon::mos_utils::devices
