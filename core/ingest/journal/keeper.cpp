/*
 * Turns what the mirror has settled into a chain of links, each stored as a blob and then
 * published onto the cache. `keep_chain` waits on the mirror, takes the offers past those already
 * covered, cuts them with `link_end` and hands each piece to `append`. The newest link's
 * reference, the link count and the bytes live in the `SharedChain` and change only after `append`
 * succeeds. `snapshot_conversion` offers progress to a mirror, and each link picks its progress up
 * through `progress_within`.
 */
#include "core/ingest/journal/keeper.hpp"

#include <algorithm>
#include <vector>

namespace morvelin_core::durability {

using err::Code;

err::Result<ObjectRef> append(const store::Store& store, const repo_cache::RepoObjectCache& cache, const Link& link,
                              std::string_view hold) {
  const ObjectRef ref = MV_TRY(put_document(store, link.canonical_bytes(), hold));
  // The backfill gets the store and the reference, not the bytes, so the document must be stored
  // first. Only `Unavailable` is turned into a refusal here; any other outcome counts as
  // published.
  const repo_cache::BackfillOutcome placed =
      MV_TRY(cache.backfill_observed(store, repo_cache::CacheKind::Blob, ref, repo_cache::CacheTrust::Size, nullptr));
  if (placed == repo_cache::BackfillOutcome::Unavailable)
    return err::refusef(Code::DURABILITY_UNPROVEN,
                        "the journal link sha256:{} could not be published onto the cache; the objects it names may "
                        "be durable but nothing can find them",
                        ref.sha256);
  return ref;
}

err::Result<ObjectRef> snapshot_conversion(const store::Store& store, repo_cache::Mirror& mirror,
                                           const ingest::journal::Journal& journal, std::string_view operation) {
  const std::string bytes = MV_TRY(journal.snapshot());
  const ObjectRef ref = MV_TRY(put_document(store, bytes, operation));
  mirror.offer_progress(ref);
  return ref;
}

namespace {

// Where the next link's offers end: as far as the offers go, but no
// further than leaves each kind within `cap` references.
std::size_t link_end(const std::vector<std::pair<repo_cache::CacheKind, ObjectRef>>& offers, std::size_t from,
                     std::size_t cap) {
  cap = std::clamp<std::size_t>(cap, 1, kRefsCap);
  std::size_t blobs = 0;
  std::size_t manifests = 0;
  std::size_t i = from;
  // With a cap of 2 and the offers blob, blob, manifest, blob, the scan stops at the fourth and
  // returns 3. The cap is at least 1, so the end lies beyond `from` whenever an offer is left, and
  // the caller's loop advances.
  for (; i < offers.size(); ++i) {
    std::size_t& n = offers[i].first == repo_cache::CacheKind::Blob ? blobs : manifests;
    if (n == cap) break;
    ++n;
  }
  return i;
}

}  // namespace

void keep_chain(const repo_cache::Mirror& mirror, const store::Store& store, const repo_cache::RepoObjectCache& cache,
                const ChainParams& params, SharedChain& shared) {
  std::uint64_t seen = 0;
  std::uint64_t covered = 0;
  std::uint64_t linked_bytes = 0;
  for (;;) {
    const auto [woken, generation] = mirror.awaited(seen);
    seen = generation;
    const repo_cache::MirrorReport now = mirror.report();
    // The subtraction is unsigned, so a prefix that is not larger counts as zero growth instead of
    // wrapping.
    const std::uint64_t grown = now.prefix_bytes > linked_bytes ? now.prefix_bytes - linked_bytes : 0;
    // The threshold holds only while the mirror is still running; once `woken` is false, a smaller
    // remainder still gets its link.
    if (woken && grown < params.checkpoint_bytes) continue;
    if (now.next <= covered) {
      if (woken) continue;
      return;
    }
    const auto offers = mirror.offers(covered, now.next);
    std::size_t from = 0;
    std::uint64_t bytes = linked_bytes;
    while (from < offers.size()) {
      const std::size_t to = link_end(offers, from, params.refs_per_link);
      Link link;
      for (std::size_t i = from; i < to; ++i) {
        const auto& [kind, object] = offers[i];
        (kind == repo_cache::CacheKind::Blob ? link.blobs : link.manifests).push_back(object);
        // With 100 bytes linked before and offers of 10, 20 and 30 split after the second, the
        // first link names 130.
        bytes += object.length;
      }
      const bool last = to == offers.size();
      // The whole settled prefix is the mirror's own sum; a link that
      // stops inside it names the sum of what it covers so far.
      if (last) bytes = now.prefix_bytes;
      link.blobs = canonical_refs(std::move(link.blobs));
      link.manifests = canonical_refs(std::move(link.manifests));
      link.operation = params.operation;
      link.plan = params.plan;
      link.bytes = bytes;
      // Held through `append`, so the predecessor and index read here belong to the same state
      // that is advanced below.
      std::lock_guard lock(shared.mutex);
      link.prev = shared.state.last;
      link.index = shared.state.links;
      // `to` counts from `covered`: with 10 covered and `to` at 3, progress is looked up within
      // the first 13 offers.
      link.progress = mirror.progress_within(covered + to);
      auto appended = append(store, cache, link, params.hold);
      // The chain stops at its first refused link: a link after a gap would
      // claim a prefix the cache never proved.
      if (!appended) {
        shared.refused = std::move(appended).error();
        return;
      }
      shared.state = ChainState{*appended, shared.state.links + 1, bytes};
      from = to;
    }
    // Moves only after every piece of this range is linked, so the next pass starts right behind
    // the last link.
    covered = now.next;
    linked_bytes = now.prefix_bytes;
    if (!woken) return;
  }
}

}  // namespace morvelin_core::durability
