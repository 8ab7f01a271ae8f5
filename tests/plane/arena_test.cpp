// Device memory over the stand-in driver: chunk sizes, the arena's take,
// trim and release rules, and mapping spans into reservations.
#include "plane/arena.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/plane/fake.hpp"

namespace morvelin_plane::device {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct Fixture {
  mvtest::fake_cuda::Scope fake;
  Arena arena{cuda::allocation_prop(0, true), 64 * MiB};

  // `held` chunks taken and kept, `idle` chunks taken and given back, then
  // the budget set.
  std::vector<Chunk> prepare(std::vector<std::uint64_t> held, std::vector<std::uint64_t> idle, std::uint64_t budget) {
    // With no effective limit both takes can go through whatever budget the case wants. Nothing is
    // put back until both are done, so equal sizes in held and idle become separate chunks: 64 MiB
    // in each commits 128 MiB.
    arena.budget = std::numeric_limits<std::uint64_t>::max();
    auto h = arena.take(held);
    auto i = arena.take(idle);
    EXPECT_TRUE(h && i);
    arena.put_idle(*i);
    arena.budget = budget;
    return *h;
  }
  // Only idle chunks are released here, so a test has to put back the chunks it still holds before
  // the fixture goes.
  ~Fixture() {
    (void)arena.release_idle();
  }
};

TEST(Arena, ChunkSizes) {
  Arena a(cuda::allocation_prop(0, false), 64 * MiB), unslabbed(cuda::allocation_prop(0, false), 0);
  using V = std::vector<std::uint64_t>;
  // Whole slabs come first and the remainder becomes a chunk of its own: 130 = 64 + 64 + 2. A slab
  // size of 0 turns splitting off.
  EXPECT_EQ(a.chunk_sizes(130 * MiB), (V{64 * MiB, 64 * MiB, 2 * MiB}));
  EXPECT_EQ(a.chunk_sizes(64 * MiB), (V{64 * MiB}));
  EXPECT_EQ(a.chunk_sizes(66 * MiB), (V{64 * MiB, 2 * MiB}));
  EXPECT_EQ(a.chunk_sizes(2 * MiB), (V{2 * MiB}));
  EXPECT_EQ(unslabbed.chunk_sizes(130 * MiB), (V{130 * MiB}));
}

TEST(Arena, TakeReusesExactSizesAndReleasesSpareIdleForRoom) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> held, idle;
    std::uint64_t budget;
    std::vector<std::uint64_t> request;
    std::optional<Error> error;
    std::uint64_t committed_after, created, released;
  };
  // The budget error carries the total requested and what is available, which is the budget less
  // the held bytes: with 2 MiB held of 8, a request for 4 + 8 = 12 finds 6. It is refused before
  // the driver is called, so the idle 4 MiB chunk stays and 6 MiB remain committed. In the
  // spare-chunk case 64 held + 64 idle fill 128, so the idle chunk goes and 64 + 2 = 66 are left.
  const Case cases[] = {
      {"a fresh arena has no budget", {}, {}, 0, {64 * MiB},
       Error{Error::BudgetExceeded{"vram", 64 * MiB, 0}}, 0, 0, 0},
      {"an idle chunk of the size is reused", {64 * MiB}, {64 * MiB}, 128 * MiB, {64 * MiB}, {}, 128 * MiB, 0, 0},
      {"a spare idle chunk is released for room", {64 * MiB}, {64 * MiB}, 128 * MiB, {2 * MiB}, {}, 66 * MiB, 1, 1},
      {"the same size twice reuses one and creates one", {}, {2 * MiB}, 4 * MiB, {2 * MiB, 2 * MiB}, {}, 4 * MiB, 1, 0},
      {"idle bytes count as available, spare or not", {2 * MiB}, {4 * MiB}, 8 * MiB, {4 * MiB, 8 * MiB},
       Error{Error::BudgetExceeded{"vram", 12 * MiB, 6 * MiB}}, 6 * MiB, 0, 0},
      {"a chunk never serves another size", {}, {4 * MiB}, 4 * MiB, {2 * MiB, 2 * MiB}, {}, 4 * MiB, 2, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto held = f.prepare(c.held, c.idle, c.budget);
    // Preparing the fixture creates chunks too, so the counts are taken here and only the
    // differences are checked.
    const auto creates = f.fake.calls("cuMemCreate"), releases = f.fake.calls("cuMemRelease");
    auto got = f.arena.take(c.request);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      ASSERT_EQ(got->size(), c.request.size()) << c.what;
      for (std::size_t i = 0; i < c.request.size(); ++i) EXPECT_EQ((*got)[i].size, c.request[i]) << c.what;
      // Idle chunks still count as committed, so giving these back does not change the figure
      // checked below.
      f.arena.put_idle(*got);
    }
    EXPECT_EQ(f.arena.committed(), c.committed_after) << c.what;
    EXPECT_EQ(f.fake.calls("cuMemCreate") - creates, c.created) << c.what;
    EXPECT_EQ(f.fake.calls("cuMemRelease") - releases, c.released) << c.what;
    f.arena.put_idle(held);
  }
}

