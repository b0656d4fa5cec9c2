// HashThread: the SHA-256 (or any hash's update) of a payload taken on a
// thread of its own while the calling thread runs a codec over the same bytes.
#pragma once

#include "core/ops.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zemlon::dump {

// The SHA-256 of a payload, taken on a thread of its own while the calling
// thread decodes or compresses the same bytes: hashing and the codec both
// release the GIL, so each runs at its own speed instead of taking turns on
// one thread. Chunks are queued in order and hashed in that order. The
// thread serves one call: it is always joined before the call returns or
// unwinds, and it touches Python objects only while it holds the GIL.
class HashThread {
 public:
  // `threaded`: whether the payload is large enough to pay for a thread;
  // otherwise each chunk is hashed on the calling thread when it is added.
  HashThread(py::handle update, bool threaded) : update_(py::reinterpret_borrow<py::object>(update)) {
    // While the interpreter shuts down a new thread may never get the GIL;
    // the chunks are then hashed on the calling thread, as they are where
    // no thread can be started.
    if (!threaded || Py_IsFinalizing()) return;
    interpreter_ = PyThreadState_GetInterpreter(PyThreadState_Get());
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;
  // On the calling thread, which holds the GIL.
  ~HashThread() {
    stop_ = true;
    join();
    for (PyObject* chunk : queue_) Py_DECREF(chunk);
    Py_CLEAR(error_);
  }

  // Queues a bytes-like chunk that nobody changes until finish().
  void add(py::handle chunk) {
    if (!thread_.joinable()) {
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
    if (error_ != nullptr) {
      PyErr_SetRaisedException(error_);
      error_ = nullptr;
      throw py::error_already_set();
    }
    // Left by a thread that could not get a thread state.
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
    PyThreadState* state = PyThreadState_New(interpreter_);
    if (state == nullptr) return;
    std::vector<PyObject*> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) break;
        batch.swap(queue_);
      }
      PyEval_RestoreThread(state);
      for (PyObject* chunk : batch) {
        if (error_ == nullptr && !stop_) {
          PyObject* r = PyObject_CallOneArg(update_.ptr(), chunk);
          if (r == nullptr) error_ = PyErr_GetRaisedException();
          Py_XDECREF(r);
        }
        Py_DECREF(chunk);
      }
      batch.clear();
      state = PyEval_SaveThread();
    }
    PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
  }

  void join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    Py_BEGIN_ALLOW_THREADS thread_.join();
    Py_END_ALLOW_THREADS
  }

  py::object update_;
  PyInterpreterState* interpreter_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<PyObject*> queue_;  // owned references, oldest first
  bool closed_ = false;           // under mutex_
  std::atomic<bool> stop_{false};
  PyObject* error_ = nullptr;     // set by the thread, read after joining
};

}  // namespace zemlon::dump
