// The store handle: the one door to a store root's bytes.
//
// A store is a directory holding content-addressed objects in fan-out
// namespaces (`blobs/<aa>/<bb>/<hex>`, `manifests/<aa>/<bb>/<hex>.json`),
// repository documents, staging and scratch areas, two small binding files
// and the SQLite catalog. `Store` is a cheap value: copies share the
// verification index (`Trust`), the progress observer and the
// unsynced-admission epoch, and duplicate only the root path and the
// repository-cache binding. A handle holds no descriptor and no lock and
// never starts a thread; it may be used from any number of threads at once.
//
// Bytes enter in two stages. A put body streams a reader into a temporary
// in `tmp` that it holds exclusively locked, hashing and counting as it
// goes (`stream_verified`), which yields a `Verified` temporary; admission
// (`admit_verified`) makes it read-only, hard-links it under its content
// address, syncs by the filesystem class and commits its verification row
// through the catalog's group commit. A crash at any step leaves at worst an
// unlocked temporary for the reaper, or a whole blob without its row, which
// the next verified open rehashes.
//
// Reads go through `open_verified_reporting`: a blob whose file still shows
// the identity recorded when its bytes were last hashed is handed out at
// once; otherwise it is rehashed, its record rewritten, or it is removed as
// corrupt.
//
// Whether a write is synced is decided per write by the filesystem class
// the handle carries and whether an epoch is bound (store_paths.hpp,
// `sync_rule`). Every writing operation takes its crash-test hook (`Fault`)
// as an argument; only tests and the command line arm one.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/base/os/confine.hpp"
#include "core/base/os/disk.hpp"
#include "core/base/values/err.hpp"
#include "core/base/values/sha256.hpp"
#include "core/format/ids.hpp"
#include "core/format/repository_name.hpp"
#include "core/store/handle/paths.hpp"
#include "core/catalog/vrecord.hpp"

namespace morvelin_core::unsynced {
class Epoch;
}
namespace morvelin_core::manifest {
class Manifest;
}

namespace morvelin_core::store {

namespace fs = std::filesystem;

class SyncGroup;

// ---- Observers and values ----------------------------------------------

// The progress observer of a handle. Called on the thread doing the work,
// from many threads at once: implementations do their own locking.
class Progress {
 public:
  virtual ~Progress() = default;
  // Bytes copied or hashed; once per read or write chunk.
  virtual void moved(std::uint64_t bytes) = 0;
  // One object newly admitted through this handle.
  virtual void admitted() = 0;
  // Bytes earlier reported as moved that belong to a put that failed.
  virtual void discarded(std::uint64_t bytes) = 0;
};

// A hashed, not yet admitted temporary in the store's `tmp`: its path, its
// open descriptor carrying the exclusive lock that marks it as in use, its
// digest and its length. Move-only. Admission consumes it; dropping it
// closes the descriptor (releasing the lock) and leaves the file to the
// reaper of stale temporaries.
struct Verified {
  fs::path path;
  sys::Fd file;
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t length = 0;
  sys::Fd dir;  // the folder holding `path` where it is open (steps::Temp)
};

// The name in the store's `tmp` of the construction order that a closed
// source plan's run writes for its worker,
// "source-plan-<session>.<pid>-<stamp>.order.json", new at every call. The
// run holds the file locked for as long as it lives, like any temporary, so
// that `Store::reap` removes it once the run is gone.
std::string source_plan_order_name(std::string_view session);
// Whether a name in `tmp` is one of those.
bool is_source_plan_order(std::string_view name);

// The result of every put and transfer.
struct Put {
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t length = 0;
  // True when this call made the object part of the store; false when it
  // was already there (stored earlier, or another writer won the race).
  bool admitted = false;
  bool operator==(const Put&) const = default;
};

// An open blob whose bytes were verified. Move-only; the descriptor is
// closed with the value unless taken by `into_file`.
struct VerifiedFile {
  std::string id;           // 64 lowercase hex digits
  std::uint64_t length = 0;  // size measured on the descriptor at the open
  sys::Fd file;              // read-only, positioned at offset 0
  bool rehashed = false;    // the open had to hash the bytes again

