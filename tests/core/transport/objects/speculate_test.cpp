// Speculative recovery: judging windows against learned references and an
// attempt's own read time, stream reservations, and a real race in which a
// rate-limited stream from nginx loses to a ranged hedge.
#include "core/transport/objects/speculate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/core/transport/object_peer.hpp"
#include "tests/support/sizes.hpp"

namespace morvelin_core::transport::speculate {
namespace {

using namespace std::chrono_literals;
using mvtest::kMiB;

// The default origin is the one the judging test teaches its `Recovery` about, so a sample left at
// its defaults is measured against that reference.
Sample at(std::uint64_t bytes, Duration read, bool reading = true, std::string origin = "http://o:1") {
  return Sample{std::move(origin), read, bytes, reading};
}

TEST(Recovery, JudgesAgainstReferencesOrItsOwnReadTime) {
  Recovery r;
  // The reference serves only objects no bigger than its own 100 MiB. The 50 MiB rows are held
  // against it, while the 200 MiB rows fall back on the attempt's own read time.
  r.learn("http://o:1", 100 * kMiB, 20s);
  struct Case {
    const char* name;
    std::uint64_t length;
    Sample oldest;
    Sample now;
    Verdict want;
  };
  // 10 MiB in 10 s of reading: 40 MiB left projects 40 s; 190 MiB left 190 s.
  const Case cases[] = {
      {"under the reference: 40 <= 160", 50 * kMiB, at(0 + 1, 0s), at(10 * kMiB + 1, 10s), Verdict::Fine},
      {"over the reference: 200 > 160", 50 * kMiB, at(1, 0s), at(2 * kMiB + 1, 10s), Verdict::SlowAgainstReference},
      {"bigger than the reference: own time", 200 * kMiB, at(1, 0s), at(10 * kMiB + 1, 10s),
       Verdict::SlowAgainstItself},
      {"own time, fast enough", 200 * kMiB, at(1, 0s), at(100 * kMiB, 10s), Verdict::Fine},
      {"not reading", 50 * kMiB, at(1, 0s), at(kMiB, 10s, false), Verdict::None},
      {"span under two resolutions", 50 * kMiB, at(1, 0s), at(kMiB, 90ms), Verdict::None},
      {"no bytes across the window", 50 * kMiB, at(kMiB, 0s), at(kMiB, 10s), Verdict::None},
      {"complete", kMiB, at(1, 0s), at(kMiB, 10s), Verdict::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two samples make the rate plain: bytes gained over read time gained. Going from 1 byte to 10
    // MiB + 1 in 10 s is exactly 1 MiB/s. The 90 ms row gets no verdict because its window spans
    // less than 2 * 100 ms.
    Window w;
    w.observe(c.oldest);
    w.observe(c.now);
    EXPECT_EQ(r.judge(c.now, w, c.length, 100ms), c.want);
  }
  // With no samples there is no rate to project from, so the verdict is None even though the
  // sample itself is reading.
  Window empty;
  EXPECT_EQ(r.judge(at(kMiB, 10s), empty, 50 * kMiB, 100ms), Verdict::None);
}

TEST(Recovery, LearnsTheLargestObjectAndItsShortestTime) {
  Recovery r;
  r.learn("", kMiB, 1s);
  r.learn("o", kMiB, 0s);
  // An empty origin and a zero duration are both dropped, so neither call leaves a reference
  // behind.
  EXPECT_FALSE(r.reference(""));
  EXPECT_FALSE(r.reference("o"));
  r.learn("o", 10 * kMiB, 5s);
  r.learn("o", 10 * kMiB, 7s);
  // A smaller object does not displace a larger one, however quick it was. At equal length only a
  // shorter time replaces the reference (5 s stays against 7 s, then gives way to 4 s), and a
  // longer object replaces it even with a slower time.
  r.learn("o", 5 * kMiB, 1s);
  EXPECT_EQ(r.reference("o")->duration, 5s);
  r.learn("o", 10 * kMiB, 4s);
  EXPECT_EQ(r.reference("o")->duration, 4s);
  r.learn("o", 20 * kMiB, 9s);
  EXPECT_EQ(r.reference("o")->length, 20 * kMiB);
  EXPECT_EQ(r.reference("o")->duration, 9s);
}

TEST(Recovery, WindowsRestartWithANewAttemptAndKeepEightSamples) {
  Window w;
  for (int i = 1; i <= 10; ++i) w.observe(at(static_cast<std::uint64_t>(i) * 100, std::chrono::seconds(i)));
  ASSERT_EQ(w.samples().size(), kWindow);
  // The first two of ten samples have dropped out, leaving 300 bytes at 3 s to 1000 bytes at 10 s:
  // 700 bytes over 7 s, or 100 a second.
  EXPECT_EQ(w.samples().front().bytes, 300u);
  EXPECT_DOUBLE_EQ(w.rate(), 100.0);
  w.observe(at(50, 11s));  // fewer bytes: a new attempt
  EXPECT_EQ(w.samples().size(), 1u);
  // A lone sample spans no time, so the rate is infinity and cannot be taken for a slow stream.
  EXPECT_EQ(w.rate(), std::numeric_limits<double>::infinity());
}

TEST(Recovery, ReservesStreamsWithinTheLevelAndTheDiskBudget) {
  mvtest::FreshStore plain;
  struct Case {
    const char* name;
    std::uint64_t reserved;
    std::uint64_t level;
    std::uint64_t busy;
    std::uint64_t length;
    Kind kind;
    bool measured;
    std::uint64_t want;
  };
  // Free streams are the level less the busy and the reserved ones. In the second row 8 - 2 - 5
  // leaves one, yet two are granted, since a ranged hedge gets at least two lanes or nothing. With
  // every permit busy, only a measured hedge is granted streams.
  const Case cases[] = {
      {"64 MiB, level 8, busy 2: share 4", 0, 8, 2, 64 * kMiB, Kind::Ranged, false, 4},
      {"one stream free: raised to two lanes", 5, 8, 2, 64 * kMiB, Kind::Ranged, false, 2},
      {"measured: one stream more than the level", 5, 8, 2, 64 * kMiB, Kind::Ranged, true, 2},
      {"nothing free", 6, 8, 2, 64 * kMiB, Kind::Ranged, false, 0},
      {"small objects wish two lanes", 0, 8, 1, 2 * kMiB, Kind::Ranged, false, 2},
      {"every permit busy: no whole hedge", 0, 8, 8, kMiB, Kind::Whole, false, 0},
      {"every permit busy, measured: one", 0, 8, 8, kMiB, Kind::Whole, true, 1},
      {"every permit busy, measured ranged", 0, 8, 8, 64 * kMiB, Kind::Ranged, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r;
    r.reserved = c.reserved;
    EXPECT_EQ(r.reserve(c.level, c.busy, c.length, *plain.store, c.kind, c.measured), c.want);
    // What is granted is also added to the shared counter, and a refusal leaves it as it was.
    EXPECT_EQ(r.reserved.load(), c.reserved + c.want);
  }
  // A 10 GiB budget with the store holding about 9 GiB: a ranged hedge of
  // 400 MiB needs 1.2 GiB and is refused; a whole hedge of 1 MiB is not.
  mvtest::FreshStore budgeted;
  // The file must be in place before the open below, whose handle then reports 10 * 1024^3 bytes
  // as its budget.
  std::ofstream(budgeted.root() / "disk-budget") << "10737418240\n";
  auto bound = store::Store::open(budgeted.root());
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_EQ(bound->disk_budget(), 10737418240u);
  const std::uint64_t used = *bound->occupancy();
  Recovery r;
  // The subtraction is unsigned, so it relies on the store holding less than the budget.
  const std::uint64_t room = 10737418240u - used;
  // Three times `room / 3 + 1` is just over `room` whatever the division's remainder, so a ranged
  // hedge, charged three times its length, misses by a few bytes at most.
  EXPECT_EQ(r.reserve(8, 1, room / 3 + 1, *bound, Kind::Ranged, false), 0u);
  // Half the room would also be refused if a whole hedge were charged threefold. The refusal above
  // reserved nothing, so this call starts from zero.
  EXPECT_EQ(r.reserve(8, 1, room / 2, *bound, Kind::Whole, false), 1u);
}

TEST(Recovery, ARateLimitedStreamLosesToARangedHedge) {
  mvtest::Scratch dir;
  // nginx applies `limit_rate` to each request, so one stream gets about 1 MiB/s and needs some 8
  // s, while several lanes at once add up to several times that.
  mvtest::Nginx nginx(dir / "nginx", 60, {}, {}, "location /slow/ { sendfile off; limit_rate 1m; }");
  const std::size_t length = 8 * kMiB;
  std::filesystem::create_directories(nginx.www() / "slow");
  std::ofstream(nginx.www() / "slow/o", std::ios::binary) << mvtest::pattern(length);
  const ids::ObjectRef object = mvtest::pattern_ref(length);
  mvtest::FreshStore store;
  mvtest::Road road;
  road.ledger = ledger::Ledger::with_resolution(100ms);
  // Nothing has been learned yet, so there is no reference for this origin and the first stream
  // can only be judged by its own read time.
  Recovery recovery;
  std::atomic<std::uint32_t> attempts{0};
  bool released = false;
  auto got = recovery.fetch(*store.store, mvtest::blob_grant(object),
                            pull::fixed_url(fmt::format("http://127.0.0.1:{}/slow/o", nginx.port())), road.road(),
                            attempts, [] { return Budget{8, 1, true}; }, [&] { released = true; });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(mvtest::read_all(store.store->object_path(object.sha256)), mvtest::pattern(length));
  EXPECT_TRUE(released);
  EXPECT_EQ(recovery.hedges.load(), 1u);
  EXPECT_EQ(recovery.hedges_won.load(), 1u);
  // Streams reserved for the hedge must be handed back once the race ends, or later hedges would
  // find fewer free.
  EXPECT_EQ(recovery.reserved.load(), 0u);
  EXPECT_EQ(recovery.ranged.load(), 0u);
  EXPECT_GE(attempts.load(), 2u);  // the first racer's and the hedge's
  const std::string log = mvtest::read_all(store.root() / "logs/transport.log");
  const std::string subject = object.sha256.substr(0, 16) + " 8388608";
  // Seven lanes are the level of 8 less the one busy stream, both taken from the budget passed to
  // `fetch`.
  EXPECT_NE(log.find(" hedge " + subject + " ranged lanes=7 "), std::string::npos) << log;
  EXPECT_NE(log.find(" measured=false busy=1 level=8\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" won " + subject + " ranged racers=2 after_s="), std::string::npos) << log;
}

}  // namespace
}  // namespace morvelin_core::transport::speculate
