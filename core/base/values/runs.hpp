// Sorting input that arrives as a few sorted runs, such as the tensors of a
// sharded model (shard after shard, each in key order). The runs are found
// and merged pairwise: about n log(runs) comparisons where a general sort
// makes n log n, which matters when each comparison is a long key compare.
// The result is the one `std::stable_sort` gives. A plain function on the
// caller's vector; nothing shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace morvelin_core::runs {

template <class T, class Less>
void stable_sort_runs(std::vector<T>& items, Less less) {
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 1; i < items.size(); ++i)
    if (less(items[i], items[i - 1])) bounds.push_back(i);
  bounds.push_back(items.size());
  if (bounds.size() <= 2) return;
  // Short runs gain nothing from merging them one level at a time.
  if (bounds.size() > items.size() / 8 + 2) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  std::vector<T> merged(items.size());
  while (bounds.size() > 2) {
    std::vector<std::size_t> next{0};
    for (std::size_t r = 0; r + 1 < bounds.size(); r += 2) {
      const auto a = items.begin() + static_cast<std::ptrdiff_t>(bounds[r]);
      const auto b = items.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]);
      const auto out = merged.begin() + static_cast<std::ptrdiff_t>(bounds[r]);
      if (r + 2 < bounds.size()) {
        std::merge(a, b, b, items.begin() + static_cast<std::ptrdiff_t>(bounds[r + 2]), out, less);
        next.push_back(bounds[r + 2]);
      } else {
        std::copy(a, b, out);
        next.push_back(bounds[r + 1]);
      }
    }
    items.swap(merged);
    bounds = std::move(next);
  }
}

}  // namespace morvelin_core::runs