  sys::Fd into_file() && { return std::move(file); }
};

// The outcome of verifying one blob.
namespace verdict {
// The bytes are trusted; `rehashed` is false when the record agreed and the
// file was not read.
struct Verified {
  bool rehashed = false;
  bool operator==(const Verified&) const = default;
};
// The record was missing or disagreed; the bytes were rehashed, matched the
// id, and a new record was written. `why` says what was wrong.
struct Invalidated {
  std::string why;
  bool operator==(const Invalidated&) const = default;
};
// The bytes did not match the id and the file was removed.
struct CorruptRemoved {
  std::string why;
  bool operator==(const CorruptRemoved&) const = default;
};
}  // namespace verdict
using Verdict = std::variant<verdict::Verified, verdict::Invalidated, verdict::CorruptRemoved>;

// Verified { rehashed: true } / Invalidated { why: "..." } /
// CorruptRemoved { why: "..." }.
std::string debug(const Verdict& v);

// A verdict and, unless the blob was removed, its open descriptor.
struct Pinned {
  Verdict verdict;
  std::optional<sys::Fd> file;
};

// What the link step of an admission did.
struct Linked {
  // True when this call installed the file; false when a sound copy was
  // already at its fan-out path (checked by length and verification).
  bool now = false;
  // The fan-out directory that received the link (set when `now`).
  fs::path dir;
};

// ---- Byte readers --------------------------------------------------------

// The byte reader shared by every stream into the store: `read` fills at
// most the span and returns the count, 0 at the end of the data. A refusal
// ends the put under the step "read source"; its code is kept when it is a
// classified I/O code (PERMISSION_DENIED, CAPACITY_EXHAUSTED, FD_HEADROOM),
// anything else reads as IO_FAILED.
template <class R>
concept ByteReader = requires(R& r, std::span<std::byte> buf) {
  { r.read(buf) } -> std::same_as<err::Result<std::size_t>>;
};

// A reader borrowed through a plain function pointer, so that the streaming
// code is compiled once for every reader type.
class ReaderRef {
 public:
  // Not for a ReaderRef itself: copying one from a non-const lvalue must
  // copy what it borrows, not borrow the (possibly short-lived) copy source.
  template <ByteReader R>
    requires(!std::same_as<std::remove_cv_t<R>, ReaderRef>)
  explicit ReaderRef(R& r) noexcept
      : obj_(static_cast<void*>(&r)),
        fn_([](void* o, std::span<std::byte> b) { return static_cast<R*>(o)->read(b); }) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) const { return fn_(obj_, buf); }

 private:
  void* obj_;
  err::Result<std::size_t> (*fn_)(void*, std::span<std::byte>);
};

// The refusal a reader gives for a failed system call: the classified code
// of `error` and its text alone (the stream adds the step).
err::Refusal io_refusal(const err::IoError& error);
// How a put reports its reader's failure: IO_FAILED "read source: {detail}",
// keeping only PERMISSION_DENIED, CAPACITY_EXHAUSTED and FD_HEADROOM,
// which tell the caller what to do about it.
err::Refusal read_source_refusal(err::Refusal r);

// An open file read to its end (the descriptor is borrowed).
class FdReader {
 public:
  explicit FdReader(int fd) noexcept : fd_(fd) {}
  err::Result<std::size_t> read(std::span<std::byte> buf);

 private:
  int fd_;
};

// Bytes in memory; never fails.
class BytesReader {
 public:
  explicit BytesReader(std::span<const std::byte> bytes) noexcept : rest_(bytes) {}
  explicit BytesReader(std::string_view bytes) noexcept
      : rest_(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()) {}
  err::Result<std::size_t> read(std::span<std::byte> buf);

 private:
  std::span<const std::byte> rest_;
};

// At most `limit` bytes of another reader, then the end of data (earlier
// when the inner reader ends first).
template <ByteReader R>
class Limited {
 public:
  Limited(R& inner, std::uint64_t limit) noexcept : inner_(inner), left_(limit) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    if (left_ == 0) return std::size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    std::size_t n = MV_TRY(inner_.read(buf));
    left_ -= n;
    return n;
  }

 private:
  R& inner_;
  std::uint64_t left_;
};

// ---- Byte writers ----------------------------------------------------------

// The byte writer a whole-object copy delivers into: `write` takes the
// whole chunk or refuses. A refusal ends the copy and is passed through.
template <class W>
concept ByteWriter = requires(W& w, std::span<const std::byte> chunk) {
  { w.write(chunk) } -> std::same_as<err::Result<void>>;
};

