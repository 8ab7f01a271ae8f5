// The shared repository object cache: a directory of immutable object
// copies (`blobs/{aa}/{bb}/{hex}`, `manifests/{aa}/{bb}/{hex}.json`, files
// 0444) that any number of stores on a machine, or on hosts sharing a
// filesystem, may be bound to. Nothing in it is trusted: every reader opens
// a cache file without following links and without blocking (a named pipe
// planted at a name cannot hang it), judges the descriptor it opened (type
// and length) and re-proves the content before handing anything on. A blob
// admitted into a store streams through the store's own verified put; a
// manifest is re-hashed and parsed.
//
// Writing (`backfill_observed`) is the only way anything enters a cache: a
// private temporary beside the final name, the bytes hashed again while
// they are written, synced, made 0444, hard-linked into place (so the first
// complete copy wins and a second good copy never overwrites it) or renamed
// over a file proven wrong, and the directory synced, always, whatever the
// store's filesystem class. When the process runs as root, everything is
// created under the filesystem identity of the store root's owner. Nothing
// here removes a cached object.
//
// A cache root given with a store is checked as the store's binding file
// is checked (absolute, no "." or ".." part, never the store, inside it or
// around it, also once links are resolved), so an operator's argument can
// never turn the store itself into its cache.
//
// Every function is free over a path, keeps no descriptor between calls
// and may run on any thread and in any number of processes at once; the
// only in-process shared state is the atomic verified-read counter.
#pragma once

#include <sys/types.h>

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
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::repo_cache {

namespace fs = std::filesystem;
using ids::ObjectRef;

enum class CacheKind : std::uint8_t { Blob = 0, Manifest = 1 };
// "blob" or "manifest".
std::string_view name(CacheKind kind) noexcept;

// What a writer asks of a blob already cached before it counts as present:
// its size only (0), or its bytes re-hashed (1). Manifests are always
// verified in full.
enum class CacheTrust : std::uint8_t { Size = 0, Rehash = 1 };

enum class CacheAdmission : std::uint8_t { Hit = 0, Missing = 1, Corrupt = 2, Unavailable = 3 };
// "hit", "missing", "corrupt", "unavailable".
std::string_view name(CacheAdmission a) noexcept;

enum class BackfillOutcome : std::uint8_t { Stored = 0, Present = 1, Unavailable = 2 };
// "stored", "present", "unavailable".
std::string_view name(BackfillOutcome o) noexcept;

// Why an exact open gave no file, in the order they are told apart.
enum class Miss : std::uint8_t { Absent, WrongLength, Unusable };

// The judgement of a file already at an object's cache path.
enum class CopyVerdict : std::uint8_t { Usable, Wrong, Undecided };

// How a publication ended: the file stands under its final name with its
// directory synced; another file holds the name; or a step failed (or the
// bytes written were not the object).
enum class Publication : std::uint8_t { Published, Lost, Failed };

// The largest object read whole into memory (a manifest, a journal link).
inline constexpr std::uint64_t kDocumentCap = 67'108'864;
// The one buffer of every copy and verification.
inline constexpr std::size_t kCopyChunk = 1u << 20;

// One open directory of the cache and its path (for messages and the sync
// recorder). Move-only.
struct CacheDir {
  sys::Fd fd;
  fs::path path;
};

// The device and inode of a file proven wrong, which a publication may
// replace only while the name still leads to that very file.
struct Replace {
  dev_t dev = 0;
  ino_t ino = 0;
};

// A handle on one cache root: a path and nothing else. Creating one checks
// nothing; copies are cheap.
class RepoObjectCache {
 public:
  explicit RepoObjectCache(fs::path root) : root_(std::move(root)) {}
  const fs::path& root() const noexcept { return root_; }

  // root/blobs/{aa}/{bb}/{hex}, or root/manifests/{aa}/{bb}/{hex}.json.
  // MALFORMED_DIGEST (under "repo cache object") before anything else.
  err::Result<fs::path> path(CacheKind kind, std::string_view hex) const;

  // The blob's bytes, re-hashed. MALFORMED_DIGEST; SIZE_CAP "{id}: {n} B is
  // past the document cap" over 64 MiB; "{id}: the cache cannot answer for
  // it" as OBJECT_ABSENT (no file), OBJECT_CORRUPT (another length) or
  // IO_FAILED (not a regular file, a link, unopenable); IO_FAILED "read
  // cached {id}: {error}"; OBJECT_CORRUPT "{id}: the cached bytes are not the
  // object named".
  err::Result<std::vector<std::uint8_t>> read_blob(const ObjectRef& object) const;

  // Admits the cached object into `store`, proven against `object`. The
  // refusals are the root check against the store and MALFORMED_DIGEST;
  // every other failure is an outcome (its cause dropped). A blob is never
  // held in memory; the store's own locks are the only ones taken.
  err::Result<CacheAdmission> admit(const store::Store& store, CacheKind kind, const ObjectRef& object) const;

  // Whether the cache holds a copy of the blob whose bytes hash to it now
  // (re-read in full; a malformed digest, a missing, wrong-length or
  // unreadable copy all answer false). Collection asks this before it lets
  // a custodied object's only local copy go.
  bool holds_verified(const ObjectRef& object) const;

  // Copies the object from `store` into the cache (see the file comment).
  // The refusals are the root check against the store and MALFORMED_DIGEST
  // (nothing touched); everything else is an outcome: "present" when a file
  // accepted as the object already stands there (a file that won a
  // publication race is always re-hashed first, whatever the trust),
  // "unavailable" when nothing could be copied. `observer` (may be null)
  // hears `moved` once per chunk hashed or written.
  err::Result<BackfillOutcome> backfill_observed(const store::Store& store, CacheKind kind, const ObjectRef& object,
                                                 CacheTrust trust, store::Progress* observer) const;
  // backfill_observed with trust by size and no observer.
  err::Result<BackfillOutcome> backfill_store(const store::Store& store, CacheKind kind,
                                              const ObjectRef& object) const {
    return backfill_observed(store, kind, object, CacheTrust::Size, nullptr);
  }

 private:
  fs::path root_;
};

// Opens `path` read-only, no-follow, non-blocking; a regular file of exactly
// `length` bytes, judged on the descriptor, or why not.
std::expected<sys::Fd, Miss> open_exact(const fs::path& path, std::uint64_t length);

// Judges the open cache file (consumed): by size alone for a blob trusted
// by size, else by its bytes (verify_file). Counts one verified read for a
// full verification.
CopyVerdict present(sys::Fd file, CacheKind kind, const ObjectRef& object, CacheTrust trust,
                    store::Progress* observer);
// The full verification of an open regular file of the object's size.
CopyVerdict verify_file(int fd, std::uint64_t size, CacheKind kind, const ObjectRef& object,
                        store::Progress* observer);

// Publishes `bytes` as `name` in `dir`; the expected object is the bytes'
// own digest and length.
Publication publish_bytes(std::span<const std::byte> bytes, const CacheDir& dir, std::string_view name,
                          store::Progress* observer, std::optional<Replace> replace);
// Publishes the verified store file (read from its first byte) as `name` in
// `dir`; the bytes written must be `object`.
Publication publish_stream(store::VerifiedFile file, const CacheDir& dir, std::string_view name,
                           const ObjectRef& object, store::Progress* observer, std::optional<Replace> replace);

}  // namespace morvelin_core::repo_cache
