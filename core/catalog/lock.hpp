// Waiting out the catalog's file locks.
//
// Many processes write one catalog file. A fixed busy time-out would either
// fail a healthy writer that is merely slow or hang behind one that will
// never finish, so the busy handler decides by looking at who holds the
// lock: it keeps retrying with short sleeps (1 ms at first, never more than
// 64 ms per call) as long as some holder can still release it, and gives up
// as soon as every holder is a stopped process (SIGSTOP or a tracer stop),
// which releases nothing until resumed. Giving up makes SQLite return its
// busy error to the waiting statement, which the caller reports as
// STORE_BUSY naming the holders (see Verdict).
//
// The write lock is held through the catalog's owner-only writer lock file
// (see vfs.hpp) with an open-file-description lock, for which the kernel's
// lock table names no process: its holders are found through their
// descriptors, which only processes this one may look at show (its own
// user's, or every one for root). Other holders are read from the kernel's
// lock table, so only processes in the caller's process-id namespace are
// visible. A holder that cannot be seen (or judged) keeps the handler
// waiting, but no statement waits longer than the lock wait bound
// (MORVELIN_LOCK_WAIT), whatever it could not see. Locks held by other
// connections of the calling process are waited out with sleeps only.
//
// The handler is bound to its connection (the Watch below), so it always
// inspects the file of the statement that waits, whichever thread runs it.
// Everything here is stateless apart from the Watch, which the connection
// owns and only its one user thread touches.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace morvelin_core::catalog::lock {

// Why the busy handler last gave up, and whom it found holding the lock.
struct Verdict {
  enum class Why {
    None,     // it has not given up (or the verdict was taken)
    Stopped,  // every holder it found is stopped
    Bound,    // the lock wait bound ran out
  };
  Why why = Why::None;
  std::vector<std::uint32_t> holders;  // the writer lock's holders first; empty when none could be seen
};

// What one connection's busy handler watches.
struct Watch {
  std::filesystem::path catalog;  // the catalog file; its "-shm" and writer lock file are watched too
  // True when the journal mode in force is not WAL: readers' shared locks
  // then block a writer's commit, so a stopped reader can hang a writer as
  // surely as a stopped writer, and holders of read locks count as well.
  bool readers_block = false;
  // The longest one statement waits for locks (MORVELIN_LOCK_WAIT).
  std::chrono::milliseconds bound = std::chrono::seconds(600);

  // Kept by the handler between its calls for one statement.
  std::chrono::steady_clock::time_point since{};      // when the statement's wait began
  std::chrono::steady_clock::time_point next_look{};  // when the holders are looked at next
  Verdict verdict;                                    // set when the handler gives up
  bool own_holder = false;  // past the bound, and only this process's own connection holds the write lock
  int unseen_looks = 0;     // past the bound, the looks in a row that found no holder at all
};

// Identity of a locked file: device number and inode.
struct Key {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Key&) const = default;
};

