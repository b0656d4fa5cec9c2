#include "utils/dump/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/format.hpp"
#include "utils/dump/prefetch.hpp"
#include "utils/dump/zstd_codec.hpp"

namespace zemlon::dump::store {
namespace {

using ops::truthy;

// The first block of a dump read from a store, kept by fsspec's file object:
// the magic, both lengths and any ordinary header come with the first
// request, and the payload with a second one of exactly its length. Against a
// local S3 server this file was faster than a raw stream of ranged reads, and
// one range of the payload faster than several in parallel.
constexpr Py_ssize_t kFirstBlock = Py_ssize_t{64} << 10;
// Pieces in which the payload is handed to the file object: it copies what
// it is given into its own buffer until a part is full, so the pieces bound
// that copy, never the payload's size.
constexpr Py_ssize_t kWritePiece = Py_ssize_t{8} << 20;

bool is_scheme(std::string_view s) {
  if (s.size() < 2 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '.' && ch != '-') return false;
  return true;
}

// "a::b::c://...": file systems layered with "::", each link before the last
// a protocol name, the last a URL. Anything else with "::" in it is a name.
bool is_chain(std::string_view s) {
  size_t start = 0, sep;
  bool chained = false;
  while ((sep = s.find("::", start)) != std::string_view::npos) {
    if (!is_scheme(s.substr(start, sep - start))) return false;
    chained = true;
    start = sep + 2;
  }
  std::string_view last = s.substr(start);
  size_t colon = last.find("://");
  return chained && colon != std::string_view::npos && is_scheme(last.substr(0, colon));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The text of a str, or nothing for one that is not valid UTF-8 (lone
// surrogates), which cannot be a URL.
std::optional<std::string_view> text_of(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<size_t>(n));
}

bool is_upath(py::handle path) {
  py::object core = loaded_module("upath.core");
  if (!core) return false;  // nothing can be a UPath before universal-pathlib is imported
  py::object upath_type = optional_attr(core, "UPath");
  if (!upath_type) return false;
  int r = PyObject_IsInstance(path.ptr(), upath_type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The library and the extra behind the protocols the package names.
struct Extra {
  const char* library;
  const char* extra;
};
std::optional<Extra> extra_for(std::string_view protocol) {
  for (const char* p : {"s3", "s3a"})
    if (protocol == p) return Extra{"s3fs", "s3"};
  for (const char* p : {"gs", "gcs"})
    if (protocol == p) return Extra{"gcsfs", "gcs"};
  for (const char* p : {"az", "abfs", "abfss", "adl"})
    if (protocol == p) return Extra{"adlfs", "azure"};
  return std::nullopt;
}

// ImportError for a location whose protocol needs a library that is absent,
// naming what to install; the import's own error stays as its context.
// `library` is the absent module where it is known to be fsspec itself.
[[noreturn]] void missing_library(py::handle protocol, const py::str& where, const char* library,
                                  py::error_already_set& e) {
  std::string proto = PyUnicode_Check(protocol.ptr()) ? py::cast<std::string>(protocol) : std::string();
  std::optional<Extra> extra = extra_for(proto);
  std::string text;
  if (extra)
    text = std::string(" needs ") + (library ? library : extra->library) + ", which is not installed: pip install \"zemlon[" +
           extra->extra + "]\"";
  else if (library)
    text = std::string(" needs ") + library + ", which is not installed: pip install " + library;
  else
    text = " needs a library that is not installed: " + py::cast<std::string>(py::str(e.value()));
  raise(PyExc_ImportError, message("The location ", where, text), e.value());
}

// What fsspec reports for a missing or refused object, raised again as the
// built-in error naming the location (the way open() names a file).
template <class F>
auto translated(const py::str& where, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError))
      raise(PyExc_FileNotFoundError, py::make_tuple(ENOENT, "No such file or directory", where), e.value());
    if (e.matches(PyExc_PermissionError))
      raise(PyExc_PermissionError, py::make_tuple(EACCES, "Permission denied", where), e.value());
    throw;
  }
}

py::object import_fsspec(const Call& c, py::handle protocol, const py::str& where) {
  try {
    return import_at_call(c.globals, "fsspec");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    missing_library(protocol, where, "fsspec", e);
  }
}

// The file system class of every protocol of a (possibly chained) URL, so
// that an unknown protocol or an absent library is reported before anything
// is opened.
void check_protocols(const Call& c, py::handle url, const py::str& where) {
  py::list parts = py::reinterpret_borrow<py::str>(url).attr("split")("::");
  py::object first = py::str(parts[0]).attr("partition")("://")[py::int_(0)];
  py::object fsspec = import_fsspec(c, first, where);
  py::object split_protocol = fsspec.attr("core").attr("split_protocol");
  py::object get_class = fsspec.attr("get_filesystem_class");
  for (py::handle part : parts) {
    py::object protocol = split_protocol(part)[py::int_(0)];
    if (protocol.is_none()) protocol = py::str("file");
    try {
      get_class(protocol);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ImportError)) missing_library(protocol, where, nullptr, e);
      if (e.matches(PyExc_ValueError))
        raise(PyExc_ValueError, message("Unknown storage protocol '", protocol, "' in " + py::cast<std::string>(where)),
              e.value());
      throw;
    }
  }
}

