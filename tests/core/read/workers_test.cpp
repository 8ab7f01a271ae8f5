// The read workers of plan execution.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/read/workers.hpp"

namespace morvelin_core::store::workers {
namespace {

using err::Code;

// Items keyed "t<i>": inline bytes, or a source whose bytes are the item
// index repeated, failing for the indexes in `failing`.
class Items : public ReadItems {
 public:
  // An item missing from this map makes inline_bytes return nullopt, which leaves read_source to
  // supply its bytes.
  std::map<std::size_t, std::string> inline_items;
  std::set<std::size_t> failing;
  std::chrono::milliseconds delay{0};
  // Mutable because read_source is const yet records its thread, and several readers may call it
  // at once.
  mutable std::mutex mu;
  mutable std::set<std::thread::id> threads;  // guarded by mu

  // The keys are static, so a returned view outlives the call. Only items 0 to 63 have one, and
  // the index is not checked.
  std::string_view key(std::size_t item) const override {
    static const std::vector<std::string> keys = [] {
      std::vector<std::string> k;
      for (int i = 0; i < 64; ++i) k.push_back("t" + std::to_string(i));
      return k;
    }();
    return keys[item];
  }
  // The span points into the map's own string, so inline_items must stay unchanged while a read is
  // using it.
  std::optional<std::span<const std::byte>> inline_bytes(std::size_t item) const override {
    auto it = inline_items.find(item);
    if (it == inline_items.end()) return std::nullopt;
    return std::as_bytes(std::span(it->second));
  }
  err::Result<void> read_source(std::size_t item, std::span<std::byte> dest) const override {
    {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(delay);
    // Refusing before the fill leaves dest untouched, which lets a test see the failed span by its
    // old bytes.
    if (failing.contains(item)) return err::refuse(Code::SHORT_READ, "pinned descriptor ended early");
    std::fill(dest.begin(), dest.end(), static_cast<std::byte>('a' + item));
    return {};
  }
};

TEST(ReadWorkers, FillEverySpanWithMoreReadersThanSpans) {
  Items items;
  items.inline_items[1] = "xyz";
  std::vector<std::byte> dest(10, std::byte{'.'});
  // Each span is item, offset, length: {1, 4, 3} puts item 1's three inline bytes at offsets 4 to
  // 6, giving "xyz" between "aaaa" and "ccc".
  const std::vector<ReadSpan> work = {{0, 0, 4}, {1, 4, 3}, {2, 7, 3}};
  ASSERT_TRUE(read_spans(work, items, dest, 16));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.data()), dest.size()), "aaaaxyzccc");
  ASSERT_TRUE(read_spans({}, items, dest, 0)) << "no work, zero readers asked: one runs and ends";
}

TEST(ReadWorkers, AFailureNamesItsKeyAndOthersStillFill) {
  Items items;
  items.failing = {1};
  std::vector<std::byte> dest(9, std::byte{'.'});
  const std::vector<ReadSpan> work = {{0, 0, 3}, {1, 3, 3}, {2, 6, 3}};
  // One reader: the failing span ends it, so only the first span is filled.
  auto r = read_spans(work, items, dest, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SHORT_READ);
  EXPECT_EQ(r.error().detail, "t1: pinned descriptor ended early");
  // The dots cover both the refused span at 3 and the span at 6 that was never begun.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.data()), dest.size()), "aaa......");
  // Two readers: the other one goes on to the third span.
  std::fill(dest.begin(), dest.end(), std::byte{'.'});
  r = read_spans(work, items, dest, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "t1: pinned descriptor ended early");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.data()) + 6, 3), "ccc");
}

TEST(ReadWorkers, InlineLengthMustMatchItsSpan) {
  Items items;
  items.inline_items[0] = "abc";
  std::vector<std::byte> dest(4);
  auto r = read_spans(std::vector<ReadSpan>{{0, 0, 4}}, items, dest, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::BYTE_LENGTH_MISMATCH);
  EXPECT_EQ(r.error().detail, "t0: inline carries 3 B for a 4 B span");
}

TEST(ReadWorkers, SpansAreSharedOutAcrossReaders) {
  Items items;
  items.delay = std::chrono::milliseconds(20);
  std::vector<std::byte> dest(32);
  std::vector<ReadSpan> work;
  // Taking i % 8 reuses eight items, while the offset i gives each one-byte span its own place in
  // the 32-byte buffer.
  for (std::size_t i = 0; i < 32; ++i) work.push_back({i % 8, i, 1});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(read_spans(work, items, dest, 8));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(items.threads.size(), 8u);
  // One reader would sleep at least 32 * 20 = 640 ms. Eight readers with four spans each sleep
  // about 80 ms, so the 320 ms bound leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(32 * 20 / 2)) << "the spans ran in parallel";
}

TEST(ReadWorkers, ACrewServesListAfterListOnTheSameThreads) {
  Items items;
  items.delay = std::chrono::milliseconds(2);
  Crew crew(3);
  ASSERT_EQ(crew.readers(), 3u);
  std::vector<std::byte> dest(12, std::byte{'.'});
  struct Case {
    std::vector<ReadSpan> work;
    std::set<std::size_t> failing;
    const char* filled;   // dest afterwards, "" when the list fails
    const char* refusal;  // the failure's detail, "" when it succeeds
  };
  // The order matters because dest is not reset between cases: the empty list at the end expects
  // the "aabbccddeeff" left by the list before it.
  const std::vector<Case> cases = {
      {{{0, 0, 4}, {1, 4, 4}, {2, 8, 4}}, {}, "aaaabbbbcccc", ""},
      {{{3, 0, 6}, {4, 6, 6}}, {}, "ddddddeeeeee", ""},
      {{{5, 0, 4}, {6, 4, 4}, {7, 8, 4}}, {6}, "", "t6: pinned descriptor ended early"},
      // A failed list leaves the crew whole for the next one.
      {{{0, 0, 2}, {1, 2, 2}, {2, 4, 2}, {3, 6, 2}, {4, 8, 2}, {5, 10, 2}}, {}, "aabbccddeeff", ""},
      {{}, {}, "aabbccddeeff", ""},
  };
  for (const Case& c : cases) {
    items.failing = c.failing;
    auto r = crew.read_spans(c.work, items, dest);
    // A failing list is checked by its detail alone, as the bytes in dest depend on how far the
    // other readers got.
    if (*c.refusal != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail, c.refusal);
      continue;
    }
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.data()), dest.size()), c.filled);
  }
  // The ids gather over all the lists. The bound is "at most" because a quick reader can take
  // several spans and leave another none.
  EXPECT_LE(items.threads.size(), 3u) << "every list was read by the crew's own readers";
}

}  // namespace
}  // namespace morvelin_core::store::workers
