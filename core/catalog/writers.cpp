// Writer registration, the rebuild lock and the description of who holds a
// store: the catalog declarations of WriterGuard and its helpers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/record_lock.hpp"
#include "core/base/utf8.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/writers.hpp"

namespace morvelin_core::catalog {

namespace {

constexpr const char* kRecoveryLock = "recovery.lock";

err::Result<sys::Fd> open_recovery(const std::filesystem::path& dir) {
  return open_recovery_lock(dir / kRecoveryLock);
}

// Why a marker entry is no marker at all: anything but a regular file
// (links, directories, fifos, devices) is skipped, never opened read-write.
bool is_regular_entry(int dirfd, const char* name) {
  struct stat st{};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Opens a marker for its lock test without following a link and without
// blocking on a special file; nothing when the entry turned out not to be a
// regular file. `error` is set on a real failure.
std::optional<sys::Fd> open_marker_at(int dirfd, const char* name, err::IoError& error, bool& failed) {
  failed = false;
  // Read-only is all a lock needs, and all another user's marker allows.
  sys::Fd fd = sys::open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    int e = errno;
    if (e == ELOOP || e == EISDIR || e == ENXIO || e == ENODEV || e == ENOTDIR) return std::nullopt;
    error = err::IoError::os(e);
    failed = true;
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    error = err::IoError::last();
    failed = true;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

bool has_extension(std::string_view name, std::string_view ext) {
  return std::filesystem::path(name).extension().native() == std::string(".").append(ext);
}

// The label of one live marker, from its file name.
std::string label_of(std::string_view name, bool lease) {
  std::string stem = std::filesystem::path(name).stem().native();
  if (!utf8::valid(stem)) stem.clear();
  std::string_view id = stem;
  if (auto dash = id.rfind('-'); dash != std::string_view::npos) id = id.substr(0, dash);
  if (!lease) return fmt::format("writer pid {}", id);
  auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::string(id);
  return fmt::format("{} lease pid {}", id.substr(0, dash), id.substr(dash + 1));
}

std::unexpected<err::Refusal> busy_refusal(const std::filesystem::path& root) {
  auto who = live_holders(root);
  if (!who) return std::unexpected(who.error());
  return err::refusef(err::Code::STORE_BUSY, "the store is held by {}", *who);
}

// Whether process `pid` holds an exclusive flock on the file `file`
// through a description open for writing. Such a description of a file
// that only its owner may write was opened by the owner or by root; a
// flock alone proves nothing, as any descriptor can take one. Readable only
// where this process may look at the other's descriptors (the same user,
// or root); false wherever it cannot tell.
bool holds_for_writing(std::uint32_t pid, const struct stat& file) {
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  auto d = sys::DirStream::open(fds, sys::Links::NoFollow);
  if (!d) return false;
  for (;;) {
    auto ent = d->next();
    if (!ent || !*ent) return false;
    const std::string name(**ent);
    struct stat target{};
    if (::fstatat(d->fd(), name.c_str(), &target, 0) != 0 || !sys::same_file(target, file)) continue;
    sys::Fd info = sys::open(fmt::format("/proc/{}/fdinfo/{}", pid, name).c_str(), O_RDONLY | O_NOCTTY);
    std::string text;
    if (!info.valid() || !sys::read_to_end(info.get(), text, 1 << 16)) continue;
    bool writable = false;
    bool exclusive = false;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      if (line.starts_with("flags:")) {
        const std::string_view digits = line.substr(std::min(line.find_first_not_of(" \t", 6), line.size()));
        unsigned flags = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), flags, 8).ec == std::errc())
          writable = (flags & O_ACCMODE) != O_RDONLY;
      } else if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos &&
                 line.find(" WRITE ") != std::string_view::npos) {
        exclusive = true;
      }
    }
    if (writable && exclusive) return true;
  }
}