// A writer borrowed through a plain function pointer (see ReaderRef).
class WriterRef {
 public:
  // Not for a WriterRef itself (see ReaderRef).
  template <ByteWriter W>
    requires(!std::same_as<std::remove_cv_t<W>, WriterRef>)
  explicit WriterRef(W& w) noexcept
      : obj_(static_cast<void*>(&w)),
        fn_([](void* o, std::span<const std::byte> b) { return static_cast<W*>(o)->write(b); }) {}
  err::Result<void> write(std::span<const std::byte> chunk) const { return fn_(obj_, chunk); }

 private:
  void* obj_;
  err::Result<void> (*fn_)(void*, std::span<const std::byte>);
};

// Appends to a borrowed byte vector, which grows as needed; never fails.
template <class B>
  requires(sizeof(B) == 1)
class VecWriter {
 public:
  explicit VecWriter(std::vector<B>& out) noexcept : out_(out) {}
  err::Result<void> write(std::span<const std::byte> chunk) {
    const auto* p = reinterpret_cast<const B*>(chunk.data());
    out_.insert(out_.end(), p, p + chunk.size());
    return {};
  }

 private:
  std::vector<B>& out_;
};

// Writes every chunk whole to a borrowed open file; a failure is refused
// under `step` ("write out" unless the caller names the file), which must
// outlive the writer.
class FileWriter {
 public:
  explicit FileWriter(int fd, std::string_view step = "write out") noexcept : fd_(fd), step_(step) {}
  err::Result<void> write(std::span<const std::byte> chunk);

 private:
  int fd_;
  std::string_view step_;
};

// ---- Scrubbing -------------------------------------------------------------

// What one scrub pass did.
struct ScrubReport {
  std::uint64_t scanned = 0;          // blobs visited
  std::uint64_t sampled = 0;          // blobs chosen for a forced rehash
  std::uint64_t rehashed = 0;         // blobs whose bytes were hashed
  std::uint64_t corrupt_removed = 0;  // blobs found corrupt and removed
  std::uint64_t bytes_hashed = 0;     // file sizes of the rehashed blobs
  // Blobs whose verification was refused (a FIFO, directory or link planted
  // at a blob's name, an unreadable file): each is reported and the scrub
  // goes on, so one bad entry never hides the state of the rest.
  std::vector<std::pair<std::string, err::Refusal>> refused;
  bool operator==(const ScrubReport&) const = default;
};

// Where blob `id` falls in pass `pass`: the first four bytes of
// SHA-256("{pass}:{id}") as a big-endian number over 2^32 - 1, a fraction
// in [0, 1]. A pass samples the blobs whose position lies below its rate,
// so the same pass always picks the same blobs and another pass picks an
// independent subset.
double scrub_position(std::uint64_t pass, std::string_view id);

// ---- The handle ------------------------------------------------------------

// How init's STORE_ERA for a root that holds something ends: advice in the
// names of this module's calls.
inline constexpr std::string_view kInitAdvice = "use Store::ensure or Store::open for an existing Store";

// `refused` with init's advice replaced by `advice`, for a caller whose
// users know other words for those calls; any other refusal as it is.
err::Refusal with_init_advice(err::Refusal refused, std::string_view advice);

class Store {
 public:
  // A new store: the root and its missing parents are created when absent;
  // an existing root must be an empty real directory (nothing is made in
  // one that is not): STORE_ERA "{root} is not empty; {kInitAdvice}".
  // Serialised against other creators by the creation lock. A store that
  // could not be made whole (a full filesystem above all) is taken back to
  // what the next init or ensure takes for an empty root: the folder and
  // its private lock folder.
  static err::Result<Store> init(const fs::path& root);
  // An existing store, or a new one when the root is absent or empty; under
  // the creation lock.
  static err::Result<Store> ensure(const fs::path& root);
  // An existing store (validate_store_root, then open_validated).
  static err::Result<Store> open(const fs::path& root);
  // Initialisation proper, run by init and ensure (under the creation lock
  // when the root existed): makes the six directories and the catalog.
  static err::Result<Store> init_locked(const fs::path& root);

  // ---- What the handle carries ----
  // The root exactly as the caller passed it (neither absolute nor resolved).
  const fs::path& root() const noexcept { return root_; }
  const disk::Filesystem& filesystem() const noexcept { return filesystem_; }
  disk::FsClass fs_class() const noexcept { return filesystem_.fs_class; }
  // Bytes the store may occupy; none without a valid "disk-budget" file.
  std::optional<std::uint64_t> disk_budget() const noexcept { return disk_budget_; }
  // The shared repository object cache root; none without a valid binding.
  const std::optional<fs::path>& repo_cache() const noexcept { return repo_cache_; }
  const std::shared_ptr<catalog::Trust>& trust() const noexcept { return trust_; }
  const std::shared_ptr<Progress>& progress() const noexcept { return progress_; }
  const std::shared_ptr<unsynced::Epoch>& epoch() const noexcept { return epoch_; }

