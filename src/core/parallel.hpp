// A fork-join pool for pure C++ work: run(tasks, f) calls f(i) for every i in
// [0, tasks) on up to `threads` threads (the caller's among them) and returns
// once all are done: a fork-join of the worker facility (core/worker.hpp).
// The workers touch no Python object and live only for the one call, so
// nothing of theirs outlives the call or meets a finalising interpreter. The
// first exception a task throws is rethrown on the caller's thread after
// every worker has stopped taking tasks.
#pragma once

#include <cstddef>
#include <functional>

namespace zemlon::parallel {

// The number of threads that n_jobs asks for: n_jobs itself when positive,
// all cores plus one minus |n_jobs| when negative (-1 is all cores), at least one.
int threads_for(long n_jobs);

void run(int threads, std::size_t tasks, const std::function<void(std::size_t)>& f);

}  // namespace zemlon::parallel
