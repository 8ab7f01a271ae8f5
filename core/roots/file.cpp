/*
 * Reads, replaces, locks and lists small documents for the root and session code, which passes its
 * own byte cap and error prefix. A missing file or directory comes back as an empty optional, and
 * other failures as refusals, so a caller can tell "nothing there" from "could not look". The read
 * and write functions take no lock, so a caller that reads, decides and then writes must hold its
 * own across the steps. The target directory must stand before a write, because the temporary is
 * created inside it.
 */
#include "core/roots/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/os/owned.hpp"
#include "core/catalog/store_lock.hpp"

namespace morvelin_core::root_file {

namespace fs = std::filesystem;
using err::IoError;

std::unexpected<err::Refusal> io(std::string_view prefix, const IoError& e) {
  return err::refusef(err::Code::IO_FAILED, "{}{}", prefix, e.text());
}

err::Result<std::optional<std::string>> read(const fs::path& path, std::size_t cap, std::string_view prefix,
                                             Link link) {
  // Non-blocking, and only a regular file is read: a FIFO planted at a
  // document's name, or reached through a link there, must not hang its reader.
  const int nofollow = link == Link::Follow ? 0 : O_NOFOLLOW;
  sys::Fd fd = sys::open(path, O_RDONLY | nofollow | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    // Under Link::Follow a link whose target is gone also ends here and reads as absent; under
    // Link::Refuse the link itself fails the open with another error.
    if (e.os_code == ENOENT) return std::optional<std::string>{};
    return io(prefix, e);
  }
  struct ::stat st;
  // The type is checked on the open descriptor, not the path, so the file checked is the file read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return io(prefix, IoError::last());
  if (!S_ISREG(st.st_mode))
    return err::refusef(err::Code::NOT_REGULAR_FILE, "{}{} is not a regular file", prefix, sys::show(path));
  auto bytes = store::read_bounded(fd.get(), cap + 1);
  if (!bytes) return io(prefix, bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

err::Result<void> write(const fs::path& store_root, const fs::path& path, std::string_view bytes,
                        std::string_view prefix, Temp temp, const store::Fault& fault,
                        std::string_view before_rename) {
  fs::path tmp = path;
  // The temporary stays in the same directory so that the rename never crosses filesystems.
  // `ab.json` becomes `ab.tmp-<stamp>`, which no longer ends in `.json`, so a listing that filters
  // on that ending passes a leftover by.
  tmp.replace_extension(fmt::format("tmp-{}", meta::now_nanos_unique()));
  struct Cleanup {
    const fs::path& p;
    bool on;
    ~Cleanup() {
      // Runs on success too, when the rename has already taken the temporary name away and the
      // unlink finds nothing.
      if (on) sys::path_unlink(p.c_str());
    }
  } cleanup{tmp, temp == Temp::Remove};

  sys::Fd fd = sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return io(prefix, IoError::last());
  // Ownership is settled before the rename, so the document never stands at its final name with
  // this step still to come.
  if (auto handed = owned::hand_over(fd.get(), owned::of(store_root)); !handed) return io(prefix, handed.error());
  if (!sys::write_all(fd.get(), bytes)) return io(prefix, IoError::last());
  // Synced on every filesystem class: a root that vanished with a power
  // loss would let collection take what the caller was told is held.
  if (sys::sync_file(fd.get(), tmp) != 0) return io(prefix, IoError::last());
  if (!before_rename.empty()) fault.hit(before_rename);
  // From here on the new document is in place: a refusal from the directory sync below does not
  // mean the earlier one is back.
  if (sys::path_rename(tmp.c_str(), path.c_str()) != 0) return io(prefix, IoError::last());
  // The descriptor stays open across the directory sync; it closes on return.
  return store::fsync_entry_dir(store_root, path.parent_path());
}

err::Result<void> make_dir(const fs::path& store_root, const fs::path& dir, std::string_view prefix) {
  if (auto made = owned::make_dirs(dir, owned::of(store_root)); !made) return io(prefix, made.error());
  return {};
}

err::Result<sys::Fd> lock(const fs::path& store_root, std::string_view name, std::string_view prefix) {
  return catalog::store_lock::lock_file(store_root, name, fmt::format("{}lock", prefix));
}

err::Result<std::optional<sys::Fd>> try_lock(const fs::path& store_root, std::string_view name,
                                             std::string_view prefix) {
  return catalog::store_lock::try_lock_file(store_root, name, fmt::format("{}lock", prefix));
}

err::Result<std::optional<std::vector<std::string>>> names(const fs::path& dir, std::string_view prefix) {
  auto stream = sys::DirStream::open(dir);
  if (!stream) {
    // Only a missing directory counts as none. Reading any other failure as empty would make a
    // caller that gathers holds miss them.
    if (stream.error().os_code == ENOENT) return std::optional<std::vector<std::string>>{};
    return io(prefix, stream.error());
  }
  auto all = stream->names();
  if (!all) return io(prefix, all.error());
  return std::optional<std::vector<std::string>>(std::move(*all));
}

}  // namespace morvelin_core::root_file
