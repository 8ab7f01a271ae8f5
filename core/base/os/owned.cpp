#include "core/base/os/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/os/sys.hpp"

namespace morvelin_core::owned {

namespace fs = std::filesystem;
using err::IoError;

Owner of(const fs::path& root) noexcept {
  struct ::stat st{};
  if (::stat(root.c_str(), &st) == 0) return Owner{st.st_uid, st.st_gid};
  return Owner{::geteuid(), ::getegid()};
}

std::expected<void, IoError> hand_over(int fd, const Owner& owner) {
  if (::geteuid() != 0) return {};
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if ((st.st_uid != owner.uid || st.st_gid != owner.gid) && ::fchown(fd, owner.uid, owner.gid) != 0)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<bool, IoError> make_dir_at(int parent, const char* name, mode_t mode, const Owner& owner) {
  if (::mkdirat(parent, name, mode) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(IoError::last());
  }
  if (::geteuid() != 0) return true;
  // Through a descriptor of what was made: a name swapped meanwhile for a
  // link is not followed, and nothing else is given away.
  const sys::Fd made = sys::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!made.valid()) return std::unexpected(IoError::last());
  if (auto handed = hand_over(made.get(), owner); !handed) return std::unexpected(handed.error());
  return true;
}

std::expected<bool, IoError> make_dir(const fs::path& dir, mode_t mode, const Owner& owner) {
  return make_dir_at(AT_FDCWD, dir.c_str(), mode, owner);
}

std::expected<void, IoError> make_dirs(const fs::path& dir, const Owner& owner) {
  struct ::stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::os(EEXIST));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto made = make_dirs(parent, owner);
    if (!made) return made;
  }
  auto made = make_dir(dir, 0777, owner);
  if (!made) return std::unexpected(made.error());
  // A level made meanwhile by someone else counts as made.
  if (!*made && !(::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return std::unexpected(IoError::os(EEXIST));
  return {};
}

}  // namespace morvelin_core::owned
