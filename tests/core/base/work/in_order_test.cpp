// The in-order window: jobs run side by side, at most as many as asked,
// and come back in the order they were given whatever order they end in.
#include "core/base/work/in_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using morvelin_core::sys::InOrder;
using namespace std::chrono_literals;

TEST(InOrder, JobsRunSideBySideAndAreTakenInTheOrderGiven) {
  constexpr int kThreads = 3;
  constexpr int kJobs = 9;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int started = 0;
  std::vector<int> ended;
  std::vector<int> results(kJobs, -1);
  {
    InOrder window(kThreads);
    for (int i = 0; i < kJobs; ++i) {
      window.give([&, i] {
        std::unique_lock lock(mu);
        ++running;
        ++started;
        most = std::max(most, running);
        cv.notify_all();
        // The first kThreads jobs meet before any ends, which they only can
        // when they run at the same time; later ones end in reverse order
        // of their start within each group.
        const bool met = cv.wait_for(lock, 10s, [&] { return started >= std::min(kJobs, (i / kThreads + 1) * kThreads); });
        EXPECT_TRUE(met) << "job " << i << " never met the others of its group";
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (kThreads - i % kThreads)));
        lock.lock();
        --running;
        ended.push_back(i);
        results[i] = i * i;
      });
    }
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(window.take());
      // Taken in order: job i has ended, whatever ended after it.
      const std::lock_guard lock(mu);
      EXPECT_EQ(results[i], i * i);
    }
    EXPECT_FALSE(window.take());
    EXPECT_EQ(window.outstanding(), 0u);
  }
  EXPECT_EQ(most, kThreads);
  EXPECT_NE(ended, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(InOrder, ItsEndWaitsForJobsNeverTaken) {
  std::atomic<int> done{0};
  {
    InOrder window(2);
    for (int i = 0; i < 4; ++i) window.give([&] {
      std::this_thread::sleep_for(20ms);
      done.fetch_add(1);
    });
    EXPECT_EQ(window.outstanding(), 4u);
  }
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