bool is_memory(const Call& c, py::handle fs) {
  py::object memory = import_at_call(c.globals, "fsspec.implementations.memory");
  int r = PyObject_IsInstance(fs.ptr(), memory.attr("MemoryFileSystem").ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Throws the upload away and keeps the file object from publishing anything
// later (a buffered file that is dropped unclosed would close, and so upload,
// itself). Its own failures must not hide the error that ended the write.
void abandon(py::handle f) {
  try {
    f.attr("discard")();
  } catch (py::error_already_set&) {
  }
  try {
    f.attr("closed") = true;
  } catch (py::error_already_set&) {
  }
}

}  // namespace

bool is_store(py::handle path) {
  if (PyUnicode_Check(path.ptr())) {
    std::optional<std::string_view> text = text_of(path);
    if (!text) return false;
    size_t sep = text->find("://"), link = text->find("::");
    if (link != std::string_view::npos && (sep == std::string_view::npos || link < sep)) return is_chain(*text);
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = text->substr(0, sep);
    // http(s) URLs have their own reader; any spelling of those schemes
    // that is not exactly the lower-case one stays a local path.
    if (iequals(scheme, "http") || iequals(scheme, "https")) return false;
    return is_scheme(scheme);
  }
  if (!is_upath(path)) return false;
  return truthy(path.attr("protocol"));
}

py::str shown(const Call& c, py::handle path) {
  py::object url = without_credentials(c, py::str(path));
  return url.is_none() ? py::str("<a URL that cannot be parsed>") : py::str(url);
}

py::object upath_type(const Call& c, py::handle location) {
  try {
    return import_at_call(c.globals, "upath").attr("UPath");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // The store's own protocol: the last link of a chain.
    py::object last = py::str(location).attr("rsplit")("::", 1)[py::int_(-1)];
    missing_library(last.attr("partition")("://")[py::int_(0)], shown(c, location), "universal-pathlib", e);
  }
}

Location resolve(const Call& c, py::handle path, py::handle storage_options) {
  py::str where = shown(c, path);
  if (!PyUnicode_Check(path.ptr())) {
    if (!storage_options.is_none() && truthy(storage_options))
      raise(PyExc_ValueError,
            "storage_options cannot be given with a UPath, which carries its own options: "
            "give them to the UPath, or pass its URL as a str.");
    py::object fs;
    try {
      fs = path.attr("fs");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      missing_library(path.attr("protocol"), where, nullptr, e);
    }
    return {fs, path.attr("path"), where};
  }
  check_protocols(c, path, where);
  py::dict options;
  if (!storage_options.is_none()) options = py::dict(py::reinterpret_borrow<py::object>(storage_options));
  py::object fsspec = import_at_call(c.globals, "fsspec");
  py::object found = ops::steal(PyObject_Call(fsspec.attr("core").attr("url_to_fs").ptr(),
                                              py::make_tuple(path).ptr(), options.ptr()));
  return {found[py::int_(0)], found[py::int_(1)], where};
}

py::object open_read(const Call& c, py::handle path, py::handle storage_options) {
  Location loc = resolve(c, path, storage_options);
  return translated(loc.shown, [&] {
    return loc.fs.attr("open")(loc.path, "rb", py::arg("block_size") = kFirstBlock, py::arg("cache_type") = "first");
  });
}

namespace {

// What one call asks for of a payload being read. A streamed GET hands
// over what has arrived, up to the size asked; ranged reads each cost a
// request (against a local S3 server, one that reads the whole object), so
// they are few and large: the more so for a payload kept whole, while one
// whose reader keeps only a few pieces takes pieces that fit its buffer.
constexpr Py_ssize_t kStreamRead = Py_ssize_t{4} << 20;
constexpr Py_ssize_t kRangeRead = Py_ssize_t{32} << 20;
constexpr Py_ssize_t kStreamedRangeRead = Py_ssize_t{8} << 20;
// The buffer of a payload read in pieces: room for two streamed reads, so
// the GET goes on while the reader works through the one before (twice that
// was no faster against a local S3 server).
constexpr Py_ssize_t kStreamedBuffer = Py_ssize_t{8} << 20;

// A store object's payload, read by a thread of its own into a PayloadSink.
// The thread holds the GIL only while it calls fsspec (whose waits for the
// network give it up); every Python object here is made and dropped with the
// GIL, and the filler itself goes with the reading that holds it.
class StoreFiller final : public PayloadFiller {
 public:
  StoreFiller(py::object fs, py::object path, py::str where, Py_ssize_t offset, py::object sync, py::object loop,
              Py_ssize_t range_read)
      : fs_(std::move(fs)), path_(std::move(path)), where_(std::move(where)), offset_(offset),
        sync_(std::move(sync)), loop_(std::move(loop)), range_read_(range_read) {}

  bool calls_python() const override { return true; }

  void fill(Py_ssize_t size, PayloadSink& sink, FillFailure& failure) override {
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
      Py_ssize_t at = 0;
      if (sync_) at = streamed(size, sink);
      if (at >= 0) ranged(size, at, sink);
    } catch (...) {
      set_python_error_from_current_exception();
      failure.exception = PyErr_GetRaisedException();
    }
    PyGILState_Release(gil);
  }

 private:
  // Hands what `piece` holds past the first `skip` bytes to the sink, at
  // most `left` of them; returns how many it handed (fewer once the sink
  // stops). The copies run without the GIL, waiting for room where the sink
  // has none yet: the piece is held, and a bytes object does not change.
  static Py_ssize_t copy(PayloadSink& sink, Py_ssize_t left, py::handle piece, Py_ssize_t& skip) {
    if (!PyBytes_Check(piece.ptr())) raise(PyExc_TypeError, "a store read returned something that is not bytes");
    Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
    Py_ssize_t dropped = std::min(skip, n);
    skip -= dropped;
    n = std::min(n - dropped, left);
    if (n <= 0) return 0;
    const char* from = PyBytes_AS_STRING(piece.ptr()) + dropped;
    Py_ssize_t done = 0;
    Py_BEGIN_ALLOW_THREADS
    while (done < n) {
      std::span<char> to = sink.room(n - done);
      if (to.empty()) break;
      std::memcpy(to.data(), from + done, to.size());
      sink.wrote(static_cast<Py_ssize_t>(to.size()));
      done += static_cast<Py_ssize_t>(to.size());
    }
    Py_END_ALLOW_THREADS
    return done;
  }

  // One GET of the object from its start, read as it arrives. Returns -1
  // when it has done the work, else where the ranged reads take over: at the
  // start for a file system that streams no object, where the stream broke
  // off for a failed one (they retry as the file system does, and a failure
  // that persists is theirs to report, as for any read of the object).
  Py_ssize_t streamed(Py_ssize_t size, PayloadSink& sink) {
    py::object file;
    try {
      file = translated(where_, [&] { return sync_(loop_, fs_.attr("open_async"), path_, "rb"); });
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_NotImplementedError)) throw;
      return 0;
    }
    Py_ssize_t at = 0, skip = offset_;
    bool broke_off = false;
    try {
      py::object read = file.attr("read");
      while (at < size && !sink.stopped()) {
        py::int_ want(std::min(kStreamRead, skip + size - at));
        py::object piece = sync_(loop_, read, want);
        if (PyBytes_Check(piece.ptr()) && PyBytes_GET_SIZE(piece.ptr()) == 0) break;
        at += copy(sink, size - at, piece, skip);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        close_body(file);
        throw;
      }
      broke_off = true;
    }
    close_body(file);
    return broke_off ? at : -1;
  }

  // The response under a streamed file is closed on the event loop's own
  // thread: nothing more of it is read, whether or not it has ended.
  void close_body(py::handle file) {
    py::object body = optional_attr(file, "r");
    py::object close = body ? optional_attr(body, "close") : py::object();
    if (close) loop_.attr("call_soon_threadsafe")(close);
  }

  void ranged(Py_ssize_t size, Py_ssize_t at, PayloadSink& sink) {
    py::object cat = fs_.attr("cat_file");
    while (at < size && !sink.stopped()) {
      Py_ssize_t end = std::min(size, at + range_read_);
      py::object piece = translated(where_, [&] {
        return cat(path_, py::arg("start") = offset_ + at, py::arg("end") = offset_ + end);
      });
      Py_ssize_t skip = 0;
      Py_ssize_t n = copy(sink, end - at, piece, skip);
      if (n == 0) break;
      at += n;
    }
  }

  py::object fs_, path_;
  py::str where_;
  Py_ssize_t offset_;
  py::object sync_, loop_;  // empty for a file system without an event loop
  Py_ssize_t range_read_;
};

