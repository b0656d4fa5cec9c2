#include "utils/dump/destination.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <optional>

#include "core/ops.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/layout.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/store.hpp"

namespace zemlon::dump {
namespace {

using ops::truthy;

using Pieces = std::vector<py::object>;

// What goes into the file, given its write().
using Body = std::function<void(py::handle write)>;

void write_in_place(const Call& c, py::handle path, const Body& body) {
  py::object f = c.name("open")(path, "wb");
  with_block(f, [&](py::handle) { body(f.attr("write")); });
}

// Where a replacement goes: the regular file that `path` names (symbolic
// links followed), and the permission bits, owner and group it has now (none
// for a new file, which then gets what open() would give it: 0o666 less the
// umask, and the writer's owner and group).
struct Replacement {
  py::object target;
  std::optional<long> mode;
  py::object uid, gid;  // empty for a new file
};

bool is_error(py::error_already_set& e, std::initializer_list<PyObject*> types) {
  for (PyObject* t : types)
    if (e.matches(t)) return true;
  return false;
}

// Whether the path names a directory by its spelling (a trailing separator, a
// last component "." or ".."). realpath drops that spelling, so a plan made on
// it would replace the file before the slash; open() refuses such a path
// whatever it names, and so must the save.
bool names_a_directory(const Call& c, py::handle path) {
  if (PyLong_Check(path.ptr())) return false;
  py::object os = c.name("os");
  try {
    py::object last = os.attr("path").attr("basename")(os.attr("fsdecode")(path));
    return ops::equals(last, py::str("")) || ops::equals(last, py::str(".")) || ops::equals(last, py::str(".."));
  } catch (py::error_already_set& e) {
    if (!is_error(e, {PyExc_ValueError, PyExc_TypeError})) throw;
    return false;
  }
}

// Empty when the destination is to be written in place: a file descriptor,
// something that is not a regular file (a FIFO, a device), a file with more
// than one name (each name must see the new dump), or a path that cannot be
// examined or a file that may not be written (open() then reports why, in
// its own words).
std::optional<Replacement> plan_replacement(const Call& c, py::handle path) {
  if (PyLong_Check(path.ptr()) || names_a_directory(c, path)) return std::nullopt;
  py::object os = c.name("os");
  try {
    py::object target = os.attr("path").attr("realpath")(os.attr("fsdecode")(path));
    py::object st;
    try {
      st = os.attr("lstat")(target);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
      return Replacement{target, std::nullopt};
    }
    long mode = py::cast<long>(st.attr("st_mode"));
    if (!S_ISREG(mode)) return std::nullopt;
    if (py::cast<long>(st.attr("st_nlink")) > 1) return std::nullopt;
    // Renaming ignores the file's own permissions; a dump that open() may not
    // write must stay protected, so ask the same question open() would.
    py::object probe = os.attr("open")(target, os.attr("O_WRONLY") | os.attr("O_CLOEXEC"));
    os.attr("close")(probe);
    // Only the rwx bits: set-id bits are not carried over to new content,
    // just as the kernel clears them when a file is rewritten in place.
    return Replacement{target, mode & 0777, st.attr("st_uid"), st.attr("st_gid")};
  } catch (py::error_already_set& e) {
    if (!is_error(e, {PyExc_OSError, PyExc_ValueError, PyExc_TypeError})) throw;
    return std::nullopt;
  }
}

// Gives the new file the replaced file's owner and group. Returns false when
// the system refuses and the replaced file is not the writer's own: replacing
// it would hand a colleague's dump to the writer, so the caller writes in
// place instead. The writer's own file is replaced even when its group
// cannot be kept (the writer left that group).
bool keep_owner(const Call& c, const Replacement& r, py::handle fd) {
  if (!r.uid) return true;
  py::object os = c.name("os");
  py::object st = os.attr("fstat")(fd);
  if (ops::equals(st.attr("st_uid"), r.uid) && ops::equals(st.attr("st_gid"), r.gid)) return true;
  try {
    os.attr("fchown")(fd, r.uid, r.gid);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return ops::equals(r.uid, os.attr("geteuid")());
}

// The directory refuses a new file, or does not exist: open(path, "wb") then
// either works (a writable file in a directory we may not add to) or fails with its own error, which names the destination. Any other
// failure (no space, no inodes, no descriptors) ends the save with the
// destination untouched.
bool writing_in_place_instead(py::error_already_set& e) {
  if (!e.matches(PyExc_OSError)) return false;
  py::object code = py::getattr(e.value(), "errno", py::none());
  if (!PyLong_Check(code.ptr())) return false;
  long n = py::cast<long>(code);
  return n == EACCES || n == EPERM || n == EROFS || n == ENOENT || n == ENOTDIR || n == ENAMETOOLONG;
}

// Writes the dump to a new file beside the target and renames it over the
// target. Returns false, having changed nothing, when the directory refuses
// a new file or the target's owner cannot be kept (the caller then writes in
// place).
bool write_replacing(const Call& c, const Replacement& r, const Body& body,
                     const std::function<void()>& before_replace) {
  py::object os = c.name("os");
  py::object dir = os.attr("path").attr("dirname")(r.target);
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC");
  py::object tmp, fd;
  for (int attempt = 1; !fd; ++attempt) {
    py::object suffix = os.attr("urandom")(8).attr("hex")();
    // A new file that waits on a step of the caller's may outlive a killed
    // process: it carries the destination's name so that nobody mistakes it.
    py::str name = before_replace
                       ? message("", ops::add(ops::add(os.attr("path").attr("basename")(r.target), py::str(".new-")), suffix),
                                 ".tmp")
                       : message(".mtdump-", suffix, ".tmp");
    tmp = os.attr("path").attr("join")(dir, name);
    try {
      fd = os.attr("open")(tmp, flags, 0666);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
      if (writing_in_place_instead(e)) return false;
      throw;
    }
  }

  bool fd_open = true;
  // Clean-up failures must not hide the error that ended the save.
  auto discard = [&] {
    if (fd_open) {
      try {
        os.attr("close")(fd);
      } catch (py::error_already_set&) {
      }
    }
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set&) {
    }
  };
  try {
    if (!keep_owner(c, r, fd)) {
      discard();
      return false;
    }
    // After the owner: a change of owner may clear mode bits.
    if (r.mode) os.attr("fchmod")(fd, *r.mode);
    py::object f = c.name("open")(fd, "wb");
    fd_open = false;  // the file object owns the descriptor now
    with_block(f, [&](py::handle) {
      body(f.attr("write"));
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    });
    if (before_replace) before_replace();
    os.attr("replace")(tmp, r.target);
  } catch (...) {
    discard();
    throw;
  }
  sync_directory(c, dir);
  return true;
}

// A local path written as write_dump writes one: replaced whole where it can
// be, in place where a replacement would change what others see of it.
void write_local(const Call& c, py::handle path, const Body& body, const std::function<void()>& before_replace = {}) {
  std::optional<Replacement> replacement = plan_replacement(c, path);
  if (replacement && write_replacing(c, *replacement, body, before_replace)) return;
  // Written in place, the old content is gone before the caller's step has
  // run. A path spelled as a directory is handed to open(), which refuses it
  // in its own words before anything is written.
  if (before_replace && !names_a_directory(c, path))
    raise(PyExc_OSError, message("cannot replace ", py::repr(path),
                                 " by a new file beside it (not a regular file, another name links to it, its "
                                 "owner cannot be kept, or its directory takes no new file); write to a new path"));
  write_in_place(c, path, body);
}

}  // namespace

// Makes the rename durable where the system can. It runs after the new dump
// is in place, so the save has succeeded whatever happens here: a directory
// the writer may add to but not read, or a file system without directory
// fsync, only loses that durability.
void sync_directory(const Call& c, py::handle dir) {
  py::object os = c.name("os");
  try {
    py::object fd = os.attr("open")(dir, os.attr("O_RDONLY"));
    try {
      os.attr("fsync")(fd);
    } catch (py::error_already_set&) {
      os.attr("close")(fd);
      throw;
    }
    os.attr("close")(fd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

bool writable(py::handle location) { return classify(location) != Kind::kHttp; }

std::unique_ptr<StreamedFrame> open_streamed(const Call& c, py::handle location, bool to_local_file) {
  if (classify(location) == Kind::kStore) return store::upload_frame(c, location);
  return to_local_file ? StreamedDump::open(c, location) : nullptr;
}

void write_dump(const Call& c, py::handle location, py::handle header, py::handle payload,
                const std::function<void()>& before_replace) {
  write_dump(c, location, header, Pieces{py::reinterpret_borrow<py::object>(payload)}, before_replace);
}

void write_dump(const Call& c, py::handle location, py::handle header, const Pieces& payload,
                const std::function<void()>& before_replace) {
  // rekey_dump refuses what is not writable() first; save_dump's location is
  // a path whatever it looks like (open() reports an http(s) one as missing).
  py::object path = py::reinterpret_borrow<py::object>(location);
  if (classify(location) == Kind::kStore) {
    // A file:// location is this machine's file, replaced as any other.
    path = store::local_path(c, location);
    if (!path) {
      // An upload takes the payload as one object: the pieces of a frame
      // collected in memory are joined once here.
      py::object whole = payload.empty() ? py::bytes("") : payload[0];
      if (payload.size() > 1) {
        py::list pieces;
        for (const py::object& piece : payload) pieces.append(piece);
        whole = py::bytes("").attr("join")(pieces);
      }
      return store::write(c, location, header, whole, before_replace);
    }
  }
  write_local(c, path, [&](py::handle write) { write_fields(c, write, header, payload); }, before_replace);
}

void write_file(const Call& c, py::handle location, py::handle data, py::handle storage_options) {
  auto body = [&](py::handle write) { write(data); };
  if (classify(location) != Kind::kStore) return write_local(c, location, body);
  // A file:// location is this machine's file, replaced as any other.
  if (py::object path = store::local_path(c, location, storage_options)) return write_local(c, path, body);
  store::write_bytes(c, location, storage_options, data);
}

}  // namespace zemlon::dump

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zemlon::dump {
namespace {

// Where the payload's body (after its own provisional first bytes) began in
// the last streamed dump of this process: where the next one is written
// before the fields in front of it are known. Only a placement; a wrong one
// costs a move in the file, never a different file.
std::atomic<Py_ssize_t> g_body_at{4096};
// From this size up, the replaced file is freed off the save's path.
constexpr off_t kReleaseAsideMin = off_t{4} << 20;

constexpr std::size_t kMoveWindow = std::size_t{8} << 20;
// How much written frame is gathered before its writeback is started.
constexpr off_t kWritebackStep = off_t{8} << 20;

// Writes all of [data, data + len) at `at`; 0 or the errno of the failure.
int write_all(int fd, const char* data, std::size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return 0;
}

// Moves `len` bytes of the file from `from` to `to` (the ranges may overlap).
int move_in_file(int fd, off_t from, off_t to, off_t len) {
  std::string window(static_cast<std::size_t>(std::min<off_t>(len, static_cast<off_t>(kMoveWindow))), '\0');
  const off_t step = static_cast<off_t>(window.size());
  auto move_one = [&](off_t at, off_t n) -> int {
    off_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, window.data() + got, static_cast<std::size_t>(n - got), from + at + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r < 0 ? errno : EIO;
      got += r;
    }
    return write_all(fd, window.data(), static_cast<std::size_t>(n), to + at);
  };
  if (to > from) {
    for (off_t end = len; end > 0;) {
      const off_t n = std::min(step, end);
      if (int e = move_one(end - n, n)) return e;
      end -= n;
    }
  } else {
    for (off_t at = 0; at < len; at += step)
      if (int e = move_one(at, std::min(step, len - at))) return e;
  }
  return 0;
}

// A descriptor that keeps the file about to be replaced alive past the
// rename, or -1. Unlinked by the rename, the file is freed by the close of
// its last descriptor, and for a large dump freeing its blocks takes a good
// part of the time writing them took: release_replaced() closes it on a
// thread of its own, off the save's path. The destination names the new
// dump from the rename on either way.
int hold_replaced(const std::string& target) {
  int fd = ::open(target.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size < kReleaseAsideMin) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void release_replaced(int fd) {
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

[[noreturn]] void raise_errno(int code) {
  errno = code;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

}  // namespace

// The writing thread touches no Python object: it writes the bytes of chunks
// that the calling thread keeps alive, and hands each chunk back to that
// thread, which releases it while it holds the GIL.
struct StreamedDump::Impl {
  struct Job {
    PyObject* chunk;  // owned reference
    const char* data;
    std::size_t len;
    off_t at;
  };

  py::object os, tmp, target, dir;
  std::string tmp_path;  // file system encoding, for removal without Python
  std::string target_path;  // the same
  int fd = -1;
  off_t body_at = 0;      // where the frame's bytes after its open header go
  Py_ssize_t handed = 0;  // frame bytes handed to put()
  bool published = false;

  std::thread thread;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;             // under mutex
  std::vector<PyObject*> written;   // under mutex: chunks for the calling thread to release
  bool closing = false;             // under mutex
  std::atomic<bool> stop{false};
  int error = 0;                    // the writing thread's, read after joining
  off_t pending_at = 0, pending_len = 0;  // the writing thread's: written, writeback not yet started

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return !jobs.empty() || closing; });
        if (jobs.empty()) return;
        job = jobs.front();
        jobs.pop_front();
      }
      if (error == 0 && !stop) {
        error = write_all(fd, job.data, job.len, job.at);
        if (error == 0) start_writeback(job.at, job.len);
      }
      std::lock_guard<std::mutex> lock(mutex);
      written.push_back(job.chunk);
    }
  }

  // The final fsync is what makes the dump durable; the frame's pages are
  // sent to the disk as they are written, so that it waits only for the
  // last of them instead of the whole file at once. Ranges are gathered up
  // to kWritebackStep first: the request is only a start, never a wait
  // (beyond the disk's queue), and a failure is left to the fsync to report.
  void start_writeback(off_t at, std::size_t len) {
    if (pending_len > 0 && at != pending_at + pending_len) flush_writeback();
    if (pending_len == 0) pending_at = at;
    pending_len += static_cast<off_t>(len);
    if (pending_len >= kWritebackStep) flush_writeback();
  }
  void flush_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
    if (pending_len > 0) ::sync_file_range(fd, pending_at, pending_len, SYNC_FILE_RANGE_WRITE);
#endif
    pending_len = 0;
  }

