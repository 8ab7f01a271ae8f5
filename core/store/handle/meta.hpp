// Metadata holds: how a process that reads stored objects, or writes a
// derived output, outside a catalog operation keeps collection away.
//
// A hold is an empty marker `tmp/leases/<kind>-<pid>-<stamp>.lease` that its
// owner keeps exclusively flock'ed, plus shared locks for the hold's whole
// life: on the owner's readers' lock `tmp/locks/readers.lock` when it acts
// for the store's owner, and on the store's recovery lock
// `tmp/writers/recovery.lock` (all that another user's hold can open).
// Rebuild and collection need the readers' lock exclusively, and the
// recovery lock too on a store prepared for readers (the only store where
// another user can take a hold), so they cannot run while any hold lives;
// the marker's lock tells every other process
// that its owner is alive (the kernel drops it when the owner dies). A
// marker appears in `tmp/leases` already locked, so the reaper, which
// removes every marker whose lock it can take, never takes a hold being
// born for a dead one.
//
// Ownership and threads: a `Meta` is immutable (paths only); copy it freely
// and use it from any thread. A `Hold` belongs to the code that acquired it
// and is never copied; release it exactly once with `std::move(h).release()`.
// A hold dropped without release prints a DEGRADED line on standard error
// and leaves its marker, unlocked, for the next `reap_holds`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/base/values/err.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::store {
class Store;
}

namespace morvelin_core::meta {

// Longest hold kind, in bytes.
inline constexpr std::size_t kKindMax = 128;

class Hold {
 public:
  Hold(Hold&& o) noexcept;
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Unless released: writes "DEGRADED lease-dropped-unreleased hold={id}
  // kind={kind} — row retained until owner-death reap" and a line feed to
  // standard error (write(2), never throws), then closes its descriptors.
  // The marker stays for the reaper.
  ~Hold();

  // "{kind}-{pid}-{stamp}": the marker's name without ".lease".
  const std::string& id() const noexcept { return id_; }
  const std::string& kind() const noexcept { return kind_; }
  const std::filesystem::path& marker() const noexcept { return marker_; }

  // Success while the hold has its marker descriptor and the marker path
  // still names that very file; LEASE_REVOKED "lease {id:?} is absent"
  // otherwise (someone removed it).
  err::Result<void> still_registered() const;

  // Removes the marker and ends the hold (every lock released). The marker
  // already gone (or replaced by another file): LEASE_REVOKED "lease {id:?}
  // is absent"; another removal failure: IO_FAILED "remove lease marker:
  // {error}". A failed release drops the hold unreleased, DEGRADED line
  // included.
  err::Result<void> release() &&;

 private:
  friend class Meta;
  Hold(std::string id, std::string kind, std::filesystem::path marker, sys::Fd dir, sys::Fd marker_fd,
       sys::Fd readers_fd, sys::Fd recovery_fd) noexcept;
  // Closes the descriptors; prints the DEGRADED line unless released.
  void end() noexcept;

  std::string id_;
  std::string kind_;
  std::filesystem::path marker_;
  sys::Fd dir_;          // the lease folder, reached once from the root: the marker's name is judged and removed here
  sys::Fd marker_fd_;    // exclusive flock on the marker; closed once released
  sys::Fd readers_fd_;   // shared flock on the owner's readers' lock; none for another user's hold
  sys::Fd recovery_fd_;  // shared locks on the recovery lock
  bool released_ = false;
  bool ended_ = false;     // descriptors closed (released or dropped)
};

class Meta {
 public:
  // The metadata of `store`: validates its verification index, creates
  // `tmp/leases` ("mkdir lease markers") and `tmp/writers` ("mkdir writer
  // markers"), and runs the derived-row schema upgrade on the index's kept
  // connection. Directories already made stay when a later step fails.
  static err::Result<Meta> open(const store::Store& store);
  // The same for a process that only takes read holds: the verification
  // index is validated and the marker directories made, but the derived-row
  // schema, which only writers of derived outputs use, is neither read nor
  // upgraded.
  static err::Result<Meta> for_reads(const store::Store& store);

  // Adds the column `open_session` to morvelin_derived_transactions and the
  // table morvelin_derived_parts where missing, in one BEGIN IMMEDIATE
  // transaction; a catalog that has both is only read (no write lock, so
  // readers of a catalog they cannot write open it too). Phrases
  // "lock derived part schema", "inspect derived transaction columns",
  // "add derived open session", "create derived parts", "commit derived
  // part schema"; a failure rolls back. A store made by Store::init has
  // both from the start, so that none of its reads ever writes the catalog.
  static err::Result<void> ensure_part_rows(catalog::Connection& conn);
  // The same on the catalog of `store`, on its verification index's kept
  // connection when it has one: what `open` adds to `for_reads`, for a
  // handle opened for reads that comes to write derived outputs.
  static err::Result<void> ensure_part_rows(const store::Store& store);

  // A new hold of `kind`: 1 to 128 bytes of A-Z a-z 0-9 - . / _ (KEY_GRAMMAR
  // under the label "lease kind") that also forms one file-name segment (no
  // "/", not "." or "..": KEY_GRAMMAR "lease kind: {kind:?} is not a single
  // path segment"). Its marker is published locked ("create lease marker",
  // "lock lease marker"), then the owner's readers' lock is shared where
  // this process acts for the owner (catalog::share_readers_lock) and the
  // recovery lock is opened ("open recovery lock") and shared, each waiting
  // while a rebuild or collection holds it, at most the lock wait of
  // catalog::share_recovery_lock (STORE_BUSY naming the holder); the other
  // failures are IO_FAILED with the system's text.
  // None leaves a marker behind.
  err::Result<Hold> acquire_hold(std::string_view kind) const;

  // Removes every marker in `tmp/leases` whose lock can be taken (its holder
  // died or dropped it) and returns the removed ids (names without their
  // last extension) in directory order. Entries that are not regular files,
  // and names without a UTF-8 stem, are never touched. A file this process
  // may not open (another user's, unreadable) is judged without its lock:
  // a ".lease" file not named as holds name their markers is removed, one
  // that a visible process holds locked is kept, and any other is kept
  // with a DEGRADED line on standard error naming it, its owner and the
  // remedy. A file that cannot be removed is kept and not returned.
  // IO_FAILED "read lease markers", "read lease marker" or "open lease
  // marker {path}"; markers removed before a failure stay removed.
  err::Result<std::vector<std::string>> reap_holds() const;

  const std::filesystem::path& catalog_path() const noexcept { return catalog_; }
  const std::filesystem::path& lease_dir() const noexcept { return leases_; }
  const std::filesystem::path& recovery_lock() const noexcept { return recovery_; }

 private:
  Meta(std::filesystem::path catalog, std::filesystem::path leases, std::filesystem::path recovery)
      : catalog_(std::move(catalog)), leases_(std::move(leases)), recovery_(std::move(recovery)) {}

  std::filesystem::path catalog_;
  std::filesystem::path leases_;
  std::filesystem::path recovery_;
};

}  // namespace morvelin_core::meta
