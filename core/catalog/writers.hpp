// Who may lock what on a store: the recovery lock's file, its lock kinds,
// and whether a store was opened to other users.
//
// Three locks keep maintenance (rebuild, collection, reclaim) apart from
// the rest. Writers register with a shared flock on `tmp/locks/writers.lock`,
// a file of the store's private lock folder that no other user can open
// (store_lock.hpp), and maintenance takes it exclusively: so only the
// owner's (or root's) maintenance ever keeps a writer waiting, and that
// wait ends as every store lock's does, at once when the holder is
// stopped. The holds of readers acting for the owner share
// `tmp/locks/readers.lock`, of the same folder, which maintenance takes
// exclusively as well. Readers' holds of any user share
// `tmp/writers/recovery.lock`, which maintenance takes exclusively only on
// a store prepared for readers, the one kind where another user can take a
// hold; a writer never touches it, so nothing another user holds there
// reaches a writer. Whether a store is prepared is settled under the
// writers' lock: a preparation shares it, maintenance holds it.
// Unprepared, maintenance looks at no file another user could open, so no
// descriptor another user kept from an earlier program (the file was once
// readable by all, and narrowing its mode reaches no open descriptor)
// keeps it out; a preparation puts a new recovery.lock in place before any
// other user may take a hold. Another user's hold on a prepared store
// keeps maintenance out by design: it never waits, and refuses STORE_BUSY
// at once naming the holders (live_holders).
//
// On recovery.lock holds take a shared open-file-description record lock,
// maintenance an exclusive one. Only an exclusive lock can keep a hold
// out, and it needs the file open for writing, which only the store's
// owner can do: the file is 0600, or 0644 on a store prepared for readers,
// whose holds open it read-only.
//
// Older programs lock the same file with flock, so each side also takes the
// flock of its kind after the record lock: maintenance without waiting, a
// hold waiting only for an exclusive flock that provably the store's
// owner or root took (an older program's maintenance). A flock needs only
// a descriptor, so anyone who may open the file could hold it, and the
// holder's process owner proves nothing (it may since have executed a
// set-user-id program): the proof is a file nobody else may open, held by
// a process of the owner or root, or a holder acting for the owner whose
// own descriptor was opened for writing, which this process may check
// where it may look at the holder's descriptors. Any other exclusive flock
// is passed by. So is an exclusive record lock that a process not acting
// for the owner holds (a plain POSIX one, which no program of this store
// takes), or one whose holder no process this one may look at shows (held
// through a descriptor sent over a unix socket and closed, say), while the
// hold has the shared flock: one of the two kinds is always held. Both
// kinds held so are passed by, and the file replaced, only when no holder
// can act for the owner, which for a holder no process shows only root in
// the initial process-id namespace can tell: it would see any other. A
// hold waiting for maintenance that is stopped is refused at once.
//
// Stateless; every call may run on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::catalog {

// Opens the recovery lock file at `path` without following a link,
// creating it (0600) when absent: read-write, or read-only when `reader`
// and the file may not be written (another user's hold on a store prepared
// for readers). A file of the caller's own gets the mode its store asks for
// (0600, or 0644 when prepared for readers); one left open to others for
// writing by an earlier program is replaced by a new file of that mode
// instead, once no process acting for the owner has it open, as a
// narrowing would leave others' descriptors open for writing. Refusals classified under
// "open recovery lock".
err::Result<sys::Fd> open_recovery_lock(const std::filesystem::path& path, bool reader = false);

// Opens the recovery lock file at `path` (open_recovery_lock) and takes its
// shared lock (share_recovery_lock), again on the file that took its place
// when it was replaced meanwhile: a lock on a file the path no longer names
// keeps nobody out. When both kinds of lock are held exclusively by
// processes that do not act for the owner (possible only through a
// descriptor opened while the file was open to all), the owner replaces the
// file as open_recovery_lock does, rather than waiting. The refusals of
// those two.
err::Result<sys::Fd> share_recovery_lock_at(const std::filesystem::path& path, bool reader = false);

// The lock wait bound: MORVELIN_LOCK_WAIT seconds (0 to 86400; 600 when
// unset), for the recovery lock and for the catalog's own locks alike. Any
// other setting, empty included, is refused NUMBER_RANGE before anything
// waits.
err::Result<std::chrono::milliseconds> lock_wait_bound();

// Whether `Store::prepare_readers` opened the store at `root` to other
// users: its `tmp/leases` is a sticky directory that everybody may write.
bool prepared_for_readers(const std::filesystem::path& root);

// The owner's readers' lock of the store at `root`, `tmp/locks/readers.lock`
// (store_lock.hpp: a file no other user can open), held shared, waiting
// as store_lock::share_file does (step "share readers lock"), where this
// process acts for the store's owner (its effective user is the owner or
// root); none for another user, whose hold shares the recovery lock alone.
err::Result<std::optional<sys::Fd>> share_readers_lock(const std::filesystem::path& root);

// What `Store::prepare_readers` holds while it opens the store at `root` to
// readers of other users: `tmp/locks/readers-preparation.lock`
// exclusively (one preparation at a time) and the writers' lock shared (no
// maintenance meanwhile: whether the store is prepared stays the same
// through every maintenance run), each waiting as store_lock's locks do,
// under the step "lock readers preparation".
struct ReadersPreparation {
  sys::Fd one;
  sys::Fd writers;
};
err::Result<ReadersPreparation> lock_readers_preparation(const std::filesystem::path& root);

// The recovery lock of the store at `root` as a preparation for readers
// leaves it, to be called under lock_readers_preparation before
// `tmp/leases` is opened to others: on a store not prepared yet, a new
// empty file of mode 0644, the owner's, in place of whatever file was
// there, so that no descriptor of the old one (another user's, kept from
// an earlier program) reaches the lock readers share from now on; on a
// prepared store, the file open_recovery_lock opens. Refusals classified
// under "open recovery lock".
err::Result<sys::Fd> recovery_lock_for_readers(const std::filesystem::path& root);

}  // namespace morvelin_core::catalog
