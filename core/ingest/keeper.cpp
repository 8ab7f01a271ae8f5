/*
 * Chains what the mirror settles into links, one link for each pass that finds enough new bytes.
 * `keep_chain` waits on the mirror, gathers the offers since the last link and passes the result
 * to `append`, which stores it and then publishes it onto the cache. The shared state advances
 * only after both steps succeed.
 */
#include "core/ingest/keeper.hpp"

#include <vector>

namespace morvelin_core::durability {

using err::Code;

err::Result<ObjectRef> append(const store::Store& store, const repo_cache::RepoObjectCache& cache, const Link& link,
                              std::string_view hold) {
  const ObjectRef ref = MV_TRY(put_document(store, link.canonical_bytes(), hold));
  const repo_cache::BackfillOutcome placed =
      MV_TRY(cache.backfill_observed(store, repo_cache::CacheKind::Blob, ref, repo_cache::CacheTrust::Size, nullptr));
  // Only this outcome refuses; by now the document is already in the store, so the refusal
  // concerns its place in the cache alone.
  if (placed == repo_cache::BackfillOutcome::Unavailable)
    return err::refusef(Code::DURABILITY_UNPROVEN,
                        "the journal link sha256:{} could not be published onto the cache; the objects it names may "
                        "be durable but nothing can find them",
                        ref.sha256);
  return ref;
}

void keep_chain(const repo_cache::Mirror& mirror, const store::Store& store, const repo_cache::RepoObjectCache& cache,
                const ChainParams& params, SharedChain& shared) {
  std::uint64_t seen = 0;
  std::uint64_t covered = 0;
  std::uint64_t linked_bytes = 0;
  for (;;) {
    const auto [woken, generation] = mirror.awaited(seen);
    seen = generation;
    const repo_cache::MirrorReport now = mirror.report();
    const std::uint64_t grown = now.prefix_bytes > linked_bytes ? now.prefix_bytes - linked_bytes : 0;
    // A wake with too little growth goes back to waiting. With a threshold of 100 and 250 bytes
    // linked, a prefix of 349 waits and 350 goes on.
    if (woken && grown < params.checkpoint_bytes) continue;
    if (now.next <= covered) {
      if (woken) continue;
      return;
    }
    Link link;
    for (const auto& [kind, object] : mirror.offers(covered, now.next))
      (kind == repo_cache::CacheKind::Blob ? link.blobs : link.manifests).push_back(object);
    link.blobs = canonical_refs(std::move(link.blobs));
    link.manifests = canonical_refs(std::move(link.manifests));
    link.operation = params.operation;
    link.plan = params.plan;
    link.bytes = now.prefix_bytes;
    {
      // Covers the read of the predecessor and index, the append and the update, so the three act
      // on one state.
      std::lock_guard lock(shared.mutex);
      link.prev = shared.state.last;
      link.index = shared.state.links;
      link.progress = mirror.progress_within(now.next);
      auto appended = append(store, cache, link, params.hold);
      // The chain stops at its first refused link: a link after a gap would
      // claim a prefix the cache never proved.
      if (!appended) return;
      shared.state = ChainState{*appended, shared.state.links + 1, now.prefix_bytes};
    }
    // `covered` counts offers and `linked_bytes` counts bytes; both move together so the next
    // growth is measured from this link.
    covered = now.next;
    linked_bytes = now.prefix_bytes;
    if (!woken) return;
  }
}

}  // namespace morvelin_core::durability
