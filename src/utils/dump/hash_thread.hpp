// HashThread: the SHA-256 (or any hash's update) of a payload taken on a
// thread of its own while the calling thread runs a codec over the same bytes.
#pragma once

#include "core/ops.hpp"
#include "core/worker.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zemlon::dump {

// The SHA-256 of a payload, taken on a thread of its own while the calling
// thread decodes or compresses the same bytes: hashing and the codec both
// release the GIL, so each runs at its own speed instead of taking turns on
// one thread. Chunks are queued in order and hashed in that order. The
// thread is a job of the worker facility that serves one call: it is always
// joined before the call returns or unwinds, and it touches Python objects
// only while it holds the GIL (never once the interpreter finalizes).
class HashThread {
 public:
  // `threaded`: whether the payload is large enough to pay for a thread;
  // otherwise each chunk is hashed on the calling thread when it is added.
  HashThread(py::handle update, bool threaded) : update_(py::reinterpret_borrow<py::object>(update)) {
    // While the interpreter shuts down no job that needs the GIL starts; the
    // chunks are then hashed on the calling thread, as they are where no
    // thread can be started.
    if (threaded) job_.start(worker::Gil::kTakes, [this] { run(); });
  }
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;
  // On the calling thread, which holds the GIL.
  ~HashThread() {
    job_.cancel();
    join();
    for (PyObject* chunk : queue_) Py_DECREF(chunk);
  }

  // Queues a bytes-like chunk that nobody changes until finish().
  void add(py::handle chunk) {
    if (!job_.started()) {
      ops::call(update_, chunk);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(chunk.inc_ref().ptr());
    }
    ready_.notify_one();
  }

  // Waits until every chunk is hashed, raising what hashing one raised.
  void finish() {
    join();
    job_.failure().raise();
    // Left by a job that could not take the GIL.
    std::vector<PyObject*> left;
    left.swap(queue_);
    for (std::size_t i = 0; i < left.size(); ++i) {
      py::object chunk = py::reinterpret_steal<py::object>(left[i]);
      left[i] = nullptr;
      try {
        ops::call(update_, chunk);
      } catch (...) {
        for (PyObject* rest : left) Py_XDECREF(rest);
        throw;
      }
    }
  }

 private:
  void run() {
    std::vector<PyObject*> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) break;
        batch.swap(queue_);
      }
      const bool ran = job_.with_gil([&] {
        for (PyObject* chunk : batch) {
          if (!job_.failure().failed() && !job_.cancelled()) {
            PyObject* r = PyObject_CallOneArg(update_.ptr(), chunk);
            if (r == nullptr) job_.failure().set_python();
            Py_XDECREF(r);
          }
          Py_DECREF(chunk);
        }
        batch.clear();
      });
      if (!ran) {
        // The chunks go back, in order, to whoever is left to hash them.
        std::lock_guard<std::mutex> lock(mutex_);
        batch.insert(batch.end(), queue_.begin(), queue_.end());
        queue_.swap(batch);
        return;
      }
    }
  }

  void join() {
    if (!job_.started()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    job_.join(worker::Job::Wait::kFree);
  }

  py::object update_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<PyObject*> queue_;  // owned references, oldest first
  bool closed_ = false;           // under mutex_
  worker::Job job_;               // last: it ends before what it uses
};

}  // namespace zemlon::dump
