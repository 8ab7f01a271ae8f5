#include "core/base/os/sys.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/confine.hpp"
#include "core/base/os/descriptors.hpp"
#include "core/base/os/kind.hpp"

namespace morvelin_core::sys {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

constexpr std::string_view kProcFd = "/proc/self/fd";
// A test's stand-in for kProcFd; none outside tests.
std::atomic<const std::string*> PROC_FD{nullptr};

}  // namespace

// ---- Descriptors -------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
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

namespace {

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int openat2_retrying(int dirfd, const char* name, int flags, mode_t mode) noexcept {
  struct ::open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = kBeneath;
  long fd;
  do fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

uid_t thread_fsuid() noexcept { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

bool writes(int flags) noexcept { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

// Whether the file just opened for writing as `fd` may be written: see the
// header. `owner` is the store owner's uid.
bool writable_here(int fd, uid_t owner) noexcept {
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (st.st_nlink > 1) {
    errno = EMLINK;
    return false;
  }
  if (st.st_uid != owner && st.st_uid != thread_fsuid()) {
    errno = EPERM;
    return false;
  }
  return true;
}

int openat_retrying(int dirfd, const char* name, int flags, mode_t mode) noexcept {
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// `name` opened beneath `dirfd` (openat2 where `whole`, else the last name
// alone, never through a link) for a file of the store owned by `owner`,
// with the write check and a truncation that waits for it.
int open_checked(int dirfd, const char* name, int flags, mode_t mode, uid_t owner, bool whole) noexcept {
  const bool write = writes(flags);
  const int first = write ? flags & ~O_TRUNC : flags;
  int fd = whole ? openat2_retrying(dirfd, name, first, mode) : openat_retrying(dirfd, name, first | O_NOFOLLOW, mode);
  if (fd < 0 || !write) return fd;
  if (!writable_here(fd, owner)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  struct ::stat st{};
  if ((flags & O_TRUNC) != 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0 &&
      ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}


// The status of `path` beneath an open door, the last name as itself
// (`own`) or refused where it is a link; none where the path lies beneath
// no door.
std::optional<int> stat_beneath(const char* path, struct ::stat* st, bool own) noexcept {
  std::optional<confine::Beneath> b;
  try {
    b = confine::beneath(path);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  if (!b) return std::nullopt;
  if (b->rel.empty()) return ::fstat(b->door->fd(), st);
  // A name right in the root (the catalog's files, asked after many times a
  // write) is one call on the root's descriptor that follows no link: a
  // link there is described as itself, or refused as the walk below would.
  if (b->rel.find('/') == std::string::npos && b->rel != "." && b->rel != "..") {
    if (::fstatat(b->door->fd(), b->rel.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!own && S_ISLNK(st->st_mode)) {
      errno = ELOOP;
      return -1;
    }
    return 0;
  }
  // O_PATH opens a FIFO or a device without waiting on it.
  const Fd fd(openat2_retrying(b->door->fd(), b->rel.c_str(), O_PATH | (own ? O_NOFOLLOW : 0), 0));
  if (!fd.valid()) return -1;
  return ::fstat(fd.get(), st);
}

}  // namespace

bool place(const char* path, Place& p) noexcept {
  std::optional<confine::Beneath> b;
  try {
    b = confine::beneath(path);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  if (!b) {
    p.name = path;
    return true;
  }
  p.door = std::move(b->door);
  p.rel = std::move(b->rel);
  while (!p.rel.empty() && p.rel.back() == '/') p.rel.pop_back();
  p.dirfd = p.door->fd();
  if (p.rel.empty() || p.rel == ".") {
    p.root = true;
    p.name = ".";
    return true;
  }
  const std::size_t cut = p.rel.rfind('/');
  if (cut == std::string::npos) {
    p.name = p.rel.c_str();
  } else {
    p.rel[cut] = '\0';
    p.holder = Fd(openat2_retrying(p.door->fd(), p.rel.c_str(), O_PATH | O_DIRECTORY, 0));
    if (!p.holder.valid()) return false;
    p.dirfd = p.holder.get();
    p.name = p.rel.c_str() + cut + 1;
  }
  if (std::strcmp(p.name, "..") == 0) {
    errno = EXDEV;
    return false;
  }
  return true;
}

bool place_at(int& dirfd, const char*& name, Place& p) noexcept {
  if (dirfd != AT_FDCWD) return true;
  if (!place(name, p)) return false;
  dirfd = p.dirfd;
  name = p.name;
  return true;
}

Fd open_at(int dirfd, const char* name, int flags, mode_t mode) noexcept {
  if (dirfd == AT_FDCWD && (flags & O_PATH) != 0) {
    // A descriptor that reads and writes nothing (a folder to work in, a
    // file to describe) is one walk from the root's descriptor, the last
    // name as itself as below.
    std::optional<confine::Beneath> b;
    try {
      b = confine::beneath(name);
    } catch (...) {
      errno = ENOMEM;
      return Fd();
    }
    if (b) {
      std::string& rel = b->rel;
      while (!rel.empty() && rel.back() == '/') rel.pop_back();
      if (rel.empty()) rel = ".";
      const std::size_t cut = rel.rfind('/');
      if (std::string_view(rel).substr(cut == std::string::npos ? 0 : cut + 1) == "..") {
        errno = EXDEV;
        return Fd();
      }
      return Fd(openat2_retrying(b->door->fd(), rel.c_str(), flags | O_NOFOLLOW, mode));
    }
  }
  if (dirfd == AT_FDCWD) {
    // Beneath a store root: the folder reached from the root's descriptor,
    // then the last name in it (the plain call, which the power-cut harness
    // records like every other writer's).
    Place p;
    if (!place(name, p)) return Fd();
    if (p.door != nullptr) return Fd(open_checked(p.dirfd, p.name, flags, mode, p.door->uid(), false));
  }
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Fd open_beneath(int dirfd, const char* name, int flags, mode_t mode) noexcept {
  if (!writes(flags)) return Fd(openat2_retrying(dirfd, name, flags, mode));
  // The folder's owner stands for the store's: every folder of a store's
  // own layout is the owner's (one that is not is refused at the door).
  struct ::stat folder{};
  if (::fstat(dirfd, &folder) != 0) return Fd();
  return Fd(open_checked(dirfd, name, flags, mode, folder.st_uid, true));
}

int path_stat(const char* path, struct ::stat* st) noexcept {
  if (const auto beneath = stat_beneath(path, st, false)) return *beneath;
  return ::stat(path, st);
}

int path_lstat(const char* path, struct ::stat* st) noexcept {
  if (const auto beneath = stat_beneath(path, st, true)) return *beneath;
  return ::lstat(path, st);
}

int path_mkdir(const char* path, mode_t mode) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.root) {
    errno = EEXIST;
    return -1;
  }
  return ::mkdirat(p.dirfd, p.name, mode);
}

int path_unlink(const char* path) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.root) {
    errno = EBUSY;
    return -1;
  }
  return ::unlinkat(p.dirfd, p.name, 0);
}

int path_rmdir(const char* path) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.root) {
    errno = EBUSY;
    return -1;
  }
  return ::unlinkat(p.dirfd, p.name, AT_REMOVEDIR);
}

int path_rename(const char* from, const char* to) noexcept {
  Place a, b;
  if (!place(from, a) || !place(to, b)) return -1;
  if (a.root || b.root) {
    errno = EBUSY;
    return -1;
  }
  return ::renameat(a.dirfd, a.name, b.dirfd, b.name);
}

int path_link(const char* from, const char* to) noexcept {
  Place a, b;
  if (!place(from, a) || !place(to, b)) return -1;
  if (a.root || b.root) {
    errno = a.root ? EPERM : EEXIST;
    return -1;
  }
  return ::linkat(a.dirfd, a.name, b.dirfd, b.name, 0);
}

int path_rename_into(const char* from, int dirfd, const char* name) noexcept {
  Place a;
  if (!place(from, a)) return -1;
  if (a.root) {
    errno = EBUSY;
    return -1;
  }
  return ::renameat(a.dirfd, a.name, dirfd, name);
}

int path_link_into(const char* from, int dirfd, const char* name) noexcept {
  Place a;
  if (!place(from, a)) return -1;
  if (a.root) {
    errno = EPERM;
    return -1;
  }
  return ::linkat(a.dirfd, a.name, dirfd, name, 0);
}

int path_link_from(int dirfd, const char* name, const char* to) noexcept {
  Place b;
  if (!place(to, b)) return -1;
  if (b.root) {
    errno = EEXIST;
    return -1;
  }
  return ::linkat(dirfd, name, b.dirfd, b.name, 0);
}

int path_symlink(const char* target, const char* path) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.root) {
    errno = EEXIST;
    return -1;
  }
  return ::symlinkat(target, p.dirfd, p.name);
}

int path_access(const char* path, int mode) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.door == nullptr) return ::access(path, mode);
  // Judged for the thread's filesystem ids (AT_EACCESS), as every other
  // call beneath the root is: root acting as the owner is the owner here.
  return static_cast<int>(
      ::syscall(SYS_faccessat2, p.dirfd, p.root ? "" : p.name, mode,
                AT_EACCESS | AT_SYMLINK_NOFOLLOW | (p.root ? AT_EMPTY_PATH : 0)));
}

