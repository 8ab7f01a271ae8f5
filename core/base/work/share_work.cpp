#include "core/base/work/share_work.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace morvelin_core::sys {

void share_work(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) job(i);
  };
  // Helpers start their jobs only once all of them exist. Starting a thread
  // maps its stack, which waits for the address-space lock, and a job that
  // faults memory in (populating a read buffer) holds that lock for its
  // whole range: helpers started one by one behind running jobs came up a
  // job's length apart, and most of the list ran on one or two threads.
  std::atomic<bool> go{false};
  const auto helper = [&] {
    go.wait(false, std::memory_order_acquire);
    worker();
  };
  std::vector<std::jthread> helpers;
  const std::size_t n = std::min(count, threads);
  try {
    helpers.reserve(n);
    for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(helper);
  } catch (const std::system_error&) {
    // Fewer helpers; the caller's thread works through the list with them.
  } catch (const std::bad_alloc&) {
    // The same: no room for the helper list.
  }
  go.store(true, std::memory_order_release);
  go.notify_all();
  worker();
}

}  // namespace morvelin_core::sys
