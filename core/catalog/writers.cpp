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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/confine.hpp"
#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/record_lock.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/lock.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/catalog/writers.hpp"

namespace morvelin_core::catalog {

namespace store_lock = catalog::store_lock;

namespace {

constexpr const char* kRecoveryLock = "recovery.lock";
// The writers' lock, in the store's private lock folder.
constexpr const char* kWritersLock = "writers.lock";
// The lock of the readers who act for the owner, in the same folder.
constexpr const char* kReadersLock = "readers.lock";
// One preparation for readers at a time, in the same folder.
constexpr const char* kPreparationLock = "readers-preparation.lock";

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

// The label of one live marker, held through `fd`: its kind ("writer", or
// a lease's "{kind} lease" from its file name) and the processes the
// kernel's lock table names as holders of its lock, added to `pids`. The
// number in a marker's name is only its maker's, which may have handed the
// descriptor on or ended: the lock says who holds the store now.
std::string label_of(std::string_view name, bool lease, int fd, std::vector<std::uint32_t>& pids) {
  std::string kind = "writer";
  if (lease) {
    std::string stem = std::filesystem::path(name).stem().native();
    if (!utf8::valid(stem)) stem.clear();
    std::string_view id = stem;
    // "{kind}-{pid}-{stamp}": the kind is what comes before the pid.
    if (auto dash = id.rfind('-'); dash != std::string_view::npos) id = id.substr(0, dash);
    if (auto dash = id.rfind('-'); dash != std::string_view::npos) id = id.substr(0, dash);
    kind = id.empty() ? std::string("lease") : fmt::format("{} lease", id);
  }
  struct stat st{};
  std::vector<std::uint32_t> holders;
  if (::fstat(fd, &st) == 0)
    for (const std::uint32_t pid : lock::flock_holders_now(lock::key_of(st)))
      if (pid != 0 && std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  if (holders.empty())
    return fmt::format("{} marker {} held by a process out of sight", kind, err::quote(err::lossy(name)));
  pids.insert(pids.end(), holders.begin(), holders.end());
  return fmt::format("{} {}", kind, store_lock::names(holders));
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
  const lock::Key key = lock::key_of(file);
  return lock::any_descriptor(pid, key, [](std::string_view text) {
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
    return writable && exclusive;
  });
}

// Whether process `pid` acts for the owner `uid` of a file: one of the
// owner's processes or root's, by all its user ids.
bool owners_side(std::uint32_t pid, uid_t uid) { return lock::of_user(pid, uid) || lock::of_user(pid, 0); }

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
  // The table shows every holder any of its readings found: one acting for
  // the owner among them keeps the caller waiting. Only others shown, some
  // perhaps gone since, is what a look at that moment would have found,
  // and the caller goes on as it would have then.
  const auto pids = lock::flock_writers_now(lock::key_of(st));
  if (pids.empty()) return owner_only;
  for (std::uint32_t pid : pids) {
    // A description opened for writing while the file was open to all
    // proves nothing by itself: its process must act for the owner too.
    if (holds_for_writing(pid, st) && owners_side(pid, st.st_uid)) return true;
    if (!owner_only) continue;
    struct stat proc{};
    const std::string dir = fmt::format("/proc/{}", pid);
    if (sys::path_stat(dir.c_str(), &proc) != 0) continue;  // gone: its lock with it
    if (proc.st_uid == st.st_uid || proc.st_uid == 0) return true;
  }
  return false;
}

// Who holds an exclusive record lock that keeps a shared one out.
enum class RecordHolder {
  Owners,  // a process acting for the owner (maintenance): waited for
  Others,  // only processes that do not act for the owner: passed by
  Unseen,  // a holder out of sight that might act for the owner: passed by
           // only while the shared flock keeps maintenance out
};

// Who holds the exclusive record lock that keeps `fd`'s shared one out.
// This program's maintenance locks through an open file description, which
// the kernel's lock table names no process for; its holders are found
// through their descriptors. A holder found among none of them holds the
// lock through a descriptor this process may not look at (another user's
// process, for a caller who is not root; one in another process-id
// namespace) or through one in no process's table at all (sent over a unix
// socket and closed). It is another user's only where this process would
// have found any process acting for the owner, root's included
// (lock::sees_every_process: root, in the initial process-id namespace);
// anywhere else it may be root's maintenance of the store seen by an owner
// who is not root, or the owner's own in another namespace, and is Unseen.
// A process-owned lock (a plain POSIX one, which no program of this store
// takes) is named by the table.
RecordHolder exclusive_record_holder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return RecordHolder::Owners;
  const lock::Key key = lock::key_of(st);
  auto for_owner = [&](const std::vector<std::uint32_t>& pids) {
    return std::any_of(pids.begin(), pids.end(), [&](std::uint32_t pid) { return owners_side(pid, st.st_uid); });
  };
  // The table shows every lock any of its readings found. A holder acting
  // for the owner among them is waited for. A lock gone since is judged as
  // a look at that moment would have judged it (an open-file-description
  // lock by the descriptors as they are now, which may then find nobody),
  // and the caller goes on as it would have then.
  const bool ofd = !lock::writers_now("OFDLCK", key).empty();
  bool unseen = false;
  if (ofd) {
    const auto holders = lock::ofd_holders(key, "WRITE", 0, std::numeric_limits<std::uint64_t>::max());
    if (for_owner(holders)) return RecordHolder::Owners;
    unseen = holders.empty() && !lock::sees_every_process();
  }
  const auto pids = lock::writers_now("POSIX", key);
  // Neither kind in the table: the lock came free meanwhile, so try again.
  if (pids.empty() ? !ofd : for_owner(pids)) return RecordHolder::Owners;
  return unseen ? RecordHolder::Unseen : RecordHolder::Others;
}

// Puts a new empty file of mode `want`, belonging to `owner`, in place of
// whatever file is at `path`: made whole under a name of its own beside it,
// then renamed over the old name, so that no descriptor of the old file
// reaches the new one. Its descriptor, read-write; the failure as an
// IoError.
std::expected<sys::Fd, err::IoError> put_new_lock_file(const std::filesystem::path& path, mode_t want,
                                                       const store_lock::Owner& owner) {
  const auto fresh_path =
      path.parent_path() / fmt::format("{}.{}-{}.new", path.filename().native(), ::getpid(), meta::now_nanos_unique());
  sys::Fd fresh = sys::open(fresh_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, want);
  if (!fresh.valid()) return std::unexpected(err::IoError::last());
  struct stat st{};
  // Root making it for another user's store gives it to that user, whose
  // maintenance must open it for writing.
  if (::fchmod(fresh.get(), want) != 0 || ::fstat(fresh.get(), &st) != 0 ||
      ((st.st_uid != owner.uid || st.st_gid != owner.gid) && ::geteuid() == 0 &&
       ::fchown(fresh.get(), owner.uid, owner.gid) != 0) ||
      sys::path_rename(fresh_path.c_str(), path.c_str()) != 0) {
    const err::IoError failed = err::IoError::last();
    (void)sys::path_unlink(fresh_path.c_str());
    return std::unexpected(failed);
  }
  return fresh;
}

// Puts a new empty lock file of mode `want` in place of the one at `path`,
// open here as `fd` and described by `st`, unless a process acting for the
// owner still has that one open (this one through another descriptor
// included): its locks there must go on excluding whoever locks next.
// While this holds the old file's record lock exclusively, none of this
// program's writers, holds or maintenance can lock it; each checks after
// locking that the path still names its file. The new file's descriptor,
// or nothing when the old one stays.
std::optional<sys::Fd> replace_lock_file(const std::filesystem::path& path, int fd, const struct stat& st,
                                         mode_t want) {
  const bool locked = sys::ofd_lock(fd, F_WRLCK, 0, 0) == 0;
  auto keep = [&]() -> std::optional<sys::Fd> {
    if (locked) (void)sys::ofd_lock(fd, F_UNLCK, 0, 0);
    return std::nullopt;
  };
  const lock::Key key = lock::key_of(st);
  int mine = 0;
  lock::any_descriptor(static_cast<std::uint32_t>(::getpid()), key, [&](std::string_view) { return ++mine > 1; });
  if (mine > 1) return keep();
  for (std::uint32_t pid : lock::openers(key))
    if (owners_side(pid, st.st_uid)) return keep();
  auto fresh = put_new_lock_file(path, want, store_lock::Owner{st.st_uid, st.st_gid});
  if (!fresh) return keep();
  return std::move(*fresh);
}

// The holders of the lock file at `path` that the kernel's lock table
// names, other than this process and those in `named`, added to `out` as
// catalog::store_lock::names does; with `exclusive_note` after each
// exclusive holder.
void add_holders(const std::filesystem::path& path, std::vector<std::uint32_t>& named, std::string_view exclusive_note,
                 std::vector<std::string>& out) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  const lock::Key key = lock::key_of(st);
  const auto exclusive = lock::flock_writers_now(key);
  for (const std::uint32_t pid : lock::flock_holders_now(key)) {
    if (pid == static_cast<std::uint32_t>(::getpid()) || std::find(named.begin(), named.end(), pid) != named.end())
      continue;
    named.push_back(pid);
    std::string who = store_lock::names(std::span(&pid, 1));
    if (std::find(exclusive.begin(), exclusive.end(), pid) != exclusive.end()) who += exclusive_note;
    out.push_back(std::move(who));
  }
}

