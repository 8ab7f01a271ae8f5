// The power-cut shim: loaded with LD_PRELOAD into a writer (and SQLite with
// it), it records every change a process makes below one directory, so that
// the directory can be rebuilt as a power cut would have left it, and it can
// stop the writer dead at a chosen operation.
//
// Environment:
//   MV_POWERCUT_ROOT     the directory whose changes count (absolute, no
//                        trailing slash); nothing is recorded without it
//   MV_POWERCUT_LOG      the record file, appended to (O_APPEND, one write per
//                        record, so several processes can share it)
//   MV_POWERCUT_COUNTER  an 8-byte file shared by every process of one run:
//                        the next operation number
//   MV_POWERCUT_CUT      the first operation number that must not happen: the
//                        process group is killed before it runs
//   MV_POWERCUT_GROUP    the process group of the whole run, killed at the cut
//                        too: a process that leads a session of its own (an
//                        ingest worker) is no longer in the group it began in
//   MV_POWERCUT_BOOT_ID  the kernel boot id this process reads instead of the
//                        real one (a machine that restarted)
//   MV_POWERCUT_PAUSE    "before:<name>" or "after:<name>": the process stops
//                        itself (SIGSTOP) just before, or just after, the
//                        first call below the root that makes a folder of
//                        that name, renames something into it or removes it,
//                        so that a test can look at (or kill) a live writer at
//                        that moment and let it go on with SIGCONT
//
// Operation numbers are taken before a call runs and its record is appended
// after it returned, so a happens-before between two calls is also the
// order of their numbers; a call killed between the two is treated as never
// made, which is one of the orders a power cut allows.
//
// A record: u32 total length, u32 kind, u64 number, u64 a, u64 b, u64 c,
// u32 length of the first name, u32 length of the second name or data, then
// both. Kinds and fields:
//   1 write     a=inode b=offset, data
//   2 truncate  a=inode b=length
//   3 sync      a=inode (file or directory: fsync and fdatasync alike)
//   4 create    a=parent b=inode c=1 for a directory, name
//   5 link      a=parent b=inode, name
//   6 unlink    a=parent, name (files and directories)
//   7 rename    a=old parent b=new parent, old name, new name
//   8 unnamed   b=inode (O_TMPFILE)
//   9 syncfs    a=device (only for the root's own filesystem: everything
//               written below the root before it is durable)
// This library stands outside the project's own code on purpose: it is
// built without sanitizers and talks to the kernel through the next
// definition of each call, never through the core's wrappers.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

enum Kind : std::uint32_t { kWrite = 1, kTruncate, kSync, kCreate, kLink, kUnlink, kRename, kUnnamed, kSyncfs };

struct Head {
  std::uint32_t total, kind;
  std::uint64_t number, a, b, c;
  std::uint32_t n1, n2;
};

struct State {
  std::string root;  // empty: record nothing
  int log = -1;
  std::atomic<std::uint64_t>* counter = nullptr;
  std::uint64_t cut = UINT64_MAX;
  pid_t group = 0;  // 0: only this process's own
  std::string boot_id;
  std::string pause_name;
  bool pause_after = false;
  std::atomic<bool> paused{false};
  // Per descriptor: 0 not yet judged, 1 below the root, 2 elsewhere.
  std::atomic<std::uint8_t> fds[65536];
};

