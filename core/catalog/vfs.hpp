// The file layer under every catalog connection: SQLite's own unix layer
// with the shared-memory index ("-shm") allocated before it is used.
//
// SQLite grows the WAL index by writing one byte at the end of each 4 KiB
// page and then maps the file shared. On a filesystem whose blocks are
// smaller than a page (small ext4 volumes use 1 KiB blocks) that leaves
// holes inside the mapping, and once the disk fills up the first store into
// a hole can only be answered with SIGBUS, in every process that maps the
// index. Here each region SQLite maps writable is allocated in full
// (fallocate) before SQLite may touch it, so a full disk is a SQLITE_FULL
// from the map call, which refuses the statement as CAPACITY_EXHAUSTED; a
// failed extension that SQLite reports as a shared-memory size error with
// ENOSPC behind it is turned into SQLITE_FULL as well. The index that SQLite
// resets when it is the first to open it is cleared in place rather than
// truncated, so that its blocks stay its own on a full filesystem.
//
// The writers' own locks (the WAL write, checkpoint and recovery locks)
// are taken on the owner-only file `writer_lock_path` as well as on the
// index, so that a read lock which any reader of the index can place never
// stops a writer; where such a read lock keeps SQLite's exclusive lock on
// the index out, the writer holds the index's bytes shared instead, so that
// no other program that follows SQLite's locking starts writing beside it
// once the reader lets go; see x_shm_lock.
//
// Readers that hold the index's read marks keep the log from being copied
// back and started over; a writer that finds the log grown beyond a bound
// (64 MiB) while a process of the catalog's owner holds a mark is refused.
// Another user's marks are named once on standard error (a DEGRADED line)
// and let the log grow past the bound, but never into the filesystem's last
// room: a write that finds less free than 8 MiB plus what copying the log
// back would add to the catalog is refused too, unless it is collection's
// (see Collecting), which frees room and needs some.
//
// That room and the store's reserve (reserve.hpp) are judged in one place
// for every write of the owner's, as the catalog writes take the write lock
// and as the bytes of new objects are written (room_for): while the reserve
// is missing or short, the owner's writes also leave what it lacks free,
// and the judgement makes it again first wherever there is room for it.
//
// Read marks that say "not used" are set without their exclusive lock when
// only shared locks stand in the way (see take_free_mark), so that readers
// who hold every mark without reading never stop a transaction that needs
// one; and SQLite's pauses between tries on the index are a quarter of its
// own (x_sleep).
//
// A connection that may only read the index (another user's reader, or one
// opened to leave the index alone) is never refused for the owner's process
// that reset the index and has not rebuilt it yet: it reads the log into
// private memory itself, as SQLite does where nobody holds the index open;
// and a header it read torn is read again, within SQLite's bound of tries,
// rather than taken for one that nobody will rebuild (see x_shm_map and
// x_shm_lock).
//
// Everything else is forwarded unchanged. The layer is registered once per
// process on first use and never made SQLite's default; it keeps no state
// beyond each open file's own descriptor of its index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::catalog::vfs {

// The registered layer's name, for sqlite3_open_v2. Thread-safe.
const char* name() noexcept;

// The file beside a catalog on which its writers exclude each other: the
// catalog path followed by this suffix, mode 0600, empty.
inline constexpr std::string_view kWriterLockSuffix = "-writer.lock";
std::string writer_lock_path(const char* db_path);

// The processes other than this one that hold one of the writers' locks
// (the WAL write, checkpoint and recovery locks) through the writer lock
// file of `db_path`, found through their descriptors: the kernel's lock
// table names no process for the open-file-description locks taken there.
// Only processes whose descriptors this process may look at are found; none
// are looked for while the table shows no such lock on the file.
std::vector<std::uint32_t> writer_lock_holders(const char* db_path);
// Whether a connection of this process holds one of those locks.
bool writer_lock_held_here(const char* db_path);

// The writer holding the write lock (through the writer lock file), then
// the processes holding a lock on the WAL index of `db_path` that a writer
// may wait for (SQLite's lock bytes before the connection lock), as
// lock::process_names names them; "another process" when none can be told.
std::string index_holders(const char* db_path);

