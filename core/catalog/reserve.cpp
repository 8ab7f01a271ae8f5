// The store's room reserve.
#include "core/catalog/reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "core/base/os/disk.hpp"
#include "core/base/os/filesystem_identity.hpp"
#include "core/base/os/sys.hpp"

namespace morvelin_core::catalog::reserve {

namespace {

std::atomic<std::uint64_t> size{std::uint64_t{1} << 20};

// Whether this process may make or give up the reserve of the store whose
// root `root` describes: it runs as the root's owner, or as root (who
// makes files as the owner, see FilesystemIdentity).
bool acts_for_owner(const struct ::stat& root) noexcept {
  const uid_t self = ::geteuid();
  return self == 0 || self == root.st_uid;
}

// The bytes of the file that `st` describes that the filesystem holds for
// it: its blocks, but never more than its size.
std::uint64_t allocated(const struct ::stat& st) noexcept {
  const auto blocks = static_cast<std::uint64_t>(st.st_blocks);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  return blocks > length / 512 ? length : blocks * 512;
}

// Allocates the first `n` bytes of `fd`: fallocate, or zeros written where
// the filesystem cannot preallocate. False with errno set on failure.
bool allocate(int fd, std::uint64_t n) noexcept {
  for (;;) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(n)) == 0) return true;
    if (errno != EINTR) break;
  }
  if (errno != EOPNOTSUPP) return false;
  static constexpr std::array<std::byte, 64 << 10> kZeros{};
  for (std::uint64_t at = 0; at < n; at += kZeros.size()) {
    const std::size_t part = n - at < kZeros.size() ? static_cast<std::size_t>(n - at) : kZeros.size();
    if (!sys::pwrite_all(fd, std::span(kZeros).first(part), at)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path path(const std::filesystem::path& root) { return root / kFile; }

std::uint64_t bytes() noexcept { return size.load(std::memory_order_relaxed); }

namespace {

// What the reserve at `file` lacks of `want` bytes, and whether the name is
// the store's to fill: anything but a regular file of one link there is
// not, stays as it is, and lacks all of `want`.
struct Found {
  std::uint64_t lacks;
  bool ours;
};

Found look(const std::filesystem::path& file, std::uint64_t want) noexcept {
  struct ::stat st{};
  if (sys::path_lstat(file.c_str(), &st) != 0) return {want, true};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return {want, false};
  const std::uint64_t have = allocated(st);
  return {have >= want ? 0 : want - have, true};
}

}  // namespace

void keep(const std::filesystem::path& root) noexcept {
  struct ::stat dir{};
  if (sys::path_stat(root.c_str(), &dir) != 0 || !acts_for_owner(dir)) return;
  const std::filesystem::path file = path(root);
  const std::uint64_t want = bytes();
  const Found found = look(file, want);
  if (found.lacks == 0 || !found.ours) return;
  // The owner's writes keep this room free while the reserve is short, so
  // whatever room there is for it is the reserve's to take back.
  const auto free = disk::available_bytes(root);
  if (!free || *free < found.lacks) return;
  // Made as the owner's when root makes it, so that the owner can give it up.
  auto identity = filesystem_identity::linux::FilesystemIdentity::for_store_root(root);
  if (!identity) return;
  // Never waited on: a FIFO put there since it was looked at is left as it
  // is, like anything else that is not a regular file.
  sys::Fd fd = sys::open(file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct ::stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A reserve that could not be made whole is given up rather than kept
  // in part; the next owner's write tries again.
  if (!allocate(fd.get(), want)) (void)sys::path_unlink(file.c_str());
}

std::uint64_t shortfall(const std::filesystem::path& root) noexcept {
  struct ::stat dir{};
  if (sys::path_stat(root.c_str(), &dir) != 0 || !acts_for_owner(dir)) return 0;
  return look(path(root), bytes()).lacks;
}

bool release(const std::filesystem::path& root) noexcept {
  struct ::stat dir{};
  if (sys::path_stat(root.c_str(), &dir) != 0 || !acts_for_owner(dir)) return false;
  const std::filesystem::path file = path(root);
  struct ::stat st{};
  if (sys::path_lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return sys::path_unlink(file.c_str()) == 0;
}

bool release_when_short(const std::filesystem::path& root) noexcept {
  const auto free = disk::available_bytes(root);
  return free && *free < bytes() && release(root);
}

namespace testing {

Size::Size(std::uint64_t bytes) : before_(size.exchange(bytes)) {}
Size::~Size() { size.store(before_); }

}  // namespace testing

}  // namespace morvelin_core::catalog::reserve