// The reader of the payload of `payload_len` bytes after the position of `f`
// and its true size (no more than the object holds there), for prefetch and
// stream; empty where the payload is read from `f` itself.
struct PayloadRead {
  std::unique_ptr<StoreFiller> filler;
  Py_ssize_t size = 0;
};

PayloadRead payload_read(const Call& c, py::handle path, py::handle f, py::handle payload_len, Py_ssize_t range_read) {
  if (!PyLong_CheckExact(payload_len.ptr())) return {};
  int overflow = 0;
  long long declared = PyLong_AsLongLongAndOverflow(payload_len.ptr(), &overflow);
  if (declared == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || declared < zstd_codec::kParallelMin) return {};
  py::object spec = loaded_module("fsspec.spec");
  py::object buffered = spec ? optional_attr(spec, "AbstractBufferedFile") : py::object();
  if (!buffered) return {};
  int r = PyObject_IsInstance(f.ptr(), buffered.ptr());
  if (r < 0) throw py::error_already_set();
  if (r == 0) return {};
  py::object object_size = optional_attr(f, "size"), fs = optional_attr(f, "fs"), at = f.attr("tell")();
  if (!object_size || !PyLong_CheckExact(object_size.ptr()) || !fs || !PyLong_CheckExact(at.ptr())) return {};
  Py_ssize_t offset = ops::as_size(at);
  // What the object holds after the header, never what the dump claims.
  long long object_bytes = PyLong_AsLongLongAndOverflow(object_size.ptr(), &overflow);
  if (object_bytes == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return {};
  long long there = std::max<long long>(0, object_bytes - offset);
  Py_ssize_t size = static_cast<Py_ssize_t>(std::min(there, declared));
  if (size < zstd_codec::kParallelMin) return {};
  py::object sync, loop;
  if (truthy(py::getattr(fs, "async_impl", py::bool_(false)))) {
    sync = import_at_call(c.globals, "fsspec.asyn").attr("sync");
    loop = fs.attr("loop");
  }
  return {std::make_unique<StoreFiller>(fs, f.attr("path"), shown(c, path), offset, std::move(sync), std::move(loop),
                                        range_read),
          size};
}

}  // namespace

