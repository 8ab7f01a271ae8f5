#include "core/catalog/vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/confine.hpp"
#include "core/base/os/disk.hpp"
#include "core/base/os/record_lock.hpp"
#include "core/base/os/kind.hpp"
#include "core/base/os/sys.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/lock.hpp"
#include "core/catalog/reserve.hpp"
#include "core/catalog/store_lock.hpp"

namespace morvelin_core::catalog::vfs {

namespace {

// One open file: our header, then the unix layer's own file object.
struct File {
  sqlite3_file base;
  sqlite3_file* real;       // the unix layer's file, stored right after this header
  const char* db_path;      // the main database's name (valid until close); null for other files
  int shm_fd;               // the index file (index_descriptor's), from the first writable map; -1 before
  int writer_fd;            // the catalog's owner-only writer lock file; -1 for a connection that cannot write
  unsigned index_held;      // of the writer-only locks, those also held on the index file itself
  unsigned index_shared;    // of the writer-only locks, those held only shared on the index (see x_shm_lock)
  int shared_fd;            // the index descriptor those shared locks lie on; -1 while there are none
  unsigned marks_taken;     // read marks this connection set without SQLite's exclusive lock (see take_free_mark)
  volatile void* index0;    // the index's first region as SQLite mapped it writable; null before
  bool index_read_only;     // SQLite maps the index read-only for this connection (it may not write the file)
};

constexpr std::size_t kHeader = (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                alignof(std::max_align_t);

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return of(f)->real->pMethods; }

constexpr int kWriterLocks = 3;        // the WAL write, checkpoint and recovery locks, lock slots 0 to 2
constexpr off_t kIndexLockBase = 120;  // where SQLite's unix layer places the index locks

// The index files' descriptors of this process, by path, never closed:
// closing any descriptor of a file drops every POSIX lock the process holds
// on it, SQLite's own included, and another process that then finds the
// index without holders truncates it under this process's mapping (a
// SIGBUS in the next WAL lookup). A file replaced under its path gets a new
// descriptor; the old one stays open for the same reason.
int index_descriptor(const char* db_path) {
  static auto* mutex = new std::mutex;
  static auto* open = new std::map<std::string, int>;
  const std::string shm = std::string(db_path) + "-shm";
  std::lock_guard lock(*mutex);
  struct ::stat named{};
  if (sys::path_lstat(shm.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return -1;
  if (const auto it = open->find(shm); it != open->end()) {
    struct ::stat held{};
    if (::fstat(it->second, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return it->second;
  }
  auto fd = sys::open_regular(shm, O_RDWR);
  if (!fd) return -1;
  const int raw = fd->release();
  (*open)[shm] = raw;
  return raw;
}

void close_index(File* w) { w->shm_fd = -1; }

}  // namespace

std::string writer_lock_path(const char* db_path) { return std::string(db_path).append(kWriterLockSuffix); }

std::vector<std::uint32_t> writer_lock_holders(const char* db_path) {
  std::vector<std::uint32_t> pids;
  struct ::stat writers{};
  if (sys::path_stat(writer_lock_path(db_path).c_str(), &writers) != 0) return pids;
  const lock::Key key = lock::key_of(writers);
  // The table only says whether to look through the descriptors, which
  // are read as they are now: a lock it shows that is gone since costs a
  // look, never a holder.
  if (lock::writers_now("OFDLCK", key).empty()) return pids;
  for (std::uint32_t pid : lock::ofd_holders(key, "WRITE", 0, kWriterLocks - 1))
    if (pid != static_cast<std::uint32_t>(::getpid())) pids.push_back(pid);
  return pids;
}

bool writer_lock_held_here(const char* db_path) {
  struct ::stat writers{};
  return sys::path_stat(writer_lock_path(db_path).c_str(), &writers) == 0 &&
         lock::holds_ofd(static_cast<std::uint32_t>(::getpid()), lock::key_of(writers), "WRITE", 0, kWriterLocks - 1);
}

std::string index_holders(const char* db_path) {
  // The writer holding the write lock comes first: it holds it through the
  // writer lock file, for which the kernel's lock table names no process,
  // and on the index perhaps only shared beside a reader, whom the index's
  // bytes alone would name instead of the writer everybody waits for.
  std::vector<std::uint32_t> pids = writer_lock_holders(db_path);
  const int fd = index_descriptor(db_path);
  bool unnamed = false;
  // SQLite's writer, checkpoint, recovery and read-mark locks; the
  // connection lock after them is every open connection's, never a wait.
  for (off_t at = 120; fd >= 0 && at < 128; ++at) {
    const pid_t pid = sys::record_holder(fd, at, 1);
    if (pid < 0) unnamed = true;
    if (pid > 0 && std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(pid)) == pids.end())
      pids.push_back(static_cast<std::uint32_t>(pid));
  }
  std::string who = lock::process_names(pids);
  if (unnamed && !pids.empty()) who += " and another process";
  return who;
}

namespace {

void give_back_mark(File* w, int slot);

int x_close(sqlite3_file* f) {
  File* w = of(f);
  for (int slot = 0; w->marks_taken != 0 && slot < 32; ++slot)
    if ((w->marks_taken & (1u << slot)) != 0) give_back_mark(w, slot);
  // Only its own bytes: another connection of this process may hold the
  // others on the same description.
  for (int slot = 0; slot < kWriterLocks; ++slot)
    if ((w->index_shared & (1u << slot)) != 0) (void)sys::ofd_lock(w->shared_fd, F_UNLCK, kIndexLockBase + slot, 1);
  w->index_shared = 0;
  close_index(w);
  if (w->writer_fd >= 0) ::close(w->writer_fd);
  w->writer_fd = -1;
  return w->real->pMethods->xClose(w->real);
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return real_methods(f)->xRead(of(f)->real, buf, n, off); }
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return real_methods(f)->xWrite(of(f)->real, buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f)->xTruncate(of(f)->real, size); }
int x_sync(sqlite3_file* f, int flags) { return real_methods(f)->xSync(of(f)->real, flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(of(f)->real, size); }
int x_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(of(f)->real, level); }
int x_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(of(f)->real, level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(of(f)->real, out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(of(f)->real, op, arg); }
int x_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(of(f)->real); }
int x_device(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(of(f)->real); }
// SQLite's first three index locks (the WAL write lock, the checkpoint
// lock and the recovery lock) are only ever taken exclusively by
// connections that write. On the index file they are open to anyone who
// can read it: a read lock there, which any reader of a shared store can
// take, would stop every writer (SQLite retries for about ten seconds and
// then fails with "locking protocol"). Writers therefore exclude each other
// first through the same bytes of the writer lock file, which only the
// store's owner can open, and take the index's bytes as well so that other
// programs on the catalog stay excluded. When the index's bytes are held
// by readers alone, the writer goes ahead with a shared lock of its own on
// them (see share_index): the reader may let go at any moment, and every
// other program that follows SQLite's locking, an older build of this one
// included, must still find the bytes taken until this writer is done.

// Takes a shared lock on index bytes [offset, offset + n) of the writer
// locks, where SQLite's exclusive one met another holder. Granted only when
// nobody holds them exclusively, so nobody writes now; and held, it keeps
// every exclusive lock out until this connection lets go. The lock belongs
// to the process's one description of the index, which this connection
// alone uses for these bytes while it holds the same bytes of its writer
// lock file.
bool share_index(File* w, int offset, int n) {
  const int fd = index_descriptor(w->db_path);
  if (fd < 0 || sys::ofd_lock(fd, F_RDLCK, kIndexLockBase + offset, n) != 0) return false;
  w->shared_fd = fd;
  w->index_shared |= ((1u << n) - 1u) << offset;
  return true;
}

// SQLite's read marks 1 to 4 (marks 0 to 4 sit at lock slots 3 to 7). A
// reader holds one shared for as long as its snapshot lasts, and one that
// needs a mark no other reader left usable sets one under the mark's
// exclusive lock. Another user who can read the index can hold shared locks
// on all of them without reading anything; when the marks then all say "not
// used", as SQLite leaves them after it resets an empty log, no connection
// could set one and every transaction that needs the log retried for about
// ten seconds and failed with "locking protocol".
constexpr int kFirstMark = 4;
constexpr int kLastMark = 7;
constexpr std::uint32_t kMarkNotUsed = 0xffffffffu;
constexpr std::size_t kMarksAt = 100;  // aReadMark[0] in the index, after two headers and the backfill count

// Takes read mark `slot` for setting without its exclusive lock, where that
// is safe: no lock on it is exclusive, and its value says "not used". A
// reader that relies on a mark validated its value after locking it, and a
// value changes only under the exclusive lock, which its shared lock keeps
// out; so a mark that says "not used" is relied on by nobody, whoever holds
// it. While SQLite sets the value, a read lock of this connection's own on
// the index byte keeps other programs' exclusive locks out, and the same
// byte of the owner-only writer lock file keeps this program's other
// connections from taking the mark the same way at once.
bool take_free_mark(File* w, int slot) {
  if (w->index0 == nullptr) return false;
  const int fd = index_descriptor(w->db_path);
  if (fd < 0) return false;
  if (sys::ofd_lock(w->writer_fd, F_WRLCK, slot, 1) != 0) return false;
  if (sys::ofd_lock(fd, F_RDLCK, kIndexLockBase + slot, 1) == 0) {
    const auto* marks = reinterpret_cast<const volatile std::uint32_t*>(
        static_cast<const volatile char*>(w->index0) + kMarksAt);
    if (__atomic_load_n(&marks[slot - 3], __ATOMIC_ACQUIRE) == kMarkNotUsed) {
      w->marks_taken |= 1u << slot;
      return true;
    }
    (void)sys::ofd_lock(fd, F_UNLCK, kIndexLockBase + slot, 1);
  }
  (void)sys::ofd_lock(w->writer_fd, F_UNLCK, slot, 1);
  return false;
}

void give_back_mark(File* w, int slot) {
  w->marks_taken &= ~(1u << slot);
  if (const int fd = index_descriptor(w->db_path); fd >= 0) (void)sys::ofd_lock(fd, F_UNLCK, kIndexLockBase + slot, 1);
  (void)sys::ofd_lock(w->writer_fd, F_UNLCK, slot, 1);
}

int mark_lock(sqlite3_file* f, int slot, int flags) {
  File* w = of(f);
  if ((flags & SQLITE_SHM_UNLOCK) != 0 && (w->marks_taken & (1u << slot)) != 0) {
    give_back_mark(w, slot);
    return SQLITE_OK;
  }
  const int rc = real_methods(f)->xShmLock(w->real, slot, 1, flags);
  if (rc == SQLITE_BUSY && (flags & SQLITE_SHM_LOCK) != 0 && take_free_mark(w, slot)) return SQLITE_OK;
  return rc;
}

// The log a writer keeps adding to while the index's read marks are held.
// SQLite copies the log back into the catalog (checkpoint) only under the
// exclusive lock of the first mark and only up to the oldest mark in use,
// and starts it over only under the exclusive locks of the others; a
// reader that holds them, whether it reads or merely holds them, keeps the
// log from being emptied, and every write adds its pages to it (about 14
// KiB for a put). Readers that really read cannot be told from the others,
// so the catalog is not copied back under them; instead, once the log has
// grown beyond the bound while a process of the catalog's owner holds a
// mark, writers are refused (STORE_BUSY, naming the holders) until it lets
// go, which the owner can make it do. Another user's marks refuse no write
// while the filesystem has room, as the owner may have no way to end that
// process: the log then grows like anything else the store keeps, and the
// process says so once (say_unemptied). But it never takes the last of the
// room (kRoomFloor, and what the copy back would add to the catalog): on a
// full filesystem neither collection nor that copy could run, and the store
// would take no write even after the reader let go. Writes that would cut
// into it are refused (STORE_BUSY, naming the readers), collection's
// excepted. The bound is far above the size at which the log is copied
// back (4 MiB), so only a log that readers kept from that for a long while
// ever reaches it.
std::atomic<std::uint64_t> log_bound{std::uint64_t{64} << 20};

// The last refusals on this thread for the log's sake and for the
// reserve's; none once taken, and none after a write that went ahead.
thread_local std::optional<LogRefusal> refused_log;
thread_local std::optional<RoomRefusal> refused_room;

// Live Collecting guards of this thread.
thread_local unsigned collecting = 0;

constexpr std::size_t kHeaderSize = 48;  // one copy of the index header; two lie at its start

// What the index's header says of the log: whether the header is settled
// (its two copies agree and recovery has built it), the log's size (frames
// and their headers) and the size of the catalog once the log is copied
// back into it; zeros while the header is not settled.
struct LogState {
  bool settled = false;
  std::uint64_t bytes = 0;
  std::uint64_t catalog_bytes = 0;
};

LogState log_state(const unsigned char (&copy)[2 * kHeaderSize]) {
  if (std::memcmp(copy, copy + kHeaderSize, kHeaderSize) != 0 || copy[12] == 0) return {};
  std::uint16_t page_code = 0;
  std::uint32_t frames = 0;
  std::uint32_t pages = 0;
  std::memcpy(&page_code, copy + 14, sizeof page_code);
  std::memcpy(&frames, copy + 16, sizeof frames);
  std::memcpy(&pages, copy + 20, sizeof pages);
  const std::uint64_t page = page_code == 1 ? 65536 : page_code;  // 65536 does not fit; SQLite writes 1
  return {true, frames * (page + 24), pages * page};
}

// The header as this connection mapped it.
LogState log_state(const File* w) {
  const auto* index = static_cast<const volatile unsigned char*>(w->index0);
  unsigned char copy[2 * kHeaderSize];
  for (std::size_t i = 0; i < sizeof copy; ++i) copy[i] = index[i];
  return log_state(copy);
}

// The header read from the index file `fd`, for a process that may have
// no connection open.
LogState log_state(int fd) {
  unsigned char copy[2 * kHeaderSize];
  if (fd < 0 || sys::pread_full(fd, std::as_writable_bytes(std::span(copy)), 0) != static_cast<ssize_t>(sizeof copy))
    return {};
  return log_state(copy);
}

// The other processes holding the index's read marks (marks this
// connection set itself, `own`, do not count): `any` whether there is one
// at all, `owners` whether one is a process of the catalog's owner, `pids`
// those that can be named.
struct MarkHolders {
  bool any = false;
  bool owners = false;
  std::vector<std::uint32_t> pids;
};

MarkHolders mark_holders(unsigned own, int fd) {
  MarkHolders out;
  struct ::stat index{};
  const bool owner_known = ::fstat(fd, &index) == 0;
  for (int slot = kFirstMark - 1; slot <= kLastMark; ++slot) {
    if ((own & (1u << slot)) != 0) continue;
    const pid_t pid = sys::record_holder(fd, kIndexLockBase + slot, 1);
    if (pid == 0) continue;
    out.any = true;
    if (pid < 0) continue;  // an open-file-description lock, or one out of sight: nobody to name
    const auto p = static_cast<std::uint32_t>(pid);
    if (std::find(out.pids.begin(), out.pids.end(), p) == out.pids.end()) out.pids.push_back(p);
    if (owner_known && lock::of_user(p, index.st_uid)) out.owners = true;
  }
  return out;
}

// The catalogs whose log this process said it lets grow under another
// user's read marks, each said once until its log is back under the bound.
// Never destroyed: connections may write until the process ends.
std::mutex& unemptied_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::string>& unemptied() {  // guarded by unemptied_mutex
  static auto* s = new std::set<std::string>;
  return *s;
}
std::atomic<bool> any_unemptied{false};  // set with the first entry, so that writes under the bound skip the lock

void say_unemptied(const char* db_path, std::uint64_t bytes, const std::vector<std::uint32_t>& pids) {
  {
    std::lock_guard lock(unemptied_mutex());
    if (!unemptied().insert(db_path).second) return;
    any_unemptied.store(true);
  }
  fmt::print(stderr,
             "DEGRADED catalog-log-unemptied path={} size={} MiB — its read marks are held by {}, not the catalog's "
             "owner; writes go on and the log grows until they let go\n",
             sys::show(std::string(db_path) + "-wal"), (bytes + (1 << 20) - 1) >> 20, lock::process_names(pids));
}

void settled(const char* db_path) {
  if (!any_unemptied.load()) return;
  std::lock_guard lock(unemptied_mutex());
  unemptied().erase(db_path);
}

// The room a write under another user's marks must leave: kRoomFloor and
// what the catalog file (now `catalog_bytes`) grows by when the log is
// copied back into it.
std::uint64_t room_kept(std::uint64_t catalog_bytes, const LogState& log) {
  return kRoomFloor + (log.catalog_bytes > catalog_bytes ? log.catalog_bytes - catalog_bytes : 0);
}

std::uint64_t sum(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t total = 0;
  for (const std::uint64_t n : parts)
    if (__builtin_add_overflow(total, n, &total)) return UINT64_MAX;
  return total;
}

// What a judgement of room looks at: the catalog, the descriptor of its
// index (-1 without one) and what the index's header says of the log, the
// read marks the judged connection set itself, and the catalog file's size.
struct Scene {
  const char* db_path;
  int index_fd;
  LogState log;
  unsigned own_marks;
  std::uint64_t catalog_bytes;
};

enum class Verdict { Go, Full, Busy };

// The one judgement of room for a write of the catalog owner's of `bytes`
// more (0 for a catalog write, judged as it takes the write lock). The room
// it must leave free: what the store's reserve lacks of its size (any
// process of the owner that finds the room makes the reserve first), and
// the log's floor while another user's marks keep the log beyond its bound
// from being emptied; collection leaves neither. A write that would cut
// into the reserve's room alone is Full at once; one that would cut into
// the log's floor, or any write while a process of the owner keeps the log
// beyond its bound, is Busy once that has lasted a second (a reader that
// happens to be reading just as a large log was copied back is waited for).
// Marks that only others hold are otherwise said once and passed by. The
// refusal is kept for take_refused_room and take_refused_log.
Verdict judge(const Scene& s, std::uint64_t bytes) {
  refused_log.reset();
  refused_room.reset();
  // The reserve is a store's, beside its catalog; other databases keep none.
  const std::filesystem::path catalog(s.db_path);
  const std::filesystem::path root = catalog.parent_path();
  const bool reserved = catalog.filename() == kCatalogFile;
  const bool over = s.index_fd >= 0 && s.log.bytes > log_bound.load(std::memory_order_relaxed);
  if (!over) settled(s.db_path);
  for (int wait = 0;; ++wait) {
    const MarkHolders held = over ? mark_holders(s.own_marks, s.index_fd) : MarkHolders{};
    const std::uint64_t floor = held.any && !held.owners && collecting == 0 ? room_kept(s.catalog_bytes, s.log) : 0;
    std::uint64_t lacks = reserved && collecting == 0 ? reserve::shortfall(root) : 0;
    std::uint64_t free = 0;
    bool cramped = false;  // the write would cut into the room kept
    if (!held.owners && (floor > 0 || lacks > 0)) {
      if (lacks > 0) {
        reserve::keep(root);
        lacks = reserve::shortfall(root);
      }
      const auto available = s.index_fd >= 0 ? disk::available_bytes_fd(s.index_fd) : disk::available_bytes(root);
      // A filesystem that cannot be measured is not judged short of room.
      cramped = available && *available < sum({bytes, floor, lacks});
      free = available.value_or(0);
    }
    if (!held.owners && !cramped) {
      if (held.any) say_unemptied(s.db_path, s.log.bytes, held.pids);
      return Verdict::Go;
    }
    if (!held.owners && floor == 0) {
      refused_room = RoomRefusal{free, lacks};
      return Verdict::Full;
    }
    if (wait == 100) {
      refused_log = LogRefusal{s.log.bytes, held.owners ? std::string() : store_lock::names(held.pids), free,
                               held.owners ? 0 : sum({floor, lacks})};
      return Verdict::Busy;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The judgement of a catalog write on the connection `w` that just took the
// write lock. The write lock is also taken by recovery, which rebuilds an
// index whose header is not settled and may not be refused: reads need it.
Verdict judge_write(File* w) {
  if (w->index0 == nullptr) return Verdict::Go;
  const LogState log = log_state(w);
  if (!log.settled) return Verdict::Go;
  sqlite3_int64 size = 0;
  if (w->real->pMethods->xFileSize(w->real, &size) != SQLITE_OK || size < 0) size = 0;
  // The index's descriptor only for a log beyond its bound: the marks on it
  // matter to nothing else.
  const int fd = log.bytes > log_bound.load(std::memory_order_relaxed) ? index_descriptor(w->db_path) : -1;
  return judge(Scene{w->db_path, fd, log, w->marks_taken, static_cast<std::uint64_t>(size)}, 0);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  File* w = of(f);
  // A connection that maps the index read-only takes the write lock shared
  // for one thing only: when it read a header that did not hold together,
  // to learn whether a writer is at work, and if none is, it gives up at
  // once ("attempt to write a readonly database"), as only a writer could
  // rebuild the index. But the header it read may have been torn by a
  // writer that finished just before this lock, and this layer's writers
  // hold the index's byte only shared where a reader holds it (share_index),
  // so that the lock being free proves nothing. The answer is busy instead:
  // SQLite reads the header again, and waits for it within its bound of
  // tries (SQLITE_PROTOCOL past it) while no writer has rebuilt it.
  if (w->index_read_only && offset == 0 && n == 1 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED)) return SQLITE_BUSY;
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if (exclusive && n == 1 && offset >= kFirstMark && offset <= kLastMark && w->writer_fd >= 0 && w->db_path != nullptr)
    return mark_lock(f, offset, flags);
  if (w->writer_fd < 0 || !exclusive || offset + n > kWriterLocks || w->db_path == nullptr)
    return real_methods(f)->xShmLock(w->real, offset, n, flags);
  const unsigned mask = ((1u << n) - 1u) << offset;
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    int rc = SQLITE_OK;
    // Unlocking index bytes this connection never got would release
    // another connection's lock of this process.
    if ((w->index_held & mask) == mask) rc = real_methods(f)->xShmLock(w->real, offset, n, flags);
    if ((w->index_shared & mask) != 0) (void)sys::ofd_lock(w->shared_fd, F_UNLCK, kIndexLockBase + offset, n);
    w->index_held &= ~mask;
    w->index_shared &= ~mask;
    (void)sys::ofd_lock(w->writer_fd, F_UNLCK, offset, n);
    return rc;
  }
  if (sys::ofd_lock(w->writer_fd, F_WRLCK, offset, n) != 0)
    return errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
  const int rc = real_methods(f)->xShmLock(w->real, offset, n, flags);
  if (rc == SQLITE_OK) w->index_held |= mask;
  if (rc != SQLITE_OK && !(rc == SQLITE_BUSY && share_index(w, offset, n))) {
    (void)sys::ofd_lock(w->writer_fd, F_UNLCK, offset, n);
    return rc;
  }
  // The write lock; a write the judgement of room turns away fails with
  // "database or disk is full" (the reserve's room) or "locking protocol"
  // (the log's), which the connection turns into its refusal.
  if (offset == 0) {
    const Verdict verdict = judge_write(w);
    if (verdict != Verdict::Go) {
      (void)x_shm_lock(f, offset, n, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
      return verdict == Verdict::Full ? SQLITE_FULL : SQLITE_PROTOCOL;
    }
  }
  return SQLITE_OK;
}
void x_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(of(f)->real); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  File* w = of(f);
  close_index(w);
  w->index0 = nullptr;
  w->index_read_only = false;
  return w->real->pMethods->xShmUnmap(w->real, delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) { return real_methods(f)->xFetch(of(f)->real, off, n, pp); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_methods(f)->xUnfetch(of(f)->real, off, p); }

// Allocates bytes [offset, offset + length) of the index; SQLITE_OK, or
// SQLITE_FULL when the filesystem has no room for them.
int allocate(File* w, sqlite3_int64 offset, sqlite3_int64 length) {
  if (w->shm_fd < 0) {
    w->shm_fd = index_descriptor(w->db_path);
    if (w->shm_fd < 0) return SQLITE_IOERR_SHMOPEN;
  }
  for (;;) {
    if (::fallocate(w->shm_fd, 0, offset, length) == 0) return SQLITE_OK;
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT) return SQLITE_FULL;
    // A filesystem that cannot preallocate has no holes to fear from it
    // either way (network and FUSE filesystems run the catalog without WAL).
    if (errno == EOPNOTSUPP) return SQLITE_OK;
    return SQLITE_IOERR_SHMSIZE;
  }
}

// Whether the first region of an index, as mapped (null for a file too
// short to hold it), has a header that recovery ever wrote: SQLite resets
// the index it is the first to open to zeros past its first 3 bytes (or
// cuts it to them), and recovery, under the write lock, writes the header's
// second copy and then its first, each marked initialised. Both unmarked
// means nobody has rebuilt the index since it was reset.
bool ever_built(const volatile void* region0) {
  if (region0 == nullptr) return false;
  const auto* bytes = static_cast<const volatile unsigned char*>(region0);
  constexpr std::size_t kIsInit = 12;  // the header's "initialised" byte
  return bytes[kIsInit] != 0 || bytes[kHeaderSize + kIsInit] != 0;
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  File* w = of(f);
  const int rc = w->real->pMethods->xShmMap(w->real, region, size, extend, pp);
  const int os_error = errno;
  if (rc == SQLITE_IOERR_SHMSIZE && (os_error == ENOSPC || os_error == EDQUOT)) return SQLITE_FULL;
  // A connection that may only read the index (another user's, or one
  // opened to leave it alone) found it reset and not yet rebuilt: the
  // owner's process that reset it holds it open and is about to rebuild
  // it, or failed to. SQLite's own layer answers such a connection "cannot
  // initialise" only when no process holds the index open, and otherwise
  // trusts the header, which then refuses the read ("attempt to write a
  // readonly database"). The answer here is "cannot initialise" as well:
  // SQLite then reads the log itself into private memory, under the first
  // read mark held shared, and maps the index again before it relies on
  // that copy, going back to the shared index as soon as its header is
  // built (SQLite asks this again at every transaction). That copy is
  // sound while the shared index is unbuilt: no transaction is written or
  // copied back before recovery has built it, recovery counts nothing as
  // copied back, and copying back, which a log must have been before it is
  // started over, waits for that read mark's exclusive lock.
  if ((rc & 0xff) == SQLITE_READONLY && w->db_path != nullptr) {
    w->index_read_only = true;
    if (rc == SQLITE_READONLY && region == 0 && !ever_built(*pp)) {
      *pp = nullptr;
      return SQLITE_READONLY_CANTINIT;
    }
    return rc;
  }
  // Only a writable mapping (SQLITE_OK) can be stored into; a read-only one
  // answers SQLITE_READONLY and an absent region a null pointer.
  if (rc != SQLITE_OK || *pp == nullptr || w->db_path == nullptr) return rc;
  const int allocated = allocate(w, static_cast<sqlite3_int64>(region) * size, size);
  if (allocated != SQLITE_OK) *pp = nullptr;
  else if (region == 0) w->index0 = *pp;
  return allocated;
}

const sqlite3_io_methods kMethods = {
    3,          x_close,          x_read,        x_write,         x_truncate,    x_sync,
    x_file_size, x_lock,          x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device,   x_shm_map,        x_shm_lock,    x_shm_barrier,   x_shm_unmap,   x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* unix_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  File* w = of(f);
  w->base.pMethods = nullptr;
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
  w->real->pMethods = nullptr;
  w->db_path = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? name : nullptr;
  w->shm_fd = -1;
  w->writer_fd = -1;
  w->index_held = 0;
  w->index_shared = 0;
  w->shared_fd = -1;
  w->marks_taken = 0;
  w->index0 = nullptr;
  w->index_read_only = false;
  const int rc = unix_vfs->xOpen(unix_vfs, name, w->real, flags, out_flags);
  if (rc == SQLITE_OK && w->db_path != nullptr && (flags & SQLITE_OPEN_READWRITE) != 0) {
    // Owner-only whatever the catalog's mode: nobody but a writer needs it.
    // A connection that cannot open it (another user's) writes nothing and
    // leaves SQLite's own locks as they are.
    // Anything but a regular file at its name leaves the connection
    // without it, as another user's would be.
    if (auto writer = sys::open_regular(writer_lock_path(name), O_RDWR | O_CREAT, 0600)) w->writer_fd = writer->release();
  }
  // SQLite closes a file whose methods are set, also after a failed open.
  if (w->real->pMethods != nullptr) w->base.pMethods = &kMethods;
  return rc;
}

// SQLite sleeps through this between the tries of a transaction that
// waits for a lock on the WAL index, about ten seconds in all before it
// gives up with SQLITE_PROTOCOL. The states it waits out pass within
// microseconds (a writer between two steps of the index header), so a
// quarter of each pause serves them and a lock held for good is reported
// (STORE_BUSY, naming its holder) in a few seconds rather than ten.
int x_sleep(sqlite3_vfs* vfs, int micros) {
  auto* unix_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix_vfs->xSleep(unix_vfs, micros / 4);
}

// SQLite's unix layer truncates the index file it is the first to open
// (to 3 bytes) so that nothing of an old index is trusted, then grows it
// again. The truncation gives the index's blocks back to the filesystem,
// and on a full one they may not come back: another user can take them, and
// ext4 hands out the blocks a transaction freed only once its journal has
// committed. The next connection could then not allocate its index, and
// the catalog took no write at all, collection's included. The index is
// therefore cleared in place instead, past the same 3 bytes: SQLite finds
// the very bytes a truncation and its growth would have left, and the
// blocks stay the index's.
using Ftruncate = int (*)(int, off_t);
Ftruncate real_ftruncate = nullptr;

bool is_index(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = sys::path_readlink(link, target, sizeof target);
  return n > 4 && static_cast<std::size_t>(n) < sizeof target && std::string_view(target, n).ends_with("-shm");
}

int clear_index_in_place(int fd, off_t length) {
  struct ::stat st{};
  if (length != 3 || ::fstat(fd, &st) != 0 || st.st_size <= length || !is_index(fd)) return real_ftruncate(fd, length);
  static constexpr std::array<std::byte, 4096> kZeros{};
  for (off_t at = length; at < st.st_size;) {
    const auto part = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, kZeros.size()));
    // A hole in the index that finds no room takes the truncation after all.
    if (!sys::pwrite_all(fd, std::span(kZeros).first(part), static_cast<std::uint64_t>(at)))
      return real_ftruncate(fd, length);
    at += static_cast<off_t>(part);
  }
  return 0;
}

// SQLite's unix layer opens the catalog, its log, its index and its
// journal itself, the index from its shared-memory code, which no method of
// a file layer wraps; and a reader opens them read-only, which for a FIFO
// would wait for a writer that never comes. Every file it opens is
// therefore opened through this one call, as sys::open_regular opens a
// store's file: never waited on and never through a link at its name, and
// refused unless it is a regular file. A folder opened read-only (the one
// holding the catalog, which SQLite syncs) and /dev/null (which it places
// on descriptors 0 to 2 when they are closed) are what they should be too.
// The refusal of a file of another kind is kept for the thread's caller
// (take_refused_kind): SQLite itself only says it could not open a file.
thread_local std::optional<std::string> refused_kind;

// Keeps why `path` was refused; nothing is kept when memory runs out, as no
// exception may cross SQLite's frames.
void refuse_kind(const char* path, mode_t mode) noexcept {
  try {
    refused_kind = sys::wrong_kind(path, mode, "a regular file").message;
  } catch (...) {
    refused_kind.reset();
  }
}

int open_as_its_kind(const char* path, int flags, int mode) {
  if (std::strcmp(path, "/dev/null") == 0) return sys::open(path, flags, static_cast<mode_t>(mode)).release();
  const bool reading = (flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0;
  // Beneath the store root, from the root's descriptor with no link
  // followed, and written only where it is the owner's with one link.
  const int fd = sys::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, static_cast<mode_t>(mode)).release();
  struct ::stat st{};
  if (fd < 0) {
    const int failed = errno;
    if ((failed == ELOOP || failed == ENXIO || failed == EISDIR || failed == ENODEV) && sys::path_lstat(path, &st) == 0 &&
        !S_ISREG(st.st_mode) && !(reading && S_ISDIR(st.st_mode)))
      refuse_kind(path, st.st_mode);
    errno = failed;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || (reading && S_ISDIR(st.st_mode))) return fd;
  refuse_kind(path, st.st_mode);
  ::close(fd);
  errno = ENXIO;
  return -1;
}

int stat_call(const char* path, struct ::stat* st) { return sys::path_stat(path, st); }
int lstat_call(const char* path, struct ::stat* st) { return sys::path_lstat(path, st); }
int unlink_call(const char* path) { return sys::path_unlink(path); }
int access_call(const char* path, int mode) { return sys::path_access(path, mode); }
ssize_t readlink_call(const char* path, char* buf, size_t size) { return sys::path_readlink(path, buf, size); }
int mkdir_call(const char* path, mode_t mode) { return sys::path_mkdir(path, mode); }
int rmdir_call(const char* path) { return sys::path_rmdir(path); }

// SQLite names a database by the path it reaches when it follows every link
// on the way, and names its log, index and journal (and the writers' lock
// beside them) after that path. A link the store's owner puts in the
// catalog's place would lead all of them into a folder of whoever opens it.
// The folder is resolved as SQLite resolves it (a link above the store is
// its namer's), the catalog's own name kept as it is: its open, never
// through a link, then refuses what stands there.
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  auto* unix_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  // Beneath a store whose door is open, the name is the door's: the root's
  // path is not walked again (every open of these names goes through the
  // root's descriptor).
  try {
    if (const auto b = confine::beneath(name)) {
      const std::string& top = b->door->absolute();
      const std::string full = b->rel.empty() ? top : top == "/" ? top + b->rel : top + "/" + b->rel;
      if (full.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
      std::memcpy(out, full.c_str(), full.size() + 1);
      return SQLITE_OK;
    }
  } catch (...) {
    return SQLITE_NOMEM;
  }
  const std::string_view whole(name);
  const std::size_t slash = whole.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return unix_vfs->xFullPathname(unix_vfs, name, size, out);
  char folder[PATH_MAX + 1];
  const std::string_view above =
      slash == std::string_view::npos ? std::string_view(".") : slash == 0 ? std::string_view("/") : whole.substr(0, slash);
  if (above.size() > PATH_MAX) return SQLITE_CANTOPEN;
  std::memcpy(folder, above.data(), above.size());
  folder[above.size()] = '\0';
  const int rc = unix_vfs->xFullPathname(unix_vfs, folder, size, out);
  if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK) return rc;
  std::size_t len = std::strlen(out);
  const bool top = len == 1 && out[0] == '/';
  if (len + (top ? 0 : 1) + base.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  if (!top) out[len++] = '/';
  std::memcpy(out + len, base.data(), base.size());
  out[len + base.size()] = '\0';
  return SQLITE_OK;
}

sqlite3_vfs* make() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr) return nullptr;
  if (unix_vfs->iVersion >= 3 && unix_vfs->xGetSystemCall != nullptr) {
    real_ftruncate = reinterpret_cast<Ftruncate>(unix_vfs->xGetSystemCall(unix_vfs, "ftruncate"));
    if (real_ftruncate != nullptr)
      (void)unix_vfs->xSetSystemCall(unix_vfs, "ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(clear_index_in_place));
    // Every name SQLite hands the kernel goes through the base layer's
    // path calls, so that beneath a store root it is resolved from the
    // root's descriptor like every other name there.
    (void)unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_as_its_kind));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(stat_call));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(lstat_call));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(unlink_call));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "access", reinterpret_cast<sqlite3_syscall_ptr>(access_call));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "readlink", reinterpret_cast<sqlite3_syscall_ptr>(readlink_call));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "mkdir", reinterpret_cast<sqlite3_syscall_ptr>(mkdir_call));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "rmdir", reinterpret_cast<sqlite3_syscall_ptr>(rmdir_call));
  }
  static sqlite3_vfs layer = *unix_vfs;
  layer.szOsFile = static_cast<int>(kHeader) + unix_vfs->szOsFile;
  layer.zName = "morvelin-unix";
  layer.pAppData = unix_vfs;
  layer.xOpen = x_open;
  layer.xSleep = x_sleep;
  layer.xFullPathname = x_full_pathname;
  layer.pNext = nullptr;
  if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return nullptr;
  return &layer;
}

}  // namespace

