// The one place that starts native threads. Work that runs beside the
// caller (hashing, reading ahead, writing behind, copying, mapping pages, a
// fork-join over pure C++ tasks) runs here as a job, and every job follows
// the same rules:
//
// - Failure: a job's failure is kept in one slot (an errno, a Python
//   exception, or a C++ exception) and raised on the caller's thread, with
//   the GIL, as the caller would have raised it had it done the work itself.
// - GIL: a job runs without the GIL. A job that calls into Python says so
//   when it starts (Gil::kTakes) and takes the GIL only through with_gil(),
//   which refuses once the interpreter is finalizing. Such a job is not
//   started at all while the interpreter finalizes: the caller then does the
//   work itself, as it does where no thread can be started.
// - Shutdown: no job touches Python once finalization has started. A job
//   that asks for the GIL just as it starts is ended by the interpreter in
//   the call itself (see unwind_barrier.S), its frames left as they are. A
//   job started to outlive its caller (behind()) is tracked and joined
//   before the process exits, never left as a free thread.
// - Waiting: the caller waits with the GIL released, in slices; between
//   them it runs the signal handlers where the job can be given up midway
//   (Signals::kChecked). A job that cannot stop midway (an outcome that must
//   be known) is waited for with Signals::kDeferred. An exception that ends
//   a wait cancels the job before it reaches the caller.
// - Cancellation: each job has a token that its body checks between steps.
#pragma once

#include "core/python.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace zemlon::worker {

// The number of hardware threads, at least one.
unsigned hardware_threads();

// Where a job's failure waits for the caller. The first failure is kept,
// later ones are dropped. Its Python reference is released with the GIL
// (the owner's destructor runs with it).
class Failure {
 public:
  Failure() = default;
  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;
  ~Failure();

  // On any thread: a failed system call's errno (0 is no failure).
  void set_errno(int code);
  // With the GIL: the Python exception in flight, taken out of the thread.
  void set_python();
  // On any thread, in a catch block: the exception being handled.
  void set_current();

  bool failed() const;
  int error() const;

  // With the GIL, on the caller's thread: raises the failure (OSError with
  // the errno and its text, the Python exception itself, or the C++
  // exception rethrown); nothing when there is none. The slot keeps it.
  void raise() const;

 private:
  mutable std::mutex mutex_;
  int errno_ = 0;
  PyObject* exception_ = nullptr;  // owned
  std::exception_ptr cpp_;
};

// Whether a job calls into Python.
enum class Gil { kNever, kTakes };

// How a wait treats signals: their handlers run every slice, and what they
// raise ends the wait; or they wait for the caller's next check.
enum class Signals { kChecked, kDeferred };

// How long a wait runs without looking at signals.
constexpr std::chrono::milliseconds kSlice{50};

// With the GIL, which it gives up while it waits: until `ready()` (called
// under `mutex`) holds or `deadline` passes. Returns whether `ready()` held.
bool wait(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready, Signals signals,
          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The same wait for an outcome that must be known: the signal handlers run
// every slice, but what the first of them raises is held in `held` (an
// owned reference, for the caller to raise once the outcome is in) and the
// wait goes on, with `deadline` brought to at most `grace` away. Returns
// whether `ready()` held; false once `deadline` passed.
bool wait_holding(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready,
                  std::chrono::steady_clock::time_point& deadline, PyObject*& held, std::chrono::milliseconds grace);

// One job on a native thread of its own, owned by the caller that started
// it: the destructor cancels it and waits for it (with the GIL, like every
// other member but those marked otherwise).
class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  // Starts `body` on a thread of its own; false, with nothing started, where
  // no thread can be started or (Gil::kTakes) the interpreter finalizes. A
  // job is started once. What `body` throws lands in failure().
  bool start(Gil gil, std::function<void()> body);
  bool started() const { return thread_.joinable(); }

  // Any thread: asks the job to stop at its next check.
  void cancel() { cancelled_.store(true); }
  // The job's token: cancelled, or (Gil::kTakes) the interpreter finalizes.
  bool cancelled() const;

  Failure& failure() { return failure_; }

  // On the job's thread: runs `f` with the GIL, unless the interpreter
  // finalizes (false, `f` not run). Exceptions pass through with the GIL
  // given back first.
  bool with_gil(const std::function<void()>& f);

  // Waits for the job to end. With Wait::kFree the GIL is given up while it
  // waits (always, for a job that takes the GIL); kHeld keeps it, for a job
  // whose end is a short step away (it has been cancelled, or never blocks).
  enum class Wait { kFree, kHeld };
  void join(Wait how = Wait::kFree);

  // A wait (above) on the job's own condition; an exception ends the wait,
  // and it cancels the job before it reaches the caller.
  bool wait(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready, Signals signals,
            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  void run(const std::function<void()>& body);

  Gil gil_ = Gil::kNever;
  PyInterpreterState* interpreter_ = nullptr;
  PyThreadState* state_ = nullptr;  // the job's own, made on first with_gil
  std::atomic<bool> cancelled_{false};
  Failure failure_;
  std::thread thread_;
};

// Without the GIL: f(i) for every i in [0, tasks), on up to `threads`
// threads, the caller's among them; returns once every task is done. The
// tasks touch no Python object. The first exception a task throws stops the
// others from taking new tasks and is rethrown here once all have stopped.
void fork_join(int threads, std::size_t tasks, const std::function<void(std::size_t)>& f);

// `body` (no Python, no GIL, short) on a thread of its own that the caller
// does not wait for: the close of a descriptor whose last close frees a
// large file, say. Run here where no thread can be started. Such jobs are
// tracked and joined before the process exits.
void behind(std::function<void()> body);

}  // namespace zemlon::worker