std::unique_ptr<PayloadPrefetch> prefetch(const Call& c, py::handle path, py::handle f, py::handle payload_len) {
  PayloadRead read = payload_read(c, path, f, payload_len, kRangeRead);
  if (!read.filler) return nullptr;
  return PayloadPrefetch::start(std::move(read.filler), read.size);
}

std::unique_ptr<StreamedPayload> stream(const Call& c, py::handle path, py::handle f, py::handle payload_len) {
  PayloadRead read = payload_read(c, path, f, payload_len, kStreamedRangeRead);
  if (!read.filler) return nullptr;
  return StreamedPayload::start(std::move(read.filler), read.size, kStreamedBuffer);
}

py::object fetch_header(const Call& c, py::handle path, py::handle storage_options, HeaderExtent* extent) {
  Location loc = resolve(c, path, storage_options);
  py::object struct_ = c.name("struct"), fmt = c.name("INFO_LEN_FORMAT"), magic = c.name("MAGIC_NUMBER");
  Py_ssize_t magic_len = ops::length(magic);
  Py_ssize_t prefix_len = magic_len + ops::as_size(struct_.attr("calcsize")(fmt));
  // The payload's length field too, for a reader that tells the payload's size.
  py::object after = extent != nullptr ? struct_.attr("calcsize")(c.name("PAYLOAD_LEN_FORMAT")) : py::int_(0);
  py::object cat = loc.fs.attr("cat_file");
  py::object prefix = translated(loc.shown, [&] {
    return cat(loc.path, py::arg("start") = 0, py::arg("end") = prefix_len);
  });
  if (extent != nullptr) extent->size = translated(loc.shown, [&] { return loc.fs.attr("size")(loc.path); });
  py::object header = py::bytes("");
  if (ops::length(prefix) == prefix_len && ops::equals(prefix[py::slice(0, magic_len, 1)], magic)) {
    py::object n = struct_.attr("unpack")(fmt, prefix[py::slice(magic_len, prefix_len, 1)])[py::int_(0)];
    // A forged length asks for more than the object has: the store sends
    // what there is, so memory follows the real data. A length beyond what a
    // header may have is not fetched at all; the reader refuses it.
    int over = PyObject_RichCompareBool(n.ptr(), py::int_(kHeaderCap).ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (truthy(n) && !over)
      header = translated(loc.shown, [&] {
        py::object end = ops::add(ops::add(py::int_(prefix_len), n), after);
        return cat(loc.path, py::arg("start") = prefix_len, py::arg("end") = end);
      });
  }
  return c.name("io").attr("BytesIO")(ops::add(prefix, header));
}

py::object local_path(const Call& c, py::handle path) {
  Location loc = resolve(c, path, py::none());
  py::object local = import_at_call(c.globals, "fsspec.implementations.local");
  // Exactly the local file system: a cache layered over it writes elsewhere.
  if (!py::type::of(loc.fs).is(local.attr("LocalFileSystem"))) return py::object();
  return loc.path;
}

namespace {

// ---- writing to S3: the multipart protocol itself -------------------------
//
// Every S3 save goes up in parts through one uploader: parts of a fixed
// size, two in flight at once on threads of their own while the caller cuts
// or produces the next, completed only after every part is stored, and
// aborted on any failure, KeyboardInterrupt and a dropped connection
// included. Against a local S3 server two parts in flight took the upload
// of 160 MB from 1.0-1.5 s to 0.65 s (8 MiB parts were no faster than 16
// MiB, 32 MiB ones slower, a third upload in flight no faster). A dump
// smaller than S3's smallest part goes up in one PUT, which publishes it
// whole or not at all.

// S3's smallest part (but for the last), our parts, and the most parts an
// upload may have.
constexpr Py_ssize_t kS3MinPart = Py_ssize_t{5} << 20;
constexpr Py_ssize_t kPart = Py_ssize_t{16} << 20;
constexpr Py_ssize_t kS3MaxParts = 10000;
constexpr int kUploaders = 2;
// Full parts that may wait for an uploader: with the ones in flight and the
// one being made, what the upload holds in memory.
constexpr std::size_t kWaitingParts = 1;
constexpr std::chrono::milliseconds kSignalCheck{50};

bool is_s3(py::handle fs) {
  py::object s3fs = loaded_module("s3fs");
  if (!s3fs) return false;
  int r = PyObject_IsInstance(fs.ptr(), s3fs.attr("S3FileSystem").ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The four fields before the payload, as one bytes object.
py::object prefix(const Call& c, py::handle len_header, py::handle header, py::handle len_payload) {
  return py::bytes("").attr("join")(py::make_tuple(c.name("MAGIC_NUMBER"), len_header, header, len_payload));
}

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

// One S3 object's multipart upload. The caller hands over numbered parts;
// uploaders store them on threads of their own, holding the GIL only while
// they call the store (whose waits for the network give it up). Dropped
// before complete() has succeeded, the upload is aborted: whatever ended it,
// the previous object at the key is unchanged and nothing of the new one
// stays behind.
class PartUploader {
 public:
  explicit PartUploader(const Location& loc) : shown_(loc.shown) {
    call_ = loc.fs.attr("call_s3");
    py::tuple split = loc.fs.attr("split_path")(loc.path);
    bucket_ = split[0];
    key_ = split[1];
  }
  PartUploader(const PartUploader&) = delete;
  PartUploader& operator=(const PartUploader&) = delete;

  ~PartUploader() {
    stop_workers();
    for (auto& [number, etag] : etags_) Py_XDECREF(etag);
    Py_CLEAR(failure_);
    if (upload_id_ && !completed_) {
      // An abort that fails too (the server is gone) must not hide why the
      // save ended.
      try {
        call_("abort_multipart_upload", py::arg("Bucket") = bucket_, py::arg("Key") = key_,
              py::arg("UploadId") = upload_id_);
      } catch (py::error_already_set&) {
      }
    }
  }

  // Raises the first uploader's failure, or what a signal handler raises.
  void check() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    raise_failure();
  }

  // Hands part `number` to an uploader once a place for a waiting part is
  // free (a signal may end the wait); the upload begins with the first part
  // handed over.
  void send(int number, py::object body) {
    if (!upload_id_) {
      py::object mpu = translated(shown_, [&] {
        return call_("create_multipart_upload", py::arg("Bucket") = bucket_, py::arg("Key") = key_);
      });
      upload_id_ = mpu[py::str("UploadId")];
    }
    if (workers_.empty()) start_workers();
    wait_until([&] { return jobs_.size() < kWaitingParts; });
    raise_failure();
    std::lock_guard<std::mutex> lock(mutex_);
    etags_.emplace(number, nullptr);
    jobs_.push_back({number, body.release().ptr()});
    changed_.notify_all();
  }

  // Once every part handed over is stored: `before_replace`, when given,
  // then the completion, which publishes the object.
  void complete(const std::function<void()>& before_replace) {
    wait_until([&] { return jobs_.empty() && busy_ == 0; });
    raise_failure();
    finish_workers();
    if (before_replace) before_replace();
    translated(shown_, [&] {
      py::list parts;
      for (auto& [number, etag] : etags_) {
        py::dict part;
        part["PartNumber"] = number;
        part["ETag"] = py::handle(etag);
        parts.append(part);
      }
      py::dict done;
      done["Parts"] = parts;
      return call_("complete_multipart_upload", py::arg("Bucket") = bucket_, py::arg("Key") = key_,
                   py::arg("UploadId") = upload_id_, py::arg("MultipartUpload") = done);
    });
    completed_ = true;
  }

 private:
  struct Job {
    int number;
    PyObject* body;  // owned bytes
  };

  // With the GIL, which it gives up while it waits: until `ready` (read
  // under the lock) or an uploader has failed. A signal handler's exception
  // ends the wait.
  template <class Ready>
  void wait_until(Ready ready) {
    for (bool done = false; !done;) {
      Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(mutex_);
        done = changed_.wait_for(lock, kSignalCheck, [&] { return ready() || failure_ != nullptr; });
      }
      Py_END_ALLOW_THREADS
      if (!done && PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
  }

  // With the GIL: the first failure of an uploader, raised again here.
  void raise_failure() {
    PyObject* failure = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failure = failure_;
    }
    if (failure != nullptr) {
      PyErr_SetRaisedException(Py_NewRef(failure));
      throw py::error_already_set();
    }
  }

  void start_workers() {
    try {
      for (int i = 0; i < kUploaders; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) raise(PyExc_RuntimeError, "cannot start a thread to upload the dump's parts");
    }
  }

  // An uploader: it holds the GIL while it calls the store and never while
  // it waits for a part.
  void work() {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* state = PyEval_SaveThread();
    for (;;) {
      Job job;
      bool skip = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty() || closing_; });
        if (jobs_.empty()) break;
        job = jobs_.front();
        jobs_.pop_front();
        skip = failure_ != nullptr || stop_;
        ++busy_;
      }
      PyEval_RestoreThread(state);
      PyObject* etag = nullptr;
      PyObject* failure = nullptr;
      if (!skip) {
        try {
          py::object out = translated(shown_, [&] {
            return call_("upload_part", py::arg("Bucket") = bucket_, py::arg("Key") = key_,
                         py::arg("UploadId") = upload_id_, py::arg("PartNumber") = job.number,
                         py::arg("Body") = py::handle(job.body));
          });
          etag = py::object(out[py::str("ETag")]).release().ptr();
        } catch (...) {
          set_python_error_from_current_exception();
          failure = PyErr_GetRaisedException();
        }
      }
      Py_DECREF(job.body);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (etag != nullptr) etags_[job.number] = etag;
        if (failure != nullptr && failure_ == nullptr) failure_ = failure, failure = nullptr;
        --busy_;
        changed_.notify_all();
      }
      Py_XDECREF(failure);
      state = PyEval_SaveThread();
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(gil);
  }

  // With the GIL, which the uploaders need to finish: waits until every part
  // handed over is stored (or has failed).
  void finish_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    Py_BEGIN_ALLOW_THREADS for (std::thread& t : workers_) t.join();
    Py_END_ALLOW_THREADS
    workers_.clear();
  }

  // The same on the way out of a failed save: parts not yet begun are dropped.
  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    finish_workers();
    for (Job& job : jobs_) Py_DECREF(job.body);
    jobs_.clear();
  }

  py::str shown_;
  py::object call_, bucket_, key_;
  py::object upload_id_;  // empty until the first part is handed over
  bool completed_ = false;

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;               // under mutex_
  int busy_ = 0;                       // under mutex_: parts being uploaded
  std::map<int, PyObject*> etags_;     // under mutex_: by part number (owned; null until stored)
  PyObject* failure_ = nullptr;        // under mutex_: the first uploader's failure (owned)
  bool closing_ = false;               // under mutex_
  bool stop_ = false;                  // under mutex_
};