ssize_t path_readlink(const char* path, char* buf, std::size_t size) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.root) {
    errno = EINVAL;
    return -1;
  }
  return ::readlinkat(p.dirfd, p.name, buf, size);
}

int path_chmod(const char* path, mode_t mode) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.door == nullptr) return ::chmod(path, mode);
  const Fd fd(openat2_retrying(p.dirfd, p.name, O_PATH | O_NOFOLLOW, 0));
  if (!fd.valid()) return -1;
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  // An O_PATH descriptor takes no fchmod; its /proc name leads to the very
  // file it holds.
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd.get());
  return ::chmod(name, mode);
}

int path_statfs(const char* path, struct ::statfs* sf) noexcept {
  Place p;
  if (!place(path, p)) return -1;
  if (p.door == nullptr) return ::statfs(path, sf);
  if (p.root) return ::fstatfs(p.dirfd, sf);
  // O_PATH opens a FIFO or a device without waiting on it.
  const Fd fd(openat_retrying(p.dirfd, p.name, O_PATH | O_NOFOLLOW | O_NOCTTY, 0));
  if (!fd.valid()) return -1;
  return ::fstatfs(fd.get(), sf);
}

Fd open_below(const fs::path& top, const char* rel, int flags, mode_t mode) noexcept {
  const Fd at = open(top, O_PATH | O_DIRECTORY);
  if (!at.valid()) return Fd();
  return open_beneath(at.get(), rel, flags, mode);
}

std::expected<struct ::stat, IoError> stat_below(const fs::path& top, const char* rel) noexcept {
  // O_PATH opens a FIFO or a device without waiting on it.
  const Fd fd = open_below(top, rel, O_PATH | O_NOFOLLOW);
  struct ::stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  return st;
}

Fd open(const char* path, int flags, mode_t mode) noexcept { return open_at(AT_FDCWD, path, flags, mode); }

Fd open(const fs::path& path, int flags, mode_t mode) noexcept {
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

// ---- Files of a kind -------------------------------------------------------------

std::string_view kind_name(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "a file of unknown kind";
  }
}

IoError wrong_kind(const fs::path& path, mode_t mode, std::string_view wanted) {
  return IoError::other(fmt::format("{} is {}, not {}", show(path), kind_name(mode), wanted));
}

std::expected<Fd, IoError> open_regular_at(int dirfd, const char* name, const fs::path& shown, int flags,
                                           mode_t mode) {
  Fd fd = open_at(dirfd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, mode);
  struct ::stat st{};
  if (!fd.valid()) {
    const IoError failed = IoError::last();
    // Failures that mean the name is of another kind are told by that kind.
    const bool kind = failed.os_code == ELOOP || failed.os_code == ENXIO || failed.os_code == EISDIR ||
                      failed.os_code == ENODEV || failed.os_code == ETXTBSY;
    if (kind && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(wrong_kind(shown, st.st_mode, "a regular file"));
    return std::unexpected(failed);
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(wrong_kind(shown, st.st_mode, "a regular file"));
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(IoError::last());
  }
  return fd;
}

std::expected<Fd, IoError> open_regular(const fs::path& path, int flags, mode_t mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), path, flags, mode);
}

// ---- Locks, reads and writes ---------------------------------------------------