TEST(Arena, DriverFailuresOfTakeLeaveWhatItGotIdle) {
  Fixture f;
  f.prepare({}, {2 * MiB}, 64 * MiB);
  // The device runs out after one more 2 MiB chunk: reported against the
  // device's pool ("vram"), the reused and the new chunk go idle.
  f.fake.set("oom_after", 4 * MiB);
  // The first chunk is the idle one reused, the second is created and reaches the 4 MiB limit, and
  // the third fails. The error names that one chunk's 2 MiB, not the 6 MiB requested.
  auto oom = f.arena.take(std::vector<std::uint64_t>{2 * MiB, 2 * MiB, 2 * MiB});
  ASSERT_FALSE(oom);
  EXPECT_EQ(oom.error(), (Error{Error::BudgetExceeded{"vram", 2 * MiB, 0}}));
  EXPECT_EQ(f.arena.idle_bytes(), 4 * MiB);
  EXPECT_EQ(f.arena.committed(), 4 * MiB);
  f.fake.set("oom_after", -1);
  // Makes the next create call fail with 999. The 8 MiB fit the budget, so the driver's own error
  // comes through and nothing is added to the committed bytes.
  f.fake.fail("cuMemCreate", 1, 999);
  auto other = f.arena.take(std::vector<std::uint64_t>{8 * MiB});
  EXPECT_EQ(other.error(), (Error{Error::Cuda{"cuMemCreate", 999, "CUDA_ERROR_UNKNOWN"}}));
  EXPECT_EQ(f.arena.committed(), 4 * MiB);
}

TEST(Arena, TrimAndReleaseKeepCommittedTrue) {
  Fixture f;
  f.prepare({}, {2 * MiB, 64 * MiB, 64 * MiB}, 256 * MiB);
  EXPECT_EQ(f.arena.trim().value(), 0u);  // within budget: idle chunks stay
  EXPECT_EQ(f.arena.idle_bytes(), 130 * MiB);
  // From 130 MiB, releasing one 64 MiB chunk leaves 66, still over 60, so the second goes too and
  // 2 MiB remain. Starting with the smallest would have released all 130.
  f.arena.budget = 60 * MiB;
  EXPECT_EQ(f.arena.trim().value(), 128 * MiB);  // largest first, until within budget
  EXPECT_EQ(f.arena.committed(), 2 * MiB);
  f.fake.fail("cuMemRelease", 1, 999);
  // A chunk whose release fails stays idle and committed, so the books still match the driver and
  // release_idle below can try it again.
  EXPECT_EQ(f.arena.release_one(2 * MiB).error(), (Error{Error::Cuda{"cuMemRelease", 999, "CUDA_ERROR_UNKNOWN"}}));
  EXPECT_EQ(f.arena.committed(), 2 * MiB);
  EXPECT_EQ(f.arena.idle_bytes(), 2 * MiB);
  EXPECT_TRUE(f.arena.release_idle());
  EXPECT_EQ(f.arena.committed(), 0u);
  EXPECT_EQ(f.fake.count("chunks"), 0);
}

