#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zemlon::parallel {

int threads_for(long n_jobs) {
  long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  long n = n_jobs > 0 ? n_jobs : cores + 1 + n_jobs;
  return static_cast<int>(std::clamp(n, 1L, 1024L));
}

void run(int threads, std::size_t tasks, const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < tasks;) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  std::size_t helpers = std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads - 1) : 0,
                                              tasks > 1 ? tasks - 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  try {
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
  } catch (...) {
    // Too few threads could be started: the ones running and the caller share the tasks.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace zemlon::parallel
