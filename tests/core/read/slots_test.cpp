// Slot rings and fill buffers commit the memory a plan uses, no more.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/read/slots.hpp"
#include "tests/support/sizes.hpp"

namespace morvelin_core::read {
namespace {

using mvtest::kMiB;

// A plan of object windows of the given lengths (nothing is read here).
ReadPlan windows(std::vector<std::uint64_t> lengths) {
  std::vector<PlanItem> items;
  // Running destination offset, which makes the items tile without gaps: lengths 3 MiB and 2 MiB
  // start at 0 and 3 MiB.
  std::uint64_t at = 0;
  for (std::uint64_t n : lengths) {
    items.push_back(PlanItem{"c/t#data", ObjectRange{ids::ObjectRef{std::string(64, 'a'), n}, 0, n}, at, n});
    at += n;
  }
  return ReadPlan::from_items(std::move(items)).value();
}

TEST(Slots, RingFarLargerThanThePlanCommitsOnlyWhatThePlanUses) {
  struct Case {
    std::uint64_t count, slot;
    std::vector<std::uint64_t> items;
    std::uint64_t most;  // the most the ring may commit
  };
  // The limits follow from how items pack. In the first case 3 MiB and 2 MiB do not fit one 4 MiB
  // slot together, so two slots are used, 8 MiB in all. In the last, five items share four slots,
  // so the whole 64 MiB ring is the limit.
  const std::vector<Case> cases{
      {64, 4 * kMiB, {3 * kMiB, 2 * kMiB}, 8 * kMiB},     // two slots' worth of a 256 MiB ring
      {128, 2 * kMiB, {kMiB / 2}, 2 * kMiB},               // one small item, one huge page
      {4, 16 * kMiB, {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB}, 64 * kMiB},  // every slot used
  };
  for (const Case& c : cases) {
    const ReadPlan plan = windows(c.items);
    auto ring = make_ring(c.count, c.slot, plan);
    ASSERT_TRUE(ring) << ring.error().detail;
    ASSERT_EQ(ring->slots.size(), c.count);
    for (std::size_t i = 0; i < ring->slots.size(); ++i) {
      EXPECT_EQ(ring->slots[i].size(), c.slot);
      // Slots lie back to back in one allocation, slot i starting at i times the slot length.
      EXPECT_EQ(ring->slots[i].data(), ring->memory.span().data() + i * c.slot);
    }
    const std::uint64_t resident = ring->memory.resident().value();
    EXPECT_LE(resident, c.most) << c.count << " x " << c.slot;
    // The smaller of the two is taken because a plan can exceed its ring: 80 MiB of items against
    // 64 MiB of slots.
    EXPECT_GE(resident, std::min(plan.bytes(), c.most)) << "the plan's part is committed before any read";
  }
}

TEST(Slots, FillBufferCommitsThePlannedPart) {
  auto b = make_fill_buffer(256 * kMiB, 5 * kMiB);
  ASSERT_TRUE(b);
  // The upper bound leaves room for rounding: 5 MiB in whole 2 MiB pages is 6 MiB, far below the
  // 256 MiB asked for.
  EXPECT_GE(b->resident().value(), 5 * kMiB);
  EXPECT_LE(b->resident().value(), 6 * kMiB);
}

TEST(Slots, RingShapesRefusedBeforeMemory) {
  const ReadPlan plan = windows({300});
  struct Case {
    std::uint64_t count, slot;
    err::Code code;
    std::string detail;
  };
  // The order of checks shows in the first case: 100 B is also too small for the 300 B item, yet
  // the missing slots are what is reported. Few lengths are listed one by one, 5000 are summed up,
  // and 2^32 times 2^32 is 2^64, one past the largest 64-bit value.
  const std::vector<Case> cases{
      {0, 100, err::Code::BUFFER_SIZE, "a slot ring needs at least one slot"},
      {3, 0, err::Code::BUFFER_SIZE, "every slot must be the same non-zero length; got [0, 0, 0]"},
      {5000, 0, err::Code::BUFFER_SIZE, "every slot must be the same non-zero length; got 5000 slots of 0 B"},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, err::Code::ARITH_OVERFLOW,
       "a ring of 4294967296 slots x 4294967296 B overflows"},
      {2, 200, err::Code::BUFFER_SIZE,
       "one plan item is 300 B and the slot is 200 B \u2014 a slot cannot hold a single item; use a larger slot or "
       "a smaller transfer window"},
  };
  for (const Case& c : cases) {
    auto r = make_ring(c.count, c.slot, plan);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

}  // namespace
}  // namespace morvelin_core::read
