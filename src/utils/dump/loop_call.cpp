/*
 * Runs a coroutine on an asyncio loop owned by another thread and makes the calling thread wait
 * for it. start_on_loop hands `begin` to the loop with call_soon_threadsafe; on the loop's thread,
 * `begin` creates the task and attaches on_done. Both callbacks hold the shared LoopCall, store
 * the result or error in it, and set done under the Wakeup mutex before notifying. await_on_loop
 * waits in kSignalCheck slices, asking give_up between them. On giving up, it cancels the call and
 * waits at most two more seconds for it to end.
 */
#include "utils/dump/loop_call.hpp"

#include <algorithm>

#include "core/ops.hpp"

namespace zemlon::dump::store {
namespace {

// With the GIL, on the loop's thread: the call's outcome is in.
void finish(LoopCall& call) {
  {
    // Setting done under the same mutex the waiter uses keeps the change from falling between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(call.wakeup->mutex);
    call.done = true;
  }
  call.wakeup->changed.notify_all();
}

// With the GIL, on the loop's thread: whatever ended the call, as its error.
void fail(LoopCall& call) {
  set_python_error_from_current_exception();
  PyObject* error = PyErr_GetRaisedException();
  // The first error recorded is kept; a later one is released.
  if (call.error == nullptr)
    call.error = error;
  else
    Py_XDECREF(error);
  finish(call);
}

}  // namespace

LoopCall::~LoopCall() {
  // Dropped by the caller or by the loop's callbacks, both with the GIL.
  Py_XDECREF(task);
  Py_XDECREF(result);
  Py_XDECREF(error);
}

bool LoopCall::finished() {
  std::lock_guard<std::mutex> lock(wakeup->mutex);
  return done;
}

std::shared_ptr<LoopCall> start_on_loop(py::handle loop, py::object coro, std::shared_ptr<Wakeup> wakeup) {
  auto call = std::make_shared<LoopCall>(std::move(wakeup));
  py::object asyncio = py::module_::import("asyncio");
  // A cancelled task gets a fresh CancelledError. Otherwise the task's exception, if any, takes
  // precedence over its result.
  py::object on_done = py::cpp_function([call, asyncio](py::handle task) {
    try {
      if (ops::truthy(task.attr("cancelled")())) {
        call->error = asyncio.attr("CancelledError")().release().ptr();
      } else {
        py::object error = task.attr("exception")();
        if (!error.is_none())
          call->error = error.release().ptr();
        else
          call->result = task.attr("result")().release().ptr();
      }
      finish(*call);
    } catch (...) {
      fail(*call);
    }
  });
  py::object loop_ref = py::reinterpret_borrow<py::object>(loop);
  py::object begin = py::cpp_function([call, coro, loop_ref, on_done, asyncio]() {
    try {
      // cancel() ran before the loop reached this callback: the coroutine is closed without ever
      // being scheduled.
      if (call->cancelled) {
        coro.attr("close")();
        call->error = asyncio.attr("CancelledError")().release().ptr();
        finish(*call);
        return;
      }
      py::object task = loop_ref.attr("create_task")(coro);
      // Kept as an owned reference, so cancel can reach the task from the waiting thread; the
      // destructor drops it.
      call->task = py::object(task).release().ptr();
      task.attr("add_done_callback")(on_done);
    } catch (...) {
      fail(*call);
    }
  });
  try {
    loop.attr("call_soon_threadsafe")(begin);
  } catch (py::error_already_set&) {
    // `begin` will never run, so the coroutine is closed here instead.
    coro.attr("close")();
    throw;
  }
  return call;
}

void cancel(py::handle loop, LoopCall& call) {
  if (call.finished()) return;
  call.cancelled = true;
  if (call.task != nullptr) {
    try {
      // task.cancel is scheduled onto the loop's thread rather than called from the waiting
      // thread.
      loop.attr("call_soon_threadsafe")(py::handle(call.task).attr("cancel"));
    } catch (py::error_already_set&) {
      // A loop that is gone runs nothing more.
    }
  }
}

py::object outcome_of(const std::shared_ptr<LoopCall>& c) {
  if (c->error != nullptr) {
    // A new reference is raised, so the LoopCall keeps its own and outcome_of can be called again.
    PyErr_SetRaisedException(Py_NewRef(c->error));
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(c->result);
}

bool wait_for_calls(Wakeup& wakeup, Signals signals, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point deadline) {
  return worker::wait(wakeup.mutex, wakeup.changed, ready, signals, deadline);
}

py::object await_on_loop(py::handle loop, py::object coro, const std::function<bool()>& give_up) {
  auto wakeup = std::make_shared<Wakeup>();
  std::shared_ptr<LoopCall> call = start_on_loop(loop, std::move(coro), wakeup);
  while (!wait_for_calls(*wakeup, Signals::kDeferred, [&] { return call->done; },
                         std::chrono::steady_clock::now() + kSignalCheck)) {
    // A timed-out slice only gives the caller a chance to give up; otherwise waiting resumes.
    if (!give_up()) continue;
    cancel(loop, *call);
    // A cancelled task ends at its next wait; the caller goes on regardless.
    constexpr std::chrono::seconds kCancelled{2};
    wait_for_calls(*wakeup, Signals::kDeferred, [&] { return call->done; },
                   std::chrono::steady_clock::now() + kCancelled);
    // Still running after two seconds raises TimeoutError. A call that did end falls through to
    // outcome_of, which gives its result or its error, such as CancelledError.
    if (!call->finished()) {
      PyErr_SetString(PyExc_TimeoutError, "a store call that was given up did not end");
      throw py::error_already_set();
    }
    break;
  }
  return outcome_of(call);
}

}  // namespace zemlon::dump::store
