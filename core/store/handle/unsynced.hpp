// Deferred-sync epochs: admitting many objects without a sync per object,
// and finding the objects such an epoch may have left unsynced.
//
// A writer of many objects (a pull, a derived writer) begins an Epoch and
// binds it to its store handles (Store::syncing). While it runs, admissions
// skip their file and directory syncs and report each newly linked object
// file to Epoch::admitted; the epoch syncs them in parallel batches (on the
// admitting thread, or on a BackgroundSync's helper while the writer goes
// on) and retires its marker only once everything it noted, and every
// directory entry on the way to it, has been synced.
//
// The marker protocol: before the first unsynced admission the epoch writes
// "{boot}.{pid}.{stamp}.marker" into `tmp/unsynced`, holding an exclusive
// flock on it for as long as the epoch runs. The file says "since {nanos}":
// every object modified from that time (less a minute) may be unsynced. A
// marker appears in the directory already locked and written, so nobody can
// ever take a marker being born for a dead one. A marker whose lock can be
// taken belongs to a writer that died: a finishing epoch of the same boot
// adopts it (nothing was lost from the page cache; it syncs the suspects),
// and after a restart `recover`, run at every store open, rehashes the
// suspects and removes the objects whose bytes no longer match their names.
//
// Threads: all Epoch members may be called from any number of threads. Lock
// order inside an Epoch: `markers` before `pending`. An epoch may run one
// helper of its own (sync_behind), joined by finish or when it goes. The
// free functions keep no state; sync_files runs at most 16 scoped threads,
// ended before it returns. A BackgroundSync runs one helper thread, joined
// before its finish returns or it is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/os/disk.hpp"
#include "core/base/values/err.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::store {
class Store;
}

namespace morvelin_core::unsynced {

// How far before a marker's time an object's modification time may lie and
// still be suspect: covers clock steps smaller than the re-marking bound.
inline constexpr std::int64_t kCutoffMarginNanos = 60'000'000'000;
// A wall clock this far behind the newest marker makes the epoch write a
// further marker, so that the margin above keeps covering new admissions.
inline constexpr std::int64_t kClockStepNanos = 30'000'000'000;
// Batch threshold of a pull: one batch sync per 8 GiB admitted.
inline constexpr std::uint64_t kPullEvery = 8'589'934'592;
// At most this many threads sync one batch.
inline constexpr std::size_t kSyncThreads = 16;
// Marker content is read up to this many bytes.
inline constexpr std::size_t kMarkerReadCap = 64;

// Wall-clock nanoseconds since the Unix epoch: 0 before it, the largest
// signed 64-bit value when it would not fit.
std::int64_t wall_nanos() noexcept;

// ---- Markers --------------------------------------------------------------

// A marker of this process: its path and the open file holding its
// exclusive lock. Dropping it closes the file (releasing the lock) but
// leaves the file in place; only `retire` removes it. Move-only.
class Marker {
 public:
  // Writes and locks a new marker under `root`/tmp/unsynced for `boot`,
  // stating `since`. The marker becomes visible under its final name only
  // once it is locked, written and synced; the directory is synced before
  // this returns. Refusals are classified under "create the
  // unsynced-admission directory", "create an unsynced-admission marker",
  // "lock an unsynced-admission marker", "write an unsynced-admission
  // marker" or come from fsync_dir.
  static err::Result<Marker> write(const std::filesystem::path& root, std::string_view boot,
                                   std::int64_t since);

  Marker(Marker&&) noexcept = default;
  Marker& operator=(Marker&&) noexcept = default;
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the file (errors ignored), then closes it, releasing the lock:
  // the removal comes first so that nobody adopts a retiring marker.
  void retire() noexcept;

