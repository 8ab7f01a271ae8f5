/*
 * Adjusts how many permits may be out at once while a parallel fetch runs. Workers block in admit
 * until active is below level, and a dropped Permit returns its slot through release_slot.
 * Meanwhile steer wakes about once per interval, halves the level if the ledger's stall count
 * rose, and otherwise hands a byte total to decide, which compares the new rate with the last one.
 * They share state_ under mutex_, and settled ends the upward search for good.
 */
#include "core/transport/engine/pace.hpp"

#include <algorithm>
#include <chrono>

namespace morvelin_core::transport::pace {

namespace {

constexpr double kGrowth = 1.2;
constexpr ledger::Duration kShortestSpan = std::chrono::milliseconds(1);

}  // namespace

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The slot already held goes back first; overwriting pace_ alone would leave it counted in
    // active with nobody to release it.
    release();
    pace_ = std::exchange(o.pace_, nullptr);
  }
  return *this;
}

void Permit::release() noexcept {
  if (Pace* p = std::exchange(pace_, nullptr)) p->release_slot();
}

Pace::Pace(std::uint64_t ceiling, std::uint64_t start, std::uint64_t workers, const Ledger& ledger)
    : ceiling_(std::max<std::uint64_t>(ceiling, 1)), workers_(workers) {
  state_.level = start == 0 ? 1 : std::min(start, ceiling_);
  state_.sampled_at = ledger::Clock::now();
  state_.stalls_seen = ledger.stalls();
  state_.bytes_seen = ledger.still().first;
  // Starting at the ceiling leaves nothing to search, so from here only halvings can move the
  // level.
  state_.settled = state_.level == ceiling_;
}

std::optional<Permit> Pace::admit(const std::atomic<bool>& stop, const Ledger& ledger) {
  std::unique_lock lock(mutex_);
  while (state_.active >= state_.level) {
    if (stop.load()) return std::nullopt;
    if (!ledger.check_running()) return std::nullopt;
    // The wait is timed so that a run ended by the ledger is noticed even if no permit is ever
    // released.
    admission_.wait_for(lock, ledger.resolution());
  }
  if (stop.load()) return std::nullopt;
  ++state_.active;
  return Permit(this);
}

void Pace::release_slot() noexcept {
  {
    std::lock_guard lock(mutex_);
    --state_.active;
  }
  admission_.notify_one();
}

std::uint64_t Pace::limit() const {
  std::lock_guard lock(mutex_);
  return state_.level;
}

std::uint32_t Pace::backoffs() const {
  std::lock_guard lock(mutex_);
  return state_.backoffs;
}

void Pace::halve_locked() {
  state_.settled = true;
  // At level 1 nothing is lowered and no backoff is counted; level 5 becomes 2.
  if (state_.level >= 2) {
    state_.level /= 2;
    ++state_.backoffs;
  }
}

void Pace::shrink() {
  std::lock_guard lock(mutex_);
  halve_locked();
}

void Pace::back_off(std::uint32_t seen) {
  std::lock_guard lock(mutex_);
  // If two workers both read 3 and then fail together, the first halving moves the count to 4 and
  // the second call no longer matches.
  if (state_.backoffs == seen) halve_locked();
}

void Pace::worker_done() {
  workers_.fetch_sub(1);
  steering_.notify_all();
}

void Pace::wake_all() {
  admission_.notify_all();
  steering_.notify_all();
}

Outcome Pace::outcome() const {
  std::lock_guard lock(mutex_);
  return Outcome{state_.levels, state_.level, state_.backoffs};
}

void Pace::decide(Instant now, std::uint64_t total, std::uint64_t remaining) {
  bool grew = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.settled || now - state_.sampled_at < kShortestSpan) return;
    const std::uint64_t moved = total > state_.bytes_seen ? total - state_.bytes_seen : 0;
    const double span = std::chrono::duration<double>(now - state_.sampled_at).count();
    const Level sample{state_.level, static_cast<double>(moved) / span};
    // The last sample is copied because the push_back below may move the vector's elements.
    const std::optional<Level> previous =
        state_.levels.empty() ? std::nullopt : std::optional<Level>(state_.levels.back());
    state_.levels.push_back(sample);
    state_.sampled_at = now;
    state_.bytes_seen = total;
    bool grow = !previous;
    // After a rate of 100 at level 16, level 32 falls back to 16 at rate 90, stays at 32 at rate
    // 110, and at rate 130 doubles again if the ceiling and the untaken objects allow it.
    if (previous) {
      if (sample.rate < previous->rate) {
        state_.level = previous->level;
        state_.settled = true;
      } else if (sample.rate < kGrowth * previous->rate) {
        state_.settled = true;
      } else {
        grow = true;
      }
    }
    if (grow) {
      if (state_.level < ceiling_ && remaining > state_.level) {
        state_.level = std::min(state_.level * 2, ceiling_);
        grew = true;
      } else {
        state_.settled = true;
      }
    }
  }
  if (grew) admission_.notify_all();
}

void Pace::steer(const Ledger& ledger, const std::atomic<bool>& stop, const std::function<std::uint64_t()>& remaining) {
  const ledger::Duration interval = std::max(ledger.resolution(), kShortestSpan);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stop.load() || workers_.load() == 0) return;
      const Instant now = ledger::Clock::now();
      if (now - state_.sampled_at < interval) {
        // worker_done and wake_all cut this wait short; the loop then tests stop and the worker
        // count again.
        steering_.wait_for(lock, interval - (now - state_.sampled_at));
        continue;
      }
      const std::uint64_t stalls = ledger.stalls();
      const bool stalled = stalls > state_.stalls_seen;
      state_.stalls_seen = stalls;
      if (stalled) {
        halve_locked();
        state_.sampled_at = ledger::Clock::now();
        continue;
      }
      if (state_.settled) {
        // Without a new start time the wait above would be skipped and the loop would spin. It
        // keeps running after the search ends because stalls must still halve the level.
        state_.sampled_at = now;
        continue;
      }
    }
    const std::uint64_t total = ledger.still().first;
    const std::uint64_t left = remaining();
    decide(ledger::Clock::now(), total, left);
  }
}

}  // namespace morvelin_core::transport::pace
