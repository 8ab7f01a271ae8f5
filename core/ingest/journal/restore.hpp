// Reading a durability journal back from a repository object cache and
// restoring what it proves into a store: the chain of links from a head,
// the objects a chain or a checkpoint declares, and the conversion-journal
// snapshot a conversion resumes from.
//
// Nothing in the cache is trusted: every link is re-hashed as it is read,
// and every object enters the store through the cache's verified admission.
// An object the cache cannot supply is counted, never refused, so that a
// partial restore keeps what it proved and says what is missing. Objects are
// admitted on a few threads the call starts and joins; nothing is kept
// between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/format/ids.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

// The most links `chain` reads before it refuses.
inline constexpr std::uint64_t kChainCap = 65'536;

struct RestoreReport {
  std::uint64_t held = 0;      // already in the store, not restored
  std::uint64_t restored = 0;  // admitted from the cache, verified
  std::uint64_t absent = 0;    // the cache answered "missing" or "unavailable"
  std::uint64_t corrupt = 0;   // the cache's copy is not the object
  std::uint64_t held_bytes = 0;
  std::uint64_t restored_bytes = 0;
  // No object absent and none corrupt (for a checkpoint: its walk is
  // resident).
  bool complete = true;
  bool operator==(const RestoreReport&) const = default;
};

// The links from `head` back to the root, oldest first (never empty). The
// cache's read refusals (OBJECT_ABSENT, OBJECT_CORRUPT, IO_FAILED) and the
// link parse refusals come back unchanged; COUNT_CAP "the journal chain is
// longer than 65536 links"; SORT_ORDER "journal link at position {i} calls
// itself index {index}". Operations and plans are the caller's to compare.
err::Result<std::vector<Link>> chain(const repo_cache::RepoObjectCache& cache, const ObjectRef& head);

// Admits every declared object the store lacks from its bound cache: blobs
// planned as a fetch of `session`, manifests by their presence. MISSING_FIELD
// "{root} is bound to no repo cache; bind one with `qor store ensure
// --repo-cache`"; the planning and admission refusals; ARITH_OVERFLOW.
err::Result<RestoreReport> restore_objects(const store::Store& store, std::string_view session,
                                           std::span<const ObjectRef> blobs, std::span<const ObjectRef> manifests);

// The manifest, then its header, then every other object its walk reaches,
// each counted once; complete when the whole walk is resident afterwards.
// The refusals of restore_objects, of reading the manifest and of walking.
err::Result<RestoreReport> restore_checkpoint(const store::Store& store, std::string_view session,
                                              const ObjectRef& manifest);

// Admits the conversion-journal snapshot `journal` from the bound cache and
// installs it as the journal of `plan` (bare hex) in the candidate directory
// of `session`, whose record is ensured under `tenant`. OBJECT_ABSENT "the
// cache cannot answer for conversion journal sha256:{hex}; the objects
// restore and the conversion re-derives what they mean" when the cache does
// not supply it (nothing is written to the session then); the unbound
// refusal of restore_objects; the session and installation refusals.
err::Result<void> restore_conversion(const store::Store& store, std::string_view session, std::string_view tenant,
                                     std::string_view plan, const ObjectRef& journal);

}  // namespace morvelin_core::durability
