// The store's own locks: waits that always end, and lock files nobody but
// the store's owner can hold.
//
// A flock needs only a descriptor, and a read-only one will do, so any
// file or folder another local user may open is within their reach: a
// store made under umask 022 is open for reading to everybody, its root,
// its namespaces and their fan-out folders included. A lock the owner's
// writers take must therefore either live where only the owner can open it
// (a lock file of mode 0600: `lock_file`, `try_lock_file`), or pass by a
// holder that does not act for the owner (`exclusive` says so, and a
// folder's lock is then gone past). Acting for the owner means running
// with the owner's user ids or root's, all of them (real, effective and
// saved): a process another user started keeps that user's real id even
// inside a set-user-id program.
//
// Every wait on another process ends: at once when every holder acting for
// the owner is stopped (SIGSTOP or a tracer), which releases nothing until
// resumed; otherwise within the lock wait bound (MORVELIN_LOCK_WAIT,
// `lock_wait_bound`); both refused STORE_BUSY naming the holders found as
// "pid N (command) of uid U". Holders are read from the kernel's lock
// table, where a flock is named by the process that took it; one no
// process in sight is named for (its taker ended after passing the
// descriptor on, or lives in another process-id namespace) counts as the
// owner's, unless this process sees every process (root in the initial
// namespace) and none acting for the owner has the file open.
//
// A lock file that only others hold (a descriptor kept from when an
// earlier program left it open to all) is replaced: its name is removed
// and a new file made, which no old descriptor reaches. Every taker checks
// after locking that the name still leads to its file, and the replacer
// waits until no process acting for the owner holds the old one, so two
// holders never both think they hold the lock.
//
// Readers' own locks (lease markers, the catalog's read marks) are not
// taken here. Stateless; every call may run on any thread.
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

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/catalog/lock.hpp"

namespace morvelin_core::catalog::store_lock {

// The user and group a store's files belong to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner of the store at `root` (the owner of the root folder, links
// followed); this process's effective ids when it cannot be examined.
Owner owner_of(const std::filesystem::path& root) noexcept;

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
// being the owner of /proc/N (the process's effective user); "another
// process" for none.
std::string names(std::span<const std::uint32_t> pids);

// ": held by {names}" for the processes other than this one that hold a
// flock on the file at `path` (opened without following a link and never
// waiting), those acting for `owner` first; empty when none can be seen:
// what a refusal for a live holder adds to its message.
std::string held_by(const std::filesystem::path& path, uid_t owner);

// How a wait for a lock ended, when it did not end in a refusal.
enum class Taken {
  Held,      // the lock is this descriptor's
  PassedBy,  // only processes that do not act for the owner hold it
};

// Takes the exclusive flock on `fd`, which holds the file or folder `path`
// of a store whose owner is `owner`, waiting as the header says; a lock
// that only this process holds (through another descriptor, for another
// thread's step of the same work) is waited out whatever the bound, as the
// catalog's own connections are. Refusals:
// STORE_BUSY "{step}: {path} is held by {holders}, stopped" at once when
// every holder acting for the owner is stopped; STORE_BUSY "{step}: {path}
// is held by {holders}; gave up after {n} s" at the bound; a failed flock
// classified under `step`; the bound's own refusal (NUMBER_RANGE) before
// anything waits.
err::Result<Taken> exclusive(int fd, const std::filesystem::path& path, std::string_view step, uid_t owner);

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

// Opens the lock file `path` (never through a link, never waiting on a
// special file), creating it with mode 0600 and giving it to `owner` where
// this process is another user (root); a file of the owner's left open to
// others is narrowed to 0600. Refusals classified under `step`; anything
// but a regular file is refused IO_FAILED "{step}: {path} is not a regular
// file".
err::Result<sys::Fd> open_file(const std::filesystem::path& path, std::string_view step, Owner owner);

// Opens the lock file `path` (open_file) and takes its exclusive lock
// (exclusive): again on the file that took its place when it was replaced
// meanwhile, and on a new one when only others hold it. The refusals of
// those two.
err::Result<sys::Fd> lock_file(const std::filesystem::path& path, std::string_view step, Owner owner);
// The same without waiting for a holder acting for the owner: none while
// one holds it.
err::Result<std::optional<sys::Fd>> try_lock_file(const std::filesystem::path& path, std::string_view step,
                                                  Owner owner);

}  // namespace morvelin_core::catalog::store_lock