std::optional<LogRefusal> take_refused_log() noexcept { return std::exchange(refused_log, std::nullopt); }
std::optional<std::string> take_refused_kind() noexcept { return std::exchange(refused_kind, std::nullopt); }
std::optional<RoomRefusal> take_refused_room() noexcept { return std::exchange(refused_room, std::nullopt); }

err::Refusal log_refusal(std::string_view step, const std::filesystem::path& catalog, const LogRefusal& log) {
  const std::string wal = sys::show(catalog.native() + "-wal");
  const std::uint64_t mib = (log.log_bytes + (1 << 20) - 1) >> 20;
  if (!log.readers.empty())
    return err::Refusal{
        err::Code::STORE_BUSY,
        fmt::format("{}: the catalog log {} has grown to {} MiB and cannot be emptied while its read marks are held "
                    "by {}, not the catalog's owner; {} MiB of the filesystem are left and the last {} MiB are kept "
                    "for collection and for emptying the log, so writes wait until the reader lets go",
                    step, wal, mib, log.readers, log.free_bytes >> 20, (log.kept_bytes + (1 << 20) - 1) >> 20)};
  return err::Refusal{err::Code::STORE_BUSY,
                      fmt::format("{}: the catalog log {} has grown to {} MiB and cannot be emptied while the catalog "
                                  "index {} is held by {}",
                                  step, wal, mib, sys::show(catalog.native() + "-shm"), index_holders(catalog.c_str()))};
}