 private:
  Marker(std::filesystem::path path, sys::Fd fd) noexcept : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  sys::Fd fd_;  // holds the exclusive flock
};

// A marker as listed from `tmp/unsynced`.
struct Found {
  // Absent when the content could not be read or does not parse.
  std::optional<std::int64_t> since;
  std::filesystem::path path;
  // The file name up to its first ".".
  std::string boot;
  // False for an entry that is neither a regular file nor a directory (a
  // symbolic link, a named pipe, a socket, a device): no writer makes one,
  // so it is never live; it has no time, is never opened and goes with the
  // dead markers.
  bool file = true;
  bool operator==(const Found&) const = default;
};

// A marker whose writer is gone, now locked by the caller through `lock`
// (no lock for an entry that is no file).
struct Dead {
  Found found;
  sys::Fd lock;
};

// An object file that may have been linked before its bytes were synced.
struct Suspect {
  std::string id;  // 64 lowercase hex digits
  std::filesystem::path path;
  bool manifest = false;
  bool operator==(const Suspect&) const = default;
};

// The markers in `root`/tmp/unsynced in directory order; empty when the
// directory does not exist. Entries named "*.marker" with UTF-8 names count,
// directories excepted; an unreadable content is a marker without a time,
// never a refusal, and an entry that is no regular file is listed without
// being opened. Refused under "read the unsynced-admission markers" or
// "read an unsynced-admission marker".
err::Result<std::vector<Found>> found(const std::filesystem::path& root);

// The time in a marker's content, as `found` judges it (at most the first
// 64 bytes are given).
std::optional<std::int64_t> parse_since(std::string_view content) noexcept;

// The markers of `markers` whose lock could be taken without waiting, each
// now locked by the caller, in the same order, with the entries listed as
// no file that still stand as such (nothing to lock, never opened). A
// marker locked only by processes that do not act for the store's owner
// (catalog::store_lock::probe) counts as dead without being locked here.
// Markers that are gone, have become something else or are locked by a
// live process of the owner's are left out.
std::vector<Dead> dead(std::span<const Found> markers);

// The smallest time among the dead markers less the one-minute margin
// (saturating); absent when none has a time.
std::optional<std::int64_t> cutoff(std::span<const Dead> markers) noexcept;

// Syncs what dead markers of this boot may cover: every object file
// modified at or after their cutoff and every directory between it and
// `root`. Nothing when none of them has a time.
err::Result<void> settle(const std::filesystem::path& root, std::span<const Dead> markers);

// Retires the markers of writers that died during boot `boot` (absent:
// unreadable, nothing is done): everything they cover is still in the page
// cache, so it is synced first (settle), then each marker is removed and
// the directory synced. Markers of other boots are left for `recover`,
// which must rehash what they cover; live markers are left alone. The
// number retired; a failed sync leaves every marker in place.
err::Result<std::uint64_t> reap_same_boot(const std::filesystem::path& root, std::optional<std::string> boot);

// The object files under `blobs` (names of 64 lowercase hex digits) and
// `manifests` (the same plus ".json") two fan-out levels down that are
// regular files (links are not followed) modified at or after `cutoff`:
// blobs first, each namespace in listing order. Refused under "list a Store
// namespace" or "stat an object".
err::Result<std::vector<Suspect>> suspects(const std::filesystem::path& root, std::int64_t cutoff);

// Syncs the data of every file of `paths` (fdatasync) on min(n, 16) scoped
// threads, fewer when the process has fewer descriptors to spare; a file
// that no longer exists is skipped. A file no descriptor
// was left for is synced again on the caller's thread after the others,
// one at a time. The first failure, classified under "sync {path}", is
// returned after all threads ended. Directories are synced the same way
// (opened read-only).
err::Result<void> sync_files(std::span<const std::filesystem::path> paths);

// ---- Epochs ---------------------------------------------------------------

// What a finished epoch reports: the batch syncs it ran and their total
// duration.
struct Durability {
  std::uint32_t syncs = 0;
  double seconds = 0.0;
};

// A deferred-sync epoch, shared by reference counting among the store
// handles that carry it. Created only by begin_every.
class Epoch {
  struct Key {};

 public:
  // An epoch for `store` that syncs in a batch each time `every` more bytes
  // have been admitted; nothing (the store runs without one) unless the
  // store's filesystem class is Persistent and the boot id can be read.
  // Writes and locks the epoch's first marker; its refusal is returned.
  static err::Result<std::shared_ptr<Epoch>> begin_every(const store::Store& store, std::uint64_t every);

  // Records a newly linked object file of `length` bytes, to be synced by a
  // later batch. When the wall clock has stepped back more than 30 s behind
  // the newest marker, a further marker is written first. When the admitted
  // total crosses the threshold, exactly one caller runs a batch (without
  // directories) and gets its result. Called by the admissions for every
  // object file they newly link while the store handle carries the epoch.
  err::Result<void> admitted(const std::filesystem::path& path, std::uint64_t length);

  // Syncs every file noted so far; with `directories`, also every directory
  // between the noted files and the store root that still awaits a sync,
  // and first waits for the batches other threads have under way: when it
  // returns, everything noted before the call is synced (what a failed
  // batch took is noted again by then, and this batch takes it). On a
  // failure the files and directories taken are noted again, so that the
  // epoch never retires a marker over them.
  err::Result<void> sync_batch(bool directories);