  // With the GIL.
  void release_written() {
    std::vector<PyObject*> done;
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.swap(written);
    }
    for (PyObject* chunk : done) Py_DECREF(chunk);
  }

  // With the GIL; waits without it where `wait_free` (a normal end), with it
  // while unwinding (the thread then only drops what is left).
  void join(bool wait_free) {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    ready.notify_one();
    if (wait_free) {
      Py_BEGIN_ALLOW_THREADS thread.join();
      Py_END_ALLOW_THREADS
    } else {
      stop = true;
      thread.join();
    }
    release_written();
  }

  void discard() {
    stop = true;
    join(false);
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!published && !tmp_path.empty()) ::unlink(tmp_path.c_str());
  }
};

StreamedDump::StreamedDump(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamedDump::~StreamedDump() {
  if (impl_) impl_->discard();
}

std::unique_ptr<StreamedDump> StreamedDump::open(const Call& c, py::handle location) {
  // A store publishes by upload, and a file:// one goes through write_dump.
  if (classify(location) != Kind::kLocal) return nullptr;
  py::object os = c.name("os");
  std::optional<Replacement> r = plan_replacement(c, location);
  if (!r) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->os = os;
  impl->target = r->target;
  impl->dir = os.attr("path").attr("dirname")(r->target);
  // Read as well: a frame placed before its fields were known may have to move.
  py::object flags = os.attr("O_RDWR") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC");
  py::object fd;
  try {
    for (int attempt = 1; !fd; ++attempt) {
      py::str name = message(".mtdump-", os.attr("urandom")(8).attr("hex")(), ".tmp");
      impl->tmp = os.attr("path").attr("join")(impl->dir, name);
      try {
        fd = os.attr("open")(impl->tmp, flags, 0666);
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
        throw;
      }
    }
  } catch (py::error_already_set& e) {
    // Whatever refuses the new file is reported, if it persists, where the
    // dump is written: that is where the literal save meets it.
    if (!e.matches(PyExc_OSError)) throw;
    return nullptr;
  }
  impl->fd = static_cast<int>(py::cast<long>(fd));
  impl->tmp_path = py::cast<std::string>(py::bytes(os.attr("fsencode")(impl->tmp)));
  impl->target_path = py::cast<std::string>(py::bytes(os.attr("fsencode")(impl->target)));
  std::unique_ptr<StreamedDump> dump(new StreamedDump(std::move(impl)));
  Impl& d = *dump->impl_;
  try {
    if (!keep_owner(c, *r, fd)) return nullptr;  // the destructor removes the file
    if (r->mode) os.attr("fchmod")(fd, *r->mode);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return nullptr;
  }
  d.body_at = static_cast<off_t>(g_body_at.load());
  try {
    d.thread = std::thread([&d] { d.run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return dump;
}

void StreamedDump::put(py::object chunk) {
  Impl& d = *impl_;
  d.release_written();
  const Py_ssize_t len = PyBytes_GET_SIZE(chunk.ptr());
  // The provisional first bytes are replaced at the end: only the body is written now.
  const Py_ssize_t skip = std::clamp<Py_ssize_t>(provisional - d.handed, 0, len);
  const off_t at = d.body_at + static_cast<off_t>(d.handed + skip - provisional);
  d.handed += len;
  if (len == skip) return;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    const char* data = PyBytes_AS_STRING(chunk.ptr()) + skip;
    d.jobs.push_back({chunk.release().ptr(), data, static_cast<std::size_t>(len - skip), at});
  }
  d.ready.notify_one();
}

void StreamedDump::publish(const Call& c, py::handle header, const EncodedEnd& end) {
  Impl& d = *impl_;
  d.join(true);
  if (d.error != 0) raise_errno(d.error);

  // The fields as write_fields writes them, then the frame's own header.
  const Py_ssize_t body = d.handed - end.skip;
  const std::string prefix = streamed_head(c, header, end.header, body);
  const off_t body_at = static_cast<off_t>(prefix.size());
  int failed = 0;
  Py_BEGIN_ALLOW_THREADS
  if (body_at != d.body_at) {
    failed = move_in_file(d.fd, d.body_at, body_at, body);
    if (failed == 0 && body_at < d.body_at && ::ftruncate(d.fd, body_at + body) != 0) failed = errno;
  }
  if (failed == 0) failed = write_all(d.fd, prefix.data(), prefix.size(), 0);
  if (failed == 0 && ::fsync(d.fd) != 0) failed = errno;
  Py_END_ALLOW_THREADS
  if (failed != 0) raise_errno(failed);
  g_body_at = body_at;
  int fd = d.fd;
  d.fd = -1;
  if (::close(fd) != 0) raise_errno(errno);
  const int replaced = hold_replaced(d.target_path);
  try {
    d.os.attr("replace")(d.tmp, d.target);
  } catch (...) {
    if (replaced >= 0) ::close(replaced);
    throw;
  }
  release_replaced(replaced);
  d.published = true;
  sync_directory(c, d.dir);
}

}  // namespace zemlon::dump
