/*
 * Maps object ids to fan-out paths below a store root and wraps the filesystem calls made on such
 * paths. An id becomes a path first, the path is opened or examined without following a final
 * link, and a failed call becomes a coded refusal through one classifier. That classifier works
 * from an error captured right after the failing call, before any close can overwrite errno. State
 * shared by the whole process is limited to the set of directories whose ancestors are already
 * synced and the values behind the two stamp sources, each guarded by a mutex or atomic. The code
 * also holds the sync policy and a hook that halts the process at a named point.
 */
#include "core/store/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "core/base/descriptors.hpp"
#include "core/store/steps.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;
namespace fs = std::filesystem;

namespace {

std::string show(const fs::path& p) { return err::lossy(p.native()); }

// Uppercase digits are refused, so one digest has exactly one accepted spelling and therefore one
// path.
bool is_hex64(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Best effort: a short write continues with the rest, EINTR retries, and any other error drops the
// remaining text without telling the caller.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A path's components as the store compares them: the root directory, then
// the names, ignoring empty ones and "." except as a relative path's first.
std::vector<std::string> components(const fs::path& p) {
  // For example "/a//./b" gives "/", "a", "b", while "./a" gives ".", "a". A ".." is kept as an
  // ordinary name and not resolved.
  std::vector<std::string> out;
  std::string_view s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  bool first = true;
  while (!s.empty()) {
    std::size_t cut = s.find('/');
    std::string_view part = s.substr(0, cut);
    s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
    if (part.empty()) continue;
    bool leading_dot = first && out.empty() && part == ".";
    first = false;
    if (part == "." && !leading_dot) continue;
    out.emplace_back(part);
  }
  return out;
}

// Rebuilds the path of the first n components; n must not exceed comps.size().
fs::path join(const std::vector<std::string>& comps, std::size_t n) {
  fs::path p;
  for (std::size_t i = 0; i < n; ++i) p /= comps[i];
  return p;
}

// Device and inode of each directory whose ancestors were all synced by this process. Keying by
// identity lets different spellings of one directory share an entry.
struct SyncedDirs {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> keys;  // guarded by mu
};

SyncedDirs& synced() {
  static SyncedDirs* s = new SyncedDirs;  // process-wide, never destroyed
  return *s;
}

std::atomic<std::uint64_t> N{0};

// A failed clock reads as 0, so both stamp sources must still yield distinct values from a reading
// that does not advance.
Stamp wall_nanos() noexcept {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return detail::nanos_since_epoch(ts.tv_sec, ts.tv_nsec);
}

}  // namespace

// ---- Fd ------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep -1.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept {
  // close(2) releases the descriptor even when it reports EINTR, so it is
  // never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Object paths --------------------------------------------------------

fs::path shard(const fs::path& root, std::string_view ns, std::string_view id) {
  // Text that is not a digest never becomes part of the path, so an id holding "/" or ".." cannot
  // lead out of the namespace directory. It also keeps the substr calls below in range.
  if (!is_hex64(id)) return root / ns / ".malformed-id";
  // An id starting "ab12" lands in root/ns/ab/12/ under its full 64 digits.
  return root / ns / id.substr(0, 2) / id.substr(2, 2) / id;
}

fs::path object_path(const fs::path& root, std::string_view id) { return shard(root, "blobs", id); }

fs::path manifest_path(const fs::path& root, std::string_view id) {
  fs::path p = shard(root, "manifests", id);
  // Appends to the file name itself; the /= operator would make ".json" a child of it.
  p += ".json";
  return p;
}

err::Result<Fd> open_nofollow(const fs::path& root, std::string_view id) {
  fs::path path = object_path(root, id);
  // O_NOFOLLOW refuses a link only as the last component; links in the directories above are still
  // followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT)
      return err::refusef(Code::OBJECT_ABSENT, "sha256:{} not in {}", err::lossy(id), show(root));
    return classify_io(fmt::format("open {}", show(path)), e);
  }
  struct ::stat st;
  // The type is checked on the open descriptor, not the path, so the answer holds for the very
  // file the caller will read.
  if (::fstat(fd.get(), &st) != 0) return classify_io("stat object", IoError::last());
  if (!S_ISREG(st.st_mode))
    return err::refusef(Code::NOT_REGULAR_FILE, "{} is not a regular file", show(path));
  return fd;
}

// ---- Status, listing, directory sync -------------------------------------