// True when the exclusive flock on `fd` is provably maintenance: taken by
// the store's owner or root, whom alone a writer waits for (an older
// program's rebuild or collection, which locks with flock only). Anyone
// who may open the file can take a flock, and a process's owner says
// nothing about who opened the descriptor (a holder may have executed a
// set-user-id program since), so the proof is who could open the file: a
// file nobody else may open at all, locked by a process of the owner or
// root (or one that cannot be seen from here, another process-id
// namespace), or a holder whose own description was opened for writing.
bool owner_holds_exclusive_flock(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  const bool owner_only = (st.st_mode & 077) == 0;
  const auto pids = lock::flock_writers_now(
      lock::Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  if (pids.empty()) return owner_only;
  for (std::uint32_t pid : pids) {
    if (holds_for_writing(pid, st)) return true;
    if (!owner_only) continue;
    struct stat proc{};
    const std::string dir = fmt::format("/proc/{}", pid);
    if (::stat(dir.c_str(), &proc) != 0) continue;  // gone: its lock with it
    if (proc.st_uid == st.st_uid || proc.st_uid == 0) return true;
  }
  return false;
}

// Who keeps the recovery lock when no marker names anybody: a process
// between its steps or one that keeps no marker, holding it shared; or an
// exclusive holder (maintenance, or anyone who could open the file), named
// from the kernel's lock table where it can be seen.
std::string unnamed_holder(const std::filesystem::path& path) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return "another process (recovery lock shared)";
  const auto pids = lock::flock_writers_now(
      lock::Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  const bool exclusive = !pids.empty() || sys::ofd_conflict(fd.get(), F_RDLCK, 0, 0) == F_WRLCK ||
                         (sys::flock_retrying(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK);
  if (!exclusive) return "another process (recovery lock shared)";
  return lock::process_names(pids) + ", holding the recovery lock exclusively";
}

}  // namespace

bool prepared_for_readers(const std::filesystem::path& root) {
  struct stat st{};
  const auto leases = root / "tmp" / "leases";
  return ::lstat(leases.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
         (st.st_mode & S_IWOTH) != 0;
}

err::Result<sys::Fd> open_recovery_lock(const std::filesystem::path& path, bool reader) {
  // Never through a link: a planted link must not make anyone lock, or
  // create, another file.
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NOCTTY;
  sys::Fd fd = sys::open(path, O_RDWR | kFlags, 0600);
  if (!fd.valid() && reader && errno == EACCES) fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (!fd.valid()) return sys::classify_io("open recovery lock", err::IoError::last());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io("open recovery lock", err::IoError::last());
  if (!S_ISREG(st.st_mode))
    return sys::classify_io("open recovery lock", err::IoError::other("recovery.lock is not a regular file"));
  // Anyone who may write the file could hold it exclusively and keep every
  // writer waiting: a file left open to all (0666, as stores prepared for
  // readers used to have it) is closed by its owner's next lock, and one
  // made again on a prepared store is opened to readers' holds.
  if (st.st_uid == ::geteuid()) {
    const auto root = path.parent_path().parent_path().parent_path();
    const mode_t want = prepared_for_readers(root) ? 0644 : 0600;
    if ((st.st_mode & 0777) != want && ::fchmod(fd.get(), want) != 0)
      return sys::classify_io("open recovery lock", err::IoError::last());
  }
  return fd;
}

err::Result<std::filesystem::path> writer_markers(const std::filesystem::path& root) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    auto e = err::IoError::last();
    if (e.os_code == ENOENT)
      return err::refusef(err::Code::STORE_ROOT_ABSENT, "{} does not exist; create the root before writing into it",
                          sys::show(root));
    return sys::classify_io("stat root " + sys::show(root), e);
  }
  if (!S_ISDIR(st.st_mode)) return err::refusef(err::Code::STORE_ERA, "{} is not a real Store directory", sys::show(root));
  auto dir = root / "tmp" / "writers";
  if (auto made = sys::make_dirs(dir); !made) return sys::classify_io("mkdir writer markers", made.error());
  return dir;
}

err::Result<WriterGuard> WriterGuard::acquire(const std::filesystem::path& root) {
  auto dir = MV_TRY(writer_markers(root));
  auto recovery = MV_TRY(open_recovery(dir));
  // Waits here, and only here, while maintenance holds the lock exclusively.
  MV_TRY(share_recovery_lock(recovery.get(), dir / kRecoveryLock));

  auto marker = dir / fmt::format("{}-{}.writer", ::getpid(), meta::now_nanos_unique());
  sys::Fd marker_fd = sys::open(marker, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (!marker_fd.valid()) return sys::classify_io("create writer marker", err::IoError::last());
  // A marker left unlocked after a failure here looks dead and is reaped by
  // the next rebuild lock.
  if (sys::flock_retrying(marker_fd.get(), LOCK_EX | LOCK_NB) != 0)
    return sys::classify_io("lock writer marker", err::IoError::last());
  return WriterGuard(std::move(marker), std::move(marker_fd), std::move(recovery));
}

WriterGuard::~WriterGuard() {
  if (!marker_fd_.valid()) return;
  // The marker goes before the locks: once the shared lock is released, a
  // rebuild may start, and it must not meet the marker of a writer that
  // ended normally.
  ::unlink(marker_.c_str());
  marker_fd_.reset();
  recovery_fd_.reset();
}

err::Result<RebuildLock> WriterGuard::lock_rebuild(const std::filesystem::path& root, std::uint64_t* reaped) {
  auto dir = MV_TRY(writer_markers(root));
  auto fd = MV_TRY(open_recovery(dir));
  // The record lock keeps this program's writers and holds out, the flock
  // older programs' ones.
  if (sys::ofd_lock(fd.get(), F_WRLCK, 0, 0) != 0 || sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Released first, so that the description sees the others' locks only.
    fd.reset();
    return busy_refusal(root);
  }

  // With the lock held exclusively no registration is in flight, so every
  // marker whose lock is free belongs to a writer that died.
  auto d = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!d) return sys::classify_io("read writer markers", d.error());
  for (;;) {
    auto ent = d->next();
    if (!ent) return sys::classify_io("read writer marker", ent.error());
    if (!*ent) break;
    const std::string name(**ent);
    if (!has_extension(name, "writer") || !is_regular_entry(d->fd(), name.c_str())) continue;
    err::IoError e;
    bool failed = false;
    auto marker = open_marker_at(d->fd(), name.c_str(), e, failed);
    if (failed) return sys::classify_io("open writer marker", e);
    if (!marker) continue;
    if (sys::flock_retrying(marker->get(), LOCK_EX | LOCK_NB) != 0) {
      // A live writer whose shared lock is gone (it lost it, or is between
      // steps): the store is still in use.
      return busy_refusal(root);
    }
    if (::unlinkat(d->fd(), name.c_str(), 0) != 0)
      return sys::classify_io("reap dead writer marker", err::IoError::last());
    if (reaped != nullptr) ++*reaped;
  }
  return RebuildLock(std::move(fd));
}