int flock_retrying(int fd, int op) noexcept {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

bool write_all(int fd, std::span<const std::byte> bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(int fd, std::string_view text) noexcept { return write_all(fd, std::as_bytes(std::span(text))); }

namespace {

// O_NOCTTY: a terminal named as the output must not become the process's
// controlling terminal. No O_TRUNC: a file is emptied only once its
// descriptor shows it may be (see ready).
constexpr int kOutputFlags = O_WRONLY | O_NOCTTY;
// The links one path may pass through before it is refused ELOOP, as the
// kernel counts them.
constexpr int kMaxLinks = 40;
// Looks and opens at one name, in case the name changes between the two
// again and again; then the last error stands.
constexpr int kMaxRounds = 8;

std::expected<Fd, IoError> opened(Fd fd) {
  if (!fd.valid()) return std::unexpected(IoError::last());
  return fd;
}

// Whether links in the folder `dir` describes may be planted by anyone and
// removed only by their owners: where the protected-symlinks rule holds.
bool world_shared(const struct ::stat& dir) noexcept {
  return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// Whether FIFOs and files in the folder `dir` describes may be planted by
// others: sticky and writable by its group or by anyone, where the
// protected-FIFOs and protected-regular rules hold.
bool group_shared(const struct ::stat& dir) noexcept {
  return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether an entry of a shared folder may be used by a word acting as `as`:
// that user's own or the folder owner's. Nobody else can remove or rename
// such an entry in a sticky folder, so the entry judged is the entry used.
bool trusted(const struct ::stat& entry, const struct ::stat& folder, uid_t as) noexcept {
  return entry.st_uid == as || entry.st_uid == folder.st_uid;
}

// An output opened and ready to write: the file, or standard output's own
// open file when the file is standard output's.
struct Opened {
  Fd fd;
  bool to_stdout = false;
};

// A path walked one name at a time for an output: the folder reached so
// far, the names still to walk, and the text walked, for messages.
class OutputWalk {
 public:
  // The walk of `path` from "/" or the working directory; ENOENT for an
  // empty path, as open(2) has it. `to_folder`: the path names a folder to
  // write into, where a FIFO or file at the final name is judged too.
  // `stores`: see outside_stores.
  // `store_way`: the way to a store root, walked as open_store_way says.
  static std::expected<OutputWalk, IoError> start(const fs::path& path, Parents parents, bool to_folder,
                                                  const StoreRoots& stores, bool store_way = false) {
    const std::string& text = path.native();
    if (text.empty()) return std::unexpected(IoError::os(ENOENT));
    OutputWalk w(path, parents, to_folder, store_way);
    // A root that cannot be looked at is left out: no store stands there
    // for the command to have open.
    for (const fs::path& root : stores) {
      struct ::stat st;
      if (path_stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) w.stores_.push_back({st.st_dev, st.st_ino, root});
    }
    if (auto begun = w.restart(text.front() == '/'); !begun) return std::unexpected(std::move(begun).error());
    w.prepend(text);
    return w;
  }

  bool done() const noexcept { return rest_.empty(); }
  std::string take() {
    std::string name = std::move(rest_.front());
    rest_.pop_front();
    return name;
  }
  int dir() const noexcept { return dir_.get(); }

  // Moves into the folder `name` on the way: a link judged and its text put
  // before the rest, a missing folder made where the walk makes them.
  std::expected<void, IoError> enter(const std::string& name) {
    if (name == ".") return {};
    if (name == "..") {
      return into(open_at(dir_.get(), "..", O_PATH | O_DIRECTORY), name);
    }
    if (store_way_)
      if (auto closed = closed_folder(); !closed) return std::unexpected(std::move(closed).error());
    bool made = false;
    for (int round = 0;; ++round) {
      Fd entry = open_at(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
      if (!entry.valid()) {
        // A folder made meanwhile by someone else counts as made; whatever
        // stands at the name is then judged as any entry is.
        if (errno != ENOENT || parents_ != Parents::Make || round == kMaxRounds) return std::unexpected(failed_here());
        if (auto away = outside_stores(); !away) return std::unexpected(std::move(away).error());
        // What the walk makes is the caller's, and so is a store below it:
        // the way above is judged for the caller before anything is made.
        if (auto judged = resolve(::geteuid()); !judged) return std::unexpected(std::move(judged).error());
        // A level of a store's way is made writable by its owner alone, or
        // the next level would be refused for what this one lets in.
        made = ::mkdirat(dir_.get(), name.c_str(), store_way_ ? 0755 : 0777) == 0;
        if (!made && errno != EEXIST) return std::unexpected(failed_here());
        continue;
      }
      struct ::stat st;
      if (::fstat(entry.get(), &st) != 0) return std::unexpected(IoError::last());
      if (S_ISDIR(st.st_mode)) {
        // Every folder the walk passes is judged as the final name is, not
        // only the last: whoever owns a folder on the way can rename what
        // lies below it, so writing below another's folder is writing into
        // it. Refused at the first such level, so nothing is made below it.
        // A level this walk made is its own, whoever the file system says
        // owns it.
        if (!made)
          if (auto judged = judge(st, name); !judged) return std::unexpected(std::move(judged).error());
        return into(std::move(entry), name);
      }
      if (!S_ISLNK(st.st_mode)) {
        // Another's FIFO or file where the folder to write into should be
        // is named as the plant it is, as at an output file's final name.
        if (to_folder_ && last())
          if (auto judged = judge(st, name); !judged) return std::unexpected(std::move(judged).error());
        return std::unexpected(IoError::os(ENOTDIR));
      }
      auto by_kernel = follow(entry, st, name);
      if (!by_kernel) return std::unexpected(std::move(by_kernel).error());
      // A folder held open by the caller: nobody planted it.
      if (*by_kernel) return into(open_at(dir_.get(), name.c_str(), O_PATH | O_DIRECTORY), name);
      return {};
    }
  }

  // The refusal of a folder or file placed in the folder reached, when that
  // folder is the root of a store the command has open or lies below one:
  // an output there would overwrite or sit among the store's own files (its
  // catalog, its repository documents), which only the store's own writers
  // may change. The folder and each folder above it, by "..", are compared
  // with the roots by device and inode, so no link, "..", bind mount or
  // working directory leads past it. A folder whose parent cannot be looked
  // at ends the climb.
  std::expected<void, IoError> outside_stores() const {
    if (stores_.empty()) return {};
    Fd at = open_at(dir_.get(), ".", O_PATH | O_DIRECTORY);
    struct ::stat st;
    if (!at.valid() || ::fstat(at.get(), &st) != 0) return std::unexpected(IoError::last());
    for (;;) {
      for (const Fence& store : stores_)
        if (st.st_dev == store.dev && st.st_ino == store.ino)
          return std::unexpected(IoError::permission_denied(
              fmt::format("inside the store at {}, which this command has open (no output is written among a "
                          "store's own files)",
                          show(store.root))));
      Fd up = open_at(at.get(), "..", O_PATH | O_DIRECTORY);
      struct ::stat above;
      if (!up.valid() || ::fstat(up.get(), &above) != 0) return {};
      if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return {};
      at = std::move(up);
      st = above;
    }
  }

  // Opens the final `name` for writing, in place; none when it was a link
  // whose text now leads the rest of the walk.
  std::expected<std::optional<Opened>, IoError> open_file(const std::string& name) {
    // A final ".", ".." or a text ending in "/" names a directory, which no
    // open for writing accepts.
    if (name == "." || name == "..") return std::unexpected(IoError::os(EISDIR));
    if (auto away = outside_stores(); !away) return std::unexpected(std::move(away).error());
    for (int round = 0;; ++round) {
      Fd entry = open_at(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
      if (!entry.valid()) {
        if (errno != ENOENT) return std::unexpected(failed_here());
        // Only a name still free is created: one planted since the look
        // is looked at again.
        Fd fd = open_at(dir_.get(), name.c_str(), kOutputFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd.valid()) return ready(std::move(fd), name);
        if (errno != EEXIST || round == kMaxRounds) return std::unexpected(failed_here());
        continue;
      }
      struct ::stat st;
      if (::fstat(entry.get(), &st) != 0) return std::unexpected(IoError::last());
      if (S_ISLNK(st.st_mode)) {
        auto by_kernel = follow(entry, st, name);
        if (!by_kernel) return std::unexpected(std::move(by_kernel).error());
        if (!*by_kernel) return std::nullopt;
        // The open file it names, looked at without opening it for writing.
        Fd named = open_at(dir_.get(), name.c_str(), O_PATH);
        struct ::stat file;
        if (named.valid() && ::fstat(named.get(), &file) == 0)
          if (auto out = as_stdout(file); !out || *out) return out;
        Fd fd = open_at(dir_.get(), name.c_str(), kOutputFlags | O_CREAT, 0666);
        if (!fd.valid()) return std::unexpected(IoError::last());
        return ready(std::move(fd), name);
      }
      if (auto judged = judge(st, name); !judged) return std::unexpected(std::move(judged).error());
      if (auto out = as_stdout(st); !out || *out) return out;
      // The entry as judged: gone, turned into a link or replaced by
      // another file since, it is looked at again. A FIFO allowed here is
      // the caller's and waits for its reader, as ever.
      Fd fd = open_at(dir_.get(), name.c_str(), kOutputFlags | O_NOFOLLOW);
      if (!fd.valid()) {
        if ((errno != ENOENT && errno != ELOOP) || round == kMaxRounds) return std::unexpected(IoError::last());
        continue;
      }
      struct ::stat now;
      if (::fstat(fd.get(), &now) != 0) return std::unexpected(IoError::last());
      if (same_file(now, st)) return ready(std::move(fd), name);
      if (round == kMaxRounds) return std::unexpected(IoError::os(EAGAIN));
    }
  }

 private:
  OutputWalk(const fs::path& path, Parents parents, bool to_folder, bool store_way)
      : path_(bare(path)), parents_(parents), to_folder_(to_folder), store_way_(store_way), resolved_(!store_way) {}

  // Standard output itself when `st` is the file it is open on: that file
  // is written through standard output, as the caller's own writes there
  // are (at its offset, what it holds so far kept, nothing opened again,
  // which a pipe of another user's would refuse); none otherwise.
  static std::expected<std::optional<Opened>, IoError> as_stdout(const struct ::stat& st) {
    struct ::stat out;
    if (::fstat(STDOUT_FILENO, &out) != 0 || !same_file(st, out)) return std::nullopt;
    Fd to_stdout(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!to_stdout.valid()) return std::unexpected(IoError::last());
    return Opened{std::move(to_stdout), true};
  }

  // The file `fd` opened at `name`, made ready for the output by what the
  // descriptor shows, whatever name led to it: a regular file with another
  // name is refused, since writing it would change that name too (a
  // store's document through a hard link, say); any other regular file is
  // emptied only now, after every check.
  std::expected<Opened, IoError> ready(Fd fd, const std::string& name) const {
    struct ::stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
    if (!S_ISREG(st.st_mode)) return Opened{std::move(fd), false};
    if (st.st_nlink > 1)
      return std::unexpected(IoError::permission_denied(fmt::format(
          "{}a file with {} links: an output never writes through a hard link", where(name), st.st_nlink)));
    int rc;
    do rc = ::ftruncate(fd.get(), 0);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::last());
    return Opened{std::move(fd), false};
  }

  // `path` normalized and without a final separator, as messages compare
  // paths.
  static fs::path bare(const fs::path& path) {
    fs::path p = path.lexically_normal();
    return p.has_filename() || p == p.root_path() ? p : p.parent_path();
  }

  std::expected<void, IoError> restart(bool from_root) {
    dir_ = open(from_root ? "/" : ".", O_PATH | O_DIRECTORY);
    if (!dir_.valid()) return std::unexpected(IoError::last());
    walked_ = from_root ? "/" : "";
    return {};
  }

  // Whether the name just taken is the last of the path: only "." may
  // follow it.
  bool last() const {
    return std::all_of(rest_.begin(), rest_.end(), [](const std::string& n) { return n == "."; });
  }

  // Puts the names of `text` before the rest: empty names and "." left out,
  // but a "." kept last where the text ends in "/" or "." (a directory).
  void prepend(std::string_view text) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t slash = std::min(text.find('/', at), text.size());
      const std::string_view name = text.substr(at, slash - at);
      if (!name.empty() && name != ".") names.emplace_back(name);
      at = slash + 1;
    }
    if (text.ends_with('/') || text == "." || text.ends_with("/.")) names.emplace_back(".");
    rest_.insert(rest_.begin(), names.begin(), names.end());
  }

  std::expected<void, IoError> into(Fd next, const std::string& name) {
    if (!next.valid()) return std::unexpected(IoError::last());
    dir_ = std::move(next);
    walked_ = (fs::path(walked_) / name).native();
    return {};
  }

  // The error of a name looked up or made in the folder reached, from
  // errno as it stands. EACCES there is the folder's refusal (it may not be
  // searched, or not written), not the file's, so the refusal names the
  // folder: the file the caller named may not even exist.
  IoError failed_here() const {
    const IoError e = IoError::last();
    if (e.os_code != EACCES) return e;
    return IoError::permission_denied(fmt::format("{}: {}", show(walked_.empty() ? "." : walked_), e.text()));
  }

  // "{path}: " for an entry that is not the path the caller named, so a
  // refused folder on the way or a link's target shows where it stands.
  std::string where(const std::string& name) const {
    const fs::path entry = fs::path(walked_) / name;
    return bare(entry) == path_ ? std::string() : show(entry) + ": ";
  }

  // Refuses the entry of status `st` at `name` in the current folder where
  // the kernel's rules for shared folders do, and the same rule for
  // folders: a link in a sticky world-writable folder, a folder, FIFO or
  // file in a sticky folder its group or others may write, that is neither
  // the caller's nor the folder owner's.
  // The caller is the user the walk is judged for: on a store's way, until
  // that user is settled (resolve), what only it may own is noted rather
  // than refused.
  std::expected<void, IoError> judge(const struct ::stat& st, const std::string& name) {
    const bool link = S_ISLNK(st.st_mode), dir = S_ISDIR(st.st_mode);
    if (!link && !dir && !S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    if (resolved_ && st.st_uid == as_) return {};
    struct ::stat folder;
    if (::fstat(dir_.get(), &folder) != 0) return std::unexpected(IoError::last());
    if (trusted(st, folder, resolved_ ? as_ : folder.st_uid) || !(link ? world_shared(folder) : group_shared(folder)))
      return {};
    IoError refused =
        link ? IoError::permission_denied(fmt::format(
                   "{}a symbolic link of uid {} in a sticky world-writable folder of uid {} is not followed (only the "
                   "caller's links and the folder owner's are)",
                   where(name), st.st_uid, folder.st_uid))
             : IoError::permission_denied(fmt::format(
                   "{}a {} of uid {} in a sticky folder of uid {} that others may write is not {} (only the "
                   "caller's and the folder owner's are)",
                   where(name), dir ? "folder" : S_ISFIFO(st.st_mode) ? "FIFO" : "file", st.st_uid, folder.st_uid,
                   dir ? "written into" : "opened"));
    if (resolved_) return std::unexpected(std::move(refused));
    noted_.push_back({st.st_uid, std::move(refused)});
    return {};
  }

 public:
  // Settles the user a store's way is judged for, once: the first entry
  // noted on the way that is not `as`'s is refused. Nothing for any other
  // walk, judged for the caller from its start.
  std::expected<void, IoError> resolve(uid_t as) {
    if (resolved_) return {};
    resolved_ = true;
    as_ = as;
    for (Noted& n : noted_)
      if (n.uid != as) return std::unexpected(std::move(n.refused));
    noted_.clear();
    return {};
  }

 private:
  // Refuses to go on from the folder reached on a store's way where its
  // group or others may write it without the sticky bit: anyone who may
  // write it can rename any name in it away and put a folder of their own
  // making there, whoever owns that folder or the name, and a store stays
  // where it is made for as long as it lives.
  std::expected<void, IoError> closed_folder() const {
    struct ::stat folder;
    if (::fstat(dir_.get(), &folder) != 0) return std::unexpected(IoError::last());
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0) return {};
    return std::unexpected(IoError::permission_denied(
        fmt::format("{}: a folder of uid {} that others may write without the sticky bit is not written below "
                    "(anyone who may write it can replace any name in it)",
                    show(walked_.empty() ? fs::path(".") : bare(walked_)), folder.st_uid)));
  }

  // Judges the link `entry` (status `st`) at `name` in the current folder.
  // True when the kernel is to follow it (a link in /proc names an open
  // file, not a path); false when its text now leads the rest.
  std::expected<bool, IoError> follow(const Fd& entry, const struct ::stat& st, const std::string& name) {
    if (++links_ > kMaxLinks) return std::unexpected(IoError::os(ELOOP));
    if (auto judged = judge(st, name); !judged) return std::unexpected(std::move(judged).error());
    struct ::statfs fsys;
    if (::fstatfs(dir_.get(), &fsys) != 0) return std::unexpected(IoError::last());
    if (fsys.f_type == PROC_SUPER_MAGIC) return true;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(entry.get(), "", text.data(), text.size());
    if (n < 0) return std::unexpected(IoError::last());
    if (static_cast<std::size_t>(n) >= text.size()) return std::unexpected(IoError::os(ENAMETOOLONG));
    text.resize(static_cast<std::size_t>(n));
    if (text.empty()) return std::unexpected(IoError::os(ENOENT));
    if (text.front() == '/')
      if (auto begun = restart(true); !begun) return std::unexpected(std::move(begun).error());
    prepend(text);
    return false;
  }

  fs::path path_;                // the path named, for messages
  Parents parents_;
  bool to_folder_;               // whether the walk ends in a folder to write into
  bool store_way_;               // whether it is the way to a store root (open_store_way)
  // Whether the user the walk is judged for is settled, that user, and the
  // refusals noted on a store's way meanwhile, each with the owner of the
  // entry it names.
  bool resolved_;
  uid_t as_ = ::geteuid();
  struct Noted {
    uid_t uid;
    IoError refused;
  };
  std::vector<Noted> noted_;
  Fd dir_;                       // the folder reached (O_PATH)
  std::string walked_;           // its path as walked
  std::deque<std::string> rest_; // the names still to walk, next first
  int links_ = 0;                // the links followed so far
  // A store root no output may land in or below, and how it is shown.
  struct Fence {
    dev_t dev;
    ino_t ino;
    fs::path root;
  };
  std::vector<Fence> stores_;
};

}  // namespace

std::expected<Output, IoError> open_output(const fs::path& path, const StoreRoots& stores) {
  // The caller's own file, outside any store: opened with its own rights
  // even where the command acts in another user's store.
  const confine::AsCaller as_caller;
  auto walk = OutputWalk::start(path, Parents::Existing, false, stores);
  if (!walk) return std::unexpected(std::move(walk).error());
  for (;;) {
    const std::string name = walk->take();
    if (!walk->done()) {
      if (auto entered = walk->enter(name); !entered) return std::unexpected(std::move(entered).error());
      continue;
    }
    auto file = walk->open_file(name);
    if (!file) return std::unexpected(std::move(file).error());
    if (*file) return Output(std::move((*file)->fd), (*file)->to_stdout);
  }
}

std::expected<void, IoError> Output::close() {
  // close(2) releases the descriptor even when it reports an error.
  if (::close(fd_.release()) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<Fd, IoError> open_store_way(const fs::path& root, Parents parents) {
  const confine::AsCaller as_caller;
  auto walk = OutputWalk::start(root, parents, true, {}, true);
  if (!walk) return std::unexpected(std::move(walk).error());
  // A way that ends short of a folder (a level missing, a FIFO at the
  // root) leads to no store but the caller's: it is judged for the caller.
  const auto short_of = [&walk](IoError failed) -> std::unexpected<IoError> {
    if (auto judged = walk->resolve(::geteuid()); !judged) return std::unexpected(std::move(judged).error());
    return std::unexpected(std::move(failed));
  };
  while (!walk->done())
    if (auto entered = walk->enter(walk->take()); !entered) return short_of(std::move(entered).error());
  Fd fd = open_at(walk->dir(), ".", O_RDONLY | O_DIRECTORY);
  struct ::stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return short_of(IoError::last());
  // Root acts in another user's store as that user: the way is that
  // user's to judge, as its own word's would be. An empty folder holds no
  // store yet: the one a word makes there is made for the caller, who is
  // judged, or a folder another user prepared in a shared folder would get
  // root's store made as that user's.
  bool empty = false;
  if (::geteuid() == 0 && st.st_uid != 0) {
    auto listed = DirStream::open_at(fd.get(), ".", Links::NoFollow);
    if (!listed) return short_of(listed.error());
    auto names = listed->names();
    if (!names) return short_of(names.error());
    empty = names->empty();
  }
  if (auto judged = walk->resolve(::geteuid() == 0 && !empty ? st.st_uid : ::geteuid()); !judged)
    return std::unexpected(std::move(judged).error());
  return fd;
}

std::expected<Fd, IoError> open_output_dir(const fs::path& path, Parents parents, const StoreRoots& stores) {
  const confine::AsCaller as_caller;
  auto walk = OutputWalk::start(path, parents, true, stores);
  if (!walk) return std::unexpected(std::move(walk).error());
  while (!walk->done())
    if (auto entered = walk->enter(walk->take()); !entered) return std::unexpected(std::move(entered).error());
  if (auto away = walk->outside_stores(); !away) return std::unexpected(std::move(away).error());
  return opened(open_at(walk->dir(), ".", O_RDONLY | O_DIRECTORY));
}

err::Refusal output_refusal(std::string_view step, const IoError& e) {
  if (output_refused(e)) return classify_io(step, e).error();
  return {Code::IO_FAILED, fmt::format("{}: {}", step, e.text())};
}

std::expected<void, IoError> write_output(const fs::path& path, std::string_view bytes, const StoreRoots& stores) {
  auto out = open_output(path, stores);
  if (!out) return std::unexpected(std::move(out).error());
  if (!write_all(out->get(), bytes)) return std::unexpected(IoError::last());
  return out->close();
}

ssize_t read_retrying(int fd, std::span<std::byte> buf) noexcept {
  ssize_t n;
  do n = ::read(fd, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t read_full(int fd, std::span<std::byte> buf) noexcept {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read_retrying(fd, buf.subspan(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pread_full(int fd, std::span<std::byte> buf, std::uint64_t offset) noexcept {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    put += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

template <class Bytes>
bool read_to_end_into(int fd, Bytes& out, std::size_t limit) noexcept {
  // The first step is one page and each later one as large as what was
  // read so far, up to 64 KiB: most files read whole are small (/proc
  // entries, markers, documents), and zeroing 64 KiB for 37 bytes of boot
  // id cost a short command more than the read itself.
  constexpr std::size_t kFirst = 4096;
  constexpr std::size_t kStep = 64 * 1024;
  // The buffer doubles as it fills, as a string's own growth would, but
  // never past what the limit lets in: left alone, a read of 1 GiB + 1 from
  // an endless stream asked for 2 GiB. Where the doubling after this one
  // would pass the limit it goes to the limit at once, so that the last
  // growth copies at most half of it (1 GiB + 1 held never beside a full
  // 1 GiB). A caller that knows the size reserves it first and nothing
  // grows at all.
  const std::size_t most = limit > out.max_size() - out.size() ? out.max_size() : out.size() + limit;
  try {
    for (std::size_t left = limit; left > 0;) {
      const std::size_t old = out.size();
      const std::size_t want = old + std::min(std::clamp(old, kFirst, kStep), left);
      if (want > out.capacity()) {
        // Into a fresh buffer: a string's own reserve would round a
        // capacity under twice the old one up to twice it, past the limit.
        Bytes grown;
        const std::size_t doubled = 2 * out.capacity();
        grown.reserve(std::max(want, doubled > most / 2 ? most : doubled));
        grown.assign(out.begin(), out.end());
        out.swap(grown);
      }
      out.resize(want);
      ssize_t n = read_retrying(fd, std::as_writable_bytes(std::span(out).subspan(old)));
      out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n < 0) return false;
      if (n == 0) return true;
      left -= static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  } catch (const std::length_error&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace

bool read_to_end(int fd, std::string& out, std::size_t limit) { return read_to_end_into(fd, out, limit); }
bool read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
  return read_to_end_into(fd, out, limit);
}

// ---- Directories ---------------------------------------------------------------

namespace {
// As the C library's streams read: enough for a fan-out leaf in one call.
constexpr std::size_t kDirBuffer = 32 * 1024;
}  // namespace

DirStream::DirStream(Fd fd) : fd_(std::move(fd)), buf_(std::make_unique_for_overwrite<std::byte[]>(kDirBuffer)) {}

std::expected<DirStream, IoError> DirStream::open_at(int parent, const char* name, Links links) {
  const int nofollow = links == Links::NoFollow ? O_NOFOLLOW : 0;
  Fd fd = sys::open_at(parent, name, O_RDONLY | O_DIRECTORY | nofollow);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    // The kernel says ENOTDIR for a link refused here, as for a file: a
    // link is named as the link it is.
    struct ::stat st;
    if (e.os_code == ENOTDIR && nofollow != 0 && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return std::unexpected(IoError::os(ELOOP));
    return std::unexpected(e);
  }
  return DirStream(std::move(fd));
}

std::expected<DirStream, IoError> DirStream::open(const fs::path& dir, Links links) {
  return open_at(AT_FDCWD, dir.c_str(), links);
}

std::expected<std::optional<std::string_view>, IoError> DirStream::next() noexcept {
  for (;;) {
    if (pos_ >= end_) {
      ssize_t n;
      do n = ::getdents64(fd_.get(), buf_.get(), kDirBuffer);
      while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(IoError::last());
      if (n == 0) return std::nullopt;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    // The kernel lays the records out aligned for their own type.
    const auto* ent = reinterpret_cast<const struct dirent64*>(buf_.get() + pos_);
    pos_ += ent->d_reclen;
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    return name;
  }
}

std::expected<std::vector<std::string>, IoError> DirStream::names() {
  std::vector<std::string> out;
  for (;;) {
    auto ent = next();
    if (!ent) return std::unexpected(ent.error());
    if (!*ent) return out;
    out.emplace_back(**ent);
  }
}

err::Result<std::vector<fs::path>> read_dir(const fs::path& dir, Links links) {
  auto stream = DirStream::open(dir, links);
  if (!stream) {
    if (stream.error().os_code == ENOENT) return std::vector<fs::path>{};
    return classify_io(fmt::format("read_dir {}", show(dir)), stream.error());
  }
  auto names = stream->names();
  if (!names) return classify_io("dir entry", names.error());
  std::sort(names->begin(), names->end());
  std::vector<fs::path> out;
  out.reserve(names->size());
  for (const std::string& n : *names) out.push_back(dir / n);
  return out;
}

std::expected<void, IoError> make_dirs(const fs::path& dir) {
  struct ::stat st;
  if (path_stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::os(EEXIST));
  }
  // Parents first, then this level; a level made meanwhile by someone else
  // counts as made.
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto made = make_dirs(parent);
    if (!made) return made;
  }
  if (path_mkdir(dir.c_str(), 0777) == 0) return {};
  const int e = errno;
  if (e == EEXIST && path_stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(IoError::os(e));
}

fs::path holding_dir(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

std::string without_trailing_slashes(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<fs::path> missing_dirs(const fs::path& dir) {
  std::vector<fs::path> levels;
  for (fs::path level = dir; !level.empty() && level != level.parent_path(); level = level.parent_path()) {
    struct ::stat st;
    if (path_lstat(level.c_str(), &st) == 0) break;
    levels.push_back(level);
  }
  return levels;
}

namespace {

// Empties the directory `name` below `parent` through its own descriptor,
// then removes it; with `only_dir`, anything else there is left as it is
// (ENOTDIR, or ELOOP for a link).
std::expected<void, IoError> remove_dir_at(int parent, const char* name, bool only_dir) {
  auto dir = DirStream::open_at(parent, name, Links::NoFollow);
  if (!dir) {
    if (dir.error().os_code == ENOENT && !only_dir) return {};
    return std::unexpected(dir.error());
  }
  auto entries = dir->names();
  if (!entries) return std::unexpected(entries.error());
  for (const std::string& entry : *entries) {
    auto gone = remove_tree_at(dir->fd(), entry.c_str());
    if (!gone) return gone;
  }
  // AT_REMOVEDIR never takes a file that replaced the directory meanwhile.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
    const IoError e = IoError::last();
    if (e.os_code != ENOENT || only_dir) return std::unexpected(e);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> remove_tree_at(int parent, const char* name) {
  Place p;
  if (!place_at(parent, name, p)) return std::unexpected(IoError::last());
  struct ::stat st{};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return std::unexpected(e);
  }
  if (S_ISDIR(st.st_mode)) return remove_dir_at(parent, name, false);
  if (::unlinkat(parent, name, 0) != 0) {
    const IoError e = IoError::last();
    if (e.os_code != ENOENT) return std::unexpected(e);
  }
  return {};
}

std::expected<void, IoError> remove_dir_tree_at(int parent, const char* name) {
  Place p;
  if (!place_at(parent, name, p)) return std::unexpected(IoError::last());
  struct ::stat st{};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last());
  if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(IoError::last());
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(ENOTDIR));
  return remove_dir_at(parent, name, true);
}

namespace {

// The live sync recorder, if any. Its events are guarded by its mutex.
struct Recording {
  std::mutex mu;
  std::vector<testing::SyncEvent> events;  // guarded by mu
};

std::atomic<std::shared_ptr<Recording>> RECORDER;

void note(testing::SyncKind kind, const fs::path& path) {
  std::shared_ptr<Recording> r = RECORDER.load(std::memory_order_acquire);
  if (r == nullptr) return;
  std::lock_guard lock(r->mu);
  r->events.push_back({kind, path});
}

}  // namespace

namespace testing {

SyncRecorder::SyncRecorder() {
  std::shared_ptr<Recording> expected;
  if (!RECORDER.compare_exchange_strong(expected, std::make_shared<Recording>()))
    std::abort();  // one recorder at a time
}

SyncRecorder::~SyncRecorder() { RECORDER.store(nullptr, std::memory_order_release); }

std::vector<SyncEvent> SyncRecorder::events() const {
  std::shared_ptr<Recording> r = RECORDER.load(std::memory_order_acquire);
  if (r == nullptr) return {};
  std::lock_guard lock(r->mu);
  return r->events;
}

}  // namespace testing

int sync_file(int fd, const fs::path& path) noexcept {
  note(testing::SyncKind::File, path);
  return ::fsync(fd);
}

int datasync_file(int fd, const fs::path& path) noexcept {
  note(testing::SyncKind::File, path);
  return ::fdatasync(fd);
}

int sync_dir_fd(int fd, const fs::path& path) noexcept {
  note(testing::SyncKind::Directory, path);
  return ::fsync(fd);
}

int sync_filesystem(int fd, const fs::path& path) noexcept {
  note(testing::SyncKind::Filesystem, path);
  return ::syncfs(fd);
}

namespace {

// Opens `dir` (following links) and syncs through `sync`; "{step} {dir}"
// classified.
err::Result<void> sync_opened(const fs::path& dir, int (*sync)(int, const fs::path&) noexcept,
                              std::string_view step) {
  Fd fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid() || sync(fd.get(), dir) != 0) {
    IoError e = IoError::last();
    return classify_io(fmt::format("{} {}", step, show(dir)), e);
  }
  return {};
}

}  // namespace

err::Result<void> fsync_dir(const fs::path& dir) { return sync_opened(dir, sync_dir_fd, "fsync dir"); }

err::Result<void> sync_made_dirs(std::span<const fs::path> made) {
  for (const fs::path& level : made) MV_TRY(fsync_dir(holding_dir(level)));
  return {};
}

err::Result<void> syncfs_at(const fs::path& dir) { return sync_opened(dir, sync_filesystem, "syncfs"); }

int link_unnamed(int fd, const fs::path& path) noexcept {
  // A name beneath a store root is made in its folder opened from the
  // root's descriptor, never through a link on the way.
  Place p;
  if (!place(path.c_str(), p)) return -1;
  if (p.root) {
    errno = EEXIST;
    return -1;
  }
  return link_unnamed_at(fd, p.dirfd, p.name);
}

int link_unnamed_at(int fd, int dirfd, const char* name) noexcept {
  const std::string* stand_in = PROC_FD.load(std::memory_order_acquire);
  const std::string_view fd_dir = stand_in != nullptr ? std::string_view(*stand_in) : kProcFd;
  char proc[256];
  const auto end = fmt::format_to_n(proc, sizeof proc - 1, "{}/{}", fd_dir, fd);
  if (end.size >= sizeof proc) {
    errno = ENAMETOOLONG;
    return -1;
  }
  *end.out = '\0';
  if (::linkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  // ENOENT is the new name's when the descriptor directory is there (its
  // directory is missing); only without /proc is the other route tried.
  *(proc + fd_dir.size()) = '\0';
  struct ::stat st;
  if (::stat(proc, &st) == 0) {
    errno = ENOENT;
    return -1;
  }
  return ::linkat(fd, "", dirfd, name, AT_EMPTY_PATH);
}

// ---- Address space -------------------------------------------------------------

std::optional<std::uint64_t> address_space_left() noexcept {
  struct ::rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first field is the size of every mapping, in pages.
  const Fd statm = open("/proc/self/statm", O_RDONLY);
  if (!statm.valid()) return std::nullopt;
  char text[128];
  const ssize_t n = read_retrying(statm.get(), std::as_writable_bytes(std::span(text, sizeof text - 1)));
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t mapped;
  if (page <= 0 || __builtin_mul_overflow(pages, static_cast<std::uint64_t>(page), &mapped)) return std::nullopt;
  const std::uint64_t cap = limit.rlim_cur;
  return cap > mapped ? cap - mapped : 0;
}

std::uint64_t thread_stack_size() noexcept {
  // The C library's default when it cannot be read: 8 MiB.
  std::uint64_t size = 8u << 20;
  ::pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return size;
  std::size_t got = 0;
  if (::pthread_attr_getstacksize(&attr, &got) == 0 && got != 0) size = got;
  ::pthread_attr_destroy(&attr);
  return size;
}

// ---- Messages ------------------------------------------------------------------

std::string show(const fs::path& path) { return err::lossy(path.native()); }

std::unexpected<err::Refusal> classify_io(std::string_view step, const IoError& error) {
  if (descriptors::exhausted(error))
    return err::refusef(Code::FD_HEADROOM, "{}: no file descriptor ({})", step, error.text());
  if (error.os_code == ENOSPC || error.os_code == EDQUOT)
    return err::refusef(Code::CAPACITY_EXHAUSTED, "{}: the filesystem is full ({})", step, error.text());
  if (error.is_permission_denied()) return err::refusef(Code::PERMISSION_DENIED, "{}: {}", step, error.text());
  return err::refusef(Code::IO_FAILED, "{}: {}", step, error.text());
}

// ---- Clocks and stamps ---------------------------------------------------------

Stamp detail::nanos_since_epoch(std::int64_t sec, std::int64_t nsec) noexcept {
  if (sec < 0 || nsec < 0) return 0;
  return static_cast<Stamp>(sec) * 1'000'000'000u + static_cast<Stamp>(nsec);
}

Stamp wall_nanos() noexcept {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return detail::nanos_since_epoch(ts.tv_sec, ts.tv_nsec);
}

Stamp now_nanos_unique() noexcept {
  // The clock reading, or one past the last stamp given when the clock has
  // not moved past it: a reading plus a counter could repeat, since two
  // threads may take their readings and their counts in opposite orders.
  static std::mutex mu;
  static Stamp last = 0;  // guarded by mu
  const Stamp reading = wall_nanos();
  std::lock_guard lock(mu);
  last = reading > last ? reading : last + 1;
  return last;
}

// ---- Seams for tests -----------------------------------------------------------

testing::ProcFdDir::ProcFdDir(std::string proc_fd) : path_(std::move(proc_fd)) {
  const std::string* expected = nullptr;
  if (!PROC_FD.compare_exchange_strong(expected, &path_, std::memory_order_acq_rel)) std::abort();  // one at a time
}

testing::ProcFdDir::~ProcFdDir() { PROC_FD.store(nullptr, std::memory_order_release); }

}  // namespace morvelin_core::sys

namespace morvelin_core::meta {

sys::Stamp detail::next_stamp(sys::Stamp last, sys::Stamp reading) noexcept {
  return reading > last ? reading : last + 1;
}

sys::Stamp now_nanos_unique() noexcept {
  static std::mutex mu;
  static sys::Stamp LAST = 0;  // guarded by mu
  const sys::Stamp reading = sys::wall_nanos();
  std::lock_guard lock(mu);
  LAST = detail::next_stamp(LAST, reading);
  return LAST;
}

}  // namespace morvelin_core::meta
