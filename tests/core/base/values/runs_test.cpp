#include "core/base/values/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace morvelin_core::runs {
namespace {

// Items compare by their first half only; the second half tells whether
// equal items kept their input order.
using Item = std::pair<int, int>;

TEST(StableSortRuns, GivesWhatAStableSortGives) {
  const std::vector<std::vector<int>> cases = {
      {},
      {7},
      {1, 2, 2, 3},
      {3, 2, 1},
      {4, 5, 6, 1, 2, 3},
      {5, 6, 1, 2, 5, 0, 5, 9, 2, 3},
      {2, 2, 1, 1, 0, 0},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6},
  };
  for (const std::vector<int>& keys : cases) {
    std::vector<Item> items;
    for (int k : keys) items.emplace_back(k, static_cast<int>(items.size()));
    std::vector<Item> want = items;
    const auto less = [](const Item& a, const Item& b) { return a.first < b.first; };
    std::stable_sort(want.begin(), want.end(), less);
    stable_sort_runs(items, less);
    EXPECT_EQ(items, want) << ::testing::PrintToString(keys);
  }
}

// Many long runs, as a model's shards give them.
TEST(StableSortRuns, MergesManyRuns) {
  std::vector<Item> items;
  for (int run = 0; run < 37; ++run)
    for (int i = 0; i < 50; ++i) items.emplace_back((i * 37 + run) % 101, static_cast<int>(items.size()));
  for (int run = 0; run < 37; ++run)
    std::sort(items.begin() + run * 50, items.begin() + run * 50 + 50);
  std::vector<Item> want = items;
  const auto less = [](const Item& a, const Item& b) { return a.first < b.first; };
  std::stable_sort(want.begin(), want.end(), less);
  stable_sort_runs(items, less);
  EXPECT_EQ(items, want);
}

}  // namespace
}  // namespace morvelin_core::runs
