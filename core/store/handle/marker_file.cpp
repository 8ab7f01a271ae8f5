#include "core/store/handle/marker_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace morvelin_core::marker_file {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 8;

std::atomic<int> NO_UNNAMED{0};

}  // namespace

std::expected<Published, Failure> publish(const fs::path& dir, const std::function<std::string()>& next_name,
                                          mode_t mode, std::string_view content, bool sync,
                                          const owned::Owner& owner) {
  const sys::Fd at = sys::open(dir, O_PATH | O_DIRECTORY);
  if (!at.valid()) return std::unexpected(Failure{Stage::Create, err::IoError::last()});
  return publish(at.get(), dir, next_name, mode, content, sync, owner);
}

std::expected<Published, Failure> publish(int dirfd, const fs::path& dir,
                                          const std::function<std::string()>& next_name, mode_t mode,
                                          std::string_view content, bool sync, const owned::Owner& owner) {
  Failure last{Stage::Create, err::IoError::other("marker name kept changing under concurrent scanners")};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = next_name();
    const fs::path final_path = dir / name;
    std::string pending;  // empty for an unnamed file

    sys::Fd fd;
    if (NO_UNNAMED.load(std::memory_order_relaxed) == 0) fd = sys::open_at(dirfd, ".", O_TMPFILE | O_RDWR, mode);
    if (!fd.valid()) {
      const int e = NO_UNNAMED.load(std::memory_order_relaxed) != 0 ? EOPNOTSUPP : errno;
      if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL)
        return std::unexpected(Failure{Stage::Create, err::IoError::os(e)});
      // No unnamed files here: a hidden name that no scanner counts as a
      // marker, locked before it is linked into place.
      pending = fmt::format(".{}.pending", name);
      fd = sys::open_at(dirfd, pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
      if (!fd.valid()) {
        if (errno == EEXIST) {
          last = Failure{Stage::Create, err::IoError::os(EEXIST)};
          continue;
        }
        return std::unexpected(Failure{Stage::Create, err::IoError::last()});
      }
    }
    auto drop_pending = [&] {
      if (!pending.empty()) (void)::unlinkat(dirfd, pending.c_str(), 0);
    };

    if (sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (!pending.empty() && e == EWOULDBLOCK) {
        // A reaper holds the pending file it found unlocked and will remove
        // it: leave it to that reaper and start over under a new name.
        last = Failure{Stage::Lock, err::IoError::os(e)};
        continue;
      }
      drop_pending();
      return std::unexpected(Failure{Stage::Lock, err::IoError::os(e)});
    }
    struct stat own{};
    if (::fstat(fd.get(), &own) != 0) {
      const auto e = err::IoError::last();
      drop_pending();
      return std::unexpected(Failure{Stage::Lock, e});
    }
    if (!pending.empty()) {
      // Reaped between its creation and the lock: the locked file has no
      // name any more.
      struct stat named{};
      if (::fstatat(dirfd, pending.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sys::same_file(own, named)) {
        last = Failure{Stage::Lock, err::IoError::other("pending marker vanished before it was locked")};
        continue;
      }
    }

    if (auto handed = owned::hand_over(fd.get(), owner); !handed) {
      drop_pending();
      return std::unexpected(Failure{Stage::Create, handed.error()});
    }
    if (!content.empty() && !sys::write_all(fd.get(), content)) {
      const auto e = err::IoError::last();
      drop_pending();
      return std::unexpected(Failure{Stage::Write, e});
    }
    if (sync && sys::sync_file(fd.get(), final_path) != 0) {
      const auto e = err::IoError::last();
      drop_pending();
      return std::unexpected(Failure{Stage::Write, e});
    }

    int rc = pending.empty() ? sys::link_unnamed_at(fd.get(), dirfd, name.c_str())
                             : ::linkat(dirfd, pending.c_str(), dirfd, name.c_str(), 0);
    if (rc != 0) {
      const auto e = err::IoError::last();
      drop_pending();
      if (e.os_code == ENOENT && !pending.empty()) {
        last = Failure{Stage::Create, e};
        continue;
      }
      return std::unexpected(Failure{Stage::Create, e});
    }
    drop_pending();

    // Nobody can take a locked marker for dead, but the name is only ours
    // if it still leads to the file this descriptor locks.
    struct stat named{};
    if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        !sys::same_file(own, named)) {
      last = Failure{Stage::Create, err::IoError::other("marker name no longer leads to the locked file")};
      continue;
    }
    return Published{name, std::move(fd)};
  }
  return std::unexpected(last);
}

namespace testing {
NoUnnamedFiles::NoUnnamedFiles() { NO_UNNAMED.fetch_add(1); }
NoUnnamedFiles::~NoUnnamedFiles() { NO_UNNAMED.fetch_sub(1); }
}  // namespace testing

}  // namespace morvelin_core::marker_file
