/*
 * Tests the ledger that decides how long a transfer may wait and when it must stop. Progress
 * reported through moved or advance feeds the still and longest-gap figures, which together with
 * patience set how much stillness is tolerated. A copy made by for_attempt shares progress and
 * stop signals with its base, and adds a stop of its own. Both check_running and pause turn those
 * signals into refusals. Several tests sleep for real, so they mostly assert lower bounds or loose
 * upper ones.
 */
#include "core/transport/ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace ledger = morvelin_core::transport::ledger;
using ledger::Duration;
using ledger::Ledger;

TEST(Ledger, ResolutionIsFlooredAtOneMillisecond) {
  const struct {
    // The 1ms + 1ns case comes back unchanged, so the floor does not round to whole milliseconds.
    Duration given, held;
  } cases[] = {{0ns, 1ms}, {1ms, 1ms}, {1us, 1ms}, {1ms + 1ns, 1ms + 1ns}, {-5s, 1ms}, {5s, 5s}};
  for (const auto& c : cases) EXPECT_EQ(Ledger::with_resolution(c.given).resolution(), c.held);
}

TEST(Ledger, PatienceAndStillnessFollowWhatWasTaught) {
  Ledger l;
  EXPECT_EQ(l.patience(), 30s);
  EXPECT_EQ(l.stillness(), 30s);
  EXPECT_EQ(l.still().first, 0u);
  // Patience becomes eight times the taught 10 s. The later 4 s would give only 32 s, and it does
  // not shrink the 80 s already reached.
  l.taught(10s);
  EXPECT_EQ(l.patience(), 80s);
  l.taught(4s);
  EXPECT_EQ(l.patience(), 80s);
  EXPECT_EQ(l.stillness(), 80s);
}

TEST(Ledger, LongestGapWidensStillnessOnlyPastPatience) {
  Ledger l = Ledger::with_resolution(50ms);  // patience 300 ms
  std::this_thread::sleep_for(10ms);
  l.advance();
  EXPECT_GE(l.longest_gap(), 10ms);
  // A gap of about 10 ms times 8 is 80 ms, still under the 300 ms patience, so patience decides.
  EXPECT_EQ(l.stillness(), l.patience());
  std::this_thread::sleep_for(60ms);
  l.moved(3);
  EXPECT_EQ(l.still().first, 3u);
  // A gap of at least 60 ms times 8 is 480 ms or more, which passes patience and takes over.
  EXPECT_GE(l.stillness(), ledger::scaled(60ms, 8.0));
  EXPECT_GT(l.stillness(), l.patience());
}

TEST(Ledger, MovedSaturatesInProgressAndAttempt) {
  Ledger base;
  auto attempt = std::make_shared<ledger::Attempt>();
  Ledger l = base.for_attempt(attempt);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  l.moved(max - 1);
  // Plain addition would wrap to 3 here. Both the base's total and the attempt's own count must
  // stick at the maximum instead.
  l.moved(5);
  EXPECT_EQ(base.still().first, max);
  EXPECT_EQ(attempt->snapshot().bytes, max);
  attempt->with([](ledger::AttemptData& d) { d.origin = "o"; d.read_time = 3s; d.in_read = true; });
  attempt->reset();
  const auto d = attempt->snapshot();
  EXPECT_EQ(d.bytes, 0u);
  EXPECT_TRUE(d.origin.empty());
  EXPECT_FALSE(d.in_read);
  // A reset clears what belongs to one try, but the read time survives it.
  EXPECT_EQ(d.read_time, 3s);
}

TEST(Ledger, StopSignalsRefuseInTheirOrder) {
  Ledger base;
  auto cancel = std::make_shared<ledger::PullCancellation>();
  base.attach_cancellation(cancel);
  auto attempt = std::make_shared<ledger::Attempt>();
  Ledger l = base.for_attempt(attempt);
  EXPECT_TRUE(l.check_running());
  // Each signal stays raised while the next is added, so the changing message shows precedence:
  // cancellation over a pull stop, and a pull stop over an attempt stop.
  attempt->stop();
  EXPECT_EQ(l.check_running().error().detail, "this object attempt was stopped");
  EXPECT_TRUE(base.check_running()) << "the attempt belongs to its copy only";
  base.stop();
  EXPECT_EQ(l.check_running().error().detail, "the pull stopped after another object failed");
  cancel->cancel();
  const auto r = l.check_running();
  EXPECT_EQ(r.error().code, Code::TRANSFER_FAILED);
  EXPECT_EQ(r.error().detail, "the pull was cancelled by its caller");
}