  // Starts a helper thread that runs sync_batch(true) each time another
  // `stretch` bytes (0 counts as 1) have been admitted, so that a long
  // write reaches the disk while it goes on and a later sync_batch or
  // finish waits for little. Once only: a second call does nothing. The
  // helper stops at its first refused batch (what it took is noted again,
  // for the writer's own sync to meet), at finish, and when the epoch goes.
  // Without a thread to start, nothing runs behind and the writer's own
  // syncs do all the work. The helper also starts the writeback of each
  // file as it is admitted.
  void sync_behind(std::uint64_t stretch);
  // A helper runs behind: from sync_behind until the helper stops (at its
  // first refused batch) or the epoch finishes.
  bool syncs_behind() const noexcept { return behind_.load(std::memory_order_acquire); }

  // Syncs everything noted (files and their directories), adopts the dead
  // markers of this boot's other epochs (syncing what they cover), then
  // retires the epoch's own markers and the adopted ones. A refusal before
  // the retirement leaves every marker in place, so the epoch may finish
  // again later; a finished epoch has no markers left and finishing it
  // again only syncs what was noted since.
  err::Result<Durability> finish();

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::string& boot() const noexcept { return boot_; }
  std::uint64_t every() const noexcept { return every_; }
  std::uint64_t admitted_bytes() const noexcept { return admitted_bytes_.load(); }
  std::uint32_t syncs() const noexcept { return syncs_.load(); }
  // Paths of the markers the epoch still holds.
  std::vector<std::filesystem::path> marker_paths() const;

  // Public for make_shared only; see begin_every.
  Epoch(Key, std::filesystem::path root, std::string boot, Marker first, std::int64_t since,
        std::uint64_t every);
  Epoch(const Epoch&) = delete;
  Epoch& operator=(const Epoch&) = delete;
  // Stops the helper of sync_behind; the markers stay unless finished.
  ~Epoch();

  // The epoch of begin_every for a root of `fs_class` whose boot id is
  // `boot` (absent: unreadable). Tests reach the boot-id branch through it.
  static err::Result<std::shared_ptr<Epoch>> begin_at(const std::filesystem::path& root,
                                                      disk::FsClass fs_class,
                                                      std::optional<std::string> boot,
                                                      std::uint64_t every);

 private:
  err::Result<void> admit_at(const std::filesystem::path& path, std::uint64_t length, std::int64_t now);
  // Syncs files taken from `pending`, then directories; puts them back on a
  // failure. `count` makes it a batch of the epoch's figures.
  err::Result<void> sync_taken(std::vector<std::filesystem::path> files, std::vector<std::filesystem::path> dirs,
                               bool count);
  // Caller holds markers_mutex_. The dead markers of this boot's other
  // epochs, locked, with everything they cover synced.
  err::Result<std::vector<Dead>> adopt();
  void run_behind();
  void stop_behind() noexcept;
  friend struct EpochTestAccess;

  const std::filesystem::path root_;
  const std::string boot_;
  const std::uint64_t every_;

  mutable std::mutex markers_mutex_;
  std::vector<Marker> markers_;  // guarded by markers_mutex_
  // The newest marker's time, and whether the epoch holds no marker (after
  // finish): written under markers_mutex_, read without it for the quick
  // test of every admission.
  std::atomic<std::int64_t> since_;
  std::atomic<bool> unmarked_{false};

  std::mutex pending_mutex_;
  std::vector<std::filesystem::path> pending_;     // guarded by pending_mutex_
  std::set<std::filesystem::path> pending_dirs_;   // guarded by pending_mutex_
  // Batches that have taken their files and not yet ended; a directory
  // batch waits on `idle_` until none is left.
  std::uint32_t in_flight_ = 0;                    // guarded by pending_mutex_
  std::condition_variable idle_;

  // The helper of sync_behind. Lock order: behind_mutex_ is never held
  // while taking another of the epoch's locks.
  std::mutex behind_mutex_;
  std::condition_variable behind_wake_;
  std::uint64_t behind_stretch_ = 0;               // guarded by behind_mutex_; 0: no helper
  std::uint64_t behind_unsynced_ = 0;              // guarded by behind_mutex_
  std::vector<std::filesystem::path> behind_fresh_;  // guarded by behind_mutex_: writeback not yet started
  bool behind_quit_ = false;                       // guarded by behind_mutex_
  std::atomic<bool> behind_{false};                // a helper is live: written under behind_mutex_
  std::jthread behind_thread_;                     // guarded by behind_mutex_

