#include "utils/dump/s3_upload.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/layout.hpp"
#include "utils/dump/loop_call.hpp"
#include "utils/dump/store_errors.hpp"
#include "utils/dump/zstd_codec.hpp"

namespace zemlon::dump::store {
namespace {

using ops::truthy;

// ---- writing to S3: the multipart protocol itself -------------------------
//
// Every S3 save goes up in parts through one uploader: parts of a fixed
// size, two in flight at once as calls on the file system's event loop while
// the caller cuts or produces the next, completed only after every part is
// stored, and aborted on any failure, KeyboardInterrupt and a dropped
// connection included; an interrupt cancels the parts in flight rather than
// waiting for their retries. Part size and parts in flight were chosen by
// benchmarks/bench_objstore.py (benchmarks/bench_objstore_results.md). A
// dump smaller than S3's smallest part goes up in one PUT, which publishes
// it whole or not at all.

// S3's smallest part (but for the last), our parts, and the most parts an
// upload may have.
constexpr Py_ssize_t kS3MinPart = Py_ssize_t{5} << 20;
constexpr Py_ssize_t kPart = Py_ssize_t{16} << 20;
constexpr Py_ssize_t kS3MaxParts = 10000;
// Parts in flight at once: with the one being made, what the upload holds
// in memory.
constexpr int kUploaders = 2;

// Bytes [start, end) of the whole file (prefix then payload), as one new
// bytes object, copied without the GIL: the payload's buffer is held, and
// nobody sees the new object yet.
py::object file_range(py::handle head, const Py_buffer& payload, Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t head_len = ops::length(head);
  py::object out = ops::steal(PyBytes_FromStringAndSize(nullptr, end - start));
  char* to = PyBytes_AS_STRING(out.ptr());
  const char* from_head = PyBytes_AS_STRING(head.ptr());
  Py_BEGIN_ALLOW_THREADS
  if (start < head_len) {
    Py_ssize_t n = std::min(end, head_len) - start;
    std::memcpy(to, from_head + start, static_cast<size_t>(n));
    to += n;
    start += n;
  }
  if (start < end)
    std::memcpy(to, static_cast<const char*>(payload.buf) + (start - head_len), static_cast<size_t>(end - start));
  Py_END_ALLOW_THREADS
  return out;
}

// What a publication came to: once a completion (or a single PUT) is sent,
// the object is either in place, known not to be, or neither can be told.
enum class Published { kYes, kNo, kUnknown };

// The attribute an exception carries when it was raised after the new
// object was published (or when that cannot be told), for a caller that must
// not undo what depends on the new object (a key delivered for it).
constexpr const char* kPublishedMark = "_zemlon_store_published";

// With the GIL: adds to the error in flight that the new object is (or may
// be) in place, in its notes for the reader and as an attribute for callers.
void mark_published(const py::str& where, Published state) {
  PyObject* error = PyErr_GetRaisedException();
  if (error == nullptr) return;
  PyObject* note = state == Published::kYes
                       ? PyUnicode_FromFormat("The new object at %U was published before this was raised.", where.ptr())
                       : PyUnicode_FromFormat("The new object at %U may have been published: the store's answer was "
                                              "not received.", where.ptr());
  if (note != nullptr) {
    PyObject* r = PyObject_CallMethod(error, "add_note", "O", note);
    Py_XDECREF(r);
    Py_DECREF(note);
    if (r == nullptr) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  if (PyObject_SetAttrString(error, kPublishedMark, state == Published::kYes ? Py_True : Py_None) < 0) PyErr_Clear();
  PyErr_SetRaisedException(error);
}

// Whether `error`, raised by a request, may have come after the request
// reached the store: a connection that broke or timed out, an answer that
// could not be read. Anything else (the store's refusal, an error before
// anything was sent) leaves the object as it was.
bool answer_lost(PyObject* error) {
  auto is = [&](const char* module, const char* name) {
    py::object m = loaded_module(module);
    py::object type = m ? optional_attr(m, name) : py::object();
    if (!type) return false;
    int r = PyObject_IsInstance(error, type.ptr());
    if (r < 0) PyErr_Clear();
    return r == 1;
  };
  if (is("botocore.exceptions", "EndpointConnectionError") || is("botocore.exceptions", "ConnectTimeoutError"))
    return false;
  return is("botocore.exceptions", "HTTPClientError") || is("botocore.exceptions", "ResponseParserError") ||
         is("aiohttp", "ClientConnectionError") || is("aiohttp", "ClientPayloadError") || is("builtins", "TimeoutError") ||
         is("builtins", "ConnectionError") || is("asyncio", "CancelledError");
}

// How long the clean-up of an upload given up (cancelled calls, the abort)
// may take before it is left to the store's own expiry of open uploads.
constexpr std::chrono::seconds kCleanup{5};

// One S3 object's upload: numbered parts run as calls on the file system's
// event loop, a few at a time, while the caller cuts or produces the next.
// Dropped before it has published, the upload is aborted: whatever ended it,
// the previous object at the key is unchanged and nothing of the new one
// stays behind.
class PartUploader {
 public:
  explicit PartUploader(const Location& loc)
      : shown_(loc.shown), secrets_(loc.secrets), fs_(loc.fs), path_(loc.path), wakeup_(std::make_shared<Wakeup>()) {
    loop_ = loc.fs.attr("loop");
    py::tuple split = loc.fs.attr("split_path")(loc.path);
    bucket_ = split[0];
    key_ = split[1];
  }
  PartUploader(const PartUploader&) = delete;
  PartUploader& operator=(const PartUploader&) = delete;

  ~PartUploader() {
    // Parts in flight are cancelled, not waited for through their retries.
    // A second signal meanwhile must not end the clean-up: handlers wait.
    PyObject* pending = PyErr_GetRaisedException();
    try {
      for (auto& [number, call] : in_flight_) cancel(loop_, *call);
      const auto deadline = std::chrono::steady_clock::now() + kCleanup;
      wait_for_calls(*wakeup_, Signals::kDeferred, [&] { return all_done(); }, deadline);
      in_flight_.clear();
      if (upload_id_ && published_ != Published::kYes) {
        // An abort that fails too (the server is gone) must not hide why the
        // save ended.
        auto abort = call("abort_multipart_upload", {{"UploadId", upload_id_}});
        if (!wait_for_calls(*wakeup_, Signals::kDeferred, [&] { return abort->done; }, deadline))
          cancel(loop_, *abort);
      }
    } catch (...) {
      PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
  }

  // Raises the first part's failure, or what a signal handler raises.
  void check() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    collect();
  }

  // Starts part `number` once fewer than kUploaders parts are in flight (a
  // signal may end the wait); the upload begins with the first part.
  void send(int number, py::object body) {
    if (!upload_id_) {
      py::object mpu = translated(shown_, secrets_, [&] { return await_checked(call("create_multipart_upload", {})); });
      upload_id_ = mpu[py::str("UploadId")];
    }
    wait_for_calls(*wakeup_, Signals::kChecked, [&] { return running() < kUploaders || any_failed(); });
    collect();
    in_flight_.emplace(number, call("upload_part", {{"UploadId", upload_id_}, {"PartNumber", py::int_(number)},
                                                    {"Body", body}}));
  }

  // Once every part is stored: `before_replace`, when given, then the
  // completion, which publishes the object. Once the completion is sent, its
  // outcome is waited for before any signal is acted upon; a signal that
  // came meanwhile is raised after, saying whether the object was published.
  void complete(const std::function<void()>& before_replace) {
    wait_for_calls(*wakeup_, Signals::kChecked, [&] { return all_done(); });
    collect();
    if (before_replace) before_replace();
    py::list parts;
    for (auto& [number, etag] : etags_) {
      py::dict part;
      part["PartNumber"] = number;
      part["ETag"] = etag;
      parts.append(part);
    }
    py::dict done;
    done["Parts"] = parts;
    publish(shown_, [&] { return call("complete_multipart_upload", {{"UploadId", upload_id_}, {"MultipartUpload", done}}); },
            expected_etag());
  }

  // The single PUT of an object too small for parts, published as complete()
  // publishes.
  void put(py::object body, const std::function<void()>& before_replace) {
    if (before_replace) before_replace();
    py::object md5 = py::module_::import("hashlib").attr("md5")(body, py::arg("usedforsecurity") = false);
    std::string etag = "\"" + py::cast<std::string>(md5.attr("hexdigest")()) + "\"";
    publish(shown_, [&] { return call("put_object", {{"Body", body}}); }, py::str(etag));
  }

 private:
  using Args = std::initializer_list<std::pair<const char*, py::object>>;

  std::shared_ptr<LoopCall> call(const char* method, Args args) {
    py::dict kwargs;
    kwargs["Bucket"] = bucket_;
    kwargs["Key"] = key_;
    for (auto& [name, value] : args) kwargs[name] = value;
    py::object coro = ops::steal(PyObject_Call(fs_.attr("_call_s3").ptr(), py::make_tuple(method).ptr(), kwargs.ptr()));
    return start_on_loop(loop_, std::move(coro), wakeup_);
  }

  // Waits for a call with signals checked, cancelling it if one ends the wait.
  py::object await_checked(const std::shared_ptr<LoopCall>& c) {
    try {
      wait_for_calls(*wakeup_, Signals::kChecked, [&] { return c->done; });
    } catch (py::error_already_set&) {
      cancel(loop_, *c);
      throw;
    }
    return outcome_of(c);
  }

  int running() {
    int n = 0;
    for (auto& [number, c] : in_flight_) n += c->done ? 0 : 1;
    return n;
  }
  bool all_done() {
    for (auto& [number, c] : in_flight_)
      if (!c->done) return false;
    return true;
  }
  bool any_failed() {
    for (auto& [number, c] : in_flight_)
      if (c->done && c->error != nullptr) return true;
    return false;
  }

  // With the GIL: the parts stored take their ETags; the first failure is raised.
  void collect() {
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (!it->second->finished()) {
        ++it;
        continue;
      }
      py::object out = translated(shown_, secrets_, [&] { return outcome_of(it->second); });
      etags_[it->first] = out[py::str("ETag")];
      it = in_flight_.erase(it);
    }
  }

  // The ETag S3 gives the object the parts assemble: the MD5 of the parts'
  // MD5s, then the number of parts.
  // Empty where a part's ETag is not an MD5.
  py::object expected_etag() {
    std::string digests;
    for (auto& [number, etag] : etags_) {
      if (!PyUnicode_Check(etag.ptr())) return py::object();
      std::string text = py::cast<std::string>(etag);
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
      if (text.size() != 32) return py::object();
      for (size_t i = 0; i < text.size(); i += 2) {
        auto hex = [](char ch) -> int {
          if (ch >= '0' && ch <= '9') return ch - '0';
          if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
          if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
          return -1;
        };
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return py::object();
        digests.push_back(static_cast<char>(hi * 16 + lo));
      }
    }
    py::object md5 = py::module_::import("hashlib").attr("md5")(py::bytes(digests), py::arg("usedforsecurity") = false);
    return py::str("\"" + py::cast<std::string>(md5.attr("hexdigest")()) + "-" + std::to_string(etags_.size()) + "\"");
  }

  // Sends the call that publishes the object and learns its outcome: the
  // store's answer with the result's fields, or else (no answer, an answer
  // without them) the object's ETag compared with `etag`. A refusal, or an
  // object that is not the new one, raises; the upload is then aborted.
  template <class Send>
  void publish(const py::str& where, Send send, py::handle etag) {
    // A signal that comes meanwhile is held, not acted upon: the outcome is
    // awaited still, for a while (a store that has stopped answering is not
    // waited for through all of its retries), then asked of the key itself.
    PyObject* interrupt = nullptr;
    auto deadline = std::chrono::steady_clock::time_point::max();
    auto settle = [&](const std::shared_ptr<LoopCall>& c) {
      if (worker::wait_holding(wakeup_->mutex, wakeup_->changed, [&] { return c->done; }, deadline, interrupt,
                               kCleanup))
        return true;
      cancel(loop_, *c);
      return false;
    };
    auto sent = send();
    const bool answered = settle(sent);
    published_ = Published::kUnknown;
    py::object reply_error;
    bool refused = false;
    if (answered && sent->error != nullptr) {
      reply_error = py::reinterpret_borrow<py::object>(sent->error);
      refused = !answer_lost(sent->error);
      if (refused) published_ = Published::kNo;
    } else if (answered && PyDict_Check(sent->result) && PyDict_GetItemString(sent->result, "ETag") != nullptr) {
      published_ = Published::kYes;
    }
    if (published_ == Published::kUnknown) {
      // What the key holds now tells. Without an ETag to expect (a store
      // whose part ETags are no MD5s), the object cannot be told from
      // another of the same size.
      if (interrupt != nullptr) deadline = std::max(deadline, std::chrono::steady_clock::now() + kCleanup);
      auto head = call("head_object", {});
      if (settle(head) && etag && head->error == nullptr && PyDict_Check(head->result)) {
        PyObject* found = PyDict_GetItemString(head->result, "ETag");
        int same = found != nullptr ? PyObject_RichCompareBool(found, etag.ptr(), Py_EQ) : 0;
        if (same < 0) PyErr_Clear();
        published_ = same == 1 ? Published::kYes : Published::kNo;
      }
    }
    // The held signal is acted upon now; anything raised from here on says
    // whether the object is in place.
    try {
      if (interrupt != nullptr) {
        PyErr_SetRaisedException(std::exchange(interrupt, nullptr));
        throw py::error_already_set();
      }
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
      if (published_ != Published::kNo) fs_.attr("invalidate_cache")(path_);
    } catch (py::error_already_set& e) {
      if (published_ == Published::kNo) throw;
      e.restore();
      mark_published(where, published_);
      throw py::error_already_set();
    }
    if (published_ == Published::kYes) return;
    if (refused) translated(where, secrets_, [&]() -> py::object { return outcome_of(sent); });
    if (published_ == Published::kNo)
      raise(PyExc_OSError, message("the store did not publish the new object at ", where,
                                   ": its answer to the upload's completion did not confirm it, and the key does not "
                                   "hold it; the previous object is unchanged"));
    try {
      if (reply_error) {
        PyErr_SetRaisedException(reply_error.release().ptr());
        throw py::error_already_set();
      }
      raise(PyExc_OSError, message("the store's answer to the upload of ", where, " could not be confirmed"));
    } catch (py::error_already_set& e) {
      e.restore();
      mark_published(where, published_);
      throw py::error_already_set();
    }
  }

  py::str shown_;
  py::list secrets_;
  py::object fs_, path_, loop_, bucket_, key_;
  py::object upload_id_;  // empty until the first part is sent
  std::shared_ptr<Wakeup> wakeup_;
  std::map<int, std::shared_ptr<LoopCall>> in_flight_;  // by part number
  std::map<int, py::object> etags_;                     // by part number, once stored
  Published published_ = Published::kNo;
};

// ---- a frame uploaded while it is produced ----------------------------------
//
// Every part but the first goes to the uploader as soon as it is full; the
// first (the fields before the payload, known only at the end, and the start
// of the frame) is held back and handed over last. A frame that never fills
// more than it is one PUT.
class PartUpload final : public StreamedFrame {
 public:
  explicit PartUpload(Location loc) : loc_(std::move(loc)), upload_(loc_) {
    head_.reserve(static_cast<std::size_t>(kPart));
  }