// Who keeps the recovery lock when nothing names anybody: this very process
// through another descriptor, or one the kernel's table does not show.
std::string unnamed_holder(const std::filesystem::path& path) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return "another process (recovery lock shared)";
  const bool exclusive = sys::ofd_conflict(fd.get(), F_RDLCK, 0, 0) == F_WRLCK ||
                         (sys::flock_retrying(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK);
  if (!exclusive) return "another process (recovery lock shared)";
  return "another process, holding the recovery lock exclusively";
}

}  // namespace

bool prepared_for_readers(const std::filesystem::path& root) {
  struct stat st{};
  const auto leases = root / "tmp" / "leases";
  return sys::path_lstat(leases.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
         (st.st_mode & S_IWOTH) != 0;
}

err::Result<sys::Fd> open_recovery_lock(const std::filesystem::path& path, bool reader) {
  // Never through a link: a planted link must not make anyone lock, or
  // create, another file.
  // Nor waited on: a FIFO there is refused for what it is, its open never
  // waiting for a writer.
  // Nor reached through a link on the way: its folder is found from the
  // store's root with no link followed, and the file opened at it.
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // `path` is always the store's tmp/writers/recovery.lock.
  const auto store_root = path.parent_path().parent_path().parent_path();
  const sys::Fd dir = sys::open_below(store_root, "tmp/writers", O_PATH | O_DIRECTORY);
  if (!dir.valid()) return sys::classify_io("open recovery lock", err::IoError::last());
  const std::string name = path.filename().native();
  sys::Fd fd = owned::open_at(dir.get(), name.c_str(), O_RDWR | kFlags, 0600, owned::of(store_root));
  if (!fd.valid() && reader && errno == EACCES) {
    auto read_only = sys::open_regular_at(dir.get(), name.c_str(), path, O_RDONLY);
    if (!read_only) return sys::classify_io("open recovery lock", read_only.error());
    fd = std::move(*read_only);
  }
  if (!fd.valid()) return sys::classify_io("open recovery lock", err::IoError::last());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io("open recovery lock", err::IoError::last());
  if (!S_ISREG(st.st_mode))
    return sys::classify_io("open recovery lock", sys::wrong_kind(path, st.st_mode, "a regular file"));
  const auto root = path.parent_path().parent_path().parent_path();
  if (st.st_uid == 0 && ::geteuid() == 0) {
    // Root's file in another user's store, made just now or by an earlier
    // run: the owner's, whose maintenance must be able to lock it.
    const owned::Owner owner = owned::of(root);
    if (owner.uid != 0) {
      if (auto handed = owned::hand_over(fd.get(), owner); !handed)
        return sys::classify_io("open recovery lock", handed.error());
      const mode_t want = prepared_for_readers(root) ? 0644 : 0600;
      if ((st.st_mode & 022) == 0 && (st.st_mode & 0777) != want && ::fchmod(fd.get(), want) != 0)
        return sys::classify_io("open recovery lock", err::IoError::last());
      return fd;
    }
  }
  // Anyone who may write the file could hold it exclusively and keep every
  // writer waiting: a file left open to all (0666, as stores prepared for
  // readers used to have it) is closed by its owner's next lock, and one
  // made again on a prepared store is opened to readers' holds.
  if (st.st_uid == ::geteuid()) {
    const mode_t want = prepared_for_readers(root) ? 0644 : 0600;
    // Narrowing a file open to others for writing would not do: a
    // descriptor another user opened for writing meanwhile keeps that right
    // and can hold the lock exclusively for good. A new file takes its
    // place, reached by no old descriptor; while a process acting for the
    // owner still has the old one open, it stays for a later opening.
    if ((st.st_mode & 022) != 0) {
      if (auto fresh = replace_lock_file(path, fd.get(), st, want)) return std::move(*fresh);
      return fd;
    }
    if ((st.st_mode & 0777) != want && ::fchmod(fd.get(), want) != 0)
      return sys::classify_io("open recovery lock", err::IoError::last());
  }
  return fd;
}

err::Result<std::optional<sys::Fd>> share_readers_lock(const std::filesystem::path& root) {
  const uid_t me = ::geteuid();
  if (me != 0 && me != store_lock::owner_of(root).uid) return std::optional<sys::Fd>{};
  return std::optional<sys::Fd>(
      MV_TRY(store_lock::share_file(root, kReadersLock, "share readers lock", store_lock::Taker::Reader)));
}

err::Result<ReadersPreparation> lock_readers_preparation(const std::filesystem::path& root) {
  ReadersPreparation held;
  held.one = MV_TRY(store_lock::lock_file(root, kPreparationLock, "lock readers preparation"));
  held.writers = MV_TRY(store_lock::share_file(root, kWritersLock, "lock readers preparation"));
  return held;
}

err::Result<sys::Fd> recovery_lock_for_readers(const std::filesystem::path& root) {
  const auto path = root / "tmp" / "writers" / kRecoveryLock;
  if (prepared_for_readers(root)) return open_recovery_lock(path);
  // Not prepared yet: readers of other users share this file from now on,
  // and a descriptor of the old one (opened while an earlier program left
  // it readable, kept by another user, handed to a child) must reach none
  // of it. No maintenance runs meanwhile (the preparation shares the
  // writers' lock) and no other user could take a hold before, so nothing
  // held on the old file is lost.
  auto fresh = put_new_lock_file(path, 0644, store_lock::owner_of(root));
  if (!fresh) return sys::classify_io("open recovery lock", fresh.error());
  return std::move(*fresh);
}

// The folder of writer markers, made where missing, and the store's door,
// which the caller holds while it works there: every name beneath the root
// is then reached from the root opened once (never through a link at its
// name), whatever called it and whether or not a door was open already.
err::Result<WriterMarkers> writer_markers(const std::filesystem::path& root) {
  auto door = confine::door(root);
  if (!door) {
    if (door.error().os_code == ENOTDIR || door.error().os_code == ELOOP)
      return std::unexpected(store_lock::not_a_real_root(root));
    if (door.error().os_code == ENOENT)
      return err::refusef(err::Code::STORE_ROOT_ABSENT, "{} does not exist; create the root before writing into it",
                          sys::show(root));
    return sys::classify_io("stat root " + sys::show(root), door.error());
  }
  struct stat st{};
  if (sys::path_lstat(root.c_str(), &st) != 0) {
    auto e = err::IoError::last();
    if (e.os_code == ENOENT)
      return err::refusef(err::Code::STORE_ROOT_ABSENT, "{} does not exist; create the root before writing into it",
                          sys::show(root));
    return sys::classify_io("stat root " + sys::show(root), e);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(store_lock::not_a_real_root(root));
  MV_TRY(store_lock::writable_root(root));
  auto dir = root / "tmp" / "writers";
  // Opened once from the root's descriptor, never through a link; only a
  // folder that is not there yet (or is refused) takes the longer way.
  constexpr int kFolder = O_PATH | O_DIRECTORY;
  sys::Fd fd = sys::open_beneath((*door)->fd(), "tmp/writers", kFolder);
  if (!fd.valid()) {
    if (auto made = owned::make_dirs(dir, owned::of(root)); !made)
      return sys::classify_io("mkdir writer markers", made.error());
    fd = sys::open_beneath((*door)->fd(), "tmp/writers", kFolder);
    if (!fd.valid()) return sys::classify_io("mkdir writer markers", err::IoError::last());
  }
  return WriterMarkers{std::move(*door), std::move(dir), std::move(fd)};
}

err::Result<WriterGuard> WriterGuard::acquire(const std::filesystem::path& root) {
  auto [door, dir, dir_fd] = MV_TRY(writer_markers(root));
  // Waits here, and only here, while maintenance holds the lock
  // exclusively: a file no other user can open, so only the owner's (or
  // root's) maintenance ever keeps a writer waiting. The readers' recovery
  // lock, which any reader may hold, is never a writer's.
  // writer_markers judged the root just now: one walk from / to it is enough.
  auto recovery = MV_TRY(store_lock::share_file(root, kWritersLock, "register writer", store_lock::Taker::Judged));

  const std::string name = fmt::format("{}-{}.writer", ::getpid(), meta::now_nanos_unique());
  auto marker = dir / name;
  // Owner-only: a marker another user could open, they could keep locked,
  // and it would stand for a live writer for good.
  sys::Fd marker_fd = owned::open_at(dir_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                     0600, owned::of(root));
  if (!marker_fd.valid()) return sys::classify_io("create writer marker", err::IoError::last());
  // The owner's next rebuild must be able to open it to see it is dead.
  if (auto handed = owned::hand_over(marker_fd.get(), owned::of(root)); !handed) {
    (void)::unlinkat(dir_fd.get(), name.c_str(), 0);
    return sys::classify_io("create writer marker", handed.error());
  }
  // A marker left unlocked after a failure here looks dead and is reaped by
  // the next rebuild lock. Between its creation and this lock, maintenance
  // that finds the store busy may be probing it to name the writers: only
  // the owner's processes can open it, and a probe lets go at once, so the
  // lock is tried again for a while rather than the put refused.
  lock::Backoff backoff;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sys::flock_retrying(marker_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
      return sys::classify_io("lock writer marker", err::IoError::last());
    backoff.pause();
  }
  // The folder is not held open: a registration lasts as long as the
  // writer, and a pull short of descriptors needs each one it has.
  return WriterGuard(std::move(marker), std::move(marker_fd), std::move(recovery));
}

WriterGuard::~WriterGuard() {
  if (!marker_fd_.valid()) return;
  // The marker goes before the locks: once the shared lock is released, a
  // rebuild may start, and it must not meet the marker of a writer that
  // ended normally.
  sys::path_unlink(marker_.c_str());
  marker_fd_.reset();
  recovery_fd_.reset();
}

err::Result<RebuildLock> WriterGuard::lock_rebuild(const std::filesystem::path& root, std::uint64_t* reaped) {
  const auto [door, dir, dir_fd] = MV_TRY(writer_markers(root));
  // The writers' lock first: no writer registers from here on. Then the
  // owner's readers' lock, and on a store prepared for readers the lock a
  // reader of any user may hold; none waits.
  std::optional<sys::Fd> writers = MV_TRY(store_lock::try_lock_file(root, kWritersLock, "lock writers"));
  if (!writers) return busy_refusal(root);
  std::optional<sys::Fd> readers = MV_TRY(store_lock::try_lock_file(root, kReadersLock, "lock readers"));
  if (!readers) return busy_refusal(root);
  sys::Fd fd;
  // Whether the store is prepared cannot change while the writers' lock is
  // held: a preparation shares it. Unprepared, no other user has a reader
  // here, and the readers' recovery lock is not looked at: a descriptor of
  // it another user kept from an earlier program keeps nothing out.
  while (prepared_for_readers(root)) {
    fd = MV_TRY(open_recovery(dir));
    // The record lock keeps this program's holds out, the flock older
    // programs' ones.
    if (sys::ofd_lock(fd.get(), F_WRLCK, 0, 0) != 0 || sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Released first, so that the description sees the others' locks only.
      fd.reset();
      return busy_refusal(root);
    }
    // A file replaced meanwhile is locked again under its name.
    if (store_lock::still_named(fd.get(), dir / kRecoveryLock)) break;
  }

  // With the lock held exclusively no registration is in flight, so every
  // marker whose lock is free belongs to a writer that died.
  const uid_t owner = store_lock::owner_of(root).uid;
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
    const auto judged = store_lock::probe(marker->get(), owner);
    if (!judged) return sys::classify_io("lock writer marker", judged.error());
    if (*judged == store_lock::Probe::Live) {
      // A live writer whose shared lock is gone (it lost it, or is between
      // steps): the store is still in use. A marker only another user
      // holds (one they could open) is no writer's. Nor is one an earlier
      // program left open to others whose holder is out of sight: that may
      // be another user's descriptor handed on, which nothing of the
      // owner's could end; it stays, unreaped, and keeps nothing out.
      struct stat st{};
      if (::fstat(marker->get(), &st) != 0) return sys::classify_io("lock writer marker", err::IoError::last());
      // A holder the table shows that let go meanwhile only makes the
      // store busy: never a marker reaped while it is held.
      const store_lock::Holders h = store_lock::flock_holders(lock::key_of(st), owner);
      if ((st.st_mode & 077) == 0 || h.self || !h.owners.empty()) return busy_refusal(root);
      continue;
    }
    if (::unlinkat(d->fd(), name.c_str(), 0) != 0)
      return sys::classify_io("reap dead writer marker", err::IoError::last());
    if (reaped != nullptr) ++*reaped;
  }
  return RebuildLock(std::move(*writers), std::move(*readers), std::move(fd));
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

namespace {

enum class Shared { Held, Foreign };

// Takes the shared locks on `fd`, waiting up to `bound` from `start` while
// maintenance may hold them exclusively. With `stop_if_foreign`, Foreign
// as soon as both kinds are held exclusively by processes that do not act
// for the owner (the record lock's holder perhaps out of every process's
// table, but then provably nobody acting for the owner): passing both by
// would leave nothing that keeps maintenance out, and the wait might never
// end (a descriptor another user kept from when the file was open to all
// can hold them for good).
err::Result<Shared> share_until(int fd, const std::filesystem::path& path, std::chrono::steady_clock::time_point start,
                                std::chrono::milliseconds bound, bool stop_if_foreign) {
  lock::Backoff backoff;
  bool shared = false;   // the record lock
  bool passed = false;   // an exclusive record lock that is not maintenance's, passed by
  bool foreign = false;  // ... and held by nobody who might act for the owner
  // Who holds the record lock is looked up through every process's
  // descriptors: once a second while waiting is enough.
  auto look = std::chrono::steady_clock::now();
  for (;;) {
    if (!shared) {
      shared = sys::ofd_lock(fd, F_RDLCK, 0, 0) == 0;
      if (!shared && errno != EAGAIN && errno != EACCES)
        return sys::classify_io("share recovery lock", err::IoError::last());
      if (shared) {
        passed = false;
      } else if (const auto now = std::chrono::steady_clock::now(); now >= look) {
        const RecordHolder holder = exclusive_record_holder(fd);
        passed = holder != RecordHolder::Owners;
        foreign = holder == RecordHolder::Others;
        look = now + std::chrono::seconds(1);
        // Maintenance that is stopped releases nothing until resumed. A
        // running holder that any reading of the table shows keeps the
        // wait going; a stopped one that let go meanwhile gives the
        // refusal a look a moment earlier would have.
        struct stat st{};
        if (holder == RecordHolder::Owners && ::fstat(fd, &st) == 0) {
          const auto pids = lock::flock_writers_now(lock::key_of(st));
          if (!pids.empty() && std::all_of(pids.begin(), pids.end(), [&](std::uint32_t pid) {
                return lock::stopped(pid) && owners_side(pid, st.st_uid);
              }))
            return std::unexpected(store_lock::stopped_holders(sys::show(path), pids));
        }
      }
    }
    if (shared || passed) {
      // The shared flock keeps an older program's maintenance out, and this
      // program's too where the record lock was passed by: that takes the
      // exclusive flock after the record lock. It is refused only by an
      // exclusive flock.
      if (sys::flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) return Shared::Held;
      if (errno != EWOULDBLOCK) return sys::classify_io("share recovery lock", err::IoError::last());
      // One kind must be held: passing both by would leave nothing that
      // keeps maintenance out. An unseen record lock holder may be the
      // owner's maintenance, which holds the exclusive flock as well.
      if (!owner_holds_exclusive_flock(fd)) {
        if (shared) return Shared::Held;
        if (stop_if_foreign && foreign) return Shared::Foreign;
      }
    }
    if (std::chrono::steady_clock::now() - start >= bound) break;
    backoff.pause();
  }
  struct stat st{};
  std::vector<std::uint32_t> pids;
  if (::fstat(fd, &st) == 0)
    pids = lock::flock_writers_now(lock::key_of(st));
  const std::string who = lock::process_names(pids);
  return err::refusef(err::Code::STORE_BUSY, "{} is held exclusively by {}; gave up after {} s", sys::show(path), who,
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

}  // namespace

err::Result<void> share_recovery_lock(int fd, const std::filesystem::path& path) {
  MV_TRY(share_until(fd, path, std::chrono::steady_clock::now(), MV_TRY(lock_wait_bound()), false));
  return {};
}

err::Result<sys::Fd> share_recovery_lock_at(const std::filesystem::path& path, bool reader) {
  const auto bound = MV_TRY(lock_wait_bound());
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto fd = MV_TRY(open_recovery_lock(path, reader));
    struct stat st{};
    const bool owner = ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid();
    if (MV_TRY(share_until(fd.get(), path, start, bound, owner)) == Shared::Foreign) {
      // Only another user's descriptor, kept from when the file was open to
      // all, can hold both kinds against the owner once it is narrowed. No
      // process of the owner holds either lock meanwhile, so the owner puts
      // a new file in the old one's place, which no old descriptor reaches.
      // While another process acting for the owner has the old file open,
      // that waits: both look again after a pause, which one of them
      // passes alone.
      if (!replace_lock_file(path, fd.get(), st, st.st_mode & 0777)) {
        if (std::chrono::steady_clock::now() - start >= bound) {
          // The time is up: the refusal, unless the locks came free.
          MV_TRY(share_until(fd.get(), path, start, bound, false));
          if (store_lock::still_named(fd.get(), path)) return fd;
        }
        fd.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + meta::now_nanos_unique() % 90));
      }
      continue;
    }
    if (store_lock::still_named(fd.get(), path)) return fd;
    start = std::chrono::steady_clock::now();
  }
}

err::Result<std::string> live_holders(const std::filesystem::path& root) {
  std::vector<std::string> labels;
  std::vector<std::uint32_t> named;  // the processes the labels name
  const uid_t owner = store_lock::owner_of(root).uid;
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
      // nothing is removed here. So does a lock only another user holds.
      // A writer's marker is the owner's; a lease's is its maker's, alive
      // while a process of that user (or root) holds it.
      struct stat own{};
      const uid_t maker = k.lease && ::fstat(marker->get(), &own) == 0 ? own.st_uid : owner;
      const auto judged = store_lock::probe(marker->get(), maker);
      if (judged && *judged != store_lock::Probe::Live) continue;
      labels.push_back(label_of(name, k.lease, marker->get(), named));
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  // Holders no marker names: a process between its steps, one that keeps no
  // marker, or one holding a descriptor another handed on.
  add_holders(store_lock::lock_dir(root) / kWritersLock, named, "", labels);
  add_holders(store_lock::lock_dir(root) / kReadersLock, named, "", labels);
  // Maintenance looks at the readers' recovery lock only on a store
  // prepared for readers, and names its holders only there.
  const bool prepared = prepared_for_readers(root);
  if (prepared)
    add_holders(root / "tmp" / "writers" / kRecoveryLock, named, ", holding the recovery lock exclusively", labels);
  if (labels.empty())
    return prepared ? unnamed_holder(root / "tmp" / "writers" / kRecoveryLock) : std::string("another process");
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += ", ";
    out += labels[i];
  }
  return out;
}

err::Result<bool> marker_is_live(const std::filesystem::path& marker) {
  struct stat st{};
  if (sys::path_lstat(marker.c_str(), &st) != 0) {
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
  // A marker lives in the store's tmp/writers: its owner is the root's.
  const auto judged = store_lock::probe_in(marker.parent_path().parent_path().parent_path(), fd.get());
  if (!judged) return sys::classify_io("lock operation marker", judged.error());
  return *judged == store_lock::Probe::Live;
}

}  // namespace morvelin_core::catalog
