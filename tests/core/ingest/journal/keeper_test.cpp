// The journal keeper beside a real mirror and cache directory: a run's
// offers are chained into links that a second store restores from the
// cache alone; an offer the cache refuses stops the chain at that offer,
// also for the earlier offers whose copies end after it; a run that stores
// nothing chains nothing; a store without a cache runs the work alone.
#include "core/ingest/journal/keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/ingest/journal/restore.hpp"
#include "tests/support/conversion.hpp"
#include "tests/support/objects.hpp"

namespace morvelin_core::durability {
namespace {

namespace fs = std::filesystem;

const std::string kKeeperPlan = "sha256:" + std::string(64, 'b');

using Bound = mvtest::CacheBoundStore;

TEST(Keeper, ChainsEverySettledOfferSoAnotherStoreCanRestoreThem) {
  for (const std::uint64_t checkpoint : {std::uint64_t{1}, kCheckpointBytes}) {
    SCOPED_TRACE(checkpoint);
    Bound b;
    // The links are held for the run's operation, which owns them while it lives.
    auto operation = (*catalog::Catalog::open(b.store.root())).begin_operation("convert-s", "acme", "ingest");
    ASSERT_TRUE(operation) << operation.error().text();
    std::vector<ObjectRef> offered;
    const ChainParams params{"convert/s", "convert-s", kKeeperPlan, checkpoint};
    auto kept = with(b.store, params, [&](repo_cache::Mirror* mirror) {
      EXPECT_NE(mirror, nullptr);
      for (int i = 0; i < 40; ++i) {
        offered.push_back(b.fresh.put(fmt::format("converted part {}", i)));
        mirror->offer(repo_cache::CacheKind::Blob, offered.back());
        mirror->at_unit();
      }
      return 7;
    });
    EXPECT_EQ(kept.result, 7);
    EXPECT_EQ(kept.mirror.next, 40u);
    EXPECT_FALSE(kept.mirror.missed);
    ASSERT_TRUE(kept.chain.last);
    std::uint64_t total = 0;
    for (const ObjectRef& r : offered) total += r.length;
    EXPECT_EQ(kept.chain.bytes, total);
    // Under the default distance only the final link is written.
    if (checkpoint == kCheckpointBytes) {
      EXPECT_EQ(kept.chain.links, 1u);
    }

    const repo_cache::RepoObjectCache cache(b.cache);
    auto links = chain(cache, *kept.chain.last);
    ASSERT_TRUE(links) << links.error().text();
    EXPECT_EQ(links->size(), kept.chain.links);
    auto set = fold(*links, kKeeperPlan);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->blobs, canonical_refs(offered));
    EXPECT_EQ(set->bytes, total);

    EXPECT_TRUE(fs::exists(b.store.object_path(kept.chain.last->sha256)));

    mvtest::FreshStore other{"/dev/shm"};
    const store::Store target = *store::Store(*other.store).bind_repo_cache(b.cache);
    auto restored = restore_objects(target, "resume", set->blobs, set->manifests);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->restored, 40u);
    EXPECT_TRUE(restored->complete);
  }
}

TEST(Keeper, ChainsTheOffersBeforeAFailedOneThoughTheirCopiesEndAfterIt) {
  Bound b;
  auto operation = (*catalog::Catalog::open(b.store.root())).begin_operation("convert-s", "acme", "ingest");
  ASSERT_TRUE(operation) << operation.error().text();
  std::vector<ObjectRef> segments;
  for (int i = 0; i < 5; ++i) segments.push_back(b.fresh.put(fmt::format("converted segment {}", i)));
  // A folder stands at the third segment's name in the cache: its copy can
  // never be placed.
  const repo_cache::RepoObjectCache cache(b.cache);
  const auto blocked = cache.path(repo_cache::CacheKind::Blob, segments[2].sha256);
  ASSERT_TRUE(blocked) << blocked.error().text();
  fs::create_directories(*blocked / "in-the-way");

  // The copies of the first two segments are held until the third has
  // failed, so they always end after the failure. Should the third be
  // placed after all, they go once every other copy has ended.
  std::atomic<repo_cache::Mirror*> running{nullptr};
  const repo_cache::testing::CopyGate gate([&](std::uint64_t index) {
    if (index >= 2) return;
    const repo_cache::Mirror* m = running.load();
    for (std::uint64_t seen = 0;;) {
      const repo_cache::MirrorReport r = m->report();
      if (r.missed || r.stored_objects + r.present_objects >= 3) return;
      const auto [woken, generation] = m->awaited(seen);
      if (!woken) return;
      seen = generation;
    }
  });
  auto kept = with(b.store, ChainParams{"convert/s", "convert-s", kKeeperPlan, kCheckpointBytes},
                   [&](repo_cache::Mirror* mirror) {
                     running = mirror;
                     for (const ObjectRef& s : segments) {
                       mirror->offer(repo_cache::CacheKind::Blob, s);
                       mirror->at_unit();
                     }
                     return 0;
                   });
  EXPECT_TRUE(kept.mirror.missed);
  EXPECT_EQ(kept.mirror.unavailable_objects, 1u);
  EXPECT_EQ(kept.mirror.stored_objects, 4u);
  EXPECT_EQ(kept.mirror.next, 2u);
  EXPECT_EQ(kept.mirror.prefix_bytes, segments[0].length + segments[1].length);
  // The settled prefix stops at the failed offer: the two before it are
  // named, the two after it are not.
  ASSERT_TRUE(kept.chain.last);
  EXPECT_EQ(kept.chain.bytes, segments[0].length + segments[1].length);
  auto links = chain(cache, *kept.chain.last);
  ASSERT_TRUE(links) << links.error().text();
  auto set = fold(*links, kKeeperPlan);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->blobs, canonical_refs({segments[0], segments[1]}));
}

TEST(Keeper, NothingStoredChainsNothingAndNoCacheRunsTheWorkAlone) {
  Bound b;
  auto empty = with(b.store, ChainParams{"op", "op", kKeeperPlan, 1}, [](repo_cache::Mirror*) { return 1; });
  EXPECT_EQ(empty.chain, ChainState{});
  EXPECT_EQ(empty.mirror.offered_objects, 0u);

  auto alone = with(*b.fresh.store, ChainParams{"op", "op", kKeeperPlan, 1}, [](repo_cache::Mirror* m) { return m; });
  EXPECT_EQ(alone.result, nullptr);
  EXPECT_EQ(alone.chain, ChainState{});
  EXPECT_EQ(alone.mirror, repo_cache::MirrorReport{});
}

}  // namespace
}  // namespace morvelin_core::durability
