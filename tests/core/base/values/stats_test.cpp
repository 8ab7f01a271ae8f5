#include "core/base/values/stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace morvelin_core::stats {
namespace {

struct Counter {
  const char* name;
  std::atomic<std::uint64_t>* counter;
  std::uint64_t Snapshot::*field;
};

// Each counter beside the snapshot field that must report it, by name.
const Counter kCounters[] = {
    {"catalog_opens", &CATALOG_OPENS, &Snapshot::catalog_opens},
    {"presence_passes", &PRESENCE_PASSES, &Snapshot::presence_passes},
    {"repo_cache_verified_reads", &REPO_CACHE_VERIFIED_READS, &Snapshot::repo_cache_verified_reads},
    {"admission_batches", &ADMISSION_BATCHES, &Snapshot::admission_batches},
    {"admitted_objects", &ADMITTED_OBJECTS, &Snapshot::admitted_objects},
    {"admission_nanos", &ADMISSION_NANOS, &Snapshot::admission_nanos},
    {"syncs", &SYNCS, &Snapshot::syncs},
    {"sync_nanos", &SYNC_NANOS, &Snapshot::sync_nanos},
    {"recovery_rehashed", &RECOVERY_REHASHED, &Snapshot::recovery_rehashed},
    {"recovery_removed", &RECOVERY_REMOVED, &Snapshot::recovery_removed},
    {"recovery_nanos", &RECOVERY_NANOS, &Snapshot::recovery_nanos},
};
static_assert(std::size(kCounters) * sizeof(std::uint64_t) == sizeof(Snapshot), "a counter without a field");

// A snapshot that read one counter into another's field would misreport
// without any test of the events noticing. Raising one counter by an amount
// far above anything the other tests cause must move that field by exactly
// the amount and leave every other field short of it.
TEST(Stats, EachCounterReachesItsOwnSnapshotField) {
  constexpr std::uint64_t kStep = 1ull << 40;
  for (std::size_t i = 0; i < std::size(kCounters); ++i) {
    const Counter& raised = kCounters[i];
    SCOPED_TRACE(raised.name);
    const std::uint64_t amount = kStep + i;
    const Snapshot before = snapshot();
    add(*raised.counter, amount);
    const Snapshot after = snapshot();
    for (const Counter& c : kCounters) {
      const std::uint64_t moved = after.*c.field - before.*c.field;
      if (&c == &raised)
        EXPECT_EQ(moved, amount) << c.name;
      else
        EXPECT_LT(moved, kStep) << c.name << " moved with " << raised.name;
    }
  }
}

TEST(Stats, AddIsAtomicAcrossThreads) {
  constexpr int kThreads = 8, kEach = 10000;
  const std::uint64_t before = SYNCS.load();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) add(SYNCS, 1);
      });
  }
  EXPECT_GE(SYNCS.load() - before, static_cast<std::uint64_t>(kThreads) * kEach);
}

TEST(Stats, NanosSinceCountsForwardAndNeverBelowZero) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(nanos_since(now + std::chrono::hours(1)), 0u) << "a start in the future is no time at all";
  EXPECT_GE(nanos_since(now - std::chrono::seconds(2)), 2'000'000'000u);
  // A century back still counts in full: no narrowing on the way.
  EXPECT_GE(nanos_since(now - std::chrono::hours(24 * 365 * 100)), 3'153'600'000'000'000'000u);
}

}  // namespace
}  // namespace morvelin_core::stats
