// Writing and clearing the two binding files of a store root, "disk-budget"
// and "repo-cache". Every open reads them back (store.cpp); here they are
// only ever replaced whole, so a reader meets the old file or the new one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "core/base/os/owned.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/store/root/root_file.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

namespace {

using FileSteps = RootFileSteps;

// Initialised by position: name, open, write, install, clear. The first string is both the file's
// name in the root and the prefix of its temporary; the rest only label refusals, so swapping two
// would blame the wrong step.
constexpr FileSteps kBudget{"disk-budget", "open disk budget temp", "write disk budget", "install disk budget",
                            "clear disk budget"};
constexpr FileSteps kCache{"repo-cache", "open repo cache binding temp", "write repo cache binding",
                           "install repo cache binding", "clear repo cache binding"};

}  // namespace

err::Result<void> install_root_file(const fs::path& root, const FileSteps& steps_of, std::string_view content) {
  // A write of the store registered as no writer is: judged here.
  MV_TRY(catalog::store_lock::writable_root(root));
  const fs::path temp =
      root / "tmp" / fmt::format("{}.{}.{}", steps_of.name, ::getpid(), sys::now_nanos_unique());
  // O_EXCL makes a name that already exists fail the open instead of being reused, so the removals
  // below only ever hit a file this call created.
  sys::Fd fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd.valid()) return sys::classify_io(steps_of.open, IoError::last());
  if (auto handed = owned::hand_over(fd.get(), owned::of(root)); !handed) {
    fd.reset();
    sys::path_unlink(temp.c_str());
    return sys::classify_io(steps_of.open, handed.error());
  }
  const auto bytes = std::as_bytes(std::span(content.data(), content.size()));
  // The bytes are synced before the rename; otherwise a power loss could leave the final name on a
  // file with missing content. The error is captured first because closing and unlinking may
  // overwrite errno.
  if (!sys::write_all(fd.get(), bytes) || sys::sync_file(fd.get(), temp) != 0) {
    IoError e = IoError::last();
    fd.reset();
    sys::path_unlink(temp.c_str());
    return sys::classify_io(steps_of.write, e);
  }
  // Closed by hand because close can report a late write error that Fd's destructor would drop;
  // release() keeps that destructor from closing the number again.
  if (::close(fd.release()) != 0) {
    IoError e = IoError::last();
    sys::path_unlink(temp.c_str());
    return sys::classify_io(steps_of.write, e);
  }
  const fs::path target = root / steps_of.name;
  if (sys::path_rename(temp.c_str(), target.c_str()) != 0) {
    IoError e = IoError::last();
    sys::path_unlink(temp.c_str());
    return sys::classify_io(steps_of.install, e);
  }
  // A refusal from this sync comes after the rename, so the new file is already in place.
  return sys::fsync_dir(root);
}

err::Result<void> clear_root_file(const fs::path& root, const FileSteps& steps_of) {
  MV_TRY(catalog::store_lock::writable_root(root));
  const fs::path target = root / steps_of.name;
  if (sys::path_unlink(target.c_str()) != 0) {
    IoError e = IoError::last();
    // An absent file still goes on to the sync, so repeating a clear whose sync failed makes the
    // earlier removal durable.
    if (e.os_code != ENOENT) return sys::classify_io(steps_of.clear, e);
  }
  return sys::fsync_dir(root);
}

// Consumes the handle: on a refusal `s` is dropped and the caller must open the store again. No
// value clears the file, 0 is refused before any write, and 4096 is stored as "4096\n".
err::Result<Store> Store::bind_disk_budget(std::optional<std::uint64_t> budget) && {
  Store s = std::move(*this);
  if (!budget) {
    MV_TRY(clear_root_file(s.root_, kBudget));
  } else {
    if (*budget == 0)
      return err::refuse(Code::NUMBER_RANGE, "a disk budget of zero admits nothing; clear it instead of setting it to 0");
    MV_TRY(install_root_file(s.root_, kBudget, fmt::format("{}\n", *budget)));
  }
  // Set only once the file step has succeeded, so a returned handle agrees with the disk.
  s.disk_budget_ = budget;
  return s;
}

err::Result<Store> Store::bind_repo_cache(std::optional<fs::path> cache) && {
  Store s = std::move(*this);
  if (!cache) {
    MV_TRY(clear_root_file(s.root_, kCache));
  } else {
    // Checked against this root before anything is written, so a rejected cache path leaves the
    // old binding in place.
    MV_TRY(validate_repo_cache_root(*cache, s.root_));
    std::string content = cache->native();
    content.push_back('\n');
    MV_TRY(install_root_file(s.root_, kCache, content));
  }
  s.repo_cache_ = std::move(cache);
  return s;
}

}  // namespace morvelin_core::store