State& state();

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = next<decltype(&::name)>(#name)

// Writes everything through the kernel directly: the record must never
// come back through our own interposed write.
void raw_write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    long w = syscall(SYS_write, fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(Kind kind, std::uint64_t number, std::uint64_t a, std::uint64_t b, std::uint64_t c,
          const std::string& s1, const void* d2, size_t n2) {
  State& st = state();
  Head h{static_cast<std::uint32_t>(sizeof(Head) + s1.size() + n2), kind, number, a, b, c,
         static_cast<std::uint32_t>(s1.size()), static_cast<std::uint32_t>(n2)};
  std::string rec(reinterpret_cast<const char*>(&h), sizeof h);
  rec += s1;
  rec.append(static_cast<const char*>(d2), n2);
  int saved = errno;
  raw_write_all(st.log, rec.data(), rec.size());
  errno = saved;
}

// The number of the operation about to run; never returns when the cut
// has come.
std::uint64_t take_number() {
  State& st = state();
  std::uint64_t n = st.counter->fetch_add(1);
  if (n >= st.cut) {
    if (st.group > 0) kill(-st.group, SIGKILL);
    kill(0, SIGKILL);
    for (;;) pause();
  }
  return n;
}

// Stops this process once, at the call MV_POWERCUT_PAUSE names: `after` is
// whether the call has run.
void pause_at(const std::string& name, bool after) {
  State& st = state();
  if (st.pause_name.empty() || name != st.pause_name || after != st.pause_after || st.paused.exchange(true)) return;
  int saved = errno;
  raise(SIGSTOP);
  errno = saved;
}

bool under_root(const std::string& path) {
  const std::string& r = state().root;
  return path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/';
}

std::string fd_path(int fd) {
  char link[64], buf[PATH_MAX + 1];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, PATH_MAX);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// `path` relative to `dirfd` made absolute, lexically.
std::string absolute(int dirfd, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[PATH_MAX + 1];
    if (getcwd(buf, sizeof buf) == nullptr) return {};
    base = buf;
  } else {
    base = fd_path(dirfd);
  }
  if (base.empty()) return {};
  std::string p = path;
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  return base + "/" + p;
}

bool active() { return !state().root.empty() && state().log >= 0; }

// Whether `fd` is below the root. The judgement is kept until the
// descriptor is closed or reopened through this library; `fresh` judges
// again, for syncs, whose descriptor may come from a directory stream
// opened and closed inside the C library, out of our sight.
bool fd_tracked(int fd, bool fresh = false) {
  if (!active() || fd < 0 || fd >= 65536) return false;
  std::uint8_t v = fresh ? 0 : state().fds[fd].load(std::memory_order_relaxed);
  if (v == 0) {
    std::string p = fd_path(fd);
    // An unnamed temporary shows as "<dir>/#<n> (deleted)"; it still
    // counts when its directory is below the root.
    v = (under_root(p) || p == state().root) ? 1 : 2;
    state().fds[fd].store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

std::uint64_t ino_of_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::uint64_t ino_of(const std::string& abs, bool follow = false) {
  struct stat st;
  int rc = follow ? stat(abs.c_str(), &st) : lstat(abs.c_str(), &st);
  return rc == 0 ? st.st_ino : 0;
}

struct Split {
  std::string dir, name;
};
Split split(const std::string& abs) {
  std::string p = abs;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

bool tracked_path(const std::string& abs) { return active() && under_root(abs); }

int fake_boot_id() {
  const std::string& id = state().boot_id;
  int fd = static_cast<int>(syscall(SYS_memfd_create, "boot_id", MFD_CLOEXEC));
  if (fd < 0) return -1;
  std::string text = id + "\n";
  raw_write_all(fd, text.data(), text.size());
  lseek(fd, 0, SEEK_SET);
  return fd;
}

State* make_state() {
  auto* st = new State();
  for (auto& f : st->fds) f.store(0);
  const char* boot = getenv("MV_POWERCUT_BOOT_ID");
  if (boot != nullptr) st->boot_id = boot;
  const char* root = getenv("MV_POWERCUT_ROOT");
  const char* log = getenv("MV_POWERCUT_LOG");
  const char* counter = getenv("MV_POWERCUT_COUNTER");
  if (root == nullptr || log == nullptr || counter == nullptr) return st;
  st->log = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  int cfd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, counter, O_RDWR | O_CLOEXEC, 0));
  if (st->log < 0 || cfd < 0) abort();
  void* m = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
  if (m == MAP_FAILED) abort();
  syscall(SYS_close, cfd);
  st->counter = static_cast<std::atomic<std::uint64_t>*>(m);
  if (const char* pause = getenv("MV_POWERCUT_PAUSE"); pause != nullptr) {
    const std::string text = pause;
    st->pause_after = text.starts_with("after:");
    if (st->pause_after || text.starts_with("before:")) st->pause_name = text.substr(text.find(':') + 1);
  }
  const char* cut = getenv("MV_POWERCUT_CUT");
  if (cut != nullptr && *cut != '\0') st->cut = strtoull(cut, nullptr, 10);
  if (const char* group = getenv("MV_POWERCUT_GROUP"); group != nullptr)
    st->group = static_cast<pid_t>(strtol(group, nullptr, 10));
  st->root = root;
  // The descriptors of our own record file never count.
  if (st->log < 65536) st->fds[st->log].store(2);
  return st;
}

State& state() {
  static State* st = make_state();
  return *st;
}

// ---- Opening ------------------------------------------------------------------

int after_open(int dirfd, const char* path, int flags, int fd, bool created, std::uint64_t number) {
  if (fd < 0) return fd;
  int saved = errno;
  if (fd < 65536) state().fds[fd].store(0, std::memory_order_relaxed);
  if (fd_tracked(fd)) {
    std::uint64_t ino = ino_of_fd(fd);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      emit(kUnnamed, number, 0, ino, 0, {}, nullptr, 0);
    } else if (created) {
      Split s = split(absolute(dirfd, path));
      emit(kCreate, number, ino_of(s.dir, true), ino, 0, s.name, nullptr, 0);
    } else if (flags & O_TRUNC) {
      emit(kTruncate, number, ino, 0, 0, {}, nullptr, 0);
    }
  }
  errno = saved;
  return fd;
}

// Whether the call may change the tree: it creates, truncates or makes an
// unnamed file below the root. The operation number is taken only then.
bool changing_open(int dirfd, const char* path, int flags, bool* will_create) {
  *will_create = false;
  if (!active() || path == nullptr) return false;
  if (strcmp(path, "/proc/sys/kernel/random/boot_id") == 0) return false;
  bool tmp = (flags & O_TMPFILE) == O_TMPFILE;
  if (!tmp && !(flags & (O_CREAT | O_TRUNC))) return false;
  std::string abs = absolute(dirfd, path);
  if (!(tracked_path(abs) || (tmp && abs == state().root))) return false;
  if (!tmp && (flags & O_CREAT)) {
    struct stat st;
    *will_create = lstat(abs.c_str(), &st) != 0;
  }
  return true;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode, const char* which) {
  if (!state().boot_id.empty() && path != nullptr && strcmp(path, "/proc/sys/kernel/random/boot_id") == 0)
    return fake_boot_id();
  bool create = false;
  bool changing = changing_open(dirfd, path, flags, &create);
  std::uint64_t number = changing ? take_number() : 0;
  int fd;
  if (strcmp(which, "open") == 0) {
    REAL(open);
    fd = real_open(path, flags, mode);
  } else if (strcmp(which, "open64") == 0) {
    REAL(open64);
    fd = real_open64(path, flags, mode);
  } else if (strcmp(which, "openat64") == 0) {
    REAL(openat64);
    fd = real_openat64(dirfd, path, flags, mode);
  } else {
    REAL(openat);
    fd = real_openat(dirfd, path, flags, mode);
  }
  if (fd >= 0 && fd < 65536) state().fds[fd].store(0, std::memory_order_relaxed);
  if (!changing) return fd;
  return after_open(dirfd, path, flags, fd, create && fd >= 0, number);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// ---- Data ---------------------------------------------------------------------

void note_write(int fd, const void* buf, ssize_t n, std::int64_t offset, std::uint64_t number) {
  if (n <= 0) return;
  int saved = errno;
  std::int64_t at = offset >= 0 ? offset : static_cast<std::int64_t>(lseek(fd, 0, SEEK_CUR)) - n;
  emit(kWrite, number, ino_of_fd(fd), static_cast<std::uint64_t>(at), 0, {}, buf, static_cast<size_t>(n));
  errno = saved;
}

void note_truncate(int fd, int rc, std::int64_t len, std::uint64_t number) {
  if (rc == 0) emit(kTruncate, number, ino_of_fd(fd), static_cast<std::uint64_t>(len), 0, {}, nullptr, 0);
}

void note_sync(int fd, int rc, std::uint64_t number) {
  if (rc == 0) emit(kSync, number, ino_of_fd(fd), 0, 0, {}, nullptr, 0);
}

// A call on a descriptor: untouched when the descriptor is not below the
// root; otherwise numbered before it runs and noted after it returned.
template <typename Call, typename Note>
auto traced(int fd, Call call, Note note, bool fresh = false) {
  if (!fd_tracked(fd, fresh)) return call();
  std::uint64_t number = take_number();
  auto result = call();
  note(result, number);
  return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode, "open");
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode, "open64");
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, path, flags, mode, "openat");
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, path, flags, mode, "openat64");
}

