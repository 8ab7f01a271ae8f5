// The plan's small value types: shared texts, shapes held in place and the
// process's kept spec ids.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ingest/convert/compact.hpp"
#include "core/ingest/convert/convert.hpp"

namespace {

namespace convert = morvelin_core::ingest::convert;
using convert::Extents;
using convert::SpecId;
using convert::Text;

TEST(Text, CopiesOutliveTheirSourceAndCompareByContent) {
  const std::string long_key = "model.diffusion_model.blocks.12.attn.to_q.weight";
  for (const std::string& s : {std::string(), std::string("w"), long_key}) {
    SCOPED_TRACE(s);
    // Declared outside the inner block so that it is read after both made and moved are gone.
    Text copy;
    {
      Text made(s);
      copy = made;
      Text moved(std::move(made));
      // A moved-from Text must be empty, a firmer promise than the standard gives for std::string.
      EXPECT_TRUE(made.empty());
      EXPECT_EQ(moved, s);
    }
    EXPECT_EQ(copy.view(), s);
    EXPECT_EQ(copy.str(), s);
    EXPECT_EQ(copy.size(), s.size());
    EXPECT_EQ(copy, Text(s)) << "equal texts from different blocks";
    EXPECT_EQ(fmt::format("<{}>", copy), "<" + s + ">");
    copy = copy;  // assigning a text to itself keeps it
    EXPECT_EQ(copy, s);
  }
  EXPECT_NE(Text("a.weight"), Text("a.weights"));
  EXPECT_NE(Text("a.weight"), std::string("b.weight"));
  EXPECT_LT(Text("a.bias"), Text("a.weight"));
}

TEST(Text, CopiesMadeAndDroppedOnSeveralThreadsFreeTheBlockOnce) {
  // Every thread copies the one shared text again and again and drops the
  // copies; a count that lost an update frees the block while copies still
  // read it, or twice, which the sanitizer build reports.
  const Text shared("blocks.0.proj_0.weight_scale");
  // Sized before the threads start, so the references they capture stay valid, and each thread
  // writes only its own slot.
  std::vector<Text> per_thread(4);
  {
    // The inner scope makes the jthread destructors join before per_thread is read below.
    std::vector<std::jthread> threads;
    for (Text& mine : per_thread)
      threads.emplace_back([&mine, &shared] {
        for (int i = 0; i < 20'000; ++i) {
          Text a = shared;
          Text b = a;
          // From the second round on, this also releases the copy kept by the round before, so the
          // count falls as well as rises while other threads use it.
          mine = b;
        }
      });
  }
  for (const Text& t : per_thread) EXPECT_EQ(t, "blocks.0.proj_0.weight_scale");
}

TEST(Extents, EveryRankOnBothSidesOfTheInlineLimitCopiesMovesAndCompares) {
  // Running to three past kInline covers shapes held in place and shapes too long for that.
  for (std::size_t rank = 0; rank <= Extents::kInline + 3; ++rank) {
    SCOPED_TRACE(rank);
    std::vector<std::uint64_t> dims;
    // Distinct values (1, 8, 15 and so on) make a lost or misplaced dimension visible.
    for (std::size_t i = 0; i < rank; ++i) dims.push_back(7 * i + 1);
    const Extents e(dims);
    EXPECT_EQ(e, dims);
    EXPECT_EQ(e.vec(), dims);
    const std::span<const std::uint64_t> view = e;
    EXPECT_TRUE(std::equal(view.begin(), view.end(), dims.begin(), dims.end()));

    Extents copy = e;
    EXPECT_EQ(copy, e);
    Extents moved = std::move(copy);
    EXPECT_EQ(moved, dims);
    // Assignment over every other rank, each way.
    for (std::size_t other = 0; other <= Extents::kInline + 3; ++other) {
      // The target starts with a different content and often a different rank, so assignment has
      // to replace both, including when one side is within the inline limit and the other is
      // beyond it.
      Extents target(std::vector<std::uint64_t>(other, 9));
      target = e;
      EXPECT_EQ(target, dims);
      Extents from(std::vector<std::uint64_t>(other, 9));
      target = std::move(from);
      EXPECT_EQ(target, std::vector<std::uint64_t>(other, 9));
    }
    // Moving or copying onto itself must not release the dimensions before they are read; here it
    // is a copy.
    moved = moved;
    EXPECT_EQ(moved, dims);
    // front and back need at least one dimension. At rank 3 the dimensions are 1, 8 and 15, and
    // back is 7 * 2 + 1.
    if (rank > 0) {
      EXPECT_EQ(e.front(), 1u);
      EXPECT_EQ(e.back(), 7 * (rank - 1) + 1);
      std::vector<std::uint64_t> longer = dims;
      longer.push_back(1);
      // An extra trailing 1 makes a different shape, even though the element count is the same.
      EXPECT_NE(e, longer);
      std::vector<std::uint64_t> changed = dims;
      ++changed.back();
      EXPECT_NE(e, changed);
    }
  }
}

TEST(SpecIds, OneKeptCopyPerTextAndEqualExactlyWhenTheTextsAre) {
  const std::string a = "sha256:" + std::string(64, 'a');
  const SpecId first = SpecId::of(a);
  // The temporary string has its own buffer, so the matching data pointers below show that the
  // kept copy is found by content and not by the caller's address.
  const SpecId again = SpecId::of(std::string(a));
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.text().data(), again.text().data()) << "one kept copy";
  EXPECT_EQ(first, a);
  EXPECT_EQ(first.str(), a);
  EXPECT_NE(first, SpecId::of("sha256:" + std::string(64, 'b')));
  // A default id and the id of an empty text must be interchangeable.
  EXPECT_EQ(SpecId(), SpecId::of(""));
  EXPECT_EQ(SpecId().text(), "");
  EXPECT_EQ(fmt::format("{}", first), a);
}

}  // namespace