  void put(py::object chunk) override {
    upload_.check();
    const char* data = PyBytes_AS_STRING(chunk.ptr());
    Py_ssize_t len = PyBytes_GET_SIZE(chunk.ptr());
    // The frame's open header is replaced by the final one in publish().
    const Py_ssize_t skip = std::clamp<Py_ssize_t>(zstd_codec::kOpenFrameHeader - handed_, 0, len);
    handed_ += len;
    data += skip;
    len -= skip;
    while (len > 0) {
      if (static_cast<Py_ssize_t>(head_.size()) < kPart) {
        const Py_ssize_t n = std::min(len, kPart - static_cast<Py_ssize_t>(head_.size()));
        head_.append(data, static_cast<std::size_t>(n));
        data += n;
        len -= n;
        continue;
      }
      if (!part_) {
        part_ = std::make_unique<BytesBuilder>(kPart, false);
        part_len_ = 0;
      }
      const Py_ssize_t n = std::min(len, kPart - part_len_);
      std::memcpy(part_->data() + part_len_, data, static_cast<std::size_t>(n));
      part_len_ += n;
      data += n;
      len -= n;
      if (part_len_ == kPart) send_part();
    }
  }

  void publish(const Call& c, py::handle header, const EncodedEnd& end) override {
    // The first part: the fields, the frame's final header, the held bytes.
    std::string head = streamed_head(c, header, end.header, handed_ - end.skip);
    py::object first = ops::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head.size() + head_.size())));
    char* to = PyBytes_AS_STRING(first.ptr());
    std::memcpy(to, head.data(), head.size());
    std::memcpy(to + head.size(), head_.data(), head_.size());
    head_ = std::string();