int close(int fd) {
  REAL(close);
  if (fd >= 0 && fd < 65536) state().fds[fd].store(0, std::memory_order_relaxed);
  return real_close(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  return traced(fd, [&] { return real_write(fd, buf, n); },
                [&](ssize_t w, std::uint64_t number) { note_write(fd, buf, w, -1, number); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  return traced(fd, [&] { return real_pwrite(fd, buf, n, off); },
                [&](ssize_t w, std::uint64_t number) { note_write(fd, buf, w, off, number); });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  REAL(pwrite64);
  return traced(fd, [&] { return real_pwrite64(fd, buf, n, off); },
                [&](ssize_t w, std::uint64_t number) { note_write(fd, buf, w, off, number); });
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  REAL(writev);
  // Gathered into one buffer so that the record holds the bytes as written.
  std::string all;
  if (fd_tracked(fd))
    for (int i = 0; i < cnt; ++i) all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return traced(fd, [&] { return real_writev(fd, iov, cnt); },
                [&](ssize_t w, std::uint64_t number) { note_write(fd, all.data(), w, -1, number); });
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  return traced(fd, [&] { return real_ftruncate(fd, len); },
                [&](int rc, std::uint64_t number) { note_truncate(fd, rc, len, number); });
}

int ftruncate64(int fd, off64_t len) {
  REAL(ftruncate64);
  return traced(fd, [&] { return real_ftruncate64(fd, len); },
                [&](int rc, std::uint64_t number) { note_truncate(fd, rc, len, number); });
}

int fsync(int fd) {
  REAL(fsync);
  return traced(fd, [&] { return real_fsync(fd); }, [&](int rc, std::uint64_t number) { note_sync(fd, rc, number); },
                true);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return traced(fd, [&] { return real_fdatasync(fd); },
                [&](int rc, std::uint64_t number) { note_sync(fd, rc, number); }, true);
}

// A filesystem-wide sync counts when it is made through any descriptor of
// the filesystem the root lives on, whether or not the descriptor is below
// the root: it flushes the root's files all the same.
int syncfs(int fd) {
  REAL(syncfs);
  if (!active()) return real_syncfs(fd);
  struct stat of, root;
  if (fstat(fd, &of) != 0 || stat(state().root.c_str(), &root) != 0 || of.st_dev != root.st_dev)
    return real_syncfs(fd);
  std::uint64_t number = take_number();
  int rc = real_syncfs(fd);
  if (rc == 0) emit(kSyncfs, number, of.st_dev, 0, 0, {}, nullptr, 0);
  return rc;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  std::string abs = absolute(dirfd, path);
  if (!tracked_path(abs)) return real_mkdirat(dirfd, path, mode);
  Split s = split(abs);
  pause_at(s.name, false);
  std::uint64_t number = take_number();
  int rc = real_mkdirat(dirfd, path, mode);
  if (rc == 0) {
    emit(kCreate, number, ino_of(s.dir, true), ino_of(abs), 1, s.name, nullptr, 0);
    pause_at(s.name, true);
  }
  return rc;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  std::string abs = absolute(dirfd, path);
  if (!tracked_path(abs)) return real_unlinkat(dirfd, path, flags);
  Split s = split(abs);
  std::uint64_t parent = ino_of(s.dir, true);
  pause_at(s.name, false);
  std::uint64_t number = take_number();
  int rc = real_unlinkat(dirfd, path, flags);
  if (rc == 0) {
    emit(kUnlink, number, parent, 0, 0, s.name, nullptr, 0);
    pause_at(s.name, true);
  }
  return rc;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned flags) {
  REAL(renameat2);
  std::string from = absolute(olddir, oldpath), to = absolute(newdir, newpath);
  if (!tracked_path(from) && !tracked_path(to)) return real_renameat2(olddir, oldpath, newdir, newpath, flags);
  Split a = split(from), b = split(to);
  std::uint64_t pa = ino_of(a.dir, true), pb = ino_of(b.dir, true);
  pause_at(b.name, false);
  std::uint64_t number = take_number();
  int rc = real_renameat2(olddir, oldpath, newdir, newpath, flags);
  if (rc == 0) emit(kRename, number, pa, pb, 0, a.name, b.name.data(), b.name.size());
  if (rc == 0) pause_at(b.name, true);
  return rc;
}

int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
  return renameat2(olddir, oldpath, newdir, newpath, 0);
}
int rename(const char* oldpath, const char* newpath) { return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

int linkat(int olddir, const char* oldpath, int newdir, const char* newpath, int flags) {
  REAL(linkat);
  std::string to = absolute(newdir, newpath);
  if (!tracked_path(to)) return real_linkat(olddir, oldpath, newdir, newpath, flags);
  std::uint64_t number = take_number();
  int rc = real_linkat(olddir, oldpath, newdir, newpath, flags);
  if (rc == 0) {
    Split s = split(to);
    emit(kLink, number, ino_of(s.dir, true), ino_of(to), 0, s.name, nullptr, 0);
  }
  return rc;
}

int link(const char* oldpath, const char* newpath) { return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

}  // extern "C"