err::Result<struct ::stat> stat(const fs::path& path) {
  struct ::stat st;
  // lstat reports a link as itself, so a link to a regular file is refused below as not regular.
  if (::lstat(path.c_str(), &st) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return err::refusef(Code::OBJECT_ABSENT, "{} absent", show(path));
    return classify_io(fmt::format("stat {}", show(path)), e);
  }
  if (!S_ISREG(st.st_mode))
    return err::refusef(Code::NOT_REGULAR_FILE, "{} is not a regular file", show(path));
  return st;
}

err::Result<std::vector<fs::path>> read_dir(const fs::path& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    IoError e = IoError::last();
    // A directory that does not exist reads as an empty one, so callers need no separate check
    // before listing.
    if (e.os_code == ENOENT) return std::vector<fs::path>{};
    return classify_io(fmt::format("read_dir {}", show(dir)), e);
  }
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* d = ::fdopendir(raw);
  if (!d) {
    IoError e = IoError::last();
    ::close(raw);
    return classify_io(fmt::format("read_dir {}", show(dir)), e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      IoError e = IoError::last();
      ::closedir(d);
      if (e.os_code != 0) return classify_io("dir entry", e);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir promises no order; sorting makes the listing the same on every run.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(dir / n);
  return out;
}

// Returns at most limit bytes, and a longer file is cut there without an error. A limit of 0
// returns an empty string without reading.
std::expected<std::string, IoError> read_bounded(int fd, std::size_t limit) {
  std::string bytes;
  while (bytes.size() < limit) {
    const std::size_t old = bytes.size();
    // The buffer starts at 64 KiB and doubles, capped by the limit: with a limit of 100000 the
    // sizes are 65536, then 100000. A small file thus never costs an allocation of the full limit.
    const std::size_t want = std::min(limit, std::max<std::size_t>(old * 2, 64 * 1024));
    bytes.resize(want);
    const ssize_t n = steps::read_full(fd, std::as_writable_bytes(std::span(bytes).subspan(old)));
    if (n < 0) return std::unexpected(IoError::last());
    bytes.resize(old + static_cast<std::size_t>(n));
    if (bytes.size() < want) break;  // the end of the file
  }
  return bytes;
}

err::Result<void> fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    IoError e = IoError::last();
    return classify_io(fmt::format("fsync dir {}", show(dir)), e);
  }
  return {};
}

// The directory itself is synced on every call, since it holds the new entry; its ancestors are
// synced only until one call has succeeded for it.
err::Result<void> fsync_entry_dir(const fs::path& root, const fs::path& dir) {
  MV_TRY(fsync_dir(dir));
  struct ::stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    IoError e = IoError::last();
    return classify_io(fmt::format("stat {}", show(dir)), e);
  }
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  SyncedDirs& s = synced();
  {
    // The lock is not held across the fsyncs below. Two threads may therefore sync the same
    // ancestors, which costs time but changes nothing.
    std::lock_guard lock(s.mu);
    if (s.keys.contains(key)) return {};
  }
  // A new entry is only reachable after a crash if every directory on the
  // way to it from the root was itself made durable.
  const std::vector<std::string> root_comps = components(root);
  const std::vector<std::string> comps = components(dir);
  // Starts at the parent and goes up to the root inclusive. With root "/s" and dir
  // "/s/blobs/ab/12", n runs 4, 3, 2 and syncs "/s/blobs/ab", "/s/blobs" and "/s". If root is not
  // a leading part of dir, the walk ends at the first component.
  for (std::size_t n = comps.size(); n-- > 1;) {
    MV_TRY(fsync_dir(join(comps, n)));
    if (n == root_comps.size() && std::equal(root_comps.begin(), root_comps.end(), comps.begin()))
      break;
  }
  std::lock_guard lock(s.mu);
  // Recorded only after every ancestor succeeded, so a failed walk is repeated by the next call.
  s.keys.insert(key);
  return {};
}

// ---- The sync rule -------------------------------------------------------

SyncAction sync_rule(disk::FsClass fs_class, bool epoch_bound) noexcept {
  switch (fs_class) {
    case disk::FsClass::Ephemeral: return SyncAction::Skip;
    case disk::FsClass::Network: return SyncAction::Sync;
    case disk::FsClass::Persistent: return epoch_bound ? SyncAction::Defer : SyncAction::Sync;
  }
  // Reached only by a value outside the enumerators, which gets the stricter treatment.
  return SyncAction::Sync;
}

// ---- Stamps --------------------------------------------------------------