// The room a log that readers keep from being emptied leaves free on its
// filesystem for collection, and for copying the log back once they let go
// (on top of what that copy adds to the catalog file): 8 MiB.
inline constexpr std::uint64_t kRoomFloor = std::uint64_t{8} << 20;

// Why the last write on this thread was refused for the log's sake: the log
// (the catalog's "-wal") had outgrown its bound, and no checkpoint could
// empty it while the index's read marks were held.
struct LogRefusal {
  std::uint64_t log_bytes = 0;
  // Empty when a process of the catalog's owner held a mark. Otherwise the
  // readers of other users who held them, each "pid N (command) of uid U"
  // (as lock::process_names names a process), and the room: the filesystem
  // had `free_bytes` left where `kept_bytes` are kept.
  std::string readers;
  std::uint64_t free_bytes = 0;
  std::uint64_t kept_bytes = 0;
};
// The refusal of the last write on this thread that was refused for the
// log's sake, once (taking it clears it); none when none was, or when a
// write went ahead since. The refusal reaches SQLite's caller as
// SQLITE_PROTOCOL.
std::optional<LogRefusal> take_refused_log() noexcept;
// STORE_BUSY under `step` for that refusal of a write to `catalog`: the log
// and the readers named, with the room left and kept when they are another
// user's, or the index's holders when the owner's.
err::Refusal log_refusal(std::string_view step, const std::filesystem::path& catalog, const LogRefusal& log);

// Why the last file SQLite opened on this thread for a catalog was refused
// for its kind (the catalog, its log, index or journal a FIFO, a folder, a
// link, a device or a socket, each opened without waiting and refused
// before use): "{path} is a FIFO, not a regular file"; taken once, like
// take_refused_log. SQLite itself reports it as a file it cannot open.
std::optional<std::string> take_refused_kind() noexcept;

// Why the last write on this thread was refused for the reserve's sake:
// the store's reserve was missing or short and the filesystem had
// `free_bytes` left, less than the write and `kept_bytes` (what the reserve
// lacked). Taken like take_refused_log; it reaches SQLite's caller as
// SQLITE_FULL ("database or disk is full").
struct RoomRefusal {
  std::uint64_t free_bytes = 0;
  std::uint64_t kept_bytes = 0;
};
std::optional<RoomRefusal> take_refused_room() noexcept;
// CAPACITY_EXHAUSTED "{step}: {cause}: {free} B of the filesystem are left
// and the last {kept} B are kept for collection while the store's reserve
// {path} is missing" (without ": {cause}" when `cause` is empty).
err::Refusal room_refusal(std::string_view step, const std::filesystem::path& catalog, const RoomRefusal& room,
                          std::string_view cause = {});

// The judgement of room for `bytes` more that a process is about to write
// beside the catalog `catalog` (the bytes of a new object, before each
// chunk goes to its temporary): refused room_refusal while they would cut
// into what the store's reserve lacks, log_refusal while they would cut
// into the log's floor under other users' readers (after waiting a second
// for them, as a catalog write does) or while a process of the owner keeps
// the log beyond its bound. A process of another user keeps no room for the
// reserve. Thread-safe.
err::Result<void> room_for(const std::filesystem::path& catalog, std::uint64_t bytes, std::string_view step);

// While one lives, the catalog writes of this thread may take the room the
// log leaves free (kRoomFloor): collection's, which must run on a nearly
// full filesystem, as it is what frees room there. Nests; not movable.
class Collecting {
 public:
  Collecting() noexcept;
  ~Collecting();
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;
};

namespace testing {

// Sets the log's bound (64 MiB) to `bytes` for every connection of the
// process while the guard lives, so that a test need not write that much.
class LogBound {
 public:
  explicit LogBound(std::uint64_t bytes);
  ~LogBound();
  LogBound(const LogBound&) = delete;
  LogBound& operator=(const LogBound&) = delete;

 private:
  std::uint64_t before_;
};

}  // namespace testing

}  // namespace morvelin_core::catalog::vfs
