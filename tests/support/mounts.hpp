// Test helper: a tmpfs of a chosen size mounted on a scratch directory of
// its own, for tests that need a real small or read-only filesystem. Only a
// process allowed to mount gets one; others see `mounted` false with the
// reason and skip. The mount is detached when the value goes, even while a
// child still has files open on it.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/scratch.hpp"

namespace mvtest {

struct Tmpfs {
  // `options` as mount(8) takes them, e.g. "size=1m".
  explicit Tmpfs(const char* options, const std::filesystem::path& base = "/tmp") : dir(base) {
    mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options) == 0;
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
