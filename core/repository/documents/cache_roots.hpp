// Cache-root provenance records: for a repository whose document the store
// wrote from a shared repository cache, the SHA-256 of exactly those bytes,
// so that later steps can tell whether the document on disk is still the
// one written then or was replaced by another commit since.
//
// One record per repository at `tmp/cache-roots/<org>/<name>`: 64 lowercase
// hex digits and nothing else, mode 0600, owned by the store owner. A
// record is replaced only by renaming a synced temporary
// (`.cache-root-<name>-<stamp>` in the same directory) over it, so a reader
// sees the old record or the new one, never a partial file; every record
// write is synced whatever the store's filesystem class.
//
// The module takes no lock: callers serialise the work on one repository
// (the catalog's repository commit), and `reap`, which removes temporaries
// without looking at their age, runs only where no writer can be inside
// `record` (collection, under the exclusive recovery lock). Every I/O
// failure is refused under the step "cache root provenance".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::cache_roots {

// root/tmp/cache-roots/<org>/<name>. Pure path arithmetic: the callers below
// check that org and name form a repository name first.
std::filesystem::path path(const std::filesystem::path& root, std::string_view org, std::string_view name);

// Records SHA-256(`document`) for the repository, replacing any record.
// KEY_GRAMMAR when org and name do not form a repository name; the refusals
// of preparing the owned directory and of handing the file to the store
// owner; classified I/O.
err::Result<void> record(const store::Store& store, std::string_view org, std::string_view name,
                         std::span<const std::uint8_t> document);

// Whether the repository's record holds SHA-256(`document`). A missing
// record, or anything but a regular 64-byte file at its path (a link, a
// directory, another size), is false; only I/O failures refuse.
err::Result<bool> matches(const store::Store& store, std::string_view org, std::string_view name,
                          std::span<const std::uint8_t> document);

// Removes the repository's record (none is success) and syncs its directory.
err::Result<void> clear(const store::Store& store, std::string_view org, std::string_view name);

// Removes abandoned temporaries and the records whose repository document
// is gone or no longer matches, then prunes org directories left empty.
// Visits at most `limit` org directories and examines at most `limit`
// entries in all, so large record sets are worked through over several
// calls; a call that reaches the limit stops at once (that directory is
// then neither synced nor pruned). Files whose names do not form a
// repository name are left alone. Returns the number of files removed;
// stops at the first I/O refusal, keeping what it removed.
err::Result<std::uint64_t> reap(const store::Store& store, std::uint64_t limit);

}  // namespace morvelin_core::cache_roots
