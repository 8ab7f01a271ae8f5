// The filesystem steps every part of the store shares.
//
// Where an object lives (the fan-out path), how a blob is opened without
// trusting a symbolic link, how a status, a listing and a directory sync are
// taken, the sync rule that decides by filesystem class whether a write is
// made durable now, the process-unique stamps that go into temporary and
// marker names, the removal of a temporary after a failed step, and how a
// failed system or SQLite call becomes a refusal whose message begins with
// the step that failed. Also the crash-test fault hook.
//
// Everything here is stateless or guarded internally and may run on any
// number of threads. Process-wide state: the stamp counter (atomic), the
// metadata stamp's last value (one mutex) and the set of directories whose
// ancestor chain was synced (one mutex, never held across a sync).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/disk.hpp"
#include "core/base/err.hpp"

namespace morvelin_core::store {

using Stamp = unsigned __int128;

// An owned file descriptor, closed when dropped. Move-only.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// ---- Object paths -------------------------------------------------------

// root/ns/<first two>/<next two>/<id> for an id of exactly 64 lowercase hex
// digits; root/ns/.malformed-id for any other id, where no admission ever
// writes, so a lookup of a malformed id finds nothing. No I/O.
std::filesystem::path shard(const std::filesystem::path& root, std::string_view ns,
                            std::string_view id);
// The fan-out path under `blobs`.
std::filesystem::path object_path(const std::filesystem::path& root, std::string_view id);
// The fan-out path under `manifests` with ".json" after the id (or after
// ".malformed-id").
std::filesystem::path manifest_path(const std::filesystem::path& root, std::string_view id);

// The blob `id` opened read-only; a symbolic link at its path fails the open.
// OBJECT_ABSENT "sha256:{id} not in {root}" when nothing is there,
// NOT_REGULAR_FILE when the entry is not a regular file, else the failure of
// "open {path}" or "stat object" classified.
err::Result<Fd> open_nofollow(const std::filesystem::path& root, std::string_view id);

// ---- Status, listing, directory sync ------------------------------------

// lstat of a regular file. OBJECT_ABSENT "{path} absent" when missing,
// NOT_REGULAR_FILE for anything else (a symbolic link included).
err::Result<struct ::stat> stat(const std::filesystem::path& path);

// Full paths of the entries of `dir`, sorted bytewise by name; an empty list
// when the directory does not exist.
err::Result<std::vector<std::filesystem::path>> read_dir(const std::filesystem::path& dir);

// The bytes of an open file from its position to its end, or its first
// `limit` bytes when it is longer (a caller that refuses files over a cap
// passes the cap plus one and compares). The buffer grows as bytes arrive,
// so a small file never costs an allocation of the limit. The error of a
// failed read, unclassified.
std::expected<std::string, err::IoError> read_bounded(int fd, std::size_t limit);

// Opens `dir` (following links) and fsyncs it; "fsync dir {dir}" classified.
// Always syncs: the sync rule is the caller's to apply.
err::Result<void> fsync_dir(const std::filesystem::path& dir);

// After a new entry was made in `dir`: syncs `dir`, and once per process per
// directory (by device and inode) also every ancestor up to and including
// `root`, so that the chain that makes the new entry reachable is durable.
// A failure leaves nothing remembered, so the next call retries the chain.
err::Result<void> fsync_entry_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

// ---- The sync rule ------------------------------------------------------

enum class SyncAction : std::uint8_t {
  Skip,   // never synced: the filesystem does not outlive the machine
  Sync,   // synced now
  Defer,  // not synced here: the caller notes the new file in its epoch
};

// What a durable write does, by the class of the store root and whether an
// unsynced-admission epoch is bound to the handle. Writes that must be
// durable on every class (preparing a store for readers, repository
// documents, cache-root records) do not consult it.
SyncAction sync_rule(disk::FsClass fs_class, bool epoch_bound) noexcept;

// ---- Stamps -------------------------------------------------------------

// Wall-clock nanoseconds since the Unix epoch (0 before it) plus a process
// counter that rises by one per call: stamps of one process never repeat
// while the clock does not step back. Names that carry a stamp carry the
// process id too; print stamps with fmt ("{}" handles unsigned __int128).
Stamp now_nanos_unique() noexcept;

// ---- Names from outside -------------------------------------------------

// A caller's name that becomes one file name (a hold kind inside a marker
// name, a session name under `tmp`) must be a single path segment: KEY_GRAMMAR
// "{label}: {name:?} is not a single path segment" when it is empty, "." or
// "..", or contains "/" or a NUL byte.
err::Result<void> check_segment(std::string_view label, std::string_view name);

// ---- Failures -----------------------------------------------------------

// The refusal of a failed system call, its message beginning with `step`:
// EMFILE/ENFILE: FD_HEADROOM "{step}: no file descriptor ({error})" (and
// descriptors::EXHAUSTED rises by one); ENOSPC/EDQUOT: CAPACITY_EXHAUSTED
// "{step}: the filesystem is full ({error})"; permission denied:
// PERMISSION_DENIED "{step}: {error}"; anything else: IO_FAILED
// "{step}: {error}". Capture the error (err::IoError::last()) before building
// the step text, which may overwrite errno.
std::unexpected<err::Refusal> classify_io(std::string_view step, const err::IoError& error);

// The refusal of a failed SQLite call: "{step}: {text}", CAPACITY_EXHAUSTED
// when the (primary) result code is SQLITE_FULL, IO_FAILED otherwise.
std::unexpected<err::Refusal> classify_sql(std::string_view step, int sqlite_code,
                                           std::string_view text);

// Removes a temporary after a failed step and hands back the refusal. The
// file is made writable first (0600) so a read-only temporary goes too; a
// symbolic link is removed itself, its target never touched. Failures of
// either step are ignored: what stays in `tmp` is left to the reaper.
std::unexpected<err::Refusal> cleanup(const std::filesystem::path& temp, err::Refusal refusal);
std::unexpected<err::Refusal> cleanup(const std::filesystem::path& temp,
                                      std::unexpected<err::Refusal> refusal);

// ---- Crash-test fault hook ----------------------------------------------

// The names of the points at which a writer can be stopped.
namespace point {
inline constexpr std::string_view kOpen = "open";        // temporary created and locked
inline constexpr std::string_view kPartial = "partial";  // first chunk hashed and written
inline constexpr std::string_view kWritten = "written";  // every byte written
inline constexpr std::string_view kFsync = "fsync";      // temporary's sync step done
inline constexpr std::string_view kChmod = "chmod";      // temporary made read-only
inline constexpr std::string_view kLinked = "linked";    // linked into the fan-out, or present
inline constexpr std::string_view kRecord = "record";    // admission complete
inline constexpr std::string_view kRepoBeforeReplace = "repo-before-replace";
inline constexpr std::string_view kRepoAfterReplace = "repo-after-replace";
inline constexpr std::string_view kPrefixWritten = "prefix-written";
inline constexpr std::string_view kPrefixFsync = "prefix-fsync";
inline constexpr std::string_view kPrefixCheckpoint = "prefix-checkpoint";
inline constexpr std::string_view kPrefixNextWritten = "prefix-next-written";
inline constexpr std::string_view kPrefixVerified = "prefix-verified";
inline constexpr std::string_view kPrefixAdmitted = "prefix-admitted";
}  // namespace point

// The hook every writing operation takes by reference. A default hook is
// never hit; only the command line arms one.
struct Fault {
  // The one point at which the process is to stop.
  std::optional<std::string> armed;
  // Written "{point} {pid}\n" (created or truncated) when the point is hit.
  std::optional<std::filesystem::path> ready;

  // Returns at once unless armed for exactly `point`. Otherwise writes the
  // ready file (a failure is ignored), prints "FAULT-READY {point} pid={pid}"
  // on standard error and parks the calling thread in 50 ms sleeps until the
  // process is killed, leaving the store as it stands at that point.
  void hit(std::string_view point) const;
};

// ---- Internals exposed for tests ----------------------------------------
namespace detail {
// Nanoseconds of a wall-clock reading; 0 for a reading before the epoch.
Stamp nanos_since_epoch(std::int64_t sec, std::int64_t nsec) noexcept;
}  // namespace detail

}  // namespace morvelin_core::store

namespace morvelin_core::meta {

// The metadata stamp of hold ids and writer markers: wall-clock nanoseconds,
// strictly increasing within the process (the last stamp plus one whenever
// the clock does not move past it). Never fails.
store::Stamp now_nanos_unique() noexcept;

namespace detail {
// The stamp that follows `last` for a clock reading of `reading`.
store::Stamp next_stamp(store::Stamp last, store::Stamp reading) noexcept;
}  // namespace detail

}  // namespace morvelin_core::meta
