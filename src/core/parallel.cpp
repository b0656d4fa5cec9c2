/*
 * Turns an n_jobs request into a thread count and passes fork-join work on to the worker facility.
 */
#include "core/parallel.hpp"

#include <algorithm>

#include "core/worker.hpp"

namespace zemlon::parallel {

int threads_for(long n_jobs) {
  long cores = static_cast<long>(worker::hardware_threads());
  // With 8 cores, n_jobs -2 gives 8 + 1 - 2 = 7 threads.
  long n = n_jobs > 0 ? n_jobs : cores + 1 + n_jobs;
  return static_cast<int>(std::clamp(n, 1L, 1024L));
}

void run(int threads, std::size_t tasks, const std::function<void(std::size_t)>& f) {
  worker::fork_join(threads, tasks, f);
}

}  // namespace zemlon::parallel
