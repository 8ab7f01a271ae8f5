/*
 * Calls job once for each index below count, on the caller's thread and on helpers that draw from
 * the same counter.
 */
#include "core/base/share_work.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace morvelin_core::sys {

void share_work(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) job(i);
  };
  // Declared after the counter and the worker, so the helpers are joined before what they
  // reference is destroyed.
  std::vector<std::jthread> helpers;
  // The caller is one of the n workers: count 3 with threads 8 starts two helpers.
  const std::size_t n = std::min(count, threads);
  try {
    for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer helpers; the caller's thread works through the list with them.
  }
  worker();
}

}  // namespace morvelin_core::sys
