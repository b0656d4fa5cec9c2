// Where a dump's bytes come from. Every reader (both modules' load_dump, the
// inspection functions, rekey_dump, the command) opens its dump through a
// Source, so the rules for each kind of location (what counts as a URL, which
// options apply, how the header is fetched, what an error may show of the
// location) are written once.
//
// Kinds: a local path, an http(s) URL, and any other location that fsspec
// serves (store.hpp). classify() names the kind, open() and open_header()
// read it, shown() tells what of its location an error may print; nothing
// outside this file, its .cpp and the kinds' own files decides where bytes
// come from.
#pragma once

#include "core/native_function.hpp"

#include <memory>
#include <string_view>

namespace zemlon::dump {

class PayloadPrefetch;
class StreamedPayload;

enum class Kind {
  kLocal,  // a path (str, bytes, os.PathLike) or a file descriptor, opened with the module's `open`
  kHttp,   // a str that starts with "http://" or "https://"; storage_options are request headers
  kStore,  // an fsspec URL ("s3://...", "memory://...", chained "a::b://...") or a UPath of a non-local
           // protocol; storage_options are the file system's options (a UPath carries its own)
};

// The kind of location `location` names. Only an exact "http://" or
// "https://" prefix of a str makes an http(s) URL; a str with another
// "<protocol>://" prefix or a "::" chain, or a UPath of a non-local protocol,
// is a store; everything else is a local path.
Kind classify(py::handle location);

// What a header read can learn besides the bytes, for a reader that shows a
// dump's sizes and tells one cut short (the command).
struct HeaderExtent {
  // The dump's size: a regular local file's (from the file just opened), or
  // what a server tells; empty where the location does not say (a pipe, a
  // FIFO, a server that sends no length).
  py::object size;
};

// `url` as a message or the command may show it: without user information,
// query and fragment, where credentials travel. File systems chained in front
// ("simplecache::s3://...") are protocol names, kept as they are. None for a
// URL that urllib cannot parse.
py::object without_credentials(const Call& c, py::handle url);

// Whether `s` can name a file system protocol: a URL scheme's characters
// (a letter, then letters, digits, "+", "." and "-"), at least two of them.
bool is_protocol_name(std::string_view s);

// `url` as messages show it: without credentials (above), as its text or, with
// `quoted`, as its repr; a placeholder for a URL that cannot be parsed.
py::str shown_url(const Call& c, py::handle url, bool quoted);

class Source {
 public:
  // `storage_options`: request headers for http(s) (None or empty: none),
  // the file system's options for a store.
  Source(py::handle location, py::handle storage_options);

  Kind kind() const { return kind_; }
  py::handle location() const { return location_; }

  // The whole dump as a stream for the reader stages, inside the caller's
  // with-block: the local file, or for a URL the response body read with
  // one GET (headers to the URL's origin only, a default timeout, bounded
  // reads) and held in memory; the response is closed before anything is
  // parsed. Names (open, io, Request, urlopen) come from the calling module.
  py::object open(const Call& c) const;

  // A stream for the header stage alone. A local file is opened unbuffered,
  // so nothing after the header is read; a URL is asked for the prefix and
  // then the header with Range requests (from a server that ignores Range,
  // only those bytes are read before the response is closed). No more than
  // kHeaderCap bytes of header are fetched, whatever length the dump declares.
  //
  // With `extent`, the stream also holds the payload's length field after the
  // header (the local file goes on to it; a URL's range takes it in), and
  // extent->size is filled from this same open or request: the location is
  // read once, so a pipe or a FIFO works too.
  py::object open_header(const Call& c, HeaderExtent* extent = nullptr) const;

  // The payload of `payload_len` bytes after the position of `f` (a stream
  // open() gave), read by a thread of its own while the caller decodes it:
  // a large payload of a local file (PayloadPrefetch::start) or of a store
  // object (store::prefetch). Empty otherwise, and then nothing has been
  // read from `f`.
  std::unique_ptr<PayloadPrefetch> prefetch(const Call& c, py::handle f, py::handle payload_len) const;

  // The same payload for a reader that takes it in pieces and keeps none of
  // them (memory bounded by a few pieces): a large payload of a store object
  // as one sequential read (store::stream), where reading it from `f` piece
  // by piece would cost a request a piece. Empty otherwise, and then nothing
  // has been read from `f`.
  std::unique_ptr<StreamedPayload> stream(const Call& c, py::handle f, py::handle payload_len) const;

  // The location as a message may show it: a local path as given; a URL (of
  // http(s) or a store) without user info, query or fragment, where
  // credentials may travel.
  py::str shown(const Call& c) const;
  // The location itself, a URL without user info, query or fragment (None
  // for a URL that cannot be parsed): what the command prints as the source.
  py::object without_credentials(const Call& c) const;

 private:
  Kind kind_;
  py::object location_;
  py::object storage_options_;
};

}  // namespace zemlon::dump
