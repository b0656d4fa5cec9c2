#include "utils/dump/destination.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <optional>

#include "core/ops.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/source.hpp"

namespace zemlon::dump {
namespace {

using ops::truthy;

using Pieces = std::vector<py::object>;

// The five fields, in five writes (the payload's in as many as it has pieces).
void write_fields(const Call& c, py::handle f, py::handle header, const Pieces& payload) {
  py::object write = f.attr("write");
  std::size_t length = 0;
  for (const py::object& piece : payload) length += py::len(piece);
  write(c.name("MAGIC_NUMBER"));
  write(c.name("struct").attr("pack")(c.name("INFO_LEN_FORMAT"), py::len(header)));
  write(header);
  write(c.name("struct").attr("pack")(c.name("PAYLOAD_LEN_FORMAT"), length));
  for (const py::object& piece : payload) write(piece);
}

void write_in_place(const Call& c, py::handle path, py::handle header, const Pieces& payload) {
  py::object f = c.name("open")(path, "wb");
  with_block(f, [&](py::handle) { write_fields(c, f, header, payload); });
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

// Empty when the destination is to be written in place: a file descriptor,
// something that is not a regular file (a FIFO, a device), a file with more
// than one name (each name must see the new dump), or a path that cannot be
// examined or a file that may not be written (open() then reports why, in
// its own words).
std::optional<Replacement> plan_replacement(const Call& c, py::handle path) {
  if (PyLong_Check(path.ptr())) return std::nullopt;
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
bool write_replacing(const Call& c, const Replacement& r, py::handle header, const Pieces& payload) {
  py::object os = c.name("os");
  py::object dir = os.attr("path").attr("dirname")(r.target);
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC");
  py::object tmp, fd;
  for (int attempt = 1; !fd; ++attempt) {
    py::str name = message(".mtdump-", os.attr("urandom")(8).attr("hex")(), ".tmp");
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
      write_fields(c, f, header, payload);
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    });
    os.attr("replace")(tmp, r.target);
  } catch (py::error_already_set&) {
    discard();
    throw;
  }
  sync_directory(c, dir);
  return true;
}

}  // namespace

bool writable(py::handle location) { return classify(location) == Kind::kLocal; }

void write_dump(const Call& c, py::handle path, py::handle header, py::handle payload) {
  write_dump(c, path, header, Pieces{py::reinterpret_borrow<py::object>(payload)});
}

void write_dump(const Call& c, py::handle path, py::handle header, const Pieces& payload) {
  // rekey_dump refuses what is not writable() first; save_dump's location is
  // a path whatever it looks like (open() reports a URL-like one as missing).
  std::optional<Replacement> replacement = plan_replacement(c, path);
  if (!replacement || !write_replacing(c, *replacement, header, payload)) write_in_place(c, path, header, payload);
}

}  // namespace zemlon::dump
