// Writing an S3 object through the multipart protocol itself (store.hpp's
// write and upload_frame for an S3 location): parts uploaded as calls on the
// file system's event loop, completed after the last, aborted on any failure.
#pragma once

#include "core/native_function.hpp"
#include "utils/dump/destination.hpp"
#include "utils/dump/store.hpp"

#include <functional>
#include <memory>

namespace zemlon::dump::store {

// Whether `fs` is an S3 file system (s3fs), whose objects are written here.
bool is_s3(py::handle fs);

// `head` then `payload` stored as the object at `loc`, published only once
// all of it is stored and `before_replace` has run.
void write_s3(const Location& loc, py::handle head, py::handle payload, const std::function<void()>& before_replace);

// save_dump's frame uploaded while it is produced (store.hpp's upload_frame).
std::unique_ptr<StreamedFrame> s3_upload_frame(Location loc);

}  // namespace zemlon::dump::store
