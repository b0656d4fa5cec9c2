#include "utils/dump/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ops.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/layout.hpp"
#include "utils/dump/s3_upload.hpp"
#include "utils/dump/source.hpp"
#include "utils/dump/store_errors.hpp"

namespace zemlon::dump::store {
namespace {

using ops::truthy;

// The first block of a dump read from a store, kept by fsspec's file object:
// the magic, both lengths and any ordinary header come with the first
// request, and the payload with a second one of exactly its length (see
// benchmarks/bench_objstore_results.md for the reads this was chosen over).
constexpr Py_ssize_t kFirstBlock = Py_ssize_t{64} << 10;
// Pieces in which the payload is handed to the file object: it copies what
// it is given into its own buffer until a part is full, so the pieces bound
// that copy, never the payload's size.
constexpr Py_ssize_t kWritePiece = Py_ssize_t{8} << 20;

// "a::b::c://...": file systems layered with "::", each link before the last
// a protocol name, the last a URL. Anything else with "::" in it is a name.
bool is_chain(std::string_view s) {
  size_t start = 0, sep;
  bool chained = false;
  while ((sep = s.find("::", start)) != std::string_view::npos) {
    if (!is_protocol_name(s.substr(start, sep - start))) return false;
    chained = true;
    start = sep + 2;
  }
  std::string_view last = s.substr(start);
  size_t colon = last.find("://");
  return chained && colon != std::string_view::npos && is_protocol_name(last.substr(0, colon));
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
    if (is_protocol_name(std::string_view(out).substr(start, end - start)))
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
    return is_protocol_name(scheme);
  }
  if (!is_upath(path)) return false;
  return truthy(path.attr("protocol"));
}

py::object upath_type(const Call& c, py::handle location) {
  try {
    return import_at_call(c.globals, "upath").attr("UPath");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // The store's own protocol: the last link of a chain.
    py::object last = py::str(location).attr("rsplit")("::", 1)[py::int_(-1)];
    missing_library(last.attr("partition")("://")[py::int_(0)], shown_url(c, py::str(location), false), "universal-pathlib", e);
  }
}

Location resolve(const Call& c, py::handle path, py::handle storage_options) {
  py::str where = shown_url(c, py::str(path), false);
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

py::object fetch_header(const Call& c, py::handle path, py::handle storage_options, HeaderExtent* extent) {
  Location loc = resolve(c, path, storage_options);
  const Py_ssize_t prefix_len = lead_size(c);
  // The payload's length field too, for a reader that tells the payload's size.
  py::object after = extent != nullptr ? payload_length_size(c) : py::object(py::int_(0));
  py::object cat = loc.fs.attr("cat_file");
  py::object prefix = translated(loc.shown, loc.secrets, [&] {
    return cat(loc.path, py::arg("start") = 0, py::arg("end") = prefix_len);
  });
  if (extent != nullptr) extent->size = translated(loc.shown, loc.secrets, [&] { return loc.fs.attr("size")(loc.path); });
  py::object header = py::bytes("");
  // A forged length asks for more than the object has: the store sends what
  // there is, so memory follows the real data. A length beyond what a header
  // may have is not fetched at all; the reader refuses it.
  if (py::object n = declared_header_length(c, prefix); n && (truthy(n) || truthy(after)))
    header = translated(loc.shown, loc.secrets, [&] {
      py::object end = ops::add(ops::add(py::int_(prefix_len), n), after);
      return cat(loc.path, py::arg("start") = prefix_len, py::arg("end") = end);
    });
  return c.name("io").attr("BytesIO")(ops::add(prefix, header));
}

py::object local_path(const Call& c, py::handle path, py::handle storage_options) {
  py::list caches;
  Location loc = write_target(resolve(c, path, storage_options), caches);
  py::object local = import_at_call(c.globals, "fsspec.implementations.local");
  // Exactly the local file system: one of its own kind may write elsewhere.
  if (!py::type::of(loc.fs).is(local.attr("LocalFileSystem"))) return py::object();
  drop_cached(c, caches, loc.path);
  return loc.path;
}

namespace {

// The payload in pieces for a file object's write(): it copies what it is
// given into its own buffer, so the pieces bound that copy.
std::vector<py::object> pieces_of(py::handle payload) {
  py::object view = ops::steal(PyMemoryView_FromObject(payload.ptr()));
  Py_ssize_t n = ops::length(payload);
  std::vector<py::object> pieces;
  for (Py_ssize_t at = 0; at < n; at += kWritePiece) pieces.push_back(view[py::slice(at, std::min(n, at + kWritePiece), 1)]);
  return pieces;
}

// The object's bytes for a file object's write(): `head`, then the payload
// in pieces.
void write_object(py::handle write, py::handle head, py::handle payload) {
  if (ops::length(head) > 0) write(head);
  for (const py::object& piece : pieces_of(payload)) write(piece);
}

// For a file system that cannot hold a file back until it is committed
// (http(s) under a caching layer): the whole file is made in a local
// temporary file first and uploaded once `before_replace` has run, so
// nothing reaches the location before then.
void write_staged(const Call& c, const Location& loc, py::handle head, py::handle payload,
                  const std::function<void()>& before_replace) {
  py::object os = c.name("os");
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("suffix") = ".mtd");
  py::object name = made[1];
  try {
    py::object f = c.name("open")(made[0], "wb");
    with_block(f, [&](py::handle) { write_object(f.attr("write"), head, payload); });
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

// `head` and `payload` as one object at the location, published only once
// all of it is stored (see write()).
void publish(const Call& c, py::handle path, py::handle storage_options, py::handle head, py::handle payload,
             const std::function<void()>& before_replace) {
  py::list caches;
  Location loc = write_target(resolve(c, path, storage_options), caches);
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
  if (is_memory(c, loc.fs)) {
    // Opening a memory file for writing publishes it at once, empty; the
    // store takes a whole object in one assignment instead.
    py::object whole = ops::add(head, payload);
    if (before_replace) before_replace();
    translated(loc.shown, loc.secrets, [&] { return loc.fs.attr("pipe_file")(loc.path, whole); });
    return;
  }

  if (is_s3(loc.fs)) return write_s3(loc, head, payload, before_replace);

  // _open, not open: open() would also enlist the file in the file system's
  // transaction, which could commit it a second time later.
  py::object f;
  try {
    f = translated(loc.shown, loc.secrets, [&] {
      return loc.fs.attr("_open")(loc.path, "wb", py::arg("autocommit") = false);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NotImplementedError)) throw;
    return write_staged(c, loc, head, payload, before_replace);
  }
  try {
    translated(loc.shown, loc.secrets, [&] {
      write_object(f.attr("write"), head, payload);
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

}  // namespace

void write(const Call& c, py::handle path, py::handle header, py::handle payload,
           const std::function<void()>& before_replace) {
  publish(c, path, py::none(), dump_prefix(c, header, py::int_(ops::length(payload))), payload, before_replace);
}

void write_bytes(const Call& c, py::handle path, py::handle storage_options, py::handle data) {
  publish(c, path, storage_options, py::bytes(""), data, {});
}

std::unique_ptr<StreamedFrame> upload_frame(const Call& c, py::handle location) {
  if (!is_store(location) || local_path(c, location)) return nullptr;
  Location loc = resolve(c, location, py::none());
  if (!is_s3(loc.fs)) return nullptr;
  return s3_upload_frame(std::move(loc));
}

}  // namespace zemlon::dump::store