  std::atomic<std::uint64_t> admitted_bytes_{0};
  std::atomic<std::uint64_t> next_sync_;
  std::atomic<std::uint64_t> sync_nanos_{0};
  std::atomic<std::uint32_t> syncs_{0};
};

// ---- Background syncs ---------------------------------------------------------

// The stretch of admitted bytes after which a writer's background syncer
// runs a batch: large enough that a batch is worth its directory syncs,
// small enough that the disk takes in a long write alongside the writer
// instead of all of it at the finish.
inline constexpr std::uint64_t kBackgroundStretch = 128u << 20;

// Runs an epoch's batch syncs on a helper thread while the writer thread
// goes on admitting. Each time the writer has reported another `stretch`
// admitted bytes, the helper runs Epoch::sync_batch with directories; what
// a refused batch took goes back to the epoch (Epoch::sync_batch), and the
// helper stops.
//
// The writer owns the object and calls admitted and finish from one
// thread. The helper is started by the constructor and joined by finish
// or the destructor, before the epoch is finished and before the object
// goes; it holds the object's address, so the object is not movable.
// Without an epoch, or when the helper cannot be started, nothing runs in
// the background and finish syncs everything.
class BackgroundSync {
 public:
  // `epoch` may be empty (the store runs without one). A `stretch` of 0
  // counts as 1.
  BackgroundSync(std::shared_ptr<Epoch> epoch, std::uint64_t stretch);
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  // Joins the helper without finishing the epoch: its markers stay, for a
  // later finish of this boot or the recovery after a restart.
  ~BackgroundSync();

  // Reports `bytes` more admitted under the epoch (the sum saturates);
  // wakes the helper once they reach a stretch. Never waits for a sync.
  void admitted(std::uint64_t bytes) noexcept;

  // A mark for everything the writer has admitted so far: once
  // `synced(mark)` holds, a batch that began after this call has synced all
  // of it, with the directory entries on the way to it. A writer that keeps
  // a record naming those objects can then make the record durable without
  // waiting for a sync of its own. Without a running helper no mark is ever
  // synced; finish syncs everything.
  std::uint64_t mark() const noexcept { return begun_.load() + 1; }
  bool synced(std::uint64_t mark) const noexcept { return done_.load() >= mark; }

  // Joins the helper, then finishes the epoch and returns what
  // Epoch::finish returns; without an epoch, zero syncs. When a background
  // batch was refused, that refusal is returned and the epoch is left
  // unfinished, the batch's files noted in it again and its markers in
  // place: the writer fails, and a later Epoch::finish of this boot or the
  // recovery after a restart covers them.
  err::Result<Durability> finish();

 private:
  void run();
  void join() noexcept;

  const std::shared_ptr<Epoch> epoch_;
  const std::uint64_t stretch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t unsynced_ = 0;            // guarded by mutex_
  bool quit_ = false;                     // guarded by mutex_
  std::optional<err::Refusal> failure_;   // written by the helper, read after it is joined
  // Batches the helper has begun (counted before each takes the noted
  // files) and those it has finished without a refusal; one at a time.
  std::atomic<std::uint64_t> begun_{0};
  std::atomic<std::uint64_t> done_{0};
  std::jthread helper_;
};

// ---- Recovery at store open -----------------------------------------------

// What a recovery did.
struct Recovered {
  std::uint64_t retired = 0;   // dead markers of earlier boots removed
  std::uint64_t rehashed = 0;  // suspect objects hashed again
  std::uint64_t removed = 0;   // objects removed as corrupt
  std::uint64_t bytes = 0;     // bytes hashed again
  bool operator==(const Recovered&) const = default;
};

// Run by every store open: when dead markers of another boot (or any dead
// marker when the boot id is unreadable) lie in `tmp/unsynced`, registers
// as a writer, locks the marker directory (one recovery per store at a
// time), rehashes every object modified since the oldest marker's time less
// a minute, removes the corrupt ones and retires the markers. Nothing
// (absent) when there was nothing to recover. A refusal fails the open;
// markers not yet retired stay for the next open.
err::Result<std::optional<Recovered>> recover(const store::Store& store);

// recover, for a current boot id of `boot` (absent: unreadable).
err::Result<std::optional<Recovered>> recover_at(const store::Store& store, std::optional<std::string> boot);

// ---- Test seam --------------------------------------------------------------

namespace testing {

// Sees every path sync_files is about to sync, on the syncing thread, and
// may fail it with an errno value (0: go on with the real sync). One
// observer per process at a time, installed for the guard's life; the
// function must be safe to call from several threads.
class SyncObserver {
 public:
  explicit SyncObserver(std::function<int(const std::filesystem::path&)> fn);
  ~SyncObserver();
  SyncObserver(const SyncObserver&) = delete;
  SyncObserver& operator=(const SyncObserver&) = delete;
};

}  // namespace testing

}  // namespace morvelin_core::unsynced