  // A copy bound to `epoch` (none: the copy syncs per object again); the
  // copy's previous epoch share is released. The original is unchanged.
  Store syncing(std::shared_ptr<unsynced::Epoch> epoch) const;
  // A copy that reports to `observer` (none: to nobody).
  Store observed(std::shared_ptr<Progress> observer) const;
  // moved(bytes) on the observer, if any.
  void moved(std::uint64_t bytes) const;
  // What a durable write of this handle does now: Skip, Sync or Defer.
  SyncAction sync_action() const noexcept;

  // ---- Paths ----
  static fs::path shard(const fs::path& root, std::string_view ns, std::string_view id) {
    return store::shard(root, ns, id);
  }
  fs::path object_path(std::string_view id) const { return store::object_path(root_, id); }
  fs::path manifest_path(std::string_view id) const { return store::manifest_path(root_, id); }
  // The status of the manifest file `id`, its name resolved as
  // read_manifest resolves it: from the root, no link followed.
  std::expected<struct ::stat, err::IoError> manifest_status(std::string_view id) const {
    return sys::stat_below(root_, store::manifest_path(fs::path(), id).c_str());
  }
  err::Result<sys::Fd> open_nofollow(std::string_view id) const { return store::open_nofollow(root_, id); }
  // root/repos/<org>/<name>.json; the name type keeps it one file under
  // `repos`.
  fs::path repository_path(const repository::RepositoryName& repo) const;
  // Gives a newly created metadata file (open as `fd`) the owner and group
  // of the store root, so that a file written by a helper running as
  // another user stays the store owner's. Steps "stat Store owner", "stat
  // metadata owner", "assign metadata to Store owner", classified.
  err::Result<void> assign_new_metadata_owner(int fd) const;

  // ---- Directories ----
  // Makes `dir` (under `blobs`, `manifests`, `repos` or `tmp/cache-roots`)
  // and every missing level above it owned by the root's owner and group,
  // mode 0755, synced by the sync rule, parent before child; no level is
  // locked (another user could hold a folder's lock): a level this process
  // did not make durable itself is synced with its entry before it is
  // trusted. STORE_ERA for a directory outside those namespaces or an
  // existing level of another owner.
  err::Result<void> prepare_owned_directory(const fs::path& dir) const;
  // The same, except that when `keep` is given, the sync rule says Sync and
  // the last level is created by this call, that level and its parent's
  // entry are left unsynced and the parent's descriptor is moved to `keep`:
  // the caller makes the level durable by other means, and any other
  // writer that finds it meanwhile syncs it for itself.
  err::Result<void> prepare_owned_directory_keeping(const fs::path& dir, sys::Fd* keep) const;
  // Opens the store to processes running as other users: directory modes
  // 0755 (`tmp/leases` 01733, opened last) and a 0644 recovery lock, a new
  // file when the store was not prepared before (no descriptor of an older
  // one reaches it), all synced, under catalog::lock_readers_preparation;
  // the catalog with its kept WAL and index made readable by all.
  err::Result<void> prepare_readers() const;

