// The background cache writers and the cache mirror on real stores and a
// real cache directory. Stillness is judged by a ledger the test controls,
// so no check here depends on how long anything takes.
#include "core/repository/cache/backfills.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/repository/cache/mirror.hpp"
#include "core/transport/ledger/backfill_liveness.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::repo_cache {
namespace {

using namespace std::chrono_literals;

// A ledger whose stillness the test sets: `still` true means the pool has
// been still for its whole window. Counts the ledgers made.
struct Dial {
  std::atomic<bool> still{false};
  std::atomic<int> made{0};
  std::atomic<std::uint64_t> moved{0};
};
class DialLiveness final : public Liveness {
 public:
  explicit DialLiveness(std::shared_ptr<Dial> d) : d_(std::move(d)) {}
  void moved(std::uint64_t bytes) override { d_->moved += bytes; }
  void advance() override {}
  std::chrono::nanoseconds still() const override { return d_->still ? 30s : 0s; }
  std::chrono::nanoseconds stillness() const override { return d_->still ? 30s : 20ms; }

 private:
  std::shared_ptr<Dial> d_;
};
LivenessFactory dial(const std::shared_ptr<Dial>& d) {
  return [d] {
    ++d->made;
    return std::make_unique<DialLiveness>(d);
  };
}

// A store holding `count` blobs, and the path of a cache beside it.
struct Filled {
  explicit Filled(int count) {
    store.emplace(store::Store::init(scratch / "store").value());
    for (int i = 0; i < count; ++i) {
      const std::string bytes = mvtest::payload(4000 + static_cast<std::size_t>(i), 50 + static_cast<std::uint64_t>(i));
      store::BytesReader r(bytes);
      objects.push_back(mvtest::ref_of(bytes));
      EXPECT_TRUE(store->put_stream(r, objects.back(), store::Fault{}));
    }
  }
  RepoObjectCache cache() const { return RepoObjectCache(scratch / "cache"); }
  mvtest::Scratch scratch;
  std::optional<store::Store> store;
  std::vector<ids::ObjectRef> objects;
};

TEST(Backfills, WritersStoreOffersAndTallyEachObjectOnce) {
  Filled f(3);
  auto d = std::make_shared<Dial>();
  BackfillBatch batch(f.cache(), *f.store, 8, Backfills::start(dial(d)));
  for (const auto& o : f.objects) EXPECT_TRUE(batch.offer(CacheKind::Blob, o, CacheTrust::Size));
  EXPECT_TRUE(batch.offer(CacheKind::Blob, f.objects[0], CacheTrust::Size));
  EXPECT_TRUE(batch.finish_offers()) << "nothing was deferred";
  EXPECT_TRUE(batch.pool()->finish());
  std::uint64_t total = 0;
  for (const auto& o : f.objects) {
    total += o.length;
    EXPECT_EQ(mvtest::read_all(*f.cache().path(CacheKind::Blob, o.sha256)).size(), o.length);
  }
  EXPECT_EQ(batch.receipt.bytes(), total) << "stored once, counted once";
  EXPECT_EQ(batch.receipt.objects().size(), 3u);
  EXPECT_GE(d->moved.load(), total) << "the copies reach the pool's ledger";

  // Present objects add nothing; a job whose store root is no store marks
  // the pool incomplete for one reading of the flag.
  BackfillBatch again(f.cache(), *f.store, 8, batch.pool());
  EXPECT_TRUE(again.offer(CacheKind::Blob, f.objects[1], CacheTrust::Rehash));
  Backfill lost = again.work(CacheKind::Blob, f.objects[2], CacheTrust::Size);
  lost.store_root = f.scratch / "not-a-store";
  EXPECT_TRUE(again.pool()->enqueue(std::move(lost), false));
  EXPECT_FALSE(again.pool()->finish());
  EXPECT_TRUE(again.pool()->finish());
  EXPECT_EQ(again.receipt.bytes(), 0u);
}

// A pool without threads keeps every job queued: the queue's bound, the
// deferral of offers and the waits can be seen one by one.
TEST(Backfills, AFullQueueDefersDropsAndGivesUpOnlyWhenStill) {
  Filled f(1);
  auto d = std::make_shared<Dial>();
  auto pool = Backfills::start(dial(d), 0);
  EXPECT_EQ(d->made.load(), 1);
  BackfillBatch batch(f.cache(), *f.store, 2, pool);
  for (std::size_t i = 0; i < Backfills::kCapacity; ++i)
    ASSERT_TRUE(batch.offer(CacheKind::Blob, f.objects[0], CacheTrust::Size));
  EXPECT_EQ(d->made.load(), 2) << "only the offer that found the pool idle starts a fresh ledger";

  // Two offers are deferred, the third is dropped; none marks the pool yet
  // except the one past the limit.
  EXPECT_FALSE(batch.offer(CacheKind::Blob, f.objects[0], CacheTrust::Size));
  EXPECT_FALSE(batch.offer(CacheKind::Blob, f.objects[0], CacheTrust::Size));
  EXPECT_FALSE(pool->enqueue(batch.work(CacheKind::Blob, f.objects[0], CacheTrust::Size), false));
  d->still = true;
  EXPECT_FALSE(pool->finish()) << "jobs are pending and the pool is still";
  EXPECT_FALSE(batch.offer(CacheKind::Blob, f.objects[0], CacheTrust::Size));  // past the limit
  EXPECT_FALSE(pool->finish()) << "the dropped offer";

  // Finishing the deferred offers waits while the pool is live, then gives
  // up once it has been still for its whole window, marking it incomplete.
  d->still = false;
  std::thread stiller([d] {
    std::this_thread::sleep_for(50ms);
    d->still = true;
  });
  EXPECT_FALSE(batch.finish_offers());
  stiller.join();
  EXPECT_FALSE(pool->finish());
  EXPECT_TRUE(batch.finish_offers()) << "deferred offers were taken out";
  // A dropped batch takes its deferred offers with it without a trace.
  {
    BackfillBatch dropped(f.cache(), *f.store, 4, pool);
    EXPECT_FALSE(dropped.offer(CacheKind::Blob, f.objects[0], CacheTrust::Size));
  }
  EXPECT_FALSE(pool->finish()) << "still pending";
}

// The process-wide pool, in a child of its own so that its start is seen.
TEST(Backfills, TheProcessPoolStartsWithItsFirstBatch) {
  Filled f(2);
  const int code = mvtest::in_child([&] {
    if (Backfills::started()) return 1;
    if (!finish_optional_backfills() || Backfills::started()) return 2;
    BackfillBatch batch = BackfillBatch::create(f.cache(), *f.store, 4, transport::ledger::backfill_liveness());
    for (const auto& o : f.objects)
      if (!batch.offer(CacheKind::Blob, o, CacheTrust::Size)) return 3;
    if (!batch.finish_offers() || !finish_optional_backfills()) return 4;
    if (batch.receipt.bytes() != f.objects[0].length + f.objects[1].length) return 5;
    // One pool per process, whatever later creators pass.
    if (BackfillBatch::create(f.cache(), *f.store, 4, nullptr).pool() != batch.pool()) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Mirror, KeepsTheMirroredPrefixInOfferOrder) {
  Filled f(4);
  Mirror m = Mirror::start(f.scratch / "cache", f.store->root(), 0);
  EXPECT_TRUE(m.progress_due().first) << "a threshold of 0 is always due";
  EXPECT_FALSE(m.progress_within(10));
  const auto [changed, first] = m.awaited(12345);
  EXPECT_TRUE(changed);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.offer(CacheKind::Blob, f.objects[i]), i);
    bytes += f.objects[i].length;
  }
  m.offer_progress(f.objects[3]);
  EXPECT_FALSE(m.progress_within(3));
  EXPECT_EQ(m.progress_within(4), f.objects[3]);
  EXPECT_EQ(m.offers(0, 10).size(), 4u);
  EXPECT_TRUE(m.offers(4, 4).empty());
  EXPECT_EQ(m.offers(1, 2).front().second, f.objects[1]);
  m.drain();
  const MirrorReport r = m.report();
  EXPECT_EQ(r, (MirrorReport{4, 4, 0, 0, bytes + f.objects[3].length, bytes + f.objects[3].length, 0, 4,
                             bytes + f.objects[3].length, false}));
  EXPECT_NE(m.awaited(first).second, first);
  for (const auto& o : f.objects)
    EXPECT_EQ(mvtest::read_all(*f.cache().path(CacheKind::Blob, o.sha256)).size(), o.length);

  // After a drain an offer is recorded and counted, and the prefix stops.
  m.offer(CacheKind::Blob, f.objects[0]);
  EXPECT_TRUE(m.report().missed);
  EXPECT_EQ(m.report().next, 4u);
  EXPECT_EQ(m.report().offered_objects, 5u);
}

TEST(Mirror, AnObjectThatCannotBeCopiedStopsThePrefix) {
  Filled f(2);
  Mirror m = Mirror::start(f.scratch / "cache", f.store->root(), 1000);
  m.offer(CacheKind::Blob, mvtest::ref_of("the store never held this"));
  m.drain();
  EXPECT_EQ(m.report().unavailable_objects, 1u);
  // Later copies still count, but the prefix no longer moves.
  Mirror n = Mirror::start(f.scratch / "cache", f.store->root(), 1000);
  n.offer(CacheKind::Blob, mvtest::ref_of("nor this"));
  n.offer(CacheKind::Blob, f.objects[0]);
  n.offer(CacheKind::Blob, f.objects[1]);
  n.drain();
  const MirrorReport r = n.report();
  EXPECT_TRUE(r.missed);
  EXPECT_EQ(r.unavailable_objects, 1u);
  EXPECT_EQ(r.stored_objects + r.present_objects, 2u);
  EXPECT_EQ(r.next, 0u);
  EXPECT_EQ(r.prefix_bytes, 0u);
  EXPECT_FALSE(n.progress_due().first) << "1,000 bytes must join the prefix first";

  // A mirror whose store does not open is born missed and copies nothing.
  Mirror born = Mirror::start(f.scratch / "cache", f.scratch / "no-store", 0);
  born.offer(CacheKind::Blob, f.objects[0]);
  EXPECT_EQ(born.report(), (MirrorReport{1, 0, 0, 0, f.objects[0].length, 0, 0, 0, 0, true}));
}

TEST(Mirror, AwaitedWakesOnUnitsAndDrains) {
  Filled f(0);
  Mirror m = Mirror::start(f.scratch / "cache", f.store->root(), 0);
  const std::uint64_t g0 = m.awaited(UINT64_MAX).second;
  EXPECT_EQ(m.awaited(UINT64_MAX), std::make_pair(true, g0)) << "a stale generation returns at once";
  std::thread unit([&] {
    std::this_thread::sleep_for(20ms);
    m.at_unit();
  });
  EXPECT_EQ(m.awaited(g0), std::make_pair(true, g0 + 1));
  unit.join();
  std::thread drainer([&] {
    std::this_thread::sleep_for(20ms);
    m.drain();
  });
  EXPECT_EQ(m.awaited(g0 + 1), std::make_pair(true, g0 + 2));
  drainer.join();
  m.drain();
  EXPECT_EQ(m.awaited(g0 + 2), std::make_pair(true, g0 + 3)) << "a second drain only pulses";
}

}  // namespace
}  // namespace morvelin_core::repo_cache
