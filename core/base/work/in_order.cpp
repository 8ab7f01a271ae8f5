#include "core/base/work/in_order.hpp"

#include <system_error>
#include <utility>

namespace morvelin_core::sys {

InOrder::InOrder(std::size_t threads) : threads_(threads) {}

InOrder::~InOrder() {
  while (take()) {
  }
  {
    const std::lock_guard lock(mu_);
    quit_ = true;
  }
  queued_.notify_all();
  workers_.clear();
}

void InOrder::give(std::function<void()> job) {
  const std::uint64_t ticket = given_++;
  {
    const std::lock_guard lock(mu_);
    finished_.push_back(false);
  }
  // A thread is started only when the jobs already given keep every one
  // of them busy, so a caller whose jobs are quick keeps to one or two.
  if (workers_.size() < threads_ && workers_.size() < outstanding()) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The threads there are carry the jobs; with none, the caller does.
    }
  }
  if (workers_.empty()) {
    job();
    const std::lock_guard lock(mu_);
    finished_[static_cast<std::size_t>(ticket - taken_)] = true;
    return;
  }
  {
    const std::lock_guard lock(mu_);
    queue_.emplace_back(ticket, std::move(job));
  }
  queued_.notify_one();
}

bool InOrder::take() {
  if (taken_ == given_) return false;
  std::unique_lock lock(mu_);
  ran_.wait(lock, [&] { return finished_.front(); });
  finished_.pop_front();
  ++taken_;
  return true;
}

void InOrder::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [ticket, job] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    finished_[static_cast<std::size_t>(ticket - taken_)] = true;
    ran_.notify_all();
  }
}

}  // namespace morvelin_core::sys
