// Store calls made as tasks of an fsspec file system's event loop, whose
// outcome reaches the caller without any Python code running on the caller's
// thread while it waits: a signal handler then cannot raise in the middle of
// a wait whose outcome must be known (a completion sent is published or
// not), and a call the caller gives up on is cancelled on the loop, not left
// to run through all of its retries.
#pragma once

#include "core/native_function.hpp"
#include "core/worker.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace zemlon::dump::store {

// Wakes whoever waits for any of several calls.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
};

// One call's outcome. Its Python references are touched only with the GIL;
// `done` is set under the wakeup's lock once the outcome is there.
struct LoopCall {
  explicit LoopCall(std::shared_ptr<Wakeup> w) : wakeup(std::move(w)) {}
  ~LoopCall();
  LoopCall(const LoopCall&) = delete;
  LoopCall& operator=(const LoopCall&) = delete;

  std::shared_ptr<Wakeup> wakeup;
  PyObject* task = nullptr;    // the loop's task, once started
  bool cancelled = false;      // asked, with the GIL
  PyObject* result = nullptr;  // owned
  PyObject* error = nullptr;   // owned
  bool done = false;           // under wakeup->mutex

  bool finished();
};

// With the GIL: starts `coro` (a coroutine object) on `loop`.
std::shared_ptr<LoopCall> start_on_loop(py::handle loop, py::object coro, std::shared_ptr<Wakeup> wakeup);

// With the GIL: asks the loop to cancel the call; its outcome follows.
void cancel(py::handle loop, LoopCall& call);

// With the GIL, for a finished call: its result, or its error raised.
py::object outcome_of(const std::shared_ptr<LoopCall>& call);

// How often a wait looks at signals (and at a reason to give up).
constexpr std::chrono::milliseconds kSignalCheck = worker::kSlice;

using Signals = worker::Signals;

// With the GIL, which it gives up while it waits: until `ready()` (called
// under the wakeup's lock) or `deadline`, as the worker facility waits
// (core/worker.hpp). With Signals::kChecked a signal handler runs every
// kSignalCheck and its exception ends the wait; with kDeferred no handler
// runs here, and a signal waits for the caller's next check. Returns
// whether `ready()` held.
bool wait_for_calls(Wakeup& wakeup, Signals signals, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// With the GIL, on a thread of the caller's own: the outcome of `coro` run
// on `loop`, cancelled (and then CancelledError) once `give_up()` holds,
// which is asked every kSignalCheck.
py::object await_on_loop(py::handle loop, py::object coro, const std::function<bool()>& give_up);

}  // namespace zemlon::dump::store
