// Collection: deleting the stored blobs and manifests that nothing needs
// any more, after reaping the scratch state that dead processes left.
//
// What "needed" means: the census keeps everything a repository document's
// checkpoints reach and everything under ingest custody; every other
// holder contributes held keys through one list of retainers
// (`retainers()`, below), which is the one place a new kind of holder plugs
// in. A collection runs under the exclusive recovery lock, so no writer
// registration and no metadata hold (read leases among them) of any
// process exists while it plans and deletes; an operation whose writer died
// still keeps what its exact hold rows name.
//
// A blob's verification row goes before its file: the rows of every
// planned blob are deleted in one synced transaction first, and only then
// are the files removed. A refusal there removes nothing; a run killed or
// cut after it leaves blob files without rows, which no root holds and the
// next run removes; only a filesystem without room for even one row's
// deletion makes it leave rows whose files are gone (below). A catalog file
// that is there but cannot be opened stops the collection before anything
// is removed.
//
// A full filesystem does not stop it. The catalog logs a deletion before
// it makes it, so a collection that starts short of room, or whose deletion
// of rows finds none, gives the store's reserve up (catalog/reserve.hpp)
// and writes in that room. When even that cannot log every row at once,
// the manifests (which have no rows) go first, then the blobs in batches,
// each batch's rows deleted and synced before its files, a batch halved
// while its rows do not fit. When not even one blob's row fits (the
// reserve gone, given up by a collection killed before it made it again or
// removed by hand, and the rest of the filesystem another user's), the
// files of the blobs left go first, since removing a file needs no room,
// and their rows after them in the room that freed; rows that still find
// none stay until a later collection drops them. Such a row names a file
// that is gone, and nothing trusts it: a read opens the file first, a put
// of the same bytes links a new file and records it anew, a row vouches
// only for the file whose device, inode, size and time it names, and every
// collection ends by dropping the rows whose files are gone (where that
// finds no room either, the collection still succeeds). The reserve is made again at
// the end if there is room; if not, the owner's writes leave its room free
// until a process of the owner's can make it, so that a collection that
// freed little, or none, or was killed, never leaves the next one without
// room. Collection's catalog writes take neither that room nor the room the
// catalog's log leaves free under other users' readers (vfs::Collecting).
//
// Every removal is made durable (the containing directory synced by the
// store's rule) before the call returns, including when a refusal stops
// the deletion loop part way; a run killed part way leaves only whole
// objects and whole absences, and the next run finishes the work.
//
// Threads: everything runs in the calling thread; no state is kept between
// calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::gc {

// The result of one collection.
struct Report {
  std::vector<std::string> sessions;         // ingest sessions that hold at least one object
  std::uint64_t reclaimed_bytes = 0;         // planned deletions (made, or to be made in a dry run)
  std::uint64_t reclaimed_blobs = 0;
  std::uint64_t reclaimed_manifests = 0;
  std::uint64_t kept_bytes = 0;              // objects only holds keep
  std::uint64_t kept_objects = 0;
  std::uint64_t scratch_reaped = 0;          // temporaries, cache-root records, dead hold markers; 0 in a dry run
  bool dry_run = false;
  // Entries at blob paths that are no regular file (a symbolic link, a
  // directory, a FIFO): no object, so neither counted nor deleted, each
  // reported as CENSUS_INCOMPLETE "blob census contains a non-file: {path
  // quoted}" while the collection goes on. Not part of `json`.
  std::vector<err::Refusal> foreign;

  // The canonical object of the eight fields (keys sorted bytewise).
  std::string json() const;
  // "{would reclaim|reclaimed} {bytes} B in {objects} objects, kept {kept}
  // B in {kept_objects} objects under retained roots", no line feed.
  std::string line() const;
  bool operator==(const Report&) const = default;
};

// Every held key and the names of the holding ingest sessions.
struct Holds {
  std::vector<storage::HeldKey> keys;  // sorted by key, one per key
  std::vector<std::string> sessions;
  // Custodied digests whose local copies collection may drop: the store's
  // bound repository cache holds a copy of each that verified just now.
  std::set<std::string, std::less<>> released;
};