  // ---- Verified opens and reads ----
  // Verifies the blob `id`: trusted without reading when its record agrees
  // with the open file (and `rehash` is false); otherwise rehashed, its
  // record rewritten, or the file removed as corrupt (the verdict then
  // carries no descriptor). Refusals: OBJECT_ABSENT, NOT_REGULAR_FILE and
  // classified I/O.
  err::Result<Pinned> verify_pinned(std::string_view id, bool rehash) const;
  // verify_pinned without a forced rehash; the descriptor is closed.
  err::Result<Verdict> verify(std::string_view id) const;
  // The blob's verified descriptor at offset 0. OBJECT_CORRUPT "sha256:{}
  // was corrupt and removed: {}" when its bytes were wrong (it is gone).
  err::Result<VerifiedFile> open_verified_reporting(std::string_view id) const;
  err::Result<VerifiedFile> open_verified(std::string_view id) const;
  // Exactly `length` bytes at `offset` of the verified blob; RANGE_BOUNDS
  // for a range that overflows or leaves the object.
  err::Result<std::vector<std::byte>> read_range(std::string_view id, std::uint64_t offset,
                                                 std::uint64_t length) const;
  // True when the blob's fan-out path names a regular file (links followed).
  bool contains(std::string_view id) const;
  // The blob's record when its file agrees with it; else why not (" absent",
  // "no verification record", a disagreement). Never reads the file.
  std::expected<VRecord, std::string> record_valid(std::string_view id) const;
  // What to tell a user whom record_valid turned away although the bytes may
  // be intact (a store copied with `cp -a` or restored from a backup keeps
  // its records but not the files' inodes and times): a scrub rehashes every
  // blob whose file disagrees with its record and records it anew.
  static constexpr std::string_view kRecordRemedy = "`qor scrub <root>` rehashes it and records it again";
  // Writes the record's row (and the live Trust learns it). A catalog that
  // cannot take the row now (read-only, full, another user's, or its write
  // lock held) is left without it: success, nothing learnt, no waiting.
  err::Result<void> write_record(const VRecord& record) const;
  // The catalog part of prepare_readers.
  err::Result<void> share_catalog() const;
  // Drops the Trust entry and the record's row; the refusals of deleting
  // the row (none when there is no row to delete).
  err::Result<void> drop_record(std::string_view id) const;
  // SHA-256 of the whole open file (from offset 0, read in 1 MiB chunks,
  // each reported as moved); the file is left at its end.
  err::Result<std::string> hash_fd(int fd) const;
  // hash_fd of the blob opened without following links.
  err::Result<std::string> hash_object(std::string_view id) const;
  // The manifest of `ref`: at most 64 MiB, its bytes' digest and length
  // checked against the reference, then strictly parsed. Takes no lock.
  err::Result<manifest::Manifest> read_manifest(const ids::ObjectRef& ref) const;
  // Removes the blob's record and then its file; a blob already gone is
  // success. A record that cannot be dropped keeps the file: refused with
  // the catalog's refusal. Takes no lock itself.
  err::Result<void> remove_corrupt_blob(std::string_view id) const;
  // Removes the manifest file under a writer registration of its own.
  err::Result<void> remove_corrupt_manifest(std::string_view id) const;
  // After entries were removed from `dir`: syncs it (noted for the sync
  // recorder) so the removal outlives a crash as an admission does, except
  // on a filesystem that does not outlive the machine. "fsync dir {dir}".
  err::Result<void> sync_removal(const fs::path& dir) const;
  // sync_removal for every directory of `dirs` that still exists (one gone
  // meanwhile is skipped); from kSyncfsFrom directories on, one sync of the
  // store's whole filesystem instead ("syncfs {root}").
  err::Result<void> sync_removals(std::span<const fs::path> dirs) const;

  // ---- Admission ----
  // Makes a verified temporary part of the store: catalog, writer
  // registration, link (B), directory sync by the rule, finish (C), epoch
  // note, group commit; or, with `hold`, the held admission in one catalog
  // transaction with the operation's hold row. Fault points "chmod",
  // "linked", "record". A refused registration leaves the temporary
  // unlocked in `tmp` for the reaper.
  err::Result<Put> admit_verified(Verified verified, const Fault& fault,
                                  std::optional<std::string_view> hold) const;
  // The same for a caller that registered itself as a writer already (the
  // guard is the proof): one registration serves the whole put.
  // With `group`, and another put of the group running beside this one,
  // the new fan-out level (its parent kept open meanwhile) and the directory entry
  // are made durable by the group's shared sync instead of their own.
  err::Result<Put> admit_guarded(Verified verified, const Fault& fault, std::optional<std::string_view> hold,
                                 const catalog::WriterGuard& guard, const SyncGroup* group = nullptr) const;
  // The link step: read-only, fan-out directory, hard link. Any refusal
  // removes the temporary. `keep` as for prepare_owned_directory_keeping.
  err::Result<Linked> link_verified(Verified& verified, const Fault& fault, sys::Fd* keep = nullptr) const;
  // Whether the file already at a blob's name is a sound copy of the
  // verified bytes; false once it is gone or must be replaced.
  err::Result<bool> occupant_sound(const fs::path& final_path, const Verified& verified) const;
  // The finish step: the temporary goes; for a new link, the record of the
  // blob file as linked.
  err::Result<std::optional<VRecord>> finish_linked(Verified verified, bool linked_now) const;
  // Stores a manifest written whole from memory; with `hold` the
  // operation's hold is registered before any file is written. The stored
  // file is read back and checked before the put returns.
  err::Result<Put> put_manifest_held(const manifest::Manifest& manifest,
                                     std::optional<std::string_view> hold) const;
  err::Result<Put> put_manifest(const manifest::Manifest& manifest) const;
  // Puts the file at `path` (links followed) through put_stream; its
  // reads' refusals name the file ("read {path}: {error}") where a stream's
  // say "read source".
  err::Result<Put> put_file(const fs::path& path, const std::optional<ids::ObjectRef>& expected,
                            const Fault& fault) const;