err::Result<std::chrono::milliseconds> lock_wait_bound() {
  // Collection of a large store holds the lock for minutes; ten of them
  // separate slow maintenance from a lock that nobody will give back.
  constexpr std::uint64_t kDefaultSeconds = 600;
  constexpr std::uint64_t kMaxSeconds = 86400;
  const char* text = std::getenv("MORVELIN_LOCK_WAIT");
  if (text == nullptr) return std::chrono::milliseconds(kDefaultSeconds * 1000);
  // A setting that does not read is refused, never taken for the default:
  // "nan" waiting ten minutes would be as wrong as "0" waiting for ever.
  const std::string_view value(text);
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds > kMaxSeconds)
    return err::refusef(err::Code::NUMBER_RANGE, "MORVELIN_LOCK_WAIT takes a whole number of seconds up to {}, not {}",
                        kMaxSeconds, err::quote(value));
  return std::chrono::milliseconds(seconds * 1000);
}

err::Result<void> share_recovery_lock(int fd, const std::filesystem::path& path) {
  const auto bound = MV_TRY(lock_wait_bound());
  const auto start = std::chrono::steady_clock::now();
  int pause_ms = 1;
  bool shared = false;
  for (;;) {
    if (!shared) {
      shared = sys::ofd_lock(fd, F_RDLCK, 0, 0) == 0;
      if (!shared && errno != EAGAIN && errno != EACCES)
        return sys::classify_io("share recovery lock", err::IoError::last());
    }
    if (shared) {
      // The shared flock keeps an older program's maintenance out. It is
      // refused only by an exclusive flock, which this program's
      // maintenance takes after the record lock that the writer now holds.
      if (sys::flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) return {};
      if (errno != EWOULDBLOCK) return sys::classify_io("share recovery lock", err::IoError::last());
      if (!owner_holds_exclusive_flock(fd)) return {};
    }
    if (std::chrono::steady_clock::now() - start >= bound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    pause_ms = std::min(pause_ms * 2, 64);
  }
  struct stat st{};
  std::vector<std::uint32_t> pids;
  if (::fstat(fd, &st) == 0)
    pids = lock::flock_writers_now(
        lock::Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  const std::string who = lock::process_names(pids);
  return err::refusef(err::Code::STORE_BUSY, "{} is held exclusively by {}; gave up after {} s", sys::show(path), who,
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

err::Result<std::string> live_holders(const std::filesystem::path& root) {
  std::vector<std::string> labels;
  struct Kind {
    const char* sub;
    const char* ext;
    bool lease;
  };
  for (const Kind& k : {Kind{"writers", "writer", false}, Kind{"leases", "lease", true}}) {
    auto d = sys::DirStream::open(root / "tmp" / k.sub, sys::Links::NoFollow);
    if (!d) continue;
    for (;;) {
      auto ent = d->next();
      if (!ent) return sys::classify_io("read marker", ent.error());
      if (!*ent) break;
      const std::string name(**ent);
      if (!has_extension(name, k.ext) || !is_regular_entry(d->fd(), name.c_str())) continue;
      err::IoError e;
      bool failed = false;
      auto marker = open_marker_at(d->fd(), name.c_str(), e, failed);
      if (!marker) continue;
      // Granted means dead: closing the descriptor releases it again, and
      // nothing is removed here.
      if (sys::flock_retrying(marker->get(), LOCK_EX | LOCK_NB) == 0) continue;
      labels.push_back(label_of(name, k.lease));
    }
  }
  if (labels.empty()) return unnamed_holder(root / "tmp" / "writers" / kRecoveryLock);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += ", ";
    out += labels[i];
  }
  return out;
}

err::Result<bool> marker_is_live(const std::filesystem::path& marker) {
  struct stat st{};
  if (::lstat(marker.c_str(), &st) != 0) {
    auto e = err::IoError::last();
    if (e.os_code == ENOENT) return false;
    return sys::classify_io("open operation marker", e);
  }
  if (!S_ISREG(st.st_mode)) return false;
  sys::Fd fd = sys::open(marker, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    auto e = err::IoError::last();
    if (e.os_code == ENOENT || e.os_code == ELOOP || e.os_code == EISDIR || e.os_code == ENXIO) return false;
    return sys::classify_io("open operation marker", e);
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

}  // namespace morvelin_core::catalog