// One holder of objects outside repository documents and custody.
struct Retainer {
  std::string_view name;
  err::Result<std::vector<storage::HeldKey>> (*held)(const store::Store& store);
};
// The retainers collection consults after the ingest sessions, in order.
// Today: the exact hold rows of catalog operations, the tree, checkpoint
// and keyed retention roots, derived outputs (private roots with their
// checkpoint chains, parts journals, retained results), and the objects
// that live ensure flights list while they land.
std::span<const Retainer> retainers();

// The held keys of the ingest sessions (their candidates and the segments
// their conversion journals name, less what custody covers at the same
// length and the bound repository cache holds verified) and of every
// retainer, sorted by key (among equal keys plain
// holds before "vasktensors" ones) and kept first per key. LENGTH_MISMATCH
// "retained roots disagree about an object's length" when two holders hold
// one key at two lengths; a session's record, custody and journal
// refusals and a retainer's refusal are returned. `sessions` names the
// ingest sessions that hold at least one object, in name order.
err::Result<Holds> session_holds(const store::Store& store);

// The crash-test points of a collection, in order. Started: scratch state
// reaped and, on a filesystem short of room, the store's reserve given up;
// nothing collected yet. Rows dropped: the rows of the blobs it is about to
// remove are deleted and synced, and no file has gone yet (on a full
// filesystem, the rows of the first batch, and no blob file has gone yet).
// Files before rows: on a filesystem where not even one blob's row could be
// deleted, the files of the blobs whose rows are left are gone (not yet
// synced) and none of those rows is deleted yet; rows dropped then follows
// once the first batch of them is. Files removed: every planned file is
// gone and synced, and the reserve is not made again yet.
inline constexpr std::string_view kStarted = "gc-started";
inline constexpr std::string_view kRowsDropped = "gc-rows-dropped";
inline constexpr std::string_view kFilesBeforeRows = "gc-files-before-rows";
inline constexpr std::string_view kFilesRemoved = "gc-files-removed";

// Validates and opens the store root, takes the recovery lock exclusively
// (STORE_BUSY "the store is held by {}" while a writer or hold lives),
// collects or only measures, and releases the lock.
err::Result<Report> collect(const std::filesystem::path& root, bool dry_run,
                            const store::Fault& fault = store::Fault{});

// The same under a recovery lock the caller holds. Refusals: the reapers',
// the retainers', the census's, the catalog's (opening it, pruning rows);
// IO_FAILED "stat {key}: {os text}" / "remove {key}: {os text}";
// LENGTH_MISMATCH "{key} changed length before delete; rerun" (nothing
// after it is deleted); ARITH_OVERFLOW "collection bytes overflow"; the
// directory syncs' refusals. A planned object found to be no regular file
// when its turn comes is reported in `foreign` and left.
err::Result<Report> collect_locked(const store::Store& store, bool dry_run,
                                   const store::Fault& fault = store::Fault{});

// Collects; when that frees fewer than `need` bytes (0 counts as 1),
// evicts pure cache copies of repositories (documents that still match the
// provenance record the cache wrote), never one naming a protected or held
// manifest and never more than 16, and collects again. The recovery lock is
// held across both collections and the evictions. MALFORMED_DIGEST
// "protected manifest: ..." for a bad protected digest (an optional
// "sha256:" prefix is accepted). When eviction cannot free the need, the
// first collection's report is returned and nothing is evicted.
err::Result<Report> collect_cached_for(const std::filesystem::path& root, std::span<const std::string> protect,
                                       std::uint64_t need);
err::Result<Report> collect_cached(const std::filesystem::path& root, std::span<const std::string> protect);

// The given manifests (in order) that nothing retains: no repository
// checkpoint names them at that digest and length, and no retainer holds
// them. Reads the repository documents, then the derived outputs and the
// tree, checkpoint and keyed roots, then the ingest sessions, each only
// while a candidate is left (an unreadable session matters only to a
// manifest no root holds). Takes no lock; a snapshot.
err::Result<std::vector<ids::ObjectRef>> unretained_manifests(const store::Store& store,
                                                              std::span<const ids::ObjectRef> manifests);

// IO_FAILED "{context}: {os text}".
std::unexpected<err::Refusal> io(std::string_view context, const err::IoError& e);

}  // namespace morvelin_core::gc
