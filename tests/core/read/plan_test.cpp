// Read plans: building from a traversal, selection and batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/read/execute.hpp"
#include "tests/support/header_fixtures.hpp"

namespace morvelin_core::read {
namespace {

using err::Code;
using header::Header;
using mvtest::Bytes;
using mvtest::inline_part;
using mvtest::plain_tensor;
using mvtest::ref_of;
using mvtest::segmented_part;
using dtype::Dtype;
using ids::ObjectRef;

// Typed as 64 bits so that products such as `100 * MiB` are computed at that width.
constexpr std::uint64_t MiB = 1u << 20;

// One line per item: "{what} @{destination}+{length} <- {source}", the
// source "inline:{n}" or "{seed}[{offset}]" with the segment's seed name.
std::vector<std::string> lines(const ReadPlan& plan, const std::map<std::string, std::string>& seeds) {
  std::vector<std::string> out;
  for (const PlanItem& item : plan.items()) {
    std::string src;
    // A plan item has one of two sources: bytes carried in the header, or a range of a stored
    // object. The second branch uses `std::get`, which would throw if a third kind were added.
    if (const auto* in = std::get_if<InlineBytes>(&item.source)) {
      src = fmt::format("inline:{}", in->bytes.size());
    } else {
      const auto& r = std::get<ObjectRange>(item.source);
      auto it = seeds.find(r.object.sha256);
      // A digest missing from `seeds` prints as "?", so an unexpected object shows up as a
      // readable difference in the comparison.
      src = fmt::format("{}[{}]", it == seeds.end() ? "?" : it->second, r.offset);
      // The printed line shows only the item's length, so a differing range length would go unseen
      // without this check.
      EXPECT_EQ(r.length, item.length) << item.what;
    }
    out.push_back(fmt::format("{} @{}+{} <- {}", item.what, item.destination, item.length, src));
  }
  return out;
}

// Component "unet": "a" inline f32 [2] (8 B), "b" segmented f32 [100]
// (segments s0 of 300 B and s1 of 100 B), "c" fp8 with roles data
// (segmented, s2 of 512 B) and scale (inline f32 [16, 1]); component "vae":
// "d" segmented u8 [300] (s3). `seeds` maps digests to "s0".."s3".
Header model(std::map<std::string, std::string>* seeds) {
  Header h;
  // Both encodings used by the tensors below are registered in the header first: the plain one,
  // and the fp8 one for "c".
  h.encodings.push_back(mvtest::plain_spec());
  h.encodings.push_back(mvtest::fp8_spec());
  // Makes a reference from a name and a stated length and records the name under its digest. No
  // such object is stored, since planning works from the header alone.
  auto seg = [&](std::string_view name, std::uint64_t len) {
    ObjectRef r = ref_of(name, len);
    (*seeds)[r.sha256] = std::string(name);
    return r;
  };
  header::Component unet{"unet", {}};
  unet.tensors.push_back(plain_tensor("a", Dtype::F32, {2}, inline_part(Dtype::F32, {2}, Bytes(8, 1))));
  unet.tensors.push_back(plain_tensor("b", Dtype::F32, {100},
                                      segmented_part(Dtype::F32, {100}, {seg("s0", 300), seg("s1", 100)})));
  // The logical type is f16 while the stored data is fp8, one byte per element: 16 * 32 = 512 B,
  // the length of s2.
  header::KeyedTensor c = plain_tensor("c", Dtype::F16, {16, 32},
                                       segmented_part(Dtype::F8E4M3FN, {16, 32}, {seg("s2", 512)}), mvtest::fp8_spec());
  // The stored order of roles is data, then scale, and plans must keep it. The scale holds 16
  // floats, so 64 B.
  c.tensor.parts[0].role = "data";
  c.tensor.parts.push_back(header::RolePart{"scale", inline_part(Dtype::F32, {16, 1}, Bytes(64, 2))});
  unet.tensors.push_back(std::move(c));
  header::Component vae{"vae", {}};
  vae.tensors.push_back(plain_tensor("d", Dtype::U8, {300}, segmented_part(Dtype::U8, {300}, {seg("s3", 300)})));
  // "vae" is stored before "unet", the reverse of `kBoth`. This lets the tests tell the header's
  // order from a sorted one or the caller's.
  h.components = {std::move(vae), std::move(unet)};
  return h;
}

const std::vector<std::string> kBoth = {"unet", "vae"};

TEST(ReadPlanTraversal, ItemsFollowTheCallerOrderAndStoredRoles) {
  std::map<std::string, std::string> seeds;
  Header h = model(&seeds);
  // The order jumps between components and matches neither the header nor the alphabet, so only a
  // plan that follows the caller can give the expected lines.
  const std::vector<TensorName> order = {{"unet", "c"}, {"vae", "d"}, {"unet", "a"}, {"unet", "b"}};
  // A window of 0 means no cutting: each segment becomes a single item.
  auto plan = plan_for_traversal(h, order, kBoth, 0);
  ASSERT_TRUE(plan) << plan.error().text();
  // Destinations are a running sum over all items, inline ones included: 512, 576, 876, 884, 1184,
  // ending at 1284. A tensor with two segments yields two items with the same name.
  EXPECT_EQ(lines(*plan, seeds), (std::vector<std::string>{
                                     "unet/c#data @0+512 <- s2[0]",
                                     "unet/c#scale @512+64 <- inline:64",
                                     "vae/d#data @576+300 <- s3[0]",
                                     "unet/a#data @876+8 <- inline:8",
                                     "unet/b#data @884+300 <- s0[0]",
                                     "unet/b#data @1184+100 <- s1[0]",
                                 }));
  EXPECT_EQ(plan->bytes(), 1284u);
  // Inline parts take room in the destination but need no read: 1284 - 64 - 8 = 1212.
  EXPECT_EQ(plan->io_bytes(), 1212u);
  EXPECT_EQ(plan->inline_parts(), 2u);

  // Windows cut every segment from its start; the last window is shorter.
  auto windowed = plan_for_traversal(h, std::vector<TensorName>{{"vae", "d"}}, std::vector<std::string>{"vae"}, 128);
  ASSERT_TRUE(windowed);
  // 300 bytes in windows of 128 give 128, 128 and 44.
  EXPECT_EQ(lines(*windowed, seeds), (std::vector<std::string>{
                                         "vae/d#data @0+128 <- s3[0]",
                                         "vae/d#data @128+128 <- s3[128]",
                                         "vae/d#data @256+44 <- s3[256]",
                                     }));
}

TEST(ReadPlanTraversal, LargeSegmentsAndEmptyOnes) {
  Header h;
  h.encodings.push_back(mvtest::plain_spec());
  const ObjectRef big = ref_of("big", 100 * MiB);
  const ObjectRef empty = ref_of("empty", 0);
  header::Component c{"m", {}};
  c.tensors.push_back(
      plain_tensor("w", Dtype::U8, {100 * MiB}, segmented_part(Dtype::U8, {100 * MiB}, {empty, big, empty})));
  h.components.push_back(std::move(c));
  const std::vector<TensorName> order = {{"m", "w"}};
  const std::vector<std::string> scope = {"m"};
  std::map<std::string, std::string> seeds = {{big.sha256, "big"}};

  auto whole = plan_for_traversal(h, order, scope, 0);
  ASSERT_TRUE(whole);
  // Without a window even a 100 MiB segment stays one item; no limit is applied on its own.
  EXPECT_EQ(lines(*whole, seeds), std::vector<std::string>{"m/w#data @0+104857600 <- big[0]"});
  auto cut = plan_for_traversal(h, order, scope, 64 * MiB);
  ASSERT_TRUE(cut);
  // The first window is 64 MiB = 67108864 B and the second is the remaining 36 MiB = 37748736 B.
  // Source offset and destination advance together because the part starts at 0.
  EXPECT_EQ(lines(*cut, seeds), (std::vector<std::string>{"m/w#data @0+67108864 <- big[0]",
                                                          "m/w#data @67108864+37748736 <- big[67108864]"}));
}

TEST(ReadPlanTraversal, RefusalsNameWhatIsWrong) {
  std::map<std::string, std::string> seeds;
  const Header h = model(&seeds);
  // `components[0]` is "vae", so the five extra tensors are vae/e0 to vae/e4.
  Header wide = h;
  for (int i = 0; i < 5; ++i)
    wide.components[0].tensors.push_back(
        plain_tensor(fmt::format("e{}", i), Dtype::U8, {1}, inline_part(Dtype::U8, {1}, Bytes(1, 0))));
  // "text-2/x" is written before "text/y" although the component "text"
  // sorts before "text-2".
  Header prefixed = h;
  for (const char* name : {"text", "text-2"})
    prefixed.components.push_back(header::Component{
        name, {plain_tensor(name == std::string("text") ? "y" : "x", Dtype::U8, {1},
                            inline_part(Dtype::U8, {1}, Bytes(1, 0)))}});
  const std::vector<TensorName> all = {{"unet", "a"}, {"unet", "b"}, {"unet", "c"}, {"vae", "d"}};
  struct Case {
    const char* what;
    // A reference, so `h`, `wide` and `prefixed` must outlive the table; they are locals declared
    // before it.
    const Header& header;
    std::vector<TensorName> traversal;
    std::vector<std::string> components;
    std::string message;
  };
  // The rows also fix the wording. An absent component is reported with what the header carries,
  // in stored order, while the requested components are printed sorted: "vae", "unet" comes out as
  // "unet", "vae". Unknown or repeated tensors are reported before omissions, as the row naming
  // unet/a twice also leaves out unet/c. The list of omitted tensors stops at four names, but the
  // count gives all five.
  const std::vector<Case> cases = {
      {"no component", h, all, {},
       "the plan declares no requested component: completeness is scoped to a declared set, and an empty one names "
       "nothing to be complete about"},
      {"repeated component", h, all, {"unet", "vae", "unet"}, "requested components repeat; scope is an exact set"},
      {"absent component", h, all, {"vae", "text\"enc", "unet"},
       "the plan requests component text\"enc, which this header does not carry (it carries: [\"vae\", "
       "\"unet\"])"},
      {"tensor named twice", h, {{"unet", "a"}, {"unet", "b"}, {"unet", "a"}}, {"unet"},
       "the traversal names unet/a, which requested components [\"unet\"] do not carry, or names it twice"},
      {"tensor outside the scope", h, {{"vae", "d"}}, {"unet"},
       "the traversal names vae/d, which requested components [\"unet\"] do not carry, or names it twice"},
      {"tensor the header lacks", h, {{"unet", "zz"}}, {"unet", "vae"},
       "the traversal names unet/zz, which requested components [\"unet\", \"vae\"] do not carry, or names it twice"},
      {"five left out", wide, {{"unet", "a"}, {"vae", "d"}, {"unet", "c"}, {"unet", "b"}}, {"vae", "unet"},
       "the traversal omits 5 tensor(s) requested components [\"unet\", \"vae\"] carry: [\"vae/e0\", \"vae/e1\", "
       "\"vae/e2\", \"vae/e3\"]"},
      {"left out, in written order", prefixed, {}, {"text", "text-2"},
       "the traversal omits 2 tensor(s) requested components [\"text\", \"text-2\"] carry: [\"text-2/x\", "
       "\"text/y\"]"},
  };
  for (const Case& c : cases) {
    auto r = plan_for_traversal(c.header, c.traversal, c.components, 0);
    ASSERT_FALSE(r) << c.what;
    // The code is the same for all rows, so the message is what tells the causes apart.
    EXPECT_EQ(r.error().code, Code::TRAVERSAL_INCOMPLETE) << c.what;
    EXPECT_EQ(r.error().detail, c.message) << c.what;
  }
}

TEST(ReadPlanTraversal, WindowCountsAreCheckedBeforeAllocating) {
  Header h;
  h.encodings.push_back(mvtest::plain_spec());
  // 2^62 fits in 64 bits, but added to the segments of "v", each 2^64 - 1 long, it does not.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  header::Component c{"m", {}};
  c.tensors.push_back(plain_tensor("w", Dtype::U8, {huge}, segmented_part(Dtype::U8, {huge}, {ref_of("x", huge)})));
  c.tensors.push_back(plain_tensor(
      "v", Dtype::U8, {huge},
      segmented_part(Dtype::U8, {huge}, {ref_of("y", UINT64_MAX), ref_of("z", UINT64_MAX)})));
  h.components.push_back(std::move(c));
  const std::vector<std::string> scope = {"m"};

  // 2^62 windows of one byte: more items than any list can hold.
  auto r = plan_for_traversal(h, std::vector<TensorName>{{"m", "w"}, {"m", "v"}}, scope, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::ARITH_OVERFLOW) << "whole segments: the destination offsets overflow";
  // Drops "v" and leaves "w" alone. Its 2^62 bytes overflow nothing, so the number of one-byte
  // windows is what must be refused.
  h.components[0].tensors.pop_back();
  // The count is refused with SIZE_CAP before any list is built; attempting the allocation would
  // end in an exception or exhausted memory.
  r = plan_for_traversal(h, std::vector<TensorName>{{"m", "w"}}, scope, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SIZE_CAP) << r.error().text();
  // Two segments of 2^64 - 1 windows each: the count itself overflows.
  h = Header{};
  h.components.push_back(header::Component{
      "m", {plain_tensor("v", Dtype::U8, {huge},
                         segmented_part(Dtype::U8, {huge}, {ref_of("y", UINT64_MAX), ref_of("z", UINT64_MAX)}))}});
  r = plan_for_traversal(h, std::vector<TensorName>{{"m", "v"}}, scope, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::ARITH_OVERFLOW);
  // The message shows that counting failed, and not the sum of destinations, which gives the same
  // code in the first call of this test.
  EXPECT_EQ(r.error().detail, "read plan: the item count overflows");
}

// The caller sets the destination directly, so items can be laid out back to back or given
// positions and lengths that no traversal would produce.
PlanItem window(std::string what, std::uint64_t destination, std::uint64_t length) {
  return PlanItem{std::move(what), ObjectRange{ref_of(what, 1u << 20), 0, length}, destination, length};
}

TEST(ReadPlanSelect, KeepsEveryWindowOfTheNamedPartsInPlanOrder) {
  std::map<std::string, std::string> seeds;
  Header h = model(&seeds);
  const std::vector<TensorName> order = {{"unet", "b"}, {"unet", "a"}, {"unet", "c"}, {"vae", "d"}};
  auto plan = plan_for_traversal(h, order, kBoth, 128);
  ASSERT_TRUE(plan);
  // The names are given with "vae" first, but the result keeps the plan's order, where "unet/b"
  // comes first.
  auto sel = plan->select(std::vector<std::string>{"vae/d#data", "unet/b#data"});
  ASSERT_TRUE(sel) << sel.error().text();
  // Destinations are packed again from 0. In the full plan vae/d starts at 400 + 8 + 512 + 64 =
  // 984; with "a" and "c" left out it starts at 400. Source offsets do not change.
  EXPECT_EQ(lines(*sel, seeds), (std::vector<std::string>{
                                    "unet/b#data @0+128 <- s0[0]",
                                    "unet/b#data @128+128 <- s0[128]",
                                    "unet/b#data @256+44 <- s0[256]",
                                    "unet/b#data @300+100 <- s1[0]",
                                    "vae/d#data @400+128 <- s3[0]",
                                    "vae/d#data @528+128 <- s3[128]",
                                    "vae/d#data @656+44 <- s3[256]",
                                }));
  EXPECT_EQ(sel->bytes(), 700u);
  EXPECT_EQ(sel->io_bytes(), 700u);
  EXPECT_EQ(sel->inline_parts(), 0u);

  // Selecting nothing succeeds and gives an empty plan.
  auto none = plan->select({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items().empty());
  EXPECT_EQ(none->bytes(), 0u);

  // Two names are unknown, "z#x" and `b"#x`. The error names the one that sorts first, not the one
  // listed first, and escapes its quote.
  auto missing = plan->select(std::vector<std::string>{"unet/c#scale", "z#x", "b\"#x", "unet/a#data"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::MISSING_FIELD);
  EXPECT_EQ(missing.error().detail, "read plan has no part \"b\\\"#x\"");
  // "nothing" is unknown as well, so this call could fail in two ways; the repeated name wins.
  auto twice = plan->select(std::vector<std::string>{"unet/a#data", "nothing", "unet/a#data"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, Code::DUPLICATE_KEY) << "repeats are found before anything is matched";
  EXPECT_EQ(twice.error().detail, "read selection repeats \"unet/a#data\"");
}

TEST(ReadPlanBatches, GreedyCutsWithSlotRelativeDestinations) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::uint64_t slot;
    std::vector<std::vector<std::uint64_t>> batches;
  };
  // A batch closes when the next item would pass the slot: 4 + 4 + 4 = 12 is over 10, while 4 + 6
  // fills it exactly. An item larger than the slot is not split or refused but gets a batch to
  // itself. Items of length 0 still join a full batch, and an empty plan gives no batches.
  const std::vector<Case> cases = {
      {{4, 4, 4}, 10, {{4, 4}, {4}}},
      {{4, 6}, 10, {{4, 6}}},
      {{12, 1}, 10, {{12}, {1}}},
      {{1, 12, 3}, 10, {{1}, {12}, {3}}},
      {{0, 10, 0, 0, 1}, 10, {{0, 10, 0, 0}, {1}}},
      {{}, 10, {}},
  };
  for (const Case& c : cases) {
    std::vector<PlanItem> items;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      items.push_back(window(fmt::format("t{}", i), at, c.lengths[i]));
      at += c.lengths[i];
    }
    auto plan = ReadPlan::from_items(items);
    ASSERT_TRUE(plan);
    auto batches = plan->batches(c.slot);
    ASSERT_TRUE(batches);
    std::vector<std::vector<std::uint64_t>> got;
    // Runs on across batches, so the name check shows that no item is skipped, repeated or moved
    // at a cut.
    std::size_t next = 0;
    for (const ReadPlan& b : *batches) {
      std::vector<std::uint64_t> lens;
      std::uint64_t dest = 0, sum = 0;
      for (const PlanItem& item : b.items()) {
        EXPECT_EQ(item.destination, dest) << "destinations restart at 0 in every batch";
        EXPECT_EQ(item.what, items[next++].what);
        dest += item.length;
        sum += item.length;
        lens.push_back(item.length);
      }
      EXPECT_EQ(b.bytes(), sum);
      // Equal to the byte total because `window` builds only ranges of stored objects.
      EXPECT_EQ(b.io_bytes(), sum);
      got.push_back(lens);
    }
    EXPECT_EQ(got, c.batches) << fmt::format("lengths [{}]", fmt::join(c.lengths, ", "));
  }
}

TEST(ReadPlanBatches, TotalsCountInlineItemsApart) {
  std::map<std::string, std::string> seeds;
  Header h = model(&seeds);
  auto plan = plan_for_traversal(h, std::vector<TensorName>{{"unet", "a"}, {"unet", "b"}, {"unet", "c"}},
                                 std::vector<std::string>{"unet"}, 0);
  ASSERT_TRUE(plan);
  // 8 + 300 = 308 fits, adding 100 would make 408, and the 512 B item exceeds the slot by itself.
  auto batches = plan->batches(400);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 4u);  // [a 8, b 300], [b 100], [c 512], [c scale 64]
  std::uint64_t inline_parts = 0, io = 0, bytes = 0;
  for (const ReadPlan& b : *batches) {
    inline_parts += b.inline_parts();
    io += b.io_bytes();
    bytes += b.bytes();
  }
  // The batches must add up to the plan they came from: 2 inline parts, 912 bytes of reads and 984
  // bytes in all, the difference being the 8 and 64 inline bytes.
  EXPECT_EQ(inline_parts, plan->inline_parts());
  EXPECT_EQ(io, plan->io_bytes());
  EXPECT_EQ(bytes, plan->bytes());
}

TEST(ReadPlanItems, TotalsThatOverflowAreRefused) {
  // The first item alone reaches the largest 64-bit value, so the single byte of "b" overflows the
  // total, and the message names "b" as the item where it happened.
  std::vector<PlanItem> items = {window("a", 0, UINT64_MAX), window("b", 0, 1)};
  auto plan = ReadPlan::from_items(items);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, Code::ARITH_OVERFLOW);
  EXPECT_EQ(plan.error().detail, "read plan: b: plan bytes overflow");
}

// Stated totals are kept as given, even where the items cannot add up to
// them; the items stay exactly as they came.
TEST(ReadPlanItems, StatedTotalsAreTheCallersWord) {
  std::vector<PlanItem> items = {window("a", 0, UINT64_MAX), window("b", 0, 1)};
  // The totals are bytes, read bytes and inline parts, in that order. They are impossible on
  // purpose, with more read bytes than bytes and inline parts among stored ranges, so recomputed
  // values could not match them.
  const ReadPlan plan = ReadPlan::stated(items, 4, 7, 3);
  // The form with four iterators also compares the lengths, so a dropped or added item fails too.
  EXPECT_TRUE(std::equal(items.begin(), items.end(), plan.items().begin(), plan.items().end()));
  EXPECT_EQ(plan.bytes(), 4u);
  EXPECT_EQ(plan.io_bytes(), 7u);
  EXPECT_EQ(plan.inline_parts(), 3u);
}

}  // namespace
}  // namespace morvelin_core::read
