// Where a dump is written. save_dump and rekey_dump hand the finished header
// and payload to write_dump, which alone decides how the location is
// written; it publishes only a complete dump, so the previous dump at the
// location survives every failure. save_dump's large frames go through
// StreamedDump, the same replacement written while the frame is produced.
//
// A local path is replaced whole: the dump
// goes to a new file beside it (with the old file's mode, owner and group),
// is synced, and is renamed over it. Where a replacement would change what
// others see of the file (another name links to it, or its owner cannot be
// kept), or the location is not a regular file (a FIFO, a device, a file
// descriptor), the dump is written in place, as open(path, "wb") does.
//
// A store (see source.hpp) is written with the same promise: the object is
// published by a completed upload, and the upload aborted on any failure
// (store.hpp); a file:// location is replaced as a local path.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/payload_codec.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace zemlon::dump {

// Whether write_dump writes `location` as what it names: an http(s) URL is
// read-only (save_dump, whose contract is a path, passes it on as a path);
// local paths and stores are written.
bool writable(py::handle location);

// fsync of the directory `dir`, so that a file just created or renamed in
// it survives a crash of the system; where the directory cannot be synced
// (not readable, a file system without directory fsync) nothing is raised:
// that costs durability only, never the file.
void sync_directory(const Call& c, py::handle dir);

// The five fields (magic | info length | header | payload length | payload)
// written to `location`, with the names (open, os, struct, MAGIC_NUMBER,
// *_LEN_FORMAT) of the calling module.
//
// With `before_replace`, that step runs once the new file is complete and
// synced and before it replaces anything; if it fails, the new file is
// removed and `location` is untouched. Such a write only ever replaces:
// where that is impossible it fails with OSError rather than write in place,
// and its new file is named after the destination (NAME.new-<hex>.tmp) so
// that one left behind by a killed process is in plain view.
void write_dump(const Call& c, py::handle location, py::handle header, py::handle payload,
                const std::function<void()>& before_replace = {});
// The same, with the payload given as consecutive pieces.
void write_dump(const Call& c, py::handle location, py::handle header, const std::vector<py::object>& payload,
                const std::function<void()>& before_replace = {});

// Any bytes (`data`, such as a dump's signature) published at `location` as
// write_dump publishes a dump: a local path replaced whole (keeping the old
// file's mode, owner and group) or written in place in the same cases, a
// store's object only by a completed upload, with `storage_options` as for
// reading there. An http(s) URL is the caller's to refuse (writable()).
void write_file(const Call& c, py::handle location, py::handle data, py::handle storage_options);

// Where save_dump's frame goes while zstandard's workers produce it; the
// fields before it (and the frame's final header) are known only at the end,
// and publish() completes the dump with them. Dropped unpublished, it leaves
// nothing behind at the location.
class StreamedFrame : public PayloadOutput {
 public:
  // Raises what storing the frame met.
  virtual void publish(const Call& c, py::handle header, const EncodedEnd& end) = 0;
};

// A StreamedDump for a local path (where `to_local_file`: the caller's fast
// path for it holds), the parts of an upload for an S3 object
// (store::upload_frame); empty where the caller collects the frame and
// writes it with write_dump.
std::unique_ptr<StreamedFrame> open_streamed(const Call& c, py::handle location, bool to_local_file);

// A dump whose payload is a frame written to its new file while zstandard's
// workers produce it, by a thread of its own, so writing overlaps
// compression. The fields before the payload (and the frame's final header)
// are known only at the end; the frame goes to where they ended last time
// in this process, and is moved in the file when they turn out longer or
// shorter. Nothing is published before publish(): the file is the temporary
// file of a replacement, synced and renamed over the location as write_dump
// does; a StreamedDump dropped unpublished removes it.
class StreamedDump final : public StreamedFrame {
 public:
  // Empty where write_dump would not replace the location (it then writes
  // in place, or reports why it cannot): the caller then writes with
  // write_dump. Taken only on the caller's fast path for it (open and os the
  // originals).
  static std::unique_ptr<StreamedDump> open(const Call& c, py::handle location);
  ~StreamedDump() override;

  void put(py::object chunk) override;

  // The dump's fields around the written frame, then the replacement. Raises
  // what writing the frame met (the OSError of the failed write).
  void publish(const Call& c, py::handle header, const EncodedEnd& end) override;

  struct Impl;

 private:
  explicit StreamedDump(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemlon::dump
