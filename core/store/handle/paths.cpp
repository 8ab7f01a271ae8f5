#include "core/store/handle/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "core/store/handle/durable_dirs.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;
namespace fs = std::filesystem;

namespace {

bool is_hex64(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path join(const std::vector<std::string>& comps, std::size_t n) {
  fs::path p;
  for (std::size_t i = 0; i < n; ++i) p /= comps[i];
  return p;
}

// A directory is known by its inode and its birth time: an inode number
// alone comes back for a directory made after another was removed, and that
// new directory's chain has not been made durable.
using DirKey = std::tuple<dev_t, ino_t, std::int64_t, std::uint32_t>;

struct SyncedDirs {
  std::mutex mu;
  std::set<DirKey> keys;  // guarded by mu
};

SyncedDirs& synced() {
  static SyncedDirs* s = new SyncedDirs;  // process-wide, never destroyed
  return *s;
}

}  // namespace

// ---- Object paths --------------------------------------------------------

fs::path shard(const fs::path& root, std::string_view ns, std::string_view id) {
  if (!is_hex64(id)) return root / ns / ".malformed-id";
  return root / ns / id.substr(0, 2) / id.substr(2, 2) / id;
}

fs::path object_path(const fs::path& root, std::string_view id) { return shard(root, "blobs", id); }

fs::path manifest_path(const fs::path& root, std::string_view id) {
  fs::path p = shard(root, "manifests", id);
  p += ".json";
  return p;
}

err::Result<sys::Fd> open_nofollow(const fs::path& root, std::string_view id) {
  fs::path path = object_path(root, id);
  // Resolved from the root with no link followed on the way (a fan-out
  // level the owner made a link is refused, ELOOP), so that no reader,
  // another user reading a prepared store above all, is led out of the
  // store to a file of its own. Non-blocking, so that a FIFO or device
  // planted at the name cannot stall the open; anything but a regular file
  // is refused below.
  sys::Fd fd = sys::open_below(root, object_path(fs::path(), id).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT)
      return err::refusef(Code::OBJECT_ABSENT, "sha256:{} not in {}", err::lossy(id), sys::show(root));
    return sys::classify_io(fmt::format("open {}", sys::show(path)), e);
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io("stat object", IoError::last());
  if (!S_ISREG(st.st_mode))
    return err::refusef(Code::NOT_REGULAR_FILE, "{} is not a regular file", sys::show(path));
  return fd;
}

// ---- Status, listing, directory sync -------------------------------------

namespace {

// The judgement of a look at `path` that succeeded (`error` 0) or failed
// with the errno `error`: a regular file's status, or its refusal.
err::Result<struct ::stat> regular_status(const fs::path& path, int error, const struct ::stat& st) {
  if (error != 0) {
    if (error == ENOENT) return err::refusef(Code::OBJECT_ABSENT, "{} absent", sys::show(path));
    return sys::classify_io(fmt::format("stat {}", sys::show(path)), IoError::os(error));
  }
  if (!S_ISREG(st.st_mode))
    return err::refusef(Code::NOT_REGULAR_FILE, "{} is not a regular file", sys::show(path));
  return st;
}

}  // namespace

err::Result<struct ::stat> stat_object(const fs::path& root, std::string_view id) {
  // Resolved from the root as the open is (no link followed on the way, a
  // link at the name itself described as the link), so that a look at an
  // object tells about the store's file and never about one a linked
  // fan-out level leads to.
  const auto st = sys::stat_below(root, object_path(fs::path(), id).c_str());
  if (!st) return regular_status(object_path(root, id), st.error().os_code, {});
  return regular_status(object_path(root, id), 0, *st);
}

err::Result<struct ::stat> stat(const fs::path& path) {
  struct ::stat st{};
  const int error = sys::path_lstat(path.c_str(), &st) == 0 ? 0 : errno;
  return regular_status(path, error, st);
}

std::expected<std::string, IoError> read_bounded(int fd, std::size_t limit) {
  std::string bytes;
  while (bytes.size() < limit) {
    const std::size_t old = bytes.size();
    const std::size_t want = std::min(limit, std::max<std::size_t>(old * 2, 64 * 1024));
    bytes.resize(want);
    const ssize_t n = sys::read_full(fd, std::as_writable_bytes(std::span(bytes).subspan(old)));
    if (n < 0) return std::unexpected(IoError::last());
    bytes.resize(old + static_cast<std::size_t>(n));
    if (bytes.size() < want) break;  // the end of the file
  }
  return bytes;
}

namespace {

// The key of the directory at `path` relative to `at` (an empty path with
// AT_EMPTY_PATH: `at` itself); nullopt without a birth time, since then a
// recreated directory cannot be told apart from the one remembered.
err::Result<std::optional<DirKey>> dir_key(int at, const char* path, int flags, const fs::path& shown) {
  struct ::statx st;
  sys::Place place;
  if (!sys::place_at(at, path, place) || ::statx(at, path, flags, STATX_INO | STATX_BTIME, &st) != 0) {
    IoError e = IoError::last();
    return sys::classify_io(fmt::format("stat {}", sys::show(shown)), e);
  }
  if ((st.stx_mask & STATX_BTIME) == 0) return std::optional<DirKey>();
  return std::optional<DirKey>(DirKey{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
                                      st.stx_btime.tv_sec, st.stx_btime.tv_nsec});
}

bool remembered(const std::optional<DirKey>& key) {
  if (!key) return false;
  SyncedDirs& s = synced();
  std::lock_guard lock(s.mu);
  return s.keys.contains(*key);
}

void remember(const std::optional<DirKey>& key) {
  if (!key) return;
  SyncedDirs& s = synced();
  std::lock_guard lock(s.mu);
  s.keys.insert(*key);
}

}  // namespace

err::Result<void> fsync_entry_dir(const fs::path& root, const fs::path& dir) {
  MV_TRY(sys::fsync_dir(dir));
  const std::optional<DirKey> key = MV_TRY(dir_key(AT_FDCWD, dir.c_str(), 0, dir));
  if (remembered(key)) return {};
  // A new entry is only reachable after a crash if every directory on the
  // way to it from the root was itself made durable.
  const std::vector<std::string> root_comps = steps::components(root);
  const std::vector<std::string> comps = steps::components(dir);
  for (std::size_t n = comps.size(); n-- > 1;) {
    MV_TRY(sys::fsync_dir(join(comps, n)));
    if (n == root_comps.size() && std::equal(root_comps.begin(), root_comps.end(), comps.begin()))
      break;
  }
  remember(key);
  return {};
}

err::Result<bool> durable_here(int fd, const fs::path& path) {
  const std::optional<DirKey> key = MV_TRY(dir_key(fd, "", AT_EMPTY_PATH, path));
  return remembered(key);
}

err::Result<void> note_durable(int fd, const fs::path& path) {
  const std::optional<DirKey> key = MV_TRY(dir_key(fd, "", AT_EMPTY_PATH, path));
  remember(key);
  return {};
}

// ---- The sync rule -------------------------------------------------------

SyncAction sync_rule(disk::FsClass fs_class, bool epoch_bound) noexcept {
  switch (fs_class) {
    case disk::FsClass::Ephemeral: return SyncAction::Skip;
    case disk::FsClass::Network: return SyncAction::Sync;
    case disk::FsClass::Persistent: return epoch_bound ? SyncAction::Defer : SyncAction::Sync;
  }
  return SyncAction::Sync;
}

// ---- Names from outside --------------------------------------------------

err::Result<void> check_segment(std::string_view label, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return err::refusef(Code::KEY_GRAMMAR, "{}: {} is not a single path segment", label,
                        err::quote(name));
  return {};
}

// ---- Failures ------------------------------------------------------------

std::unexpected<err::Refusal> cleanup(const fs::path& temp, err::Refusal refusal) {
  // Never through a link: a planted symbolic link must not lend its target
  // a new mode. glibc refuses AT_SYMLINK_NOFOLLOW on a link, which is the
  // wanted outcome; the unlink below then removes the link itself.
  sys::Place place;
  int at = AT_FDCWD;
  const char* name = temp.c_str();
  if (sys::place_at(at, name, place)) (void)::fchmodat(at, name, 0600, AT_SYMLINK_NOFOLLOW);
  (void)sys::path_unlink(temp.c_str());
  return std::unexpected(std::move(refusal));
}

std::unexpected<err::Refusal> cleanup(const fs::path& temp, std::unexpected<err::Refusal> refusal) {
  return cleanup(temp, std::move(refusal).error());
}

// ---- Fault hook ----------------------------------------------------------

void Fault::hit(std::string_view point) const {
  if (!armed || *armed != point) return;
  const pid_t pid = ::getpid();
  if (ready) {
    // A ready file the shared-folder rules refuse is not written; the
    // refusal goes to standard error before the FAULT-READY line.
    auto written = sys::write_output(*ready, fmt::format("{} {}\n", point, pid));
    if (!written && sys::output_refused(written.error()))
      (void)sys::write_all(STDERR_FILENO, fmt::format("REFUSED PERMISSION_DENIED: write {}: {}\n", sys::show(*ready),
                                                      written.error().text()));
  }
  (void)sys::write_all(STDERR_FILENO, fmt::format("FAULT-READY {} pid={}\n", point, pid));
  for (;;) {
    struct timespec step{0, 50'000'000};
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace morvelin_core::store
