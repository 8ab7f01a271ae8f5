#include "core/base/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace morvelin_core::descriptors {

namespace {
constexpr std::uint64_t kReserve = 64;

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

void raise() noexcept {
  static std::once_flag RAISE;
  try {
    std::call_once(RAISE, [] {
      struct rlimit lim;
      if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
      if (lim.rlim_cur == RLIM_INFINITY) return;
      if (lim.rlim_max == RLIM_INFINITY || lim.rlim_cur >= lim.rlim_max) return;
      lim.rlim_cur = lim.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
    });
  } catch (...) {
    // call_once reports a failure of the threading layer by throwing; the
    // raise is optional, so such a failure just leaves the limit as it is.
  }
}

std::optional<std::uint64_t> available() noexcept {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  // Every entry counts, the listing's own descriptor included.
  std::uint64_t count = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++count;
  }
  ::closedir(dir);
  return sub_floor(sub_floor(static_cast<std::uint64_t>(lim.rlim_cur), count), kReserve);
}

bool exhausted(const err::IoError& error) noexcept {
  if (error.os_code != EMFILE && error.os_code != ENFILE) return false;
  EXHAUSTED.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace morvelin_core::descriptors