  // ---- Streaming puts ----
  // Streams `reader` into a new temporary `tmp/<prefix><pid>-<stamp>`,
  // created 0600 and flock'ed exclusively, hashing and counting; syncs it
  // by the rule; compares with `expected` (length first: LENGTH_MISMATCH
  // "expected {} bytes, streamed {}", then OBJECT_ID_MISMATCH "expected
  // sha256:{}, streamed sha256:{}"). Fault points "open", "partial",
  // "written", "fsync". Any failure reports the moved bytes as discarded
  // and removes the temporary. Registers nothing, admits nothing.
  template <ByteReader R>
  err::Result<Verified> stream_verified(R& reader, const std::optional<ids::ObjectRef>& expected,
                                        const Fault& fault, std::string_view prefix) const {
    return stream_erased(ReaderRef(reader), expected, fault, prefix);
  }
  // Writer registration, stream_verified with "put-", plain admission.
  template <ByteReader R>
  err::Result<Put> put_stream(R& reader, const std::optional<ids::ObjectRef>& expected,
                              const Fault& fault) const {
    return put_erased(ReaderRef(reader), expected, fault, std::nullopt);
  }
  // As put_stream; with an operation id the admission registers the
  // operation's exact hold on the new blob in the same catalog transaction.
  template <ByteReader R>
  err::Result<Put> put_stream_held(R& reader, const std::optional<ids::ObjectRef>& expected,
                                   const Fault& fault, std::optional<std::string_view> hold) const {
    return put_erased(ReaderRef(reader), expected, fault, hold);
  }
  // As put_stream_held with no expectation, the object being one piece of
  // a longer stream: every byte is also hashed, in order and on a thread of
  // its own, into `running`, the digest of the whole stream so far. After a
  // refusal `running` is left part way and good for nothing.
  template <ByteReader R>
  err::Result<Put> put_piece_held(R& reader, const Fault& fault, std::optional<std::string_view> hold,
                                  sha256::Sha256& running) const {
    return put_erased(ReaderRef(reader), std::nullopt, fault, hold, &running);
  }

  // As put_stream_held with no expectation, for one of several puts a
  // writer keeps going side by side: the kernel's writeback of its bytes
  // starts as they are written, even in an epoch whose helper would start
  // it at admission. What that costs one put (the filesystem mapping
  // blocks under it) is hidden behind the puts beside it, and the epoch's
  // next sync then finds the disk that much further on.
  template <ByteReader R>
  err::Result<Put> put_beside_held(R& reader, std::optional<std::string_view> hold) const {
    return put_erased(ReaderRef(reader), std::nullopt, Fault{}, hold, nullptr, true);
  }

  // ---- Whole-object reads ----
  // Copies the whole verified blob `id` into `writer` in reads of at most
  // 1 MiB through one buffer, and returns the number of bytes delivered.
  // Refusals: those of open_verified_reporting, a read failure classified
  // under "read object", and the writer's own. Chunks delivered before a
  // refusal stay with the writer; the caller discards a partial result.
  template <ByteWriter W>
  err::Result<std::uint64_t> read_into(std::string_view id, W& writer) const {
    return read_into_erased(id, WriterRef(writer), nullptr);
  }
  // read_into, also telling whether the verified open had to hash the blob
  // again (its record was missing or disagreed): a caller that reads an
  // object on behalf of a lease owes that fact to the lease's receipts, and
  // the rewritten record would hide it from every later open.
  template <ByteWriter W>
  err::Result<std::uint64_t> read_into_reporting(std::string_view id, W& writer, bool& rehashed) const {
    return read_into_erased(id, WriterRef(writer), &rehashed);
  }

