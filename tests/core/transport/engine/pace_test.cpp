// Stream-count pacing: the steering decisions on given samples, halvings,
// guarded back-offs, and admission against a stop flag, with real threads.
#include "core/transport/engine/pace.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace morvelin_core::transport::pace {
namespace {

using namespace std::chrono_literals;

Ledger fine() { return Ledger::with_resolution(5ms); }

// Feeds one sample per second of `rates` bytes per second, from level 2.
Outcome fed(std::uint64_t ceiling, std::initializer_list<double> rates, std::uint64_t remaining) {
  const Ledger ledger = fine();
  Pace pace(ceiling, 2, 1, ledger);
  Instant at = ledger::Clock::now();
  std::uint64_t total = 0;
  for (const double rate : rates) {
    at += 1s;
    total += static_cast<std::uint64_t>(rate);
    pace.decide(at, total, remaining);
  }
  return pace.outcome();
}

TEST(Pace, DoublesWhileDoublingPaysAndStepsBackWhenItDidNot) {
  struct Case {
    std::initializer_list<double> rates;
    std::uint64_t ceiling;
    std::uint64_t remaining;
    std::uint64_t level;
    std::size_t samples;
  };
  const Case cases[] = {
      {{100, 119}, 16, 100, 4, 2},        // 2 -> 4, then under 1.2x: keep 4, settle
      {{100, 90}, 16, 100, 2, 2},         // slower: back to the level before
      {{100, 125}, 16, 100, 8, 2},        // 1.25x: grow again
      {{100, 120}, 16, 100, 8, 2},        // exactly 1.2x grows
      {{100, 125, 200, 999}, 8, 100, 8, 3},  // at the ceiling the next sample settles; later ones are not taken
      {{100, 125}, 16, 4, 4, 2},          // unstarted work bounds growth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<double>(c.rates)));
    const Outcome o = fed(c.ceiling, c.rates, c.remaining);
    EXPECT_EQ(o.level, c.level);
    EXPECT_EQ(o.levels.size(), c.samples);
    EXPECT_EQ(o.backoffs, 0u);
  }
  // Each sample keeps the level in force and its bytes per second.
  const Outcome o = fed(16, {100, 119}, 100);
  EXPECT_EQ(o.levels[0].level, 2u);
  EXPECT_NEAR(o.levels[0].rate, 100, 0.01);
  EXPECT_EQ(o.levels[1], (Level{4, 119}));
}

TEST(Pace, StartsSettledAtItsCeilingAndIgnoresSpansUnderAMillisecond) {
  const Ledger ledger = fine();
  for (const auto& [ceiling, start] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {4, 9}, {4, 4}}) {
    Pace pace(ceiling, start, 1, ledger);
    pace.decide(ledger::Clock::now() + 1s, 1000, 100);
    EXPECT_TRUE(pace.outcome().levels.empty());
    EXPECT_EQ(pace.limit(), ceiling);
  }
  Pace zero(8, 0, 1, ledger);
  EXPECT_EQ(zero.limit(), 1u);
  Pace quick(8, 1, 1, ledger);
  quick.decide(ledger::Clock::now() - 1s, 1000, 100);  // before its own creation: no span
  EXPECT_TRUE(quick.outcome().levels.empty());
}

TEST(Pace, HalvesOncePerCongestionAndNeverBelowOne) {
  const Ledger ledger = fine();
  Pace pace(8, 4, 2, ledger);
  const std::uint32_t seen = pace.backoffs();
  pace.back_off(seen);
  pace.back_off(seen);  // a second worker failing with the same view
  EXPECT_EQ(pace.limit(), 2u);
  EXPECT_EQ(pace.backoffs(), 1u);
  pace.shrink();
  EXPECT_EQ(pace.limit(), 1u);
  pace.shrink();
  EXPECT_EQ(pace.limit(), 1u);
  EXPECT_EQ(pace.backoffs(), 2u);
  // Once settled by a halving, samples change nothing.
  pace.decide(ledger::Clock::now() + 1s, 1 << 20, 100);
  EXPECT_TRUE(pace.outcome().levels.empty());
}

TEST(Pace, SteeringHalvesOnStallsAndEndsWithTheLastWorker) {
  const Ledger ledger = fine();
  Pace pace(8, 8, 1, ledger);
  std::atomic<bool> stop{false};
  ledger.count_stall();
  std::jthread steering([&] { pace.steer(ledger, stop, [] { return std::uint64_t{0}; }); });
  while (pace.backoffs() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pace.limit(), 4u);
  pace.worker_done();
  steering.join();  // returns once no worker is left
  EXPECT_EQ(pace.outcome().backoffs, 1u);
}

TEST(Pace, AdmitsUpToTheLevelAndLetsWaitersGoOnStop) {
  const Ledger ledger = fine();
  Pace pace(4, 2, 3, ledger);
  std::atomic<bool> stop{false};
  auto a = pace.admit(stop, ledger);
  auto b = pace.admit(stop, ledger);
  ASSERT_TRUE(a && b);
  std::optional<Permit> third;
  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    third = pace.admit(stop, ledger);
    returned = true;
  });
  a->release();  // frees a slot: the waiter gets it
  waiter.join();
  EXPECT_TRUE(third.has_value());
  third.reset();
  b.reset();
  auto c = pace.admit(stop, ledger);
  auto d = pace.admit(stop, ledger);
  ASSERT_TRUE(c && d);
  std::jthread blocked([&] {
    EXPECT_FALSE(pace.admit(stop, ledger).has_value());
  });
  stop = true;
  pace.wake_all();
  blocked.join();
}

}  // namespace
}  // namespace morvelin_core::transport::pace