    if (part_len_ > 0) send_part();  // the last part may be short
    if (parts_ == 0) {
      upload_.put(std::move(first), {});
    } else {
      upload_.send(1, std::move(first));
      upload_.complete({});
    }
  }

 private:
  void send_part() {
    py::object body = part_->finish(part_len_);
    part_.reset();
    part_len_ = 0;
    upload_.send(++parts_ + 1, std::move(body));
  }

  Location loc_;
  PartUploader upload_;
  Py_ssize_t handed_ = 0;  // frame bytes handed to put()
  std::string head_;       // the frame's first part, held for the end
  std::unique_ptr<BytesBuilder> part_;
  Py_ssize_t part_len_ = 0;
  int parts_ = 0;  // parts handed to the uploader, the first not counted
};


}  // namespace

bool is_s3(py::handle fs) {
  py::object s3fs = loaded_module("s3fs");
  if (!s3fs) return false;
  int r = PyObject_IsInstance(fs.ptr(), s3fs.attr("S3FileSystem").ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}


void write_s3(const Location& loc, py::handle head, py::handle payload, const std::function<void()>& before_replace) {
  Py_buffer view;
  if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  Py_ssize_t total = ops::length(head) + view.len;

  if (total < kS3MinPart) {
    PartUploader(loc).put(file_range(head, view, 0, total), before_replace);
  } else {
    // Parts grow past ours only for a dump that would need more than S3 allows.
    constexpr Py_ssize_t kMiB = Py_ssize_t{1} << 20;
    const Py_ssize_t part = std::max(kPart, (total / kS3MaxParts + kMiB) / kMiB * kMiB);
    PartUploader upload(loc);
    int number = 1;
    for (Py_ssize_t at = 0; at < total; at += part, ++number) {
      // The last part may be short; a remainder below S3's minimum joins the part before it.
      Py_ssize_t end = total - (at + part) < kS3MinPart ? total : at + part;
      upload.send(number, file_range(head, view, at, end));
      if (end == total) break;
    }
    upload.complete(before_replace);
  }
}

std::unique_ptr<StreamedFrame> s3_upload_frame(Location loc) { return std::make_unique<PartUpload>(std::move(loc)); }

}  // namespace zemlon::dump::store