  // ---- Scans of the object tree ----
  // These walk the directories, not the catalog, take no lock and report
  // what they see while writers work beside them. A scan that fails
  // returns its refusal and no partial result.
  //
  // The names of the blob files three levels under `blobs` that are 64
  // lowercase hex digits, sorted (a name present in two fan-out
  // directories is listed twice; the kind of the entry is not checked).
  err::Result<std::vector<std::string>> objects() const;
  // Bytes on disk: staged objects, partial source downloads, and every
  // regular blob and manifest file named as an object. ARITH_OVERFLOW
  // "prefix occupancy overflow" / "store occupancy overflow".
  err::Result<std::uint64_t> occupancy() const;
  // Removes the temporaries of dead writers ("put-", "stage-" and
  // "repo-keep-" files and source-plan orders in `tmp` whose lock can be
  // taken), each while holding its lock, so that a live writer never loses
  // its file.
  struct Reaped {
    std::uint64_t removed = 0;
    std::uint64_t kept = 0;  // locked by a live writer
    bool operator==(const Reaped&) const = default;
  };
  err::Result<Reaped> reap() const;
  // The part of reap that removes source-plan orders alone: the names of
  // those removed, sorted.
  err::Result<std::vector<std::string>> reap_source_plan_orders() const;
  // The regular files under `manifests` that sit at their own fan-out path
  // with a 64-hex-digit name, as references (length from the file's size),
  // sorted by digest. Nothing is read or verified: a caller that trusts a
  // manifest reads it through read_manifest. A stray directory level or an
  // unreadable directory is refused as the listing's I/O failure.
  err::Result<std::vector<ids::ObjectRef>> stored_manifests() const;

  // ---- Scrubbing ----
  // Walks the blobs that `objects` lists, in its order, from the listing:
  // each counts as scanned; those that pass `pass` samples at `rate`
  // (scrub_position below the rate; 1 or more samples all) are rehashed
  // whatever their record says, the others only when their file no longer
  // matches their record (one status call each, the records read a batch
  // at a time; no open or lock otherwise). Corrupt blobs are removed by the
  // verification; a refused verification (an entry that is no regular
  // file, an unreadable file) is listed in the report and the scrub goes
  // on. Memory does not grow with the store: the walk keeps one leaf
  // directory's names and one batch of blobs at a time, on no more threads
  // than the process's address-space limit leaves room for; memory that
  // runs out all the same is refused CAPACITY_EXHAUSTED "scrub: out of
  // memory", as is any verification that runs out of room. The catalog is
  // validated first, and its refusal (an absent, empty, old or incomplete
  // catalog) returned before anything opens it for writing or reads a blob.
  err::Result<ScrubReport> scrub(std::uint64_t pass, double rate) const;

  // ---- Binding files ----
  // Both consume the handle and return it with only the budget or the
  // binding changed. The file is replaced whole (temporary in `tmp`,
  // synced on every filesystem class, renamed over the old one, root
  // synced), so a reader sees the old file or the new one; none removes it
  // (a missing file counts as removed). No lock is taken: of two binders
  // the later rename wins.
  //
  // "disk-budget" holds the budget in decimal and a line feed. A budget of
  // 0 is NUMBER_RANGE "a disk budget of zero admits nothing; clear it
  // instead of setting it to 0", the old file untouched. Steps: "open disk
  // budget temp", "write disk budget", "install disk budget", "clear disk
  // budget", "fsync dir {root}".
  err::Result<Store> bind_disk_budget(std::optional<std::uint64_t> budget) &&;
  // "repo-cache" holds the cache root's bytes as given and a line feed; the
  // path must pass validate_repo_cache_root. The cache directory itself is
  // not looked at. Steps: "open repo cache binding temp", "write repo cache
  // binding", "install repo cache binding", "clear repo cache binding",
  // "fsync dir {root}".
  err::Result<Store> bind_repo_cache(std::optional<fs::path> cache) &&;

  // ---- Transfer between stores ----
  // Copies the blob `ref` from this store into `dest`, verified on both
  // sides; answers at once when `dest` holds it with a valid record.
  err::Result<Put> transfer_object(const Store& dest, const ids::ObjectRef& ref) const;
  // Copies the manifest `ref` into `dest` as put_manifest does.
  err::Result<Put> transfer_manifest(const Store& dest, const ids::ObjectRef& ref) const;

 private:
  Store() = default;
  friend err::Result<Store> open_validated(const fs::path& root);
  static Store build(const fs::path& root);