TEST(MapSpan, MapsBackToBackAndRollsBackFailures) {
  Fixture f;
  f.arena.budget = 64 * MiB;
  const std::uint64_t span = 8 * MiB;
  auto base = reserve_va(span);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base % kUnit, 0u);
  EXPECT_EQ(driver_handle(*base).value(), std::nullopt);  // reserved, nothing mapped
  // The sizes add up to the span exactly, which puts the chunks at offsets 0, 2 and 6 MiB.
  auto chunks = f.arena.take(std::vector<std::uint64_t>{2 * MiB, 4 * MiB, 2 * MiB});
  ASSERT_TRUE(chunks);

  struct Case {
    const char* what;
    const char* entry;
    unsigned long long nth;
    std::string error;
  };
  // The first case has two mappings to undo, the second all three, since access is set after
  // mapping. Both rounds use the same range, so each has to leave it empty for the next.
  const Case cases[] = {
      {"third map fails", "cuMemMap", 3, "cuda driver: cuMemMap failed with CUDA_ERROR_UNKNOWN (999)"},
      {"access fails", "cuMemSetAccess", 1, "cuda driver: cuMemSetAccess failed with CUDA_ERROR_UNKNOWN (999)"},
  };
  for (const Case& c : cases) {
    f.fake.fail(c.entry, c.nth, 999);
    auto r = map_span(*base, *chunks, 0);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
    EXPECT_EQ(f.fake.count("mappings"), 0) << c.what;
  }
  // Undo fails on the second chunk: the range stays partly mapped.
  f.fake.fail("cuMemSetAccess", 1, 999);
  f.fake.fail("cuMemUnmap", 2, 700);
  auto poisoned = map_span(*base, *chunks, 0);
  EXPECT_EQ(poisoned.error(), (Error{Error::Poisoned{
                                  "rollback cuMemUnmap(700) after cuda driver: cuMemSetAccess failed with "
                                  "CUDA_ERROR_UNKNOWN (999)"}}));
  EXPECT_EQ(f.fake.count("mappings"), 2);
  // The rollback began at the front: the chunk at offset 0 is gone and those at 2 and 6 MiB
  // remain. They have to be cleared before the range can be mapped again.
  ASSERT_TRUE(unmap_span(*base + 2 * MiB, 6 * MiB));

  ASSERT_TRUE(map_span(*base, *chunks, 0));
  // The driver's copies reach device bytes across the whole span: one that
  // crosses a chunk boundary lands in both chunks, at the right offsets.
  // And the driver knows which chunk sits where.
  const auto& d = f.fake.driver();
  // The copies below call the driver directly and need a current context, which the arena and
  // mapping calls above did without.
  auto guard = mvtest::fake_cuda::current();
  std::string bytes(span, '\0');
  // 251 is prime, so the pattern does not line up with chunk offsets: the byte at 2 MiB is 47, not
  // 0, and a chunk mapped in the wrong place would show.
  for (std::size_t i = 0; i < span; ++i) bytes[i] = static_cast<char>(i % 251);
  ASSERT_EQ(d.memcpy_htod_async(*base, bytes.data(), span, nullptr), 0);
  ASSERT_EQ(d.memset_d8_async(*base + 2 * MiB - 1, 0x5a, 2, nullptr), 0);
  // Eight bytes land at the end of the second chunk and eight at the start of the third; the
  // source lies wholly in the first. The host string gets the same two edits below.
  ASSERT_EQ(d.memcpy_dtod_async(*base + 6 * MiB - 8, *base + 1 * MiB, 16, nullptr), 0);
  bytes[2 * MiB - 1] = bytes[2 * MiB] = 0x5a;
  bytes.replace(6 * MiB - 8, 16, bytes, 1 * MiB, 16);
  std::string back(span, '\0');
  ASSERT_EQ(d.memcpy_dtoh_async(back.data(), *base, span, nullptr), 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 8 MiB strings.
  EXPECT_TRUE(back == bytes);
  // An address inside a chunk finds its handle too: 3 MiB falls in the chunk covering 2 to 6, and
  // 7 MiB in the last.
  EXPECT_EQ(driver_handle(*base + 3 * MiB).value(), (*chunks)[1].handle);
  EXPECT_EQ(driver_handle(*base + 7 * MiB).value(), (*chunks)[2].handle);
  // 4 MiB would cut the second chunk in half. The refusal has to leave the mappings in place, as
  // the unmap of the whole span below relies on them.
  EXPECT_EQ(unmap_span(*base, 4 * MiB).error().display(),  // not whole mappings
            "cuda driver: cuMemUnmap failed with CUDA_ERROR_INVALID_VALUE (1)");
  ASSERT_TRUE(unmap_span(*base, span));
  EXPECT_EQ(driver_handle(*base).value(), std::nullopt);
  f.arena.put_idle(*chunks);
  EXPECT_TRUE(free_va(*base, span));
  EXPECT_EQ(f.fake.count("reservations"), 0);
}

}  // namespace
}  // namespace morvelin_plane::device
