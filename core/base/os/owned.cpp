#include "core/base/os/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/filesystem_identity.hpp"
#include "core/base/os/sys.hpp"

namespace morvelin_core::owned {

namespace fs = std::filesystem;
using err::IoError;

Owner of(const fs::path& root) noexcept {
  struct ::stat st{};
  if (sys::path_stat(root.c_str(), &st) == 0) return Owner{st.st_uid, st.st_gid};
  return Owner{::geteuid(), ::getegid()};
}

std::expected<void, IoError> hand_over(int fd, const Owner& owner) {
  if (::geteuid() != 0) return {};
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (st.st_uid == owner.uid) return {};
  // Everything root makes in another user's store is made under the
  // owner's ids (confine), so a file that is not the owner's is one this
  // command did not make: a hard link to root's own file, or what an
  // earlier program left. Giving it away would hand root's file to the
  // owner; it is refused instead.
  return std::unexpected(IoError::permission_denied(fmt::format(
      "a file of uid {} where the store's owner (uid {}) keeps its own; it is neither used nor given away",
      st.st_uid, owner.uid)));
}

namespace {

// Runs `attempt` (true when it made or opened what it should, errno set
// otherwise) under the owner's filesystem ids where root works in another
// user's store, so what it makes is the owner's from its first moment and
// nothing the owner could not reach is reached. There is no second try as
// root: a folder the owner may not write is the owner's to mend.
template <class Attempt>
bool as_owner_first(const Owner& owner, Attempt&& attempt) {
  if (::geteuid() == 0 && owner.uid != 0) {
    auto as_owner = filesystem_identity::linux::FilesystemIdentity::for_ids(owner.uid, owner.gid);
    if (!as_owner) {
      errno = EPERM;
      return false;
    }
    return attempt();
  }
  return attempt();
}

}  // namespace

std::expected<bool, IoError> make_dir_at(int parent, const char* name, mode_t mode, const Owner& owner) {
  sys::Place p;
  if (!sys::place_at(parent, name, p)) return std::unexpected(IoError::last());
  if (!as_owner_first(owner, [&] { return ::mkdirat(parent, name, mode) == 0; })) {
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

sys::Fd open_at(int parent, const char* name, int flags, mode_t mode, const Owner& owner) {
  sys::Fd fd;
  (void)as_owner_first(owner, [&] {
    fd = sys::open_at(parent, name, flags, mode);
    return fd.valid();
  });
  return fd;
}

std::expected<bool, IoError> make_dir(const fs::path& dir, mode_t mode, const Owner& owner) {
  return make_dir_at(AT_FDCWD, dir.c_str(), mode, owner);
}

std::expected<void, IoError> make_dirs(const fs::path& dir, const Owner& owner) {
  // A folder already there (each writer's registration asks) is judged
  // once, as below.
  struct ::stat st;
  if (sys::path_stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // The missing levels from the top down, each handed over as it is made;
  // one made meanwhile by someone else counts as made.
  const std::vector<fs::path> levels = sys::missing_dirs(dir);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level)
    if (auto made = make_dir(*level, 0777, owner); !made) return std::unexpected(made.error());
  // What stands there now is judged as make_dirs judges it.
  return sys::make_dirs(dir);
}

}  // namespace morvelin_core::owned
