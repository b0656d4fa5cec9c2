// Dumps kept where fsspec reaches: buckets (s3://, gs://, az://), memory://,
// file:// and chained forms ("simplecache::s3://..."), given as a str URL with
// the file system's options in `storage_options`, or as a universal-pathlib
// UPath that carries its own. Everything here is read through fsspec at call
// time; errors name the location without anything that could be a secret.
#pragma once

#include "core/native_function.hpp"

#include <functional>
#include <memory>

namespace zemlon::dump {
class PayloadPrefetch;
class StreamedPayload;
class StreamedFrame;   // destination.hpp
struct HeaderExtent;   // source.hpp
}

namespace zemlon::dump::store {

// Whether `path` is such a location: a str "<protocol>://..." whose protocol
// is not http(s), a str chaining file systems ("simplecache::s3://..."), or a
// UPath of a non-local protocol. Local paths (a file name with "::" in it
// among them) and http(s) URLs are not.
bool is_store(py::handle path);

// universal-pathlib's UPath, for a caller that makes one of the URL
// `location`; where the library is absent, ImportError naming the extra to
// install for the location's protocol.
py::object upath_type(const Call& c, py::handle location);

// An fsspec file system and the path on it.
struct Location {
  py::object fs;
  py::object path;
  py::str shown;
  // What of the location's text `shown` leaves out (queries, user
  // information): no error raised for it may show these.
  py::list secrets;
};

// Resolves `path` with `storage_options` as the file system's options. A
// UPath together with non-empty options is a ValueError; an unknown protocol
// a ValueError naming it; a protocol whose library is absent an ImportError
// naming the extra to install.
Location resolve(const Call& c, py::handle path, py::handle storage_options);

// The dump's bytes as fsspec's read-only file object (a context manager): the
// small reads of the header come from the object's first block, a payload
// that is not prefetched (prefetch below) from one ranged read of exactly its
// length; reads stop at the object's
// size, so a declared length never reserves memory the object does not
// fill. A missing object or bucket is FileNotFoundError, a refusal
// PermissionError, both naming the location.
py::object open_read(const Call& c, py::handle path, py::handle storage_options);

// The payload of `payload_len` bytes that follows the position of `f`, a
// file open_read gave for `path`, read by a thread of its own while the
// caller decodes what has arrived: an asynchronous file system's object as
// one streamed GET (s3fs), any other in large ranged reads. No more than the
// object holds after that position is ever reserved, whatever the dump
// declares. Empty, with nothing read, for a payload too small to pay for a
// thread or a file that is not fsspec's own buffered file (a cache's local
// copy, a memory file), which the caller then reads itself. A failure on the
// way raises where the payload is read, with open_read's errors.
std::unique_ptr<PayloadPrefetch> prefetch(const Call& c, py::handle path, py::handle f, py::handle payload_len);

// The same payload read the same way, for a reader that takes it in pieces
// and must not hold it whole: the thread waits while a buffer of a few
// pieces is full, and ranged reads are no larger than that buffer. Empty
// where prefetch would be, and then nothing has been read.
std::unique_ptr<StreamedPayload> stream(const Call& c, py::handle path, py::handle f, py::handle payload_len);

// An in-memory stream holding the magic, the info length and the info header
// (or whatever shorter bytes the object has there), fetched with two ranged
// reads: nothing of the payload is transferred.
// With `extent`, the payload's length field is fetched after the header too,
// and extent->size is set to the object's size.
py::object fetch_header(const Call& c, py::handle path, py::handle storage_options, HeaderExtent* extent = nullptr);

// The path on this machine's file system of a location there (file://, a
// UPath of it, a caching chain over it), which the local writer replaces
// safely; empty for any other. The copies that caching layers keep of it are
// dropped, as the write makes them stale.
// `storage_options` as for reading there: a file system made without them
// may go looking for credentials of its own (a cloud's metadata server).
py::object local_path(const Call& c, py::handle path, py::handle storage_options = py::none());

// Writes the five fields to the location and publishes the object only when
// all of it is stored. S3 gets the multipart protocol directly (parts cut
// from the payload in place and uploaded two at a time by the uploader that
// upload_frame uses, completed after the last; one PUT for a dump below S3's
// smallest part); any other file system's file is opened without
// autocommit, closed, then committed (or, where it cannot be held back,
// made in a local temporary file and uploaded then); memory:// takes the whole object in one
// assignment. Any failure on the way, KeyboardInterrupt included, aborts the
// upload (or discards the file), so the previous object at that key is
// unchanged and no part of the new one stays behind. A caching chain
// ("simplecache::s3://...") is written to the file system under its layers,
// whose copies of the object are dropped.
// `before_replace`, when given, runs once every byte is stored and before the
// object is published; if it fails, the upload is aborted as for any failure.
void write(const Call& c, py::handle path, py::handle header, py::handle payload,
           const std::function<void()>& before_replace = {});
// Any bytes (`data`, such as a dump's signature) as the object at the
// location, with `storage_options` as for reading it, published as write()
// publishes a dump.
void write_bytes(const Call& c, py::handle path, py::handle storage_options, py::handle data);

// save_dump's frame uploaded to an S3 object while it is produced: every
// part but the first goes up as soon as it is full, on the file system's
// event loop while compression goes on; the first part (the fields before the payload,
// known only at the end, and the start of the frame) goes last, then the
// upload is completed. Parts in flight are bounded, so memory is a few parts
// whatever the frame's size. A frame no larger than one part is stored in one
// PUT. Any failure, KeyboardInterrupt included, and a frame dropped
// unpublished abort the upload: the previous object is unchanged and nothing
// of the new one stays. Empty for any location that is not an S3 object.
std::unique_ptr<StreamedFrame> upload_frame(const Call& c, py::handle location);

// Once the request that publishes an object (an upload's completion, a
// single PUT) is sent, its outcome is awaited before a signal is acted upon.
// An error raised after the new object was published, or when that could not
// be told (its answer was lost), carries the attribute
// `_zemlon_store_published`: a caller must then not undo what the new object
// depends on (the command keeps a delivered key file).

}  // namespace zemlon::dump::store
