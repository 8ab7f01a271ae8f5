// The liveness ledger of one transfer: the one place every wait and stall
// bound of a transfer derives from. Nothing in the transport carries a fixed
// time-out; a connect, a handshake, a write, a head or a body is judged by
// how long it has been silent against bounds computed here from one number,
// the sampling resolution, and from what the ledger learned while the
// transfer ran. It also carries the three ways a running transfer is stopped
// from outside (the caller's cancellation, a sibling object's failure, the
// stop of one object attempt).
//
// A Ledger is a cheap value: copies share every part except the resolution
// and the attempt, which each copy holds for itself. All operations are safe
// from any number of threads; each takes at most one short lock, never two
// at once, and allocates only when it builds a refusal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/base/values/err.hpp"

namespace morvelin_core::transport::ledger {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Seconds with exactly one digit after the decimal point, as every
// transport message prints a duration.
std::string secs(Duration d);
// `d` times a floating-point factor, saturating at the largest duration.
Duration scaled(Duration d, double factor);

// The caller's stop signal: set once, never reset; never blocks.
class PullCancellation {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// When the caller wants the transfer done; none means no deadline. Passed
// beside the ledger to every blocking step, never stored in it.
struct Deadline {
  std::optional<Instant> at;

  // None for an absent value (and for NaN, which names no instant);
  // otherwise now plus the seconds clamped to 0..1e9.
  static Deadline after_seconds(std::optional<double> seconds);
  bool passed(Instant now) const noexcept { return at && now >= *at; }
};

// DEADLINE_EXCEEDED with the one message every passed deadline carries.
err::Refusal deadline_refusal();

// What one object attempt did so far, as a watcher reads it.
struct AttemptData {
  std::string origin;         // who answered; empty until the GET records it
  Duration read_time{0};      // time blocked inside socket reads, all tries
  std::uint64_t bytes = 0;    // bytes the attempt moved (saturating)
  bool in_read = false;       // a socket read of the attempt is in progress
};

// One object attempt, shared between the attempt and whoever watches it.
class Attempt {
 public:
  // Empties the origin and the byte count, clears in_read; read_time keeps
  // accumulating across tries.
  void reset();
  AttemptData snapshot() const;
  void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

  // Runs `f` on the data under the attempt's lock.
  template <class F>
  void with(F&& f) {
    std::lock_guard lock(mutex_);
    f(data_);
  }

 private:
  mutable std::mutex mutex_;
  AttemptData data_;  // guarded by mutex_
  std::atomic<bool> stopped_{false};
};

class Ledger {
 public:
  static constexpr Duration kDefaultResolution = std::chrono::seconds(5);

  // The same as with_resolution(5 s).
  Ledger();
  // A fresh ledger; a resolution of 1 ms or less becomes exactly 1 ms.
  static Ledger with_resolution(Duration resolution);

  // Attached by the builder right after construction; shared by copies.
  void attach_cancellation(std::shared_ptr<PullCancellation> cancellation);
  // A copy serving one object attempt: shares everything but the attempt.
  Ledger for_attempt(std::shared_ptr<Attempt> attempt) const;

  // TRANSFER_FAILED when the caller cancelled, another object of the pull
  // failed, or this attempt was stopped (tested in that order).
  err::Result<void> check_running() const;
  // Credits bytes that really moved: progress first, then the attempt.
  void moved(std::uint64_t bytes) const;
  // Marks liveness without crediting payload.
  void advance() const { advance_by(0); }
  // (bytes credited, time since progress last advanced).
  std::pair<std::uint64_t, Duration> still() const;
  // Raises the taught gap to `gap` when it is longer; never lowers it.
  void taught(Duration gap) const;
  // The silence one stream may show: max(8 × taught gap, 6 × resolution).
  Duration patience() const;
  // The silence the whole transfer may show: max(8 × longest gap, patience).
  Duration stillness() const;
  // Sleeps about `wait` in resolution-sized steps, staying responsive to
  // the stop signals and the deadline (DEADLINE_EXCEEDED). A target past
  // the instant range waits patience instead.
  err::Result<void> pause(Duration wait, const Deadline& deadline) const;

  // The pull engine's signal that another object failed.
  void stop() const noexcept { shared_->stopped.store(true, std::memory_order_relaxed); }
  // Response bodies cut for silence so far.
  std::uint64_t stalls() const noexcept { return shared_->stalls.load(std::memory_order_relaxed); }
  void count_stall() const noexcept { shared_->stalls.fetch_add(1, std::memory_order_relaxed); }

  Duration resolution() const noexcept { return resolution_; }
  const std::shared_ptr<Attempt>& attempt() const noexcept { return attempt_; }
  Duration longest_gap() const;

 private:
  struct Progress {
    std::uint64_t bytes = 0;
    Instant last;
    Duration longest_gap{0};
  };
  struct Shared {
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> stalls{0};
    mutable std::mutex taught_mutex;
    Duration taught_gap{0};  // guarded by taught_mutex
    mutable std::mutex progress_mutex;
    Progress progress;  // guarded by progress_mutex
  };

  explicit Ledger(Duration resolution);
  void advance_by(std::uint64_t bytes) const;

  std::shared_ptr<PullCancellation> cancellation_;
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<Shared> shared_;
  Duration resolution_;
};

// What a busy answer (a retryable status) asks of a transfer. A wait the
// peer stated (Retry-After, in seconds) is waited whole, however long, and
// uses no attempt up: the peer knows when it will serve, and a transfer
// that keeps being told to wait is ended only by its caller, through the
// deadline and the cancellation `pause` honours. An answer that states no
// wait, a zero one or one no instant from now can hold is waited for
// patience and counts as an attempt.
struct BusyWait {
  Duration wait;
  bool counts;  // whether the answer uses an attempt up
};
BusyWait busy_wait(const Ledger& ledger, std::optional<std::uint64_t> stated_seconds);

}  // namespace morvelin_core::transport::ledger
