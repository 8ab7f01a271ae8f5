// Test helper: a tmpfs of a chosen size (or another filesystem that needs
// no device, ramfs say) mounted on a scratch directory of its own, for
// tests that need a real small, unbounded or read-only filesystem. Only a
// process allowed to mount gets one; others see `mounted` false with the
// reason and skip. The mount is detached when the value goes, even while a
// child still has files open on it. own_mount_namespace keeps the mounts
// made afterwards from every other process, as `unshare -m` does.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/scratch.hpp"

namespace mvtest {

// Moves the calling thread (and every thread and process it starts from
// now on) into a mount namespace of its own, once per process, whose
// mounts propagate nowhere: a mount made there reaches no other process
// and ends with this one. The reason when that is not allowed, else "".
inline std::string own_mount_namespace() {
  static const std::string why = [] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string(std::strerror(errno));
    return std::string();
  }();
  return why;
}

struct Tmpfs {
  // `options` as mount(8) takes them, e.g. "size=1m"; `type` "ramfs" for a
  // ramfs.
  explicit Tmpfs(const char* options, const std::filesystem::path& base = "/tmp", const char* type = "tmpfs")
      : dir(base) {
    mounted = ::mount(type, dir.path().c_str(), type, 0, options) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs() {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  const std::filesystem::path& path() const { return dir.path(); }
  // From now on every write through the mount fails with EROFS, for root
  // too (file modes would not stop a test running as root).
  bool make_read_only() {
    if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
    why = std::strerror(errno);
    return false;
  }

  Scratch dir;
  bool mounted = false;
  std::string why;
};

}  // namespace mvtest
