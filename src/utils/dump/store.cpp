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
#include <utility>
#include <vector>

#include "core/bytes_builder.hpp"
#include "core/ops.hpp"
#include "utils/dump/format.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/loop_call.hpp"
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

// The parts of a location's text that its shown form leaves out because
// credentials travel there: each link's user information, query and
// fragment.
py::list secrets_of(py::handle path) {
  py::list out;
  if (!PyUnicode_Check(path.ptr())) return out;
  std::optional<std::string_view> text = text_of(path);
  if (!text) return out;
  std::string_view s = *text;
  size_t start = 0;
  for (;;) {
    size_t sep = s.find("::", start);
    std::string_view link = s.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    size_t mark = link.find_first_of("?#");
    if (mark != std::string_view::npos && mark + 1 < link.size()) {
      // The query and the fragment, each on its own and together.
      std::string_view rest = link.substr(mark + 1);
      out.append(py::str(std::string(rest)));
      size_t hash = rest.find('#');
      if (hash != std::string_view::npos && rest.front() != '#') {
        if (hash > 0) out.append(py::str(std::string(rest.substr(0, hash))));
        if (hash + 1 < rest.size()) out.append(py::str(std::string(rest.substr(hash + 1))));
      }
    }
    size_t authority = link.find("://");
    if (authority != std::string_view::npos) {
      authority += 3;
      std::string_view host = link.substr(authority, link.find_first_of("/?#", authority) - authority);
      size_t at = host.rfind('@');
      if (at != std::string_view::npos && at > 0) out.append(py::str(std::string(host.substr(0, at))));
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

// Whether an error, with everything chained to it and its notes, shows any
// of `secrets`.
bool shows_secret(py::handle secrets, py::handle error) {
  if (!truthy(secrets)) return false;
  py::str text;
  try {
    text = py::str("").attr("join")(py::module_::import("traceback").attr("format_exception")(error));
  } catch (py::error_already_set& e) {
    // An error that cannot even be formatted is not shown as it is.
    if (!e.matches(PyExc_Exception)) throw;
    return true;
  }
  for (py::handle secret : secrets)
    if (PySequence_Contains(text.ptr(), secret.ptr()) == 1) return true;
  return false;
}

// The HTTP status an error carries, or 0.
long status_of(py::handle error) {
  py::object status = optional_attr(error, "status");
  if (!status || !PyLong_CheckExact(status.ptr())) return 0;
  long n = PyLong_AsLong(status.ptr());
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n;
}

// What fsspec reports for a missing or refused object, raised again as the
// built-in error naming the location (the way open() names a file). The
// library's own error stays chained only where its text shows nothing that
// the location's shown form leaves out (a signed URL's query, a token): an
// error that does is replaced by one built from the shown location alone.
template <class F>
auto translated(const py::str& where, py::handle secrets, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    bool leaks = shows_secret(secrets, e.value());
    py::handle context = leaks ? py::handle() : py::handle(e.value());
    long status = leaks && e.matches(PyExc_Exception) ? status_of(e.value()) : 0;
    py::object botocore = loaded_module("botocore.exceptions");
    auto is_botocore = [&](const char* name) {
      py::object type = botocore ? optional_attr(botocore, name) : py::object();
      return type && e.matches(type);
    };
    if (is_botocore("NoCredentialsError"))
      raise(PyExc_PermissionError,
            py::make_tuple(EACCES,
                           "No credentials for the store: give them in the environment (AWS_ACCESS_KEY_ID and "
                           "AWS_SECRET_ACCESS_KEY), as a profile (AWS_PROFILE, ~/.aws/credentials), or as "
                           "storage_options key and secret (on a UPath, its own options)",
                           where),
            context);
    if (is_botocore("EndpointConnectionError"))
      raise(PyExc_ConnectionError,
            leaks ? message("cannot connect to the store's endpoint for ", where)
                  : message("cannot connect to the store's endpoint for ", where,
                            ": " + py::cast<std::string>(py::str(e.value()))),
            context);
    if (e.matches(PyExc_FileNotFoundError) || status == 404) {
      // A bucket that does not exist is not an object that does not.
      py::str text(e.value());
      bool bucket = PySequence_Contains(text.ptr(), py::str("bucket does not exist").ptr()) == 1 ||
                    PySequence_Contains(text.ptr(), py::str("NoSuchBucket").ptr()) == 1;
      raise(PyExc_FileNotFoundError,
            py::make_tuple(ENOENT, bucket ? "No such bucket" : "No such file or directory", where), context);
    }
    if (e.matches(PyExc_PermissionError) || status == 401 || status == 403)
      raise(PyExc_PermissionError, py::make_tuple(EACCES, "Permission denied", where), context);
    if (leaks && e.matches(PyExc_Exception)) {
      std::string what = py::cast<std::string>(py::type::handle_of(e.value()).attr("__name__"));
      if (status != 0) what += " (HTTP status " + std::to_string(status) + ")";
      raise(PyExc_OSError, message("the store failed at ", where, ": " + what));
    }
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

// `url` with the protocol of each link in lower case; the rest as written.
py::str lowered_protocols(py::handle url) {
  std::optional<std::string_view> text = text_of(url);
  if (!text) return py::reinterpret_borrow<py::str>(url);
  std::string out(*text);
  size_t start = 0;
  for (;;) {
    size_t sep = out.find("::", start), scheme = out.find("://", start);
    size_t end = std::min(sep, scheme);
    if (end == std::string::npos) break;
    if (is_scheme(std::string_view(out).substr(start, end - start)))
      for (size_t i = start; i < end; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    if (end != sep) break;
    start = sep + 2;
  }
  return py::str(out);
}

// Options whose names belong to another library than the location's: S3's
// endpoint is given as endpoint_url (or in client_kwargs), never as
// "endpoint", which the client library rejects with a TypeError naming
// neither.
void check_options(py::handle url, py::handle options, const py::str& where) {
  if (!truthy(options.attr("__contains__")("endpoint"))) return;
  py::object last = py::str(url).attr("rsplit")("::", 1)[py::int_(-1)];
  py::object protocol = last.attr("partition")("://")[py::int_(0)];
  if (extra_for(py::cast<std::string>(py::str(protocol))).value_or(Extra{"", ""}).extra != std::string_view("s3")) return;
  raise(PyExc_TypeError, message("storage_options for ", where,
                                 " have no 'endpoint': give the S3 endpoint as endpoint_url=URL, or as "
                                 "client_kwargs={'endpoint_url': URL}"));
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
    py::object options = optional_attr(path, "storage_options");
    if (options && optional_attr(options, "__contains__")) check_options(py::str(path.attr("protocol")), options, where);
    return {fs, path.attr("path"), where, secrets_of(py::str(path))};
  }
  // URL schemes are case-insensitive: "S3://" is "s3://".
  py::str url = lowered_protocols(path);
  check_protocols(c, url, where);
  py::dict options;
  if (!storage_options.is_none()) options = py::dict(py::reinterpret_borrow<py::object>(storage_options));
  check_options(url, options, where);
  py::object fsspec = import_at_call(c.globals, "fsspec");
  py::object found = ops::steal(PyObject_Call(fsspec.attr("core").attr("url_to_fs").ptr(),
                                              py::make_tuple(url).ptr(), options.ptr()));
  return {found[py::int_(0)], found[py::int_(1)], where, secrets_of(path)};
}

namespace {

// Whether `fs` is one of fsspec's caching layers over another file system
// (blockcache, filecache, simplecache).
bool is_caching(py::handle fs) {
  py::object cached = loaded_module("fsspec.implementations.cached");
  py::object type = cached ? optional_attr(cached, "CachingFileSystem") : py::object();
  if (!type) return false;
  int r = PyObject_IsInstance(fs.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The file system a write goes to: a caching layer's target. The layers
// publish on close() whatever commit was asked for, so a write through them
// could replace the object before the caller's last step has run; the
// target honours a deferred commit. `caches` gets the layers, outermost
// first, whose copies of the object are dropped once the new one is there.
Location write_target(Location loc, py::list& caches) {
  while (is_caching(loc.fs)) {
    caches.append(loc.fs);
    loc.fs = loc.fs.attr("fs");
    loc.path = loc.fs.attr("_strip_protocol")(loc.path);
  }
  return loc;
}

// Drops each layer's copy of the object just replaced, so that a read
// through the same chain sees the new one. A copy that cannot be dropped
// costs a stale read, not the write.
void drop_cached(const Call& c, py::handle caches, py::handle path) {
  for (py::handle layer : caches) {
    try {
      layer.attr("pop_from_cache")(path);
      // simplecache keeps no record of its copies: its copy is found by name.
      py::object copy = layer.attr("_check_file")(path);
      if (PyUnicode_Check(copy.ptr())) c.name("os").attr("remove")(copy);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

}  // namespace

py::object open_read(const Call& c, py::handle path, py::handle storage_options) {
  Location loc = resolve(c, path, storage_options);
  return translated(loc.shown, loc.secrets, [&] {
    // A caching layer opens its target's file with block sizes and a cache
    // of its own: it is given none.
    if (is_caching(loc.fs)) return loc.fs.attr("open")(loc.path, "rb");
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
  StoreFiller(py::object fs, py::object path, py::str where, py::list secrets, Py_ssize_t offset, py::object loop,
              Py_ssize_t range_read)
      : fs_(std::move(fs)), path_(std::move(path)), where_(std::move(where)), secrets_(std::move(secrets)), offset_(offset),
        loop_(std::move(loop)), range_read_(range_read) {}

  bool calls_python() const override { return true; }

  void fill(Py_ssize_t size, PayloadSink& sink, FillFailure& failure) override {
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
      Py_ssize_t at = 0;
      if (loop_) at = streamed(size, sink);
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
      file = translated(where_, secrets_, [&] { return on_loop(fs_.attr("open_async")(path_, "rb"), sink); });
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
        py::object piece = on_loop(read(want), sink);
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
    py::object cat = fs_.attr(loop_ ? "_cat_file" : "cat_file");
    while (at < size && !sink.stopped()) {
      Py_ssize_t end = std::min(size, at + range_read_);
      py::object piece = translated(where_, secrets_, [&] {
        py::object read = cat(path_, py::arg("start") = offset_ + at, py::arg("end") = offset_ + end);
        return loop_ ? on_loop(std::move(read), sink) : read;
      });
      Py_ssize_t skip = 0;
      Py_ssize_t n = copy(sink, end - at, piece, skip);
      if (n == 0) break;
      at += n;
    }
  }

  // A read on the file system's loop, given up (and cancelled there) once
  // the reader stops: a stalled server delays the reader's end by one
  // signal check, not by the store's read timeout.
  py::object on_loop(py::object coro, PayloadSink& sink) {
    return await_on_loop(loop_, std::move(coro), [&] { return sink.stopped(); });
  }

  py::object fs_, path_;
  py::str where_;
  py::list secrets_;
  Py_ssize_t offset_;
  py::object loop_;  // empty for a file system without an event loop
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
  py::object loop;
  if (truthy(py::getattr(fs, "async_impl", py::bool_(false)))) loop = fs.attr("loop");
  return {std::make_unique<StoreFiller>(fs, f.attr("path"), shown(c, path), secrets_of(py::str(path)), offset,
                                        std::move(loop), range_read),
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
  py::object prefix = translated(loc.shown, loc.secrets, [&] {
    return cat(loc.path, py::arg("start") = 0, py::arg("end") = prefix_len);
  });
  if (extent != nullptr) extent->size = translated(loc.shown, loc.secrets, [&] { return loc.fs.attr("size")(loc.path); });
  py::object header = py::bytes("");
  if (ops::length(prefix) == prefix_len && ops::equals(prefix[py::slice(0, magic_len, 1)], magic)) {
    py::object n = struct_.attr("unpack")(fmt, prefix[py::slice(magic_len, prefix_len, 1)])[py::int_(0)];
    // A forged length asks for more than the object has: the store sends
    // what there is, so memory follows the real data. A length beyond what a
    // header may have is not fetched at all; the reader refuses it.
    int over = PyObject_RichCompareBool(n.ptr(), py::int_(kHeaderCap).ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (truthy(n) && !over)
      header = translated(loc.shown, loc.secrets, [&] {
        py::object end = ops::add(ops::add(py::int_(prefix_len), n), after);
        return cat(loc.path, py::arg("start") = prefix_len, py::arg("end") = end);
      });
  }
  return c.name("io").attr("BytesIO")(ops::add(prefix, header));
}

py::object local_path(const Call& c, py::handle path) {
  py::list caches;
  Location loc = write_target(resolve(c, path, py::none()), caches);
  py::object local = import_at_call(c.globals, "fsspec.implementations.local");
  // Exactly the local file system: one of its own kind may write elsewhere.
  if (!py::type::of(loc.fs).is(local.attr("LocalFileSystem"))) return py::object();
  drop_cached(c, caches, loc.path);
  return loc.path;
}

namespace {

// ---- writing to S3: the multipart protocol itself -------------------------
//
// Every S3 save goes up in parts through one uploader: parts of a fixed
// size, two in flight at once as calls on the file system's event loop while
// the caller cuts or produces the next, completed only after every part is
// stored, and aborted on any failure, KeyboardInterrupt and a dropped
// connection included; an interrupt cancels the parts in flight rather than
// waiting for their retries. Against a local S3 server two parts in flight took the upload
// of 160 MB from 1.0-1.5 s to 0.65 s (8 MiB parts were no faster than 16
// MiB, 32 MiB ones slower, a third upload in flight no faster). A dump
// smaller than S3's smallest part goes up in one PUT, which publishes it
// whole or not at all.

// S3's smallest part (but for the last), our parts, and the most parts an
// upload may have.
constexpr Py_ssize_t kS3MinPart = Py_ssize_t{5} << 20;
constexpr Py_ssize_t kPart = Py_ssize_t{16} << 20;
constexpr Py_ssize_t kS3MaxParts = 10000;
// Parts in flight at once: with the one being made, what the upload holds
// in memory.
constexpr int kUploaders = 2;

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
      for (;;) {
        auto step = std::min(deadline, std::chrono::steady_clock::now() + kSignalCheck);
        if (wait_for_calls(*wakeup_, Signals::kDeferred, [&] { return c->done; }, step)) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
          cancel(loop_, *c);
          return false;
        }
        if (interrupt == nullptr && PyErr_CheckSignals() < 0) {
          interrupt = PyErr_GetRaisedException();
          deadline = std::chrono::steady_clock::now() + kCleanup;
        }
      }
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

// The payload handed to `write_` in pieces: the file object copies what it
// is given into its own buffer, so the pieces bound that copy.
void write_pieces(py::handle write_, py::handle payload) {
  py::object view = ops::steal(PyMemoryView_FromObject(payload.ptr()));
  Py_ssize_t n = ops::length(payload);
  for (Py_ssize_t at = 0; at < n; at += kWritePiece) write_(view[py::slice(at, std::min(n, at + kWritePiece), 1)]);
}

// For a file system that cannot hold a file back until it is committed
// (http(s) under a caching layer): the whole file is made in a local
// temporary file first and uploaded once `before_replace` has run, so
// nothing reaches the location before then.
void write_staged(const Call& c, const Location& loc, py::tuple fields, py::handle payload,
                  const std::function<void()>& before_replace) {
  py::object os = c.name("os");
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("suffix") = ".mtd");
  py::object name = made[1];
  try {
    py::object f = c.name("open")(made[0], "wb");
    with_block(f, [&](py::handle) {
      py::object write_ = f.attr("write");
      for (py::handle field : fields) write_(field);
      write_pieces(write_, payload);
    });
    if (before_replace) before_replace();
    translated(loc.shown, loc.secrets, [&] { return loc.fs.attr("put_file")(name, loc.path); });
  } catch (...) {
    try {
      os.attr("remove")(name);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  os.attr("remove")(name);
}

}  // namespace

void write(const Call& c, py::handle path, py::handle header, py::handle payload,
           const std::function<void()>& before_replace) {
  py::list caches;
  Location loc = write_target(resolve(c, path, py::none()), caches);
  struct DropCached {
    const Call& c;
    py::list& caches;
    const Location& loc;
    ~DropCached() {
      if (!truthy(caches)) return;
      // Whatever the outcome, a copy of the old object must not outlive a write.
      PyObject* pending = PyErr_GetRaisedException();
      try {
        drop_cached(c, caches, loc.path);
      } catch (py::error_already_set&) {
      }
      PyErr_SetRaisedException(pending);
    }
  } drop{c, caches, loc};
  py::object struct_ = c.name("struct");
  py::object len_header = struct_.attr("pack")(c.name("INFO_LEN_FORMAT"), ops::length(header));
  py::object len_payload = struct_.attr("pack")(c.name("PAYLOAD_LEN_FORMAT"), ops::length(payload));

  if (is_memory(c, loc.fs)) {
    // Opening a memory file for writing publishes it at once, empty; the
    // store takes a whole object in one assignment instead.
    py::object whole = py::bytes("").attr("join")(
        py::make_tuple(c.name("MAGIC_NUMBER"), len_header, header, len_payload, payload));
    if (before_replace) before_replace();
    translated(loc.shown, loc.secrets, [&] { return loc.fs.attr("pipe_file")(loc.path, whole); });
    return;
  }

  if (is_s3(loc.fs)) return write_s3(loc, prefix(c, len_header, header, len_payload), payload, before_replace);

  // _open, not open: open() would also enlist the file in the file system's
  // transaction, which could commit it a second time later.
  py::object f;
  try {
    f = translated(loc.shown, loc.secrets, [&] {
      return loc.fs.attr("_open")(loc.path, "wb", py::arg("autocommit") = false);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NotImplementedError)) throw;
    return write_staged(c, loc, py::make_tuple(c.name("MAGIC_NUMBER"), len_header, header, len_payload), payload,
                        before_replace);
  }
  try {
    translated(loc.shown, loc.secrets, [&] {
      py::object write_ = f.attr("write");
      write_(c.name("MAGIC_NUMBER"));
      write_(len_header);
      write_(header);
      write_(len_payload);
      write_pieces(write_, payload);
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

bool may_be_published(py::handle error) {
  PyObject* mark = nullptr;
  int r = PyObject_GetOptionalAttrString(error.ptr(), kPublishedMark, &mark);
  Py_XDECREF(mark);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

std::unique_ptr<StreamedFrame> upload_frame(const Call& c, py::handle location) {
  if (!is_store(location) || local_path(c, location)) return nullptr;
  Location loc = resolve(c, location, py::none());
  if (!is_s3(loc.fs)) return nullptr;
  return std::make_unique<PartUpload>(std::move(loc));
}

}  // namespace zemlon::dump::store
