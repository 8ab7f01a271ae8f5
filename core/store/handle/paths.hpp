// The filesystem steps every part of the store shares.
//
// Where an object lives (the fan-out path), how a blob is opened without
// trusting a symbolic link, how a status is taken and a new entry's
// directory chain made durable, the sync rule that decides by filesystem
// class whether a write is made durable now, the check of a caller's name
// that becomes one file name, and the removal of a temporary after a failed
// step. Also the crash-test fault hook. The system calls themselves, the
// path display, the stamps and the classification of a failed call are
// base/os/sys's.
//
// Everything here is stateless or guarded internally and may run on any
// number of threads. Process-wide state: the set of directories whose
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

#include "core/base/os/disk.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::store {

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
err::Result<sys::Fd> open_nofollow(const std::filesystem::path& root, std::string_view id);

// ---- Status and directory sync --------------------------------------------

// lstat of a regular file. OBJECT_ABSENT "{path} absent" when missing,
// NOT_REGULAR_FILE for anything else (a symbolic link included).
err::Result<struct ::stat> stat(const std::filesystem::path& path);
// stat of the blob `id`, its name resolved from `root` with no link
// followed (a linked fan-out level fails ELOOP); refused as stat refuses,
// the blob's full path named.
err::Result<struct ::stat> stat_object(const std::filesystem::path& root, std::string_view id);

// The bytes of an open file from its position to its end, or its first
// `limit` bytes when it is longer (a caller that refuses files over a cap
// passes the cap plus one and compares). The buffer grows as bytes arrive,
// so a small file never costs an allocation of the limit. The error of a
// failed read, unclassified.
std::expected<std::string, err::IoError> read_bounded(int fd, std::size_t limit);

// After a new entry was made in `dir`: syncs `dir`, and once per process per
// directory (by device, inode and birth time) also every ancestor up to and including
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

// ---- Names from outside -------------------------------------------------

// A caller's name that becomes one file name (a hold kind inside a marker
// name, a session name under `tmp`) must be a single path segment: KEY_GRAMMAR
// "{label}: {name:?} is not a single path segment" when it is empty, "." or
// "..", or contains "/" or a NUL byte.
err::Result<void> check_segment(std::string_view label, std::string_view name);

// ---- Failures -----------------------------------------------------------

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
  // Written "{point} {pid}\n" (by sys::write_output) when the point is hit.
  std::optional<std::filesystem::path> ready;

  // Returns at once unless armed for exactly `point`. Otherwise writes the
  // ready file by sys::write_output (a failure is ignored, but one of the
  // shared-folder rules is printed as a "REFUSED PERMISSION_DENIED: write
  // {ready}: {why}" line on standard error), prints "FAULT-READY {point} pid={pid}"
  // on standard error and parks the calling thread in 50 ms sleeps until the
  // process is killed, leaving the store as it stands at that point.
  void hit(std::string_view point) const;
};

}  // namespace morvelin_core::store
