// A few jobs running at once on threads of their own, handed back in the
// order they were given. A writer that must record its results in order (a
// journal line per finished op) can still keep several large puts going,
// each copying into a file of its own: one thread copying into the page
// cache is slower than the disk behind it on the hosts we run on.
//
// Used by one thread, the one that made it. Jobs must not throw; each one
// keeps its own result where the caller reads it once the job is taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvelin_core::sys {

class InOrder {
 public:
  // At most `threads` jobs run at the same time.
  explicit InOrder(std::size_t threads);
  // Waits for every job given, then stops the threads.
  ~InOrder();
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // Queues a job. When no thread could be started, it runs here and now.
  void give(std::function<void()> job);
  // Waits until the oldest job not yet taken has run and takes it; false
  // when every job given has been taken.
  bool take();
  // Jobs given and not yet taken.
  std::size_t outstanding() const noexcept { return static_cast<std::size_t>(given_ - taken_); }

 private:
  void work();

  const std::size_t threads_;
  std::uint64_t given_ = 0;  // only the owner's thread writes it
  std::uint64_t taken_ = 0;  // only the owner's thread writes it
  std::mutex mu_;
  std::condition_variable queued_;
  std::condition_variable ran_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue_;  // guarded by mu_
  std::deque<bool> finished_;  // guarded by mu_; index 0 is job `taken_`
  bool quit_ = false;          // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace morvelin_core::sys
