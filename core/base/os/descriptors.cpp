#include "core/base/os/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/os/sys.hpp"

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

std::optional<std::uint64_t> spare() noexcept {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<std::uint64_t> count = held();
  if (!count) return std::nullopt;
  return sub_floor(static_cast<std::uint64_t>(lim.rlim_cur), *count);
}

std::optional<std::uint64_t> available() noexcept {
  const std::optional<std::uint64_t> left = spare();
  if (!left) return std::nullopt;
  return sub_floor(*left, kReserve);
}

std::optional<std::uint64_t> held() noexcept {
  auto dir = sys::DirStream::open("/proc/self/fd");
  if (!dir) return std::nullopt;
  // Every entry counts, the listing's own descriptor included.
  std::uint64_t count = 0;
  for (auto ent = dir->next(); ent && *ent; ent = dir->next()) ++count;
  return count;
}

bool exhausted(const err::IoError& error) noexcept {
  if (error.os_code != EMFILE && error.os_code != ENFILE) return false;
  EXHAUSTED.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace morvelin_core::descriptors