// The key of the file `st` describes.
inline Key key_of(const struct ::stat& st) noexcept {
  return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Installs `busy` as the busy handler of `db`, bound to `watch`, which must
// outlive the connection. Returns SQLite's result code.
int wait_for_live_holders(sqlite3* db, Watch* watch) noexcept;

// The busy handler: `watch` is the connection's Watch, `count` the number of
// earlier calls for this statement (0 starts its wait). Returns 0 (give up)
// when the holders cannot release (looked at once the wait has lasted
// kFirstLook and then every kLookEvery, as finding the writer lock's
// holders reads every process's descriptors) or once the watch's bound has
// passed since the first call (unless the one holder is another connection
// of this process), leaving the verdict in the watch; else sleeps
// busy_sleep(count) and returns 1.
int busy(void* watch, int count) noexcept;
inline constexpr std::chrono::milliseconds kLookEvery{250};
// The first look comes once a wait has lasted this long: a lock others
// contend for is most often let go within it, and a look reads the kernel's
// lock table and, for the writer lock, every process's descriptors, which
// waiters that looked at every failed try spent most of their time on. A
// bound that has passed still looks at once.
inline constexpr std::chrono::milliseconds kFirstLook{20};

// The verdict the busy handler left in `watch`, taken (the watch's is reset);
// Why::None when it has not given up since the last take.
Verdict take_verdict(Watch& watch) noexcept;

// The wait before the next try after `count` earlier calls:
// min(max(count, 1), 64) ms, so a short conflict costs little and a long
// one polls no more often than every 64 ms.
std::chrono::milliseconds busy_sleep(int count) noexcept;

// The pauses of a wait that polls a lock another process holds: 1 ms at
// first, doubling up to 64 ms, so a short hold costs little and a long one
// few wake-ups. One per wait.
class Backoff {
 public:
  void pause() noexcept;

 private:
  int ms_ = 1;
};

// True when every process holding a lock that blocks a writer of `catalog`
// is stopped, confirmed by a second reading of the lock table (and of the
// writer lock's holders) that finds no other holder. Write locks always
// count, the writers' locks on the catalog's writer lock file among them;
// read locks only when `readers_block`. False whenever the table cannot be
// read or no holder can be seen.
bool holders_cannot_release(const std::filesystem::path& catalog, bool readers_block);

// The processes other than this one that hold a lock keeping a writer of
// `catalog` out, as far as they can be seen: the holders of the writers'
// locks on its writer lock file first (vfs::writer_lock_holders), then those
// of POSIX write locks on the catalog and its "-shm" (and of read locks when
// `readers_block`), each once.
std::vector<std::uint32_t> blocking_holders(const std::filesystem::path& catalog, bool readers_block);

// (device, inode) of the catalog file and of its "-shm" file, links
// followed; a file that does not exist or cannot be examined has no key.
std::vector<Key> lock_keys(const std::filesystem::path& catalog);

// The kernel's lock table as of now, for every question put to it here:
// the union of two readings of /proc/locks or more, each line without its
// leading number (its place when shown), in the order first shown, a line
// one reading shows n times n times. The kernel hands the table out a page
// at a time and a reading can pass by a line when the table changes
// between two pages, so one reading can miss a lock held all the while;
// the union misses it only if every reading does. A lock in the union may
// have come or gone while it was read: each judgement taken on the table
// says why a lock it shows that is no longer held leads it nowhere unsafe.
// Nothing when the table cannot be read.
std::optional<std::string> table_now();

// The processes other than `self` that hold a POSIX write lock on one of
// `keys`, one entry per matching line of the kernel's lock table `table`
// (the text of /proc/locks, or table_now's), in line order. Blocked
// waiters ("->" lines), flock and open-file-description locks, read locks
// and lines of any other shape never count.
std::vector<std::uint32_t> write_holders(std::string_view table, std::uint32_t self,
                                         std::span<const Key> keys);

// As write_holders, with POSIX read locks counted too when `readers_too`.
std::vector<std::uint32_t> lock_holders(std::string_view table, std::uint32_t self,
                                        std::span<const Key> keys, bool readers_too);

// The processes other than `self` that hold an exclusive flock on the file
// `key`, as `lock_holders` reads the table (flock lines instead of POSIX
// ones; shared flocks never count).
std::vector<std::uint32_t> flock_writers(std::string_view table, std::uint32_t self, Key key);
// flock_writers on the kernel's current table (table_now); empty when it
// cannot be read.
std::vector<std::uint32_t> flock_writers_now(Key key);
// The processes that hold a flock of either kind on the file `key` in the
// kernel's current table (table_now), this one included, in line order (0
// for a holder the table names no process of this namespace for); empty
// when it cannot be read.
std::vector<std::uint32_t> flock_holders_now(Key key);
// Whether the kernel's current table names process `pid` as the holder of
// any flock (true when it cannot be read): a process that ended with its
// locks its own is named by none, one whose lock lives on in a descriptor
// it handed on still is.
bool names_a_flock(std::uint32_t pid);
// The holders of exclusive locks of `kind` ("POSIX", "FLOCK" or "OFDLCK")
// on the file `key` in the kernel's current table, this process's own left
// out; an open-file-description lock names no process and is listed as 0.
// Empty when the table cannot be read.
std::vector<std::uint32_t> writers_now(std::string_view kind, Key key);

// True when process `pid` is one of user `uid`'s: its real, effective and
// saved user ids (from /proc/<pid>/status) are all `uid`. A process another
// user started and that then executed a set-user-id program keeps that
// user's real id, and so is not. False when the status cannot be read.
bool of_user(std::uint32_t pid, uid_t uid);

// Visits the descriptors that process `pid` has open on the file `file`
// (device and inode), giving `visit` the text of each one's
// /proc/<pid>/fdinfo entry (its open flags and the locks held through it);
// stops at the first for which `visit` returns true, and returns whether one
// did. False wherever this process may not look at the other's descriptors
// (another user's, unless this one is root).
bool any_descriptor(std::uint32_t pid, Key file, const std::function<bool(std::string_view fdinfo)>& visit);

// The processes (this one included) that hold an open-file-description
// lock of `type` ("WRITE", or "READ") overlapping bytes [first, last] of
// the file `file`, found through their descriptors' fdinfo: the kernel's
// lock table names no process for such a lock. Only processes whose
// descriptors this process may look at are found.
std::vector<std::uint32_t> ofd_holders(Key file, std::string_view type, std::uint64_t first, std::uint64_t last);
// Whether process `pid` is one of ofd_holders(file, type, first, last).
bool holds_ofd(std::uint32_t pid, Key file, std::string_view type, std::uint64_t first, std::uint64_t last);

// The processes other than this one whose descriptors of `file` this
// process may look at, each once, in the order /proc lists them.
std::vector<std::uint32_t> openers(Key file);

// True when this process may look at the descriptors of every process that
// could hold a lock, so that a lock whose holder ofd_holders does not find
// is held through a descriptor that no process has in its table (one in
// flight over a unix socket): this process is in the initial process-id
// namespace, whose /proc lists every process of the machine, those of other
// namespaces included; process 1 is listed (a /proc that hides other users'
// processes does not list it to them); and every listed process's
// descriptors may be read, which takes root's privilege (a process that
// ends meanwhile holds nothing).
bool sees_every_process();

// "pid N (command)" for each of `pids`, joined by ", ", the command read
// from /proc/<pid>/comm (left out when it cannot be read); "another
// process" for none.
std::string process_names(std::span<const std::uint32_t> pids);

// True when /proc/<pid>/stat shows the state "T" or "t" (stopped by a
// signal or under a tracer); false when it cannot be read or shows any
// other state.
bool stopped(std::uint32_t pid);

// The state judgement of `stopped` applied to the text of a stat file: the
// first field after the last ")" must be exactly "T" or "t".
bool stat_says_stopped(std::string_view stat_text);

}  // namespace morvelin_core::catalog::lock
