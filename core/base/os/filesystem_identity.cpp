/*
 * Builds the guard in two steps: for_store_root reads the root's owner and passes it to for_ids,
 * which asks confine::take_ids for the switch and wraps what that returns. Both check the
 * effective uid, since for_ids is also called directly.
 */
#include "core/base/os/filesystem_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/os/sys.hpp"

namespace morvelin_core::filesystem_identity::linux {

std::expected<FilesystemIdentity, err::IoError> FilesystemIdentity::for_store_root(
    const std::filesystem::path& root) {
  if (::geteuid() != 0) return FilesystemIdentity(confine::Entered());
  // "s/rs/" names the folder "s/rs": with its slash, lstat would follow a
  // link at the last name.
  const std::string name = sys::without_trailing_slashes(root);
  struct stat st;
  if (sys::path_lstat(name.c_str(), &st) != 0) return std::unexpected(err::IoError::last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(err::IoError::permission_denied("cannot enter Store filesystem identity"));
  return for_ids(st.st_uid, st.st_gid);
}

std::expected<FilesystemIdentity, err::IoError> FilesystemIdentity::for_ids(uid_t to_uid, gid_t to_gid) {
  if (::geteuid() != 0) return FilesystemIdentity(confine::Entered());
  // An id of -1 is what setfsuid and setfsgid treat as "change nothing", so it can never name an
  // owner to switch to.
  if (to_uid == static_cast<uid_t>(-1) || to_gid == static_cast<gid_t>(-1))
    return std::unexpected(err::IoError::permission_denied("cannot enter Store filesystem identity"));
  auto taken = confine::take_ids(to_uid, to_gid);
  if (!taken) return std::unexpected(taken.error());
  return FilesystemIdentity(std::move(*taken));
}

}  // namespace morvelin_core::filesystem_identity::linux
