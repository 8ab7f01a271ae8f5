// Region layouts built from read plans: placement, refusals and what moves
// the digest.
#include "plane/layout.hpp"

#include <gtest/gtest.h>

#include "tests/support/objects.hpp"

namespace morvelin_plane::layout {
namespace {

using read::InlineBytes;
using read::ObjectRange;
using read::PlanItem;
using Grouping = std::vector<std::vector<std::string>>;

const std::string A(64, 'a'), B(64, 'b');

// The object is declared as 1 GiB so that the ranges used here fall inside it, and one length
// serves both the source range and the item, so the two cannot disagree.
PlanItem object(std::string what, const std::string& sha, std::uint64_t offset, std::uint64_t length,
                std::uint64_t destination) {
  return PlanItem{std::move(what), ObjectRange{{sha, 1u << 30}, offset, length}, destination, length};
}

PlanItem inline_item(std::string what, std::vector<std::uint8_t> bytes, std::uint64_t destination) {
  // The size is read before the move; taken inside the braces it would come after the vector had
  // been emptied.
  const std::uint64_t n = bytes.size();
  return PlanItem{std::move(what), InlineBytes{std::move(bytes)}, destination, n};
}

// Refusals tested below come from Layout::build, because a plan must already have passed
// from_items to get there.
read::ReadPlan plan_of(std::vector<PlanItem> items) { return read::ReadPlan::from_items(std::move(items)).value(); }

TEST(Layout, PlacesPartsAtPageBoundariesAndRegionsInUnits) {
  // The two-object example: one part of 5,000,000 + 1,000 bytes.
  auto one = Layout::build(plan_of({object("c/w#data", A, 0, 5000000, 0), object("c/w#data", B, 0, 1000, 5000000)}),
                           Grouping{{"c/w"}});
  ASSERT_TRUE(one) << one.error().display();
  // 5,001,000 bytes exceed two 2 MiB units (4,194,304), so the region spans three: 3 * 2,097,152 =
  // 6,291,456.
  EXPECT_EQ(one->nbytes, 6291456u);
  ASSERT_EQ(one->regions.size(), 1u);
  EXPECT_EQ(one->regions[0].nbytes, 5001000u);
  EXPECT_EQ(one->regions[0].span, 6291456u);
  // Items inside one part stay back to back with no page rounding, and only the final one is
  // marked last.
  EXPECT_EQ(one->regions[0].items[1].offset, 5000000u);
  EXPECT_TRUE(one->regions[0].items[1].last);
  EXPECT_FALSE(one->regions[0].items[0].last);
  // The hashed text lists each item as hash:offset:length@place, then parts with their byte
  // length, then regions with their rounded span rather than nbytes.
  EXPECT_EQ(one->digest, mvtest::oracle_hex(A + ":0:5000000@0;" + B + ":0:1000@5000000;c/w#data=0+5001000;region0=0+6291456;"));

  // A 1-byte part pushes the next to the next 4 KiB boundary; a region of
  // empty parts still spans 2 MiB; grouping by part name and by tensor name.
  auto three = Layout::build(plan_of({object("c/x#data", A, 7, 1, 0), object("c/x#scale", A, 8, 3, 1),
                                      inline_item("c/y#data", {}, 4), object("c/z#data", A, 4096, 8192, 4),
                                      object("c/z#data", A, 12288, 100, 8196)}),
                             Grouping{{"c/x"}, {"c/y#data"}, {"c/z#data"}});
  ASSERT_TRUE(three) << three.error().display();
  ASSERT_EQ(three->parts.size(), 4u);
  // The plan's destination for this part was 1, yet it lands on page 4096; its 3 bytes then make
  // the region 4096 + 3 = 4099 bytes long.
  EXPECT_EQ(three->parts[1].offset, 4096u);
  EXPECT_EQ(three->regions[0].nbytes, 4099u);
  EXPECT_EQ(three->regions[1].offset, 2097152u);
  EXPECT_EQ(three->regions[1].nbytes, 0u);
  EXPECT_EQ(three->regions[1].span, 2097152u);
  EXPECT_EQ(three->regions[2].offset, 4194304u);
  EXPECT_EQ(three->nbytes, 6291456u);
  // The second window of c/z continues the first in object and layout.
  EXPECT_EQ(three->regions[2].items[1].head_room, 8192u);
  // The object does have 4096 bytes before this window, but the layout does not hold them, so they
  // give no head room.
  EXPECT_EQ(three->regions[2].items[0].head_room, 0u);

  // With no regions at all the minimum span does not apply, unlike the region of empty parts
  // above.
  auto empty = Layout::build(read::ReadPlan{}, Grouping{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty() && empty->regions.empty());
  EXPECT_EQ(empty->nbytes, 0u);
  EXPECT_EQ(empty->digest, mvtest::oracle_hex(""));
}

TEST(Layout, Refusals) {
  // Tensor c/x has two parts, which lets a grouping name it both by tensor and by part.
  const auto plan = plan_of({object("c/x#data", A, 0, 10, 0), object("c/x#scale", A, 10, 10, 10),
                             object("c/y#data", B, 0, 10, 20)});
  struct Case {
    Grouping grouping;
    std::string text;
  };
  // Several groupings hold more than one fault or repeat a name in another order, which pins down
  // which refusal wins. In the last, both c/q and c/r are unknown and the first is reported.
  const Case cases[] = {
      {{{"c/x", "c/y"}, {}}, "invalid: region 1 names no tensor"},
      {{{"c/x", "c/y", "c/x"}}, "invalid: tensor \"c/x\" is in two regions"},
      {{{"c/x"}, {"c/y"}, {"c/x"}}, "invalid: tensor \"c/x\" is in two regions"},
      // A part matched by nothing is refused before the unmatched name.
      {{{"c/x", "c/q"}}, "invalid: plan part \"c/y#data\" is in no region"},
      {{{"c/y"}, {"c/x#data", "c/x"}}, "invalid: \"c/x#data\" is named both as a part and by its tensor"},
      {{{"c/x#scale"}, {"c/y", "c/x"}, {"c/x#data"}},
       "invalid: \"c/x#data\" is named both as a part and by its tensor"},
      {{{"c/x", "c/y", "c/q"}, {"c/r"}}, "invalid: region names \"c/q\", which the plan does not carry"},
  };
  for (const Case& c : cases) {
    auto got = Layout::build(plan, c.grouping);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().display(), c.text);
  }
  // The first item ends at 10 and the second starts at 12. from_items accepts that hole; the
  // layout refuses it within a part.
  auto gap = Layout::build(plan_of({object("c/x#data", A, 0, 10, 0), object("c/x#data", A, 20, 10, 12)}),
                           Grouping{{"c/x"}});
  EXPECT_EQ(gap.error().display(), "invalid: plan part \"c/x#data\" does not lie back to back");
}

TEST(Layout, WhatMovesTheDigest) {
  const auto digest = [](std::vector<PlanItem> items, Grouping g) { return Layout::build(plan_of(std::move(items)), g).value().digest; };
  const Grouping two{{"c/x"}, {"c/y"}};
  const std::string base = digest({object("c/x#data", A, 0, 10, 0), inline_item("c/y#data", {1, 2, 3}, 10)}, two);
  // Building the same plan again must give the same digest, or the differences below would prove
  // nothing.
  EXPECT_EQ(base, digest({object("c/x#data", A, 0, 10, 0), inline_item("c/y#data", {1, 2, 3}, 10)}, two));
  // Each entry changes one input of the base. The longer object also moves the inline item's
  // destination to 11, keeping the plan contiguous; merging the regions moves c/y#data from
  // 2,097,152 to 4096.
  const std::vector<std::pair<const char*, std::string>> changed = {
      {"object", digest({object("c/x#data", B, 0, 10, 0), inline_item("c/y#data", {1, 2, 3}, 10)}, two)},
      {"object offset", digest({object("c/x#data", A, 1, 10, 0), inline_item("c/y#data", {1, 2, 3}, 10)}, two)},
      {"length", digest({object("c/x#data", A, 0, 11, 0), inline_item("c/y#data", {1, 2, 3}, 11)}, two)},
      {"part name", digest({object("c/x#main", A, 0, 10, 0), inline_item("c/y#data", {1, 2, 3}, 10)}, two)},
      {"region boundary", digest({object("c/x#data", A, 0, 10, 0), inline_item("c/y#data", {1, 2, 3}, 10)},
                                 Grouping{{"c/x", "c/y"}})},
      // Served bytes differ, so an adopted memory file must not pass as filled.
      {"inline bytes", digest({object("c/x#data", A, 0, 10, 0), inline_item("c/y#data", {1, 2, 4}, 10)}, two)},
  };
  for (const auto& [what, d] : changed) EXPECT_NE(d, base) << what;
}

}  // namespace
}  // namespace morvelin_plane::layout
