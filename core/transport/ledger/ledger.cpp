/*
 * Turns observed silence into the bounds a transfer waits by. Credited bytes and liveness marks
 * feed one progress record, whose longest gap sets stillness; gaps reported through taught set
 * patience, which is also the floor of stillness. busy_wait picks the length of a wait from a
 * peer's answer, and pause sleeps it in short steps between looks at the stop signals and the
 * deadline. Copies reach the same record through one pointer, so a copy made for one attempt still
 * feeds the whole transfer.
 */
#include "core/transport/ledger/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace morvelin_core::transport::ledger {

namespace {

constexpr Duration kMinResolution = std::chrono::milliseconds(1);
constexpr double kPatienceFactor = 8.0;
constexpr std::int64_t kNoiseFactor = 6;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// now + d, or nothing when the sum leaves the instant range.
std::optional<Instant> later(Instant now, Duration d) {
  Duration::rep r;
  if (d.count() < 0 || __builtin_add_overflow(now.time_since_epoch().count(), d.count(), &r)) return std::nullopt;
  return Instant(Duration(r));
}

// Callers read the clock before taking the progress lock, so now can be older than the stored
// instant; that counts as no gap, not a negative one.
Duration since(Instant from, Instant now) { return now > from ? now - from : Duration(0); }

}  // namespace

std::string secs(Duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

Duration scaled(Duration d, double factor) {
  const double s = std::chrono::duration<double>(d).count() * factor;
  const double max_s = std::chrono::duration<double>(Duration::max()).count();
  // The negated comparison also catches NaN, which would otherwise reach the cast.
  if (!(s < max_s)) return Duration::max();
  if (s <= 0) return Duration(0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

Deadline Deadline::after_seconds(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds)) return Deadline{};
  // The upper clamp is 1e18 ns, about a ninth of the signed 64-bit range, which leaves room to add
  // the clock's reading.
  const double x = std::clamp(*seconds, 0.0, 1e9);
  return Deadline{Clock::now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(x))};
}

err::Refusal deadline_refusal() {
  return err::Refusal{err::Code::DEADLINE_EXCEEDED,
                      "the caller's deadline passed with objects still to move \u2014 re-run: a pull resumes per "
                      "object and re-fetches only what is missing"};
}

// The stop flag is not cleared, so a stopped attempt stays stopped across its tries.
void Attempt::reset() {
  std::lock_guard lock(mutex_);
  data_.origin.clear();
  data_.bytes = 0;
  data_.in_read = false;
}

AttemptData Attempt::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

Ledger::Ledger() : Ledger(kDefaultResolution) {}

Ledger::Ledger(Duration resolution)
    : shared_(std::make_shared<Shared>()), resolution_(resolution <= kMinResolution ? kMinResolution : resolution) {
  // Without this the first gap would be measured from the clock's epoch and inflate stillness for
  // good.
  shared_->progress.last = Clock::now();
}

Ledger Ledger::with_resolution(Duration resolution) { return Ledger(resolution); }

// Only this copy and those made from it afterwards hold the signal, so attach it before handing
// out copies.
void Ledger::attach_cancellation(std::shared_ptr<PullCancellation> cancellation) {
  cancellation_ = std::move(cancellation);
}

Ledger Ledger::for_attempt(std::shared_ptr<Attempt> attempt) const {
  Ledger copy = *this;
  copy.attempt_ = std::move(attempt);
  return copy;
}

err::Result<void> Ledger::check_running() const {
  if (cancellation_ && cancellation_->is_cancelled())
    return err::refuse(err::Code::TRANSFER_FAILED, "the pull was cancelled by its caller");
  if (shared_->stopped.load(std::memory_order_relaxed))
    return err::refuse(err::Code::TRANSFER_FAILED, "the pull stopped after another object failed");
  if (attempt_ && attempt_->stopped())
    return err::refuse(err::Code::TRANSFER_FAILED, "this object attempt was stopped");
  return {};
}

void Ledger::advance_by(std::uint64_t bytes) const {
  const Instant now = Clock::now();
  std::lock_guard lock(shared_->progress_mutex);
  Progress& p = shared_->progress;
  const Duration gap = since(p.last, now);
  if (gap > p.longest_gap) p.longest_gap = gap;
  p.bytes = add_saturating(p.bytes, bytes);
  p.last = now;
}

void Ledger::moved(std::uint64_t bytes) const {
  advance_by(bytes);
  // The attempt's lock is taken only after the progress lock was let go.
  if (attempt_) attempt_->with([&](AttemptData& d) { d.bytes = add_saturating(d.bytes, bytes); });
}

std::pair<std::uint64_t, Duration> Ledger::still() const {
  const Instant now = Clock::now();
  std::lock_guard lock(shared_->progress_mutex);
  return {shared_->progress.bytes, since(shared_->progress.last, now)};
}

Duration Ledger::longest_gap() const {
  std::lock_guard lock(shared_->progress_mutex);
  return shared_->progress.longest_gap;
}

void Ledger::taught(Duration gap) const {
  std::lock_guard lock(shared_->taught_mutex);
  if (gap > shared_->taught_gap) shared_->taught_gap = gap;
}

// At a 5 s resolution the floor is 30 s: a taught gap of 3 s gives 24 s and yields to the floor,
// one of 10 s gives 80 s.
Duration Ledger::patience() const {
  Duration taught_gap;
  {
    std::lock_guard lock(shared_->taught_mutex);
    taught_gap = shared_->taught_gap;
  }
  Duration::rep noise;
  const Duration floor = __builtin_mul_overflow(resolution_.count(), kNoiseFactor, &noise) ? Duration::max()
                                                                                         : Duration(noise);
  return std::max(scaled(taught_gap, kPatienceFactor), floor);
}

// The longest gap grows only when progress resumes, so a silence still running cannot raise the
// bound it is judged by.
Duration Ledger::stillness() const { return std::max(scaled(longest_gap(), kPatienceFactor), patience()); }

err::Result<void> Ledger::pause(Duration wait, const Deadline& deadline) const {
  Instant now = Clock::now();
  // A negative wait has no target either and falls back to patience as well.
  const Instant target = later(now, wait).value_or(later(now, patience()).value_or(Instant::max()));
  MV_TRY(check_running());
  for (;;) {
    now = Clock::now();
    // Tested before the deadline, so a wait that has run its length succeeds even if the deadline
    // passed meanwhile. At a 5 s resolution a 12 s wait sleeps 5, 5 and 2 s.
    if (now >= target) return {};
    if (deadline.passed(now)) return std::unexpected(deadline_refusal());
    Duration step = std::min(resolution_, target - now);
    if (deadline.at) step = std::min(step, *deadline.at - now);
    std::this_thread::sleep_for(step);
    MV_TRY(check_running());
  }
}

BusyWait busy_wait(const Ledger& ledger, std::optional<std::uint64_t> stated_seconds) {
  constexpr auto kMostSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  // The upper limit keeps the conversion to nanoseconds from overflowing; the sum with the present
  // instant is tested separately below. A stated 120 gives a 120 s wait that does not count, a
  // stated 0 gives patience and counts.
  if (stated_seconds && *stated_seconds != 0 && *stated_seconds <= static_cast<std::uint64_t>(kMostSeconds)) {
    const Duration wait = std::chrono::seconds(static_cast<std::int64_t>(*stated_seconds));
    if (later(Clock::now(), wait)) return BusyWait{wait, false};
  }
  return BusyWait{ledger.patience(), true};
}

}  // namespace morvelin_core::transport::ledger