TEST(Ledger, PauseEndsWithinAResolutionOfAStop) {
  Ledger l = Ledger::with_resolution(50ms);
  // Declared after the ledger, so the thread is joined before the ledger it refers to is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(120ms);
    l.stop();
  });
  const auto t0 = ledger::Clock::now();
  const auto r = l.pause(10s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "the pull stopped after another object failed");
  EXPECT_LT(ledger::Clock::now() - t0, 5s);
}

TEST(Ledger, PauseWaitsItsTargetAndAnOverflowingOneWaitsPatience) {
  Ledger l = Ledger::with_resolution(1ms);  // patience 6 ms
  auto t0 = ledger::Clock::now();
  ASSERT_TRUE(l.pause(30ms, {}));
  EXPECT_GE(ledger::Clock::now() - t0, 30ms);
  t0 = ledger::Clock::now();
  // Adding this target to the current time would overflow, so the pause falls back to patience.
  ASSERT_TRUE(l.pause(Duration::max(), {}));
  EXPECT_GE(ledger::Clock::now() - t0, 6ms);
}

TEST(Ledger, DeadlinesFromSeconds) {
  EXPECT_FALSE(ledger::Deadline::after_seconds(std::nullopt).at);
  EXPECT_FALSE(ledger::Deadline::after_seconds(std::nan("")).at);
  // Two billion seconds are capped at one billion. The lower bound below leaves 1000 s of slack
  // for time passing between the calls.
  const auto far = ledger::Deadline::after_seconds(2e9);
  ASSERT_TRUE(far.at);
  EXPECT_LE(*far.at - ledger::Clock::now(), std::chrono::seconds(1'000'000'000));
  EXPECT_GT(*far.at - ledger::Clock::now(), std::chrono::seconds(999'999'000));
  const auto past = ledger::Deadline::after_seconds(-3);
  const auto r = Ledger().pause(1s, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::DEADLINE_EXCEEDED);
  EXPECT_EQ(r.error().detail,
            "the caller's deadline passed with objects still to move \u2014 re-run: a pull resumes per object and "
            "re-fetches only what is missing");
}

TEST(Ledger, StatedWaitsAreKeptWholeAndUseNoAttemptUp) {
  const Ledger l = Ledger::with_resolution(50ms);  // patience 300 ms
  // The largest whole number of seconds a Duration can hold: it converts, yet added to the present
  // it overflows.
  const std::uint64_t most = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  const struct {
    std::optional<std::uint64_t> stated;
    Duration wait;
    bool counts;
  } cases[] = {
      {std::nullopt, 300ms, true},
      {0, 300ms, true},
      {1, 1s, false},
      {45, 45s, false},
      {86'400, 86'400s, false},
      // Past any instant from now: no wait can be told from it.
      {most, 300ms, true},
      {std::numeric_limits<std::uint64_t>::max(), 300ms, true},
  };
  for (const auto& c : cases) {
    const ledger::BusyWait busy = ledger::busy_wait(l, c.stated);
    EXPECT_EQ(busy.wait, c.wait) << c.stated.value_or(0);
    EXPECT_EQ(busy.counts, c.counts) << c.stated.value_or(0);
  }
}

TEST(Ledger, SecondsPrintWithOneDecimal) {
  EXPECT_EQ(ledger::secs(30s), "30.0");
  // 0.26 s is rounded to the nearest tenth, not cut to 0.2.
  EXPECT_EQ(ledger::secs(260ms), "0.3");
  EXPECT_EQ(ledger::scaled(Duration::max(), 8.0), Duration::max());
}

}  // namespace
