// The store's own locks: waits that always end, on lock files nobody but
// the store's owner can open.
//
// A flock needs only a descriptor, and a read-only one will do, so any
// file or folder another local user may open is within their reach: a
// store made under umask 022 is open for reading to everybody, its root,
// its namespaces and their fan-out folders included, and a descriptor
// handed to a child hides its holder from the kernel's lock table. So no
// writer locks a folder, and every lock the owner's writers wait for is a
// file of the store's private lock folder `tmp/locks` (`lock_dir`): a
// folder of the owner's, mode 0700, made so before it ever has a name
// (another user never had a moment to open it). No earlier program made
// it, so no descriptor kept from an earlier time reaches a file in it, and
// its files are never replaced: one name is one file for good, and two
// processes never both hold its lock.
//
// Every wait on another process ends: at once when every holder is stopped
// (SIGSTOP or a tracer), which releases nothing until resumed; otherwise
// within the lock wait bound (MORVELIN_LOCK_WAIT, `lock_wait_bound`); both
// refused STORE_BUSY naming the holders found as "pid N (command) of uid
// U". Holders are read from the kernel's lock table, where a flock is named
// by the process that took it; one no process in sight is named for (its
// taker ended after passing the descriptor on) is never taken for stopped.
//
// The locks readers of other users share by design (recovery.lock, lease
// markers, the catalog's read marks) are not taken here; the judgement of
// their holders (`flock_holders`, `probe`) is. Stateless; every call may
// run on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/catalog/lock.hpp"

