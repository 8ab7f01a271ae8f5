// The read-buffer allocator: aligned, zeroed, committed only where touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/base/work/pages.hpp"
#include "tests/support/sizes.hpp"

namespace morvelin_core::pages {
namespace {

using mvtest::kMiB;

TEST(Pages, BufferIsAlignedZeroedAndCommittedOnlyWhereTouched) {
  auto b = Buffer::make(64 * kMiB + 5, "a test buffer");
  ASSERT_TRUE(b) << b.error().detail;
  EXPECT_EQ(b->span().size(), 64 * kMiB + 5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->span().data()) % kHugePage, 0u);
  ASSERT_TRUE(b->resident());
  EXPECT_EQ(*b->resident(), 0u) << "nothing is committed before it is touched";

  b->span()[3 * kMiB] = std::byte{7};
  b->touch(3 * kMiB + 1);
  const std::uint64_t resident = b->resident().value();
  EXPECT_GE(resident, 3 * kMiB + 1);
  EXPECT_LE(resident, 4 * kMiB) << "touching commits the range's own huge pages, no more";
  EXPECT_EQ(b->span()[3 * kMiB], std::byte{7}) << "touching keeps the bytes";
  EXPECT_EQ(b->span()[0], std::byte{0});
  EXPECT_EQ(b->span().back(), std::byte{0});

  // A part in the middle commits only its own pages.
  auto c = Buffer::make(64 * kMiB, "a test buffer");
  ASSERT_TRUE(c);
  c->touch(c->span().subspan(32 * kMiB, kMiB));
  EXPECT_LE(c->resident().value(), 2 * kMiB);
  EXPECT_GE(c->resident().value(), kMiB);

  // A large range is committed in pieces on several threads: all of it,
  // its own pages only, the bytes at its ends and seams kept.
  auto d = Buffer::make(128 * kMiB, "a test buffer");
  ASSERT_TRUE(d);
  const auto part = d->span().subspan(5 * kMiB + 123, 70 * kMiB + 7);
  for (const std::size_t at : {std::size_t{0}, 32 * kMiB - 1, 32 * kMiB, 64 * kMiB, part.size() - 1})
    part[at] = std::byte{9};
  d->touch(part);
  EXPECT_GE(d->resident().value(), part.size());
  EXPECT_LE(d->resident().value(), 76 * kMiB);
  for (const std::size_t at : {std::size_t{0}, 32 * kMiB - 1, 32 * kMiB, 64 * kMiB, part.size() - 1})
    EXPECT_EQ(part[at], std::byte{9}) << at;
}

TEST(Pages, EmptyAndImpossibleBuffers) {
  auto empty = Buffer::make(0, "nothing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->span().empty());
  empty->touch(100);
  EXPECT_EQ(empty->resident(), 0u);

  for (std::uint64_t bytes : {std::uint64_t{1} << 60, UINT64_MAX}) {
    auto r = Buffer::make(bytes, "the slot ring");
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().code, err::Code::SIZE_CAP);
    EXPECT_TRUE(r.error().detail.starts_with(fmt::format("the slot ring of {} B cannot be allocated: ", bytes)))
        << r.error().detail;
  }
}

TEST(Pages, MovedBufferKeepsItsMemory) {
  auto a = Buffer::make(kMiB, "a");
  ASSERT_TRUE(a);
  a->span()[10] = std::byte{1};
  Buffer moved = std::move(*a);
  EXPECT_TRUE(a->span().empty());
  EXPECT_EQ(moved.span()[10], std::byte{1});
  Buffer other;
  other = std::move(moved);
  EXPECT_EQ(other.span()[10], std::byte{1});
}

TEST(Pages, LargeArraysHaveMappingsOfTheirOwnAndKeepTheirValuesAcrossGrowth) {
  // Grown one value at a time from nothing, so that every reallocation
  // crosses from the heap to mappings and from mapping to mapping.
  std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> v;
  const std::size_t n = 3 * kHugePage / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < n; ++i) v.push_back(i * 3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kHugePage, 0u) << "a large array is a mapping";
  for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], i * 3) << i;
  EXPECT_EQ(v.back(), (n - 1) * 3);
  // Shrunk below the limit, the array is a heap block again.
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v.capacity(), 10u);
  EXPECT_EQ(v[9], 27u);
  // Moving keeps the mapping's bytes with the new owner.
  std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> big(2 * kHugePage / sizeof(std::uint64_t), 5);
  const std::uint64_t* at = big.data();
  auto moved = std::move(big);
  EXPECT_EQ(moved.data(), at);
  EXPECT_EQ(moved.back(), 5u);
}

}  // namespace
}  // namespace morvelin_core::pages