  // With `group` and another member running, the temporary is made durable
  // by the group's shared sync instead of its own.
  // With `running`, every streamed byte is also hashed, in order, into it.
  // With `write_back`, the writeback of a temporary that is to be synced
  // starts as it is written, whoever would start it otherwise.
  err::Result<Verified> stream_erased(ReaderRef reader, const std::optional<ids::ObjectRef>& expected,
                                      const Fault& fault, std::string_view prefix,
                                      const SyncGroup* group = nullptr, sha256::Sha256* running = nullptr,
                                      bool write_back = false) const;
  err::Result<Put> put_erased(ReaderRef reader, const std::optional<ids::ObjectRef>& expected,
                              const Fault& fault, std::optional<std::string_view> hold,
                              sha256::Sha256* running = nullptr, bool write_back = false) const;
  err::Result<std::uint64_t> read_into_erased(std::string_view id, WriterRef writer, bool* rehashed) const;
  // Admission after the catalog is open and the registration held.
  err::Result<Put> admit_registered(Verified verified, const Fault& fault,
                                    std::optional<std::string_view> hold) const;

  fs::path root_;
  // The root opened once at the store's door: every name beneath the root
  // is resolved from it while this handle (or a copy) lives.
  confine::DoorRef door_;
  std::optional<fs::path> repo_cache_;
  std::optional<std::uint64_t> disk_budget_;
  disk::Filesystem filesystem_{"unknown", disk::FsClass::Persistent};
  std::shared_ptr<catalog::Trust> trust_;
  std::shared_ptr<Progress> progress_;
  std::shared_ptr<unsynced::Epoch> epoch_;
};

// ---- Opening, validation and the binding files ---------------------------

// The second half of open and ensure: creates `tmp`, reads the binding
// files, takes the Trust and the filesystem record, and runs the recovery
// of an interrupted unsynced-admission epoch of an earlier process.
err::Result<Store> open_validated(const fs::path& root);
// STORE_ERA unless the root, `repos`, `manifests` and `blobs` are real
// directories (symbolic links do not count). Enters the store on the
// calling thread (enter_store) as every door does.
err::Result<void> validate_store_root(const fs::path& root);
// The door of the store root `root` (confine::door): STORE_ERA where a link
// or something other than a folder stands at its name, the open's failure
// under "stat Store root <root>" otherwise.
err::Result<confine::DoorRef> open_door(const fs::path& root);
// confine::enter for the store at `root`, its failure refused under the
// step "enter Store at <root>".
err::Result<confine::Entered> enter_store(const fs::path& root);
// The creation lock of the store at `root`: `creation.lock` of its private
// lock folder (made when absent, catalog::store_lock::open_lock_dir),
// taken exclusively as catalog::store_lock::lock_file does; the lock
// lives as long as the descriptor. A root holding nothing but `tmp/locks`
// counts as empty to the creators it orders.
err::Result<sys::Fd> creation_lock(const fs::path& root);
// The "disk-budget" file's number; none for anything unusable.
std::optional<std::uint64_t> read_disk_budget(const fs::path& root);
// The "repo-cache" file's path; none for anything unusable.
std::optional<fs::path> read_repo_cache_binding(const fs::path& root);
// KEY_GRAMMAR (not absolute), SIZE_CAP (over 4096 bytes), STORE_ERA
// (equal to, inside or around the store root, compared as passed), then
// KEY_GRAMMAR for a "." or ".." component, then STORE_ERA again when the
// forms with every existing leading part resolved (links followed, the
// store root made absolute) overlap: a cache reached through a link into
// the store, or a relative store root, can never make the cache the store.
err::Result<void> validate_repo_cache_root(const fs::path& cache, const fs::path& store);
// Only the STORE_ERA refusals above, for a cache handle given any root
// (relative, or with "." and ".." parts): whatever it names, it is never
// the store, inside it or around it.
err::Result<void> check_cache_apart(const fs::path& cache, const fs::path& store);
// A read-only, no-follow directory descriptor; STORE_ERA for a non-directory.
err::Result<sys::Fd> open_real_directory(const fs::path& path);
// lstat: a directory that is not a symbolic link; "stat directory {}" refused.
err::Result<bool> is_real_dir(const fs::path& path);

// The byte cap of a manifest document read from the store.
inline constexpr std::uint64_t kManifestCap = 64u << 20;  // 67,108,864
// From this many directories to sync at once, one syncfs of the store's
// filesystem replaces their fsyncs. On a journalling filesystem each
// directory fsync waits for a journal commit and a cache flush of its own,
// while one syncfs commits once for all of them; below this count the
// syncfs's price, flushing whatever other writers left dirty on the same
// filesystem, can outweigh the few commits it saves.
inline constexpr std::size_t kSyncfsFrom = 64;
// Chunk of every copy and hash loop.
inline constexpr std::size_t kChunk = 1u << 20;

}  // namespace morvelin_core::store