namespace morvelin_core::catalog::store_lock {

using Owner = owned::Owner;

// The owner of the store at `root`, as owned::of says.
inline Owner owner_of(const std::filesystem::path& root) noexcept { return owned::of(root); }

// Whether process `pid` acts for the user `owner`: all its user ids are
// the owner's, or all are root's.
bool acts_for(std::uint32_t pid, uid_t owner);

// The holders of flocks (shared or exclusive) on the file `key`, judged
// for `owner`; this process is only noted.
struct Holders {
  std::vector<std::uint32_t> owners;  // acting for the owner
  std::vector<std::uint32_t> others;  // every other process named as a holder
  bool unseen = false;                // a holder counted as the owner's that no process in sight is named for
  bool held = false;                  // the table lists some holder other than this process
  bool self = false;                  // this process holds it (another descriptor, another thread)
  bool any() const noexcept { return held; }
  // Held, and by nobody who acts for the owner.
  bool foreign() const noexcept { return held && owners.empty() && !unseen; }
};
Holders flock_holders(lock::Key key, uid_t owner);

// Every holder of `h` other than this process, those acting for the owner
// first.
std::vector<std::uint32_t> everyone(const Holders& h);

// True when some process acting for the owner holds the lock, every one of
// them is stopped, and no holder is out of sight: nothing will release the
// lock until somebody resumes them.
bool all_stopped(const Holders& h);

// Whether `fd` is still the file at `path` (not followed): a lock on a file
// whose name went to a new one keeps nobody out.
bool still_named(int fd, const std::filesystem::path& path);

// The two ends of a wait for any lock of the store's, STORE_BUSY: "{what}
// is held by {names(pids)}, stopped" when every holder is stopped, and
// "{what} is held by {names(pids)}; gave up after {n} s{after}" at the
// lock wait bound `bound`.
err::Refusal stopped_holders(std::string_view what, std::span<const std::uint32_t> pids);
err::Refusal gave_up(std::string_view what, std::span<const std::uint32_t> pids, std::chrono::milliseconds bound,
                     std::string_view after = {});

// "pid N (command) of uid U" for each of `pids`, joined by ", ", the user
// being the owner of /proc/N (the process's effective user); "pid N, which
// has ended (another process holds the lock through a descriptor it handed
// on)" for a pid the kernel's lock table names that no longer runs, and
// "pid N, which has just ended" for one it names no longer either;
// "another process" for none.
std::string names(std::span<const std::uint32_t> pids);

// ": held by {names}" for the processes other than this one that hold a
// flock on the file at `path` (opened without following a link and never
// waiting), those acting for `owner` first; empty when none can be seen:
// what a refusal for a live holder adds to its message.
std::string held_by(const std::filesystem::path& path, uid_t owner);

// A try of the exclusive flock on `fd` that never waits: the judgement of
// a liveness lock (a marker, a temporary, a flight), whose holder shows
// that the file is in use.
enum class Probe {
  Taken,    // free: this descriptor holds it now
  Live,     // a process acting for the owner holds it, or one out of sight
  Foreign,  // only processes that do not act for the owner hold it: nobody's work
};
std::expected<Probe, err::IoError> probe(int fd, uid_t owner);
// The same for the owner of the store at `root` (its root folder's: a
// folder below it may have been made by root).
std::expected<Probe, err::IoError> probe_in(const std::filesystem::path& root, int fd);

// Refuses a store root that a writer must not write into: the root, or a
// folder on its way, that another user could have prepared in a sticky
// folder its group or others may write, or that stands in a folder its
// group or others may write without the sticky bit. Such a folder is
// theirs to read, to hold locks in and to rename within, whatever it
// holds, so a store made or written there is theirs to keep the caller
// waiting on or to swap for one of their own. Judged by
// sys::open_store_way, for the user the word acts as in that store (root
// in another user's store for that user: it passes where the owner's own
// word passes), refused PERMISSION_DENIED "write Store at {root}: {entry}:
// a folder of uid {uid} in a sticky folder of uid {uid} that others may
// write is not written into (...)" or "write Store at {root}: {folder}: a
// folder of uid {uid} that others may write without the sticky bit is not
// written below (...)" before anything is made. With `parents` Make the missing
// levels of the root are made by that same walk, a level someone else
// made meanwhile judged as any is, and its other failures are classified
// under "create Store root {root}"; with Existing nothing is made, and a
// failure other than that refusal is left to the steps that follow. Every
// writer's way into a store calls it: a writer's registration and the
// rebuild lock (writer_markers), every lock of the owner's (open_lock_dir),
// and the words that make or change a store without either. Readers never
// do: reading another user's store is what sharing it is.
err::Result<void> writable_root(const std::filesystem::path& root, sys::Parents parents = sys::Parents::Existing);

// STORE_ERA for a store root that is no real folder. A symbolic link, which
// no word follows to a store: "{root} is a symbolic link to {folder}, not a
// real Store directory; name {folder} itself", the folder it leads to with
// every link on the way resolved (without the advice where it leads to no
// folder, and the link's own text where it leads nowhere). Anything else:
// "{root} is not a real Store directory".
err::Refusal not_a_real_root(const std::filesystem::path& root);

// The store's private lock folder, `tmp/locks` under `root`.
std::filesystem::path lock_dir(const std::filesystem::path& root);

// Who takes a lock of the private lock folder. A writer's way in is
// judged by writable_root, unless the writer judged it itself just before
// (a writer's registration does, before it makes its markers folder: its
// walk from / to the root stands for this one); a reader's lock (the holds
// of readers acting for the owner: the owner's own, and root's) is not,
// since reading the store works wherever it sits, a sticky folder of
// others included.
enum class Taker { Writer, Judged, Reader };

// Opens the private lock folder of the store at `root` (for a Writer, a
// root writable_root refuses is refused first), making it when absent:
// under a temporary name in `tmp`, mode 0700, given to the owner where this
// process is another user (root), then renamed into place without
// replacing anything. A `tmp/locks` that is anything but a folder of the
// owner's with mode 0700 is never used: PERMISSION_DENIED "{step}: {path}
// is not the store's private lock folder (a folder of uid {owner}, mode
// 0700, only)". Other failures classified under `step`.
err::Result<sys::Fd> open_lock_dir(const std::filesystem::path& root, std::string_view step,
                                   Taker taker = Taker::Writer);

// Opens the lock file `name` (one path segment) of the store at `root`'s
// private lock folder, creating it with mode 0600 (given to the owner where
// root makes it) unless `create` is false (then none when it is absent).
// Anything but a regular file is refused IO_FAILED "{step}: {path} is not
// a regular file"; a file that is not the owner's (left by an earlier
// program of root's, or a hard link to another user's file) PERMISSION_DENIED
// "{step}: {path} is a file of uid {uid} in the store of uid {owner}, which
// its words neither use nor give away: the store's owner removes it"; the
// folder's refusals as open_lock_dir's.
err::Result<std::optional<sys::Fd>> open_file(const std::filesystem::path& root, std::string_view name,
                                              std::string_view step, bool create = true, Taker taker = Taker::Writer);

// Opens the lock file `name` (open_file) and takes its exclusive flock,
// waiting as the header says; a lock that only this process holds (through
// another descriptor, for another thread's step of the same work) is
// waited out whatever the bound. Refusals: STORE_BUSY "{step}: {path} is
// held by {holders}, stopped" at once when every holder is stopped;
// STORE_BUSY "{step}: {path} is held by {holders}; gave up after {n} s" at
// the bound; the bound's own (NUMBER_RANGE) before anything waits; a failed
// flock classified under `step`.
err::Result<sys::Fd> lock_file(const std::filesystem::path& root, std::string_view name, std::string_view step);
// The same with the shared flock, which waits only for exclusive holders.
err::Result<sys::Fd> share_file(const std::filesystem::path& root, std::string_view name, std::string_view step,
                                Taker taker = Taker::Writer);
// The exclusive flock without waiting: none while another holder has it.
err::Result<std::optional<sys::Fd>> try_lock_file(const std::filesystem::path& root, std::string_view name,
                                                  std::string_view step);

}  // namespace morvelin_core::catalog::store_lock