err::Refusal room_refusal(std::string_view step, const std::filesystem::path& catalog, const RoomRefusal& room,
                          std::string_view cause) {
  return err::Refusal{err::Code::CAPACITY_EXHAUSTED,
                      fmt::format("{}{}{}: {} B of the filesystem are left and the last {} B are kept for collection "
                                  "while the store's reserve {} is missing",
                                  step, cause.empty() ? "" : ": ", cause, room.free_bytes, room.kept_bytes,
                                  sys::show(reserve::path(catalog.parent_path())))};
}

err::Result<void> room_for(const std::filesystem::path& catalog, std::uint64_t bytes, std::string_view step) {
  const int fd = index_descriptor(catalog.c_str());
  struct ::stat st{};
  const std::uint64_t size = sys::path_stat(catalog.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  switch (judge(Scene{catalog.c_str(), fd, log_state(fd), 0, size}, bytes)) {
    case Verdict::Go:
      return {};
    case Verdict::Full:
      return std::unexpected(room_refusal(step, catalog, *take_refused_room()));
    case Verdict::Busy:
      return std::unexpected(log_refusal(step, catalog, *take_refused_log()));
  }
  return {};
}

Collecting::Collecting() noexcept { ++collecting; }
Collecting::~Collecting() { --collecting; }

namespace testing {

LogBound::LogBound(std::uint64_t bytes) : before_(log_bound.exchange(bytes)) {}
LogBound::~LogBound() { log_bound.store(before_); }

}  // namespace testing

const char* name() noexcept {
  // Registered once, never unregistered: connections may be open until the
  // process ends. Without it (SQLite refused the registration) connections
  // use the default layer.
  static sqlite3_vfs* layer = make();
  return layer != nullptr ? layer->zName : nullptr;
}

}  // namespace morvelin_core::catalog::vfs
