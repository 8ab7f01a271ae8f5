// Collection that may evict cached repositories, and the manifests nothing
// retains.
#include <algorithm>
#include <set>

#include "core/catalog/catalog.hpp"
#include "core/collect/gc.hpp"
#include "core/derived/results/hooks.hpp"
#include "core/repository/documents/cache_roots.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/census/reclaim.hpp"
#include "core/repository/census/tree.hpp"
#include "core/roots/checkpoint_root.hpp"
#include "core/roots/keyed_roots.hpp"
#include "core/roots/source_artifact.hpp"
#include "core/store/handle/meta.hpp"

namespace morvelin_core::gc {

using err::Code;
using repository::RepositoryName;

namespace {

// A plan with more victims than this is dropped whole, not cut down to its first 16.
constexpr std::size_t kEvictionCap = 16;

// Takes digests bare or with the "sha256:" prefix. One malformed entry refuses the whole call, so
// a manifest the caller meant to protect is never silently left open to eviction.
err::Result<std::set<std::string, std::less<>>> protected_digests(std::span<const std::string> protect) {
  std::set<std::string, std::less<>> out;
  for (const std::string& text : protect) {
    std::string_view hex = text;
    if (hex.size() > 6 && hex.starts_with("sha256:")) hex.remove_prefix(7);
    out.insert(MV_TRY(ids::hex64("protected manifest", hex)));
  }
  return out;
}

std::string_view digest_of(const storage::HeldKey& k) { return k.sha256; }

}  // namespace

err::Result<Report> collect_cached_for(const std::filesystem::path& root, std::span<const std::string> protect,
                                       std::uint64_t need) {
  // Parsed before the store is opened, so a bad entry refuses before anything is collected.
  std::set<std::string, std::less<>> shielded = MV_TRY(protected_digests(protect));
  MV_TRY(store::validate_store_root(root));
  const store::Store store = MV_TRY(store::open_validated(root));
  // Held to the end, so both collections, the plan and the removals run under one lock.
  const catalog::RebuildLock lock = MV_TRY(catalog::WriterGuard::lock_rebuild(root));
  const Report first = MV_TRY(collect_locked(store, false));
  // A need of 0 counts as 1: a first pass that frees nothing still goes on to eviction, while one
  // that frees a single byte is enough.
  need = std::max<std::uint64_t>(need, 1);
  if (first.reclaimed_bytes >= need) return first;

  const Holds holds = MV_TRY(session_holds(store));
  // Manifests held by sessions are shielded like the caller's own, so a repository naming one is
  // kept too.
  for (const storage::HeldKey& k : holds.keys)
    if (k.kind == "manifest") shielded.insert(std::string(digest_of(k)));
  const storage::RepositoryList repos = MV_TRY(storage::read_repositories(root));
  std::vector<RepositoryName> kept;
  for (const auto& [repo, bytes] : repos) {
    // One shielded checkpoint keeps the whole repository, since eviction removes repositories and
    // not single checkpoints.
    const bool names_protected = std::any_of(repo.checkpoints.begin(), repo.checkpoints.end(), [&](const auto& c) {
      return shielded.count(c.manifest.sha256) != 0;
    });
    // Only a document that is still exactly what the cache wrote can be
    // fetched again; anything edited here may be the only copy.
    const bool pure_copy =
        !names_protected &&
        MV_TRY(cache_roots::matches(store, repo.repo.org(), repo.repo.name(),
                                    {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    if (!pure_copy) kept.push_back(repo.repo);
  }
  // Asks only for what the first pass left over: with 10 GiB needed and 4 GiB reclaimed, the plan
  // must find 6 GiB. The early return above guarantees the subtraction can't wrap.
  auto plan = reclaim::plan_managed(store, need - first.reclaimed_bytes, kept, holds.keys);
  // Too little to evict isn't an error. Nothing is removed, and the caller gets the first pass's
  // report and must compare it with its need.
  if (!plan && plan.error().code == Code::RECLAIM_INSUFFICIENT) return first;
  if (!plan) return std::unexpected(plan.error());
  if (plan->victims.size() > kEvictionCap) return first;

  for (const reclaim::Victim& v : plan->victims) {
    const auto it = std::find_if(repos.begin(), repos.end(), [&](const auto& r) {
      return r.first.repo.org() == v.org && r.first.repo.name() == v.name;
    });
    if (it == repos.end()) continue;
    MV_TRY(store::remove_cached_repository(store, it->second, it->first.repo));
  }
  // Collects what the removed repositories no longer retain. The sums below make the report cover
  // both passes, as `collect_until` adds up the bytes of each step.
  Report second = MV_TRY(collect_locked(store, false));
  second.reclaimed_bytes += first.reclaimed_bytes;
  second.reclaimed_blobs += first.reclaimed_blobs;
  second.reclaimed_manifests += first.reclaimed_manifests;
  second.scratch_reaped += first.scratch_reaped;
  return second;
}

// With a need of 1, repositories are evicted only when plain collection reclaimed no bytes.
err::Result<Report> collect_cached(const std::filesystem::path& root, std::span<const std::string> protect) {
  return collect_cached_for(root, protect, 1);
}

// Starts from all the given manifests and strikes out each one found to be retained, so the rest
// keep their order. Repeated entries are struck out together. It returns as soon as none are left,
// which spares the later and wider reads.
err::Result<std::vector<ids::ObjectRef>> unretained_manifests(const store::Store& store,
                                                              std::span<const ids::ObjectRef> manifests) {
  std::vector<ids::ObjectRef> left(manifests.begin(), manifests.end());
  if (left.empty()) return left;
  const auto drop = [&](const ids::ObjectRef& r) { std::erase(left, r); };
  for (const auto& [repo, bytes] : MV_TRY(storage::read_repositories(store.root())))
    for (const auto& c : repo.checkpoints) drop(c.manifest);
  if (left.empty()) return left;
  // Every root is read before any ingest session: the sessions (some of
  // which may be unreadable) are consulted only for what no root answered.
  std::vector<ids::ObjectRef> rooted = MV_TRY(derived::rooted_manifests(store));
  using Held = err::Result<std::vector<storage::HeldKey>> (*)(const store::Store&);
  // The three kinds of root share one signature, so a single loop reads them all. Keys of other
  // kinds, such as blobs, are passed over. A refusal from one ends the call, so a manifest isn't
  // reported as unretained on a partial reading.
  for (Held held : {&source_artifact::held_objects, &checkpoint_root::held_objects, &keyed_roots::held_objects})
    for (const storage::HeldKey& k : MV_TRY(held(store)))
      if (k.kind == "manifest") rooted.push_back({k.sha256, k.length});
  for (const ids::ObjectRef& m : rooted) drop(m);
  if (left.empty()) return left;
  for (const storage::HeldKey& k : MV_TRY(session_holds(store)).keys)
    if (k.kind == "manifest") drop({k.sha256, k.length});
  return left;
}

}  // namespace morvelin_core::gc