Stamp detail::nanos_since_epoch(std::int64_t sec, std::int64_t nsec) noexcept {
  // A time before the epoch becomes 0 instead of wrapping to a huge stamp.
  if (sec < 0 || nsec < 0) return 0;
  return static_cast<Stamp>(sec) * 1'000'000'000u + static_cast<Stamp>(nsec);
}

Stamp now_nanos_unique() noexcept {
  // Calls that read the same time still differ: a reading of 1000 with the counter at 4 and then 5
  // gives 1004 and 1005. Relaxed order suffices because only the increment must be atomic.
  return wall_nanos() + N.fetch_add(1, std::memory_order_relaxed);
}

// ---- Names from outside --------------------------------------------------

err::Result<void> check_segment(std::string_view label, std::string_view name) {
  // A NUL is refused because c_str() consumers would see the path end there.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return err::refusef(Code::KEY_GRAMMAR, "{}: {} is not a single path segment", label,
                        err::quote(name));
  return {};
}

// ---- Failures ------------------------------------------------------------

std::unexpected<err::Refusal> classify_io(std::string_view step, const IoError& error) {
  // The specific causes are tested before the general code, so a caller can tell a shortage of
  // descriptors or space from a plain I/O failure.
  if (descriptors::exhausted(error))
    return err::refusef(Code::FD_HEADROOM, "{}: no file descriptor ({})", step, error.text());
  if (error.os_code == ENOSPC || error.os_code == EDQUOT)
    return err::refusef(Code::CAPACITY_EXHAUSTED, "{}: the filesystem is full ({})", step,
                        error.text());
  if (error.is_permission_denied())
    return err::refusef(Code::PERMISSION_DENIED, "{}: {}", step, error.text());
  return err::refusef(Code::IO_FAILED, "{}: {}", step, error.text());
}

std::unexpected<err::Refusal> classify_sql(std::string_view step, int sqlite_code,
                                           std::string_view text) {
  // The low byte is SQLite's primary code; extended codes add detail above it. Code 266 masks to
  // 10, an I/O error.
  Code code = (sqlite_code & 0xFF) == SQLITE_FULL ? Code::CAPACITY_EXHAUSTED : Code::IO_FAILED;
  return err::refusef(code, "{}: {}", step, text);
}

std::unexpected<err::Refusal> cleanup(const fs::path& temp, err::Refusal refusal) {
  // Never through a link: a planted symbolic link must not lend its target
  // a new mode. glibc refuses AT_SYMLINK_NOFOLLOW on a link, which is the
  // wanted outcome; the unlink below then removes the link itself.
  (void)::fchmodat(AT_FDCWD, temp.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  (void)::unlink(temp.c_str());
  // The results of both calls above are ignored, so the caller gets the original refusal even when
  // the temporary could not be removed.
  return std::unexpected(std::move(refusal));
}

std::unexpected<err::Refusal> cleanup(const fs::path& temp, std::unexpected<err::Refusal> refusal) {
  return cleanup(temp, std::move(refusal).error());
}

// ---- Fault hook ----------------------------------------------------------

void Fault::hit(std::string_view point) const {
  // Does nothing unless armed with exactly this point. Otherwise the call never returns: it
  // announces the point and pid, then sleeps until the process is killed.
  if (!armed || *armed != point) return;
  const pid_t pid = ::getpid();
  if (ready) {
    int fd = ::open(ready->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      write_all(fd, fmt::format("{} {}\n", point, pid));
      ::close(fd);
    }
  }
  write_all(STDERR_FILENO, fmt::format("FAULT-READY {} pid={}\n", point, pid));
  for (;;) {
    struct timespec step{0, 50'000'000};
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace morvelin_core::store

namespace morvelin_core::meta {

// Strictly greater than last: with last 100, a reading of 150 gives 150, while 100 or 90 gives
// 101.
store::Stamp detail::next_stamp(store::Stamp last, store::Stamp reading) noexcept {
  return reading > last ? reading : last + 1;
}

store::Stamp now_nanos_unique() noexcept {
  static std::mutex mu;
  static store::Stamp LAST = 0;  // guarded by mu
  // Read before the lock, so a thread may arrive with an older reading than LAST; next_stamp then
  // moves one past LAST, keeping stamps rising within the process.
  store::Stamp reading = store::wall_nanos();
  std::lock_guard lock(mu);
  LAST = detail::next_stamp(LAST, reading);
  return LAST;
}

}  // namespace morvelin_core::meta
