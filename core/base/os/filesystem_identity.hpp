// Creating files in a store as the store directory's owner.
//
// A process running as root that opens the catalog or fills the repository
// cache must not leave root-owned files in a store that belongs to someone
// else. While a FilesystemIdentity guard lives, the calling thread's Linux
// filesystem user and group ids are those of the store root's owner, so new
// files get that owner. The ids are per thread: the guard affects only the
// thread that made it and must be dropped on that thread; guards are not
// nested. For any effective user id but 0 the guard is inactive and nothing
// changes. A failed restore of the previous ids aborts the process, since
// carrying on under a wrong identity would corrupt ownership silently.
// Root's supplementary groups are dropped with the ids (confine::take_ids),
// so a group of root's lends nothing to the owner's identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <expected>
#include <filesystem>

#include "core/base/os/confine.hpp"
#include "core/base/values/err.hpp"

// GNU dialects predefine `linux` as 1, which would swallow the namespace
// name below; portable code tests __linux__ instead.
#ifdef linux
#undef linux
#endif

namespace morvelin_core::filesystem_identity::linux {

class FilesystemIdentity {
 public:
  // Switches to the owner and group of `root` when running as root and they
  // differ from the current filesystem ids. Errors are I/O errors for the
  // caller to classify with its own step phrase: the lstat failure as it is,
  // or permission denied "cannot enter Store filesystem identity" when the
  // root is not a directory (a symbolic link included), has no usable owner,
  // or the switch did not take.
  static std::expected<FilesystemIdentity, err::IoError> for_store_root(
      const std::filesystem::path& root);

  // Switches to `uid` and `gid` when running as root and they differ from
  // the current filesystem ids; permission denied as above when the switch
  // did not take.
  static std::expected<FilesystemIdentity, err::IoError> for_ids(uid_t uid, gid_t gid);

  FilesystemIdentity(FilesystemIdentity&& other) noexcept = default;
  FilesystemIdentity& operator=(FilesystemIdentity&&) = delete;
  FilesystemIdentity(const FilesystemIdentity&) = delete;
  FilesystemIdentity& operator=(const FilesystemIdentity&) = delete;
  // Restores the previous ids when this guard changed them.
  ~FilesystemIdentity() = default;

  // Whether this guard changed the ids and will restore them.
  bool active() const noexcept { return entered_.active(); }

 private:
  explicit FilesystemIdentity(confine::Entered entered) noexcept : entered_(std::move(entered)) {}

  confine::Entered entered_;
};

}  // namespace morvelin_core::filesystem_identity::linux