void write_s3(const Location& loc, py::handle head, py::handle payload, const std::function<void()>& before_replace) {
  Py_buffer view;
  if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  Py_ssize_t total = ops::length(head) + view.len;

  if (total < kS3MinPart) {
    py::tuple split = loc.fs.attr("split_path")(loc.path);
    if (before_replace) before_replace();
    translated(loc.shown, [&] {
      return loc.fs.attr("call_s3")("put_object", py::arg("Bucket") = split[0], py::arg("Key") = split[1],
                                    py::arg("Body") = file_range(head, view, 0, total));
    });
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
  loc.fs.attr("invalidate_cache")(loc.path);
}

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
    py::object struct_ = c.name("struct");
    const Py_ssize_t frame_header = PyBytes_GET_SIZE(end.header.ptr());
    const Py_ssize_t body = handed_ - end.skip;
    py::object head = prefix(c, struct_.attr("pack")(c.name("INFO_LEN_FORMAT"), ops::length(header)), header,
                             struct_.attr("pack")(c.name("PAYLOAD_LEN_FORMAT"), frame_header + body));
    const Py_ssize_t head_len = ops::length(head);
    // The first part: the fields, the frame's final header, the held bytes.
    py::object first = ops::steal(
        PyBytes_FromStringAndSize(nullptr, head_len + frame_header + static_cast<Py_ssize_t>(head_.size())));
    char* to = PyBytes_AS_STRING(first.ptr());
    std::memcpy(to, PyBytes_AS_STRING(head.ptr()), static_cast<std::size_t>(head_len));
    std::memcpy(to + head_len, PyBytes_AS_STRING(end.header.ptr()), static_cast<std::size_t>(frame_header));
    std::memcpy(to + head_len + frame_header, head_.data(), head_.size());
    head_ = std::string();

    if (part_len_ > 0) send_part();  // the last part may be short
    if (parts_ == 0) {
      py::tuple split = loc_.fs.attr("split_path")(loc_.path);
      translated(loc_.shown, [&] {
        return loc_.fs.attr("call_s3")("put_object", py::arg("Bucket") = split[0], py::arg("Key") = split[1],
                                       py::arg("Body") = first);
      });
    } else {
      upload_.send(1, std::move(first));
      upload_.complete({});
    }
    loc_.fs.attr("invalidate_cache")(loc_.path);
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

void write(const Call& c, py::handle path, py::handle header, py::handle payload,
           const std::function<void()>& before_replace) {
  Location loc = resolve(c, path, py::none());
  py::object struct_ = c.name("struct");
  py::object len_header = struct_.attr("pack")(c.name("INFO_LEN_FORMAT"), ops::length(header));
  py::object len_payload = struct_.attr("pack")(c.name("PAYLOAD_LEN_FORMAT"), ops::length(payload));

  if (is_memory(c, loc.fs)) {
    // Opening a memory file for writing publishes it at once, empty; the
    // store takes a whole object in one assignment instead.
    py::object whole = py::bytes("").attr("join")(
        py::make_tuple(c.name("MAGIC_NUMBER"), len_header, header, len_payload, payload));
    if (before_replace) before_replace();
    translated(loc.shown, [&] { return loc.fs.attr("pipe_file")(loc.path, whole); });
    return;
  }

  if (is_s3(loc.fs)) return write_s3(loc, prefix(c, len_header, header, len_payload), payload, before_replace);

  // _open, not open: open() would also enlist the file in the file system's
  // transaction, which could commit it a second time later.
  py::object f = translated(loc.shown, [&] {
    return loc.fs.attr("_open")(loc.path, "wb", py::arg("autocommit") = false);
  });
  try {
    translated(loc.shown, [&] {
      py::object write_ = f.attr("write");
      write_(c.name("MAGIC_NUMBER"));
      write_(len_header);
      write_(header);
      write_(len_payload);
      py::object view = ops::steal(PyMemoryView_FromObject(payload.ptr()));
      Py_ssize_t n = ops::length(payload);
      for (Py_ssize_t at = 0; at < n; at += kWritePiece)
        write_(view[py::slice(at, std::min(n, at + kWritePiece), 1)]);
      f.attr("close")();
      if (before_replace) before_replace();
      f.attr("commit")();
      return py::none();
    });
  } catch (...) {
    abandon(f);
    throw;
  }
}

std::unique_ptr<StreamedFrame> upload_frame(const Call& c, py::handle location) {
  if (!is_store(location) || local_path(c, location)) return nullptr;
  Location loc = resolve(c, location, py::none());
  if (!is_s3(loc.fs)) return nullptr;
  return std::make_unique<PartUpload>(std::move(loc));
}

}  // namespace zemlon::dump::store
