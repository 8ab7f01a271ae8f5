#include "core/base/os/filesystem_identity.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace morvelin_core::filesystem_identity::linux {

namespace {

constexpr std::uint32_t kNoId = 4294967295u;

// Asking to set an invalid id changes nothing and returns the current one.
std::uint32_t query_fsuid() { return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))); }
std::uint32_t query_fsgid() { return static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))); }

err::IoError cannot_enter() {
  return err::IoError::permission_denied("cannot enter Store filesystem identity");
}

// Puts the ids back (user first, then group); true when both took.
bool restore(std::uint32_t fsuid, std::uint32_t fsgid) {
  ::setfsuid(fsuid);
  ::setfsgid(fsgid);
  return query_fsuid() == fsuid && query_fsgid() == fsgid;
}

}  // namespace

std::expected<FilesystemIdentity, err::IoError> FilesystemIdentity::for_store_root(
    const std::filesystem::path& root) {
  if (::geteuid() != 0) return FilesystemIdentity(false, 0, 0);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(err::IoError::last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(cannot_enter());
  return for_ids(st.st_uid, st.st_gid);
}

std::expected<FilesystemIdentity, err::IoError> FilesystemIdentity::for_ids(uid_t to_uid, gid_t to_gid) {
  if (::geteuid() != 0) return FilesystemIdentity(false, 0, 0);
  if (to_uid == kNoId || to_gid == kNoId) return std::unexpected(cannot_enter());
  std::uint32_t uid = query_fsuid();
  std::uint32_t gid = query_fsgid();
  if (uid == to_uid && gid == to_gid) return FilesystemIdentity(false, 0, 0);
  // Group first: once the user id is no longer root the group switch could
  // be refused.
  ::setfsgid(to_gid);
  ::setfsuid(to_uid);
  if (query_fsuid() != to_uid || query_fsgid() != to_gid) {
    if (!restore(uid, gid)) std::abort();
    return std::unexpected(cannot_enter());
  }
  return FilesystemIdentity(true, uid, gid);
}

FilesystemIdentity::FilesystemIdentity(FilesystemIdentity&& other) noexcept
    : active_(other.active_),
      previous_fsuid_(other.previous_fsuid_),
      previous_fsgid_(other.previous_fsgid_) {
  other.active_ = false;
}

FilesystemIdentity::~FilesystemIdentity() {
  if (active_ && !restore(previous_fsuid_, previous_fsgid_)) std::abort();
}

}  // namespace morvelin_core::filesystem_identity::linux
