#include "core/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)  // libstdc++ names the unwind of an ending thread; libc++abi has no such type
#include <cxxabi.h>
#endif

namespace zemlon::worker {

unsigned hardware_threads() { return std::max(std::thread::hardware_concurrency(), 1u); }

// ---- the failure slot -------------------------------------------------------

Failure::~Failure() { Py_XDECREF(exception_); }

void Failure::set_errno(int code) {
  if (code == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!errno_ && !exception_ && !cpp_) errno_ = code;
}

void Failure::set_python() {
  PyObject* error = PyErr_GetRaisedException();
  if (error == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!errno_ && !exception_ && !cpp_) {
      exception_ = error;
      return;
    }
  }
  Py_DECREF(error);
}

void Failure::set_current() {
  std::exception_ptr current = std::current_exception();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!errno_ && !exception_ && !cpp_) cpp_ = std::move(current);
}

bool Failure::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errno_ || exception_ || cpp_;
}

int Failure::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errno_;
}

void Failure::raise() const {
  int code;
  PyObject* exception;
  std::exception_ptr cpp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    code = errno_;
    exception = exception_;
    cpp = cpp_;
  }
  if (cpp) std::rethrow_exception(cpp);
  if (exception != nullptr) {
    PyErr_SetRaisedException(Py_NewRef(exception));
    throw py::error_already_set();
  }
  if (code != 0) {
    errno = code;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
}

// ---- waiting ----------------------------------------------------------------

bool wait(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready, Signals signals,
          std::chrono::steady_clock::time_point deadline) {
  if (signals == Signals::kDeferred && deadline == std::chrono::steady_clock::time_point::max()) {
    // Nothing to look at between slices: one wait, woken only by the job.
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, ready);
    }
    Py_END_ALLOW_THREADS
    return true;
  }
  for (;;) {
    bool done = false;
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock<std::mutex> lock(mutex);
      auto until = std::min(deadline, std::chrono::steady_clock::now() + kSlice);
      done = changed.wait_until(lock, until, ready);
    }
    Py_END_ALLOW_THREADS
    if (done) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (signals == Signals::kChecked && PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

bool wait_holding(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready,
                  std::chrono::steady_clock::time_point& deadline, PyObject*& held, std::chrono::milliseconds grace) {
  for (;;) {
    auto step = std::min(deadline, std::chrono::steady_clock::now() + kSlice);
    if (wait(mutex, changed, ready, Signals::kDeferred, step)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (held == nullptr && PyErr_CheckSignals() < 0) {
      held = PyErr_GetRaisedException();
      deadline = std::chrono::steady_clock::now() + grace;
    }
  }
}

// ---- one job ----------------------------------------------------------------

Job::~Job() {
  cancel();
  join(Wait::kHeld);
}

bool Job::cancelled() const { return cancelled_.load() || (gil_ == Gil::kTakes && Py_IsFinalizing()); }

bool Job::start(Gil gil, std::function<void()> body) {
  if (thread_.joinable()) return false;
  gil_ = gil;
  if (gil == Gil::kTakes) {
    // A thread started now would never get the GIL: the caller does the work.
    if (Py_IsFinalizing()) return false;
    interpreter_ = PyThreadState_GetInterpreter(PyThreadState_Get());
  }
  try {
    thread_ = std::thread([this, body = std::move(body)] { run(body); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Job::run(const std::function<void()>& body) {
  try {
    body();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (pthread_exit): that goes on.
    throw;
#endif
  } catch (...) {
    failure_.set_current();
  }
  if (state_ != nullptr && !Py_IsFinalizing()) {
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
  }
  // Once the interpreter finalizes, the thread state is left to it.
  state_ = nullptr;
}

bool Job::with_gil(const std::function<void()>& f) {
  if (Py_IsFinalizing()) return false;
  if (state_ == nullptr) {
    state_ = PyThreadState_New(interpreter_);
    if (state_ == nullptr) return false;
  }
  // Should finalization begin meanwhile, the interpreter ends this thread
  // inside the call, before it touches anything.
  PyEval_RestoreThread(state_);
  try {
    f();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended, and holds no GIL to give back
#endif
  } catch (...) {
    state_ = PyEval_SaveThread();
    throw;
  }
  state_ = PyEval_SaveThread();
  return true;
}

void Job::join(Wait how) {
  if (!thread_.joinable()) return;
  if (how == Wait::kFree || gil_ == Gil::kTakes) {
    Py_BEGIN_ALLOW_THREADS thread_.join();
    Py_END_ALLOW_THREADS
  } else {
    thread_.join();
  }
}

bool Job::wait(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready,
               Signals signals, std::chrono::steady_clock::time_point deadline) {
  try {
    return worker::wait(mutex, changed, ready, signals, deadline);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      cancel();
    }
    changed.notify_all();
    throw;
  }
}

// ---- fork-join --------------------------------------------------------------

void fork_join(int threads, std::size_t tasks, const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  Failure failure;  // holds C++ exceptions only: the tasks touch no Python
  auto work = [&] {
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < tasks;) {
      try {
        f(i);
      } catch (...) {
        failure.set_current();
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
  failure.raise();
}

// ---- jobs that outlive their caller -----------------------------------------

namespace {

struct Behind {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::vector<Entry> running;  // under mutex

  // At exit, after the interpreter: what is still running is waited for, so
  // that no thread of ours is left when the process ends.
  ~Behind() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Entry& e : running)
      if (e.thread.joinable()) e.thread.join();
    running.clear();
  }

  // Under mutex: joins the ones that have ended.
  void reap() {
    std::erase_if(running, [](Entry& e) {
      if (!e.done->load()) return false;
      e.thread.join();
      return true;
    });
  }
};

Behind& behind_jobs() {
  static Behind jobs;
  return jobs;
}

// A forked child has none of its parent's threads: it forgets them.
void forget_in_child() {
  Behind& jobs = behind_jobs();
  // The lock may have been held by a thread that the child does not have.
  new (&jobs.mutex) std::mutex;
  for (Behind::Entry& e : jobs.running) new (&e.thread) std::thread;  // their handles name no thread here
  jobs.running.clear();
}

}  // namespace

void behind(std::function<void()> body) {
  static const bool registered = (pthread_atfork(nullptr, nullptr, forget_in_child), true);
  (void)registered;
  Behind& jobs = behind_jobs();
  std::lock_guard<std::mutex> lock(jobs.mutex);
  jobs.reap();
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs.running.reserve(jobs.running.size() + 1);
    jobs.running.push_back({std::thread([body, done] {
                              body();
                              done->store(true);
                            }),
                            done});
    return;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  body();
}

}  // namespace zemlon::worker
