// Ensure: resolution, flight, admission and the retrying pull.
#include "core/transport/engine/ensure.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/repository/fetch/fetch.hpp"

namespace morvelin_core::ensure {

using err::Code;
using Clock = std::chrono::steady_clock;
namespace pull = transport::pull;

namespace {

// Paces the Beat threads and is also the interval handed to the flight while waiting for a leader.
constexpr auto kTick = std::chrono::seconds(1);

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A thread that calls `beat` once per tick until stopped. With `last_beat`
// it beats once more after being stopped (so the final state is sampled),
// unless it was stopped before it ever ran. The beat runs under the
// thread's mutex; `stop` takes it, so no beat runs once stop returns.
class Beat {
 public:
  Beat(std::function<void()> beat, bool last_beat) : beat_(std::move(beat)), last_beat_(last_beat) {
    // Started in the constructor's body, when all other members exist, because run() uses the
    // mutex and the condition variable at once.
    thread_ = std::jthread([this] { run(); });
  }
  // The thread holds `this`, so the object must stay where it is.
  Beat(const Beat&) = delete;
  Beat& operator=(const Beat&) = delete;
  ~Beat() { stop(); }

  // May be called repeatedly: the destructor calls it again after an explicit stop and finds
  // nothing to join. It waits for a beat in progress and joins the thread, so `beat` must not call
  // it.
  void stop() {
    {
      // Setting the flag under the mutex keeps the change from falling between run()'s check and
      // its wait, where the wake-up would be lost.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    if (done_) return;
    for (;;) {
      // There is no predicate, so a spurious wake-up just causes an early beat. Beats must
      // therefore measure their own interval and not assume one second.
      wake_.wait_for(lock, kTick);
      if (done_ && !last_beat_) return;
      beat_();
      // The lock is held through the beat, so done_ is still what the test above saw. With
      // last_beat_ a stop thus gives exactly one more beat before this return.
      if (done_) return;
    }
  }

  std::function<void()> beat_;
  bool last_beat_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::jthread thread_;
};

// Stops at zero instead of wrapping: 5 less 8 gives 0. Meter counts need this because discarded
// bytes can make them fall.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A pull of the request's model into `store`: no session, allowance or
// deadline of its own, ever.
pull::PullRequest pull_of(const EnsureRequest& request, const store::Store& store) {
  // The result keeps references to the store and the credential provider, so both must outlive the
  // pull made with it.
  return pull::PullRequest{
      .store = store,
      .hub = request.hub,
      .refspec = request.refspec,
      .lane = request.lane,
      .credential = request.credential,
      .policy = request.policy,
      .session = "",
      .allowance = std::nullopt,
      .deadline = std::nullopt,
      .cancellation = request.cancellation,
      .streams = request.streams,
      .streams_start = request.streams_start,
      .sample_seconds = request.sample_seconds,
      .on_plan = {},
      .on_object = {},
      .closure = std::nullopt,
  };
}

}  // namespace

std::string_view as_str(Phase phase) noexcept {
  switch (phase) {
    case Phase::Resolving: return "resolving";
    case Phase::Waiting: return "waiting";
    case Phase::Collecting: return "collecting";
    case Phase::Fetching: return "fetching";
  }
  // Reached only by a value outside the enumeration.
  return "fetching";
}

std::string model_of(std::string_view refspec) { return std::string(refspec.substr(0, refspec.find('@'))); }

// A plain fetch_sub could wrap below zero, so the clamped value goes in by compare-exchange: a
// count of 10 less 25 becomes 0. A failed exchange reloads `now` and the result is worked out
// again.
void Meter::discarded(std::uint64_t bytes) {
  std::uint64_t now = count_.load(std::memory_order_relaxed);
  while (!count_.compare_exchange_weak(now, sat_sub(now, bytes), std::memory_order_relaxed)) {
  }
}

// Repeats whole pulls until one succeeds, the request is cancelled, a refusal is not worth
// retrying, or no object has landed for the length of the window. Objects landed by a failed
// attempt are planned as held by the next.
err::Result<pull::PullReport> attempts(const EnsureRequest& request, const store::Store& metered,
                                       const transport::hub::Closure& closure, EnsureTally& tally,
                                       const Meter& meter) {
  const transport::ledger::Ledger ledger = pull::pull_ledger(request.cancellation, request.sample_seconds);
  const transport::ledger::Duration resolution = ledger.resolution();
  // Six resolutions: a resolution of 5 s tolerates 30 s without a landed object.
  const transport::ledger::Duration window = resolution * 6;
  Clock::time_point progressed = Clock::now();
  for (;;) {
    tally.attempts.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t landed_before = tally.landed_objects.load(std::memory_order_relaxed);
    pull::PullRequest p = pull_of(request, metered);
    // Each attempt plans anew, and what landed earlier now counts as held, so the baseline moves
    // up with it. If 100 bytes were held and 40 moved, of which 30 landed, the next plan holds 130
    // with baseline 40, and progress resumes at 130, not 170.
    p.on_plan = [&](const fetch::FetchPlan& plan) {
      tally.held_bytes.store(plan.held_bytes().value_or(0), std::memory_order_relaxed);
      tally.meter_baseline.store(meter.count(), std::memory_order_relaxed);
    };
    // Runs on several worker threads at once, hence the atomic counters. It adds the object's
    // length and ignores the reported byte count, so an object counts once at its own size.
    p.on_object = [&](const ids::ObjectRef& object, std::uint64_t, pull::ObjectSource source) {
      tally.landed_objects.fetch_add(1, std::memory_order_relaxed);
      auto& into = source == pull::ObjectSource::Fetched ? tally.bytes_fetched : tally.bytes_cached;
      into.fetch_add(object.length, std::memory_order_relaxed);
    };
    p.closure = closure;
    auto pulled = pull::pull(p);
    if (pulled) return pulled;
    const err::Refusal refusal = pulled.error();
    // Tested before the code, because a cancelled pull may surface as a transfer failure and would
    // otherwise be retried.
    if (request.cancellation && request.cancellation->is_cancelled()) return std::unexpected(refusal);
    // Only an unreachable hub and a failed transfer are retried; other refusals go straight to the
    // caller.
    if (refusal.code != Code::HUB_UNREACHABLE && refusal.code != Code::TRANSFER_FAILED)
      return std::unexpected(refusal);
    // One landed object is enough to restart the window, and the next attempt follows without a
    // pause.
    if (tally.landed_objects.load(std::memory_order_relaxed) > landed_before) {
      progressed = Clock::now();
      continue;
    }
    // Counts from the end of the last attempt that landed something, or from the start. With a 30
    // s window a failure at 12 s pauses and retries, while one at 31 s ends as STALLED.
    const auto still = Clock::now() - progressed;
    if (still > window)
      return err::refusef(Code::STALLED,
                          "no object landed for {:.1f} s over {} attempt(s), past the {:.1f} s floor: {}",
                          std::chrono::duration<double>(still).count(), tally.attempts.load(),
                          std::chrono::duration<double>(window).count(), refusal.text());
    MV_TRY(ledger.pause(resolution, transport::ledger::Deadline{}));
  }
}

err::Result<Ensured> ensure(const EnsureRequest& request) {
  const Clock::time_point started = Clock::now();
  const std::string model = model_of(request.refspec);
  // Progress is called from this thread and from the Beat threads, but not from both at once, as
  // nothing here emits while a Beat runs. A slow callback delays Beat::stop.
  auto emit = [&](Phase phase, std::uint64_t done, std::uint64_t total, std::uint32_t attempt, double rate) {
    if (request.progress) request.progress(Event{model, request.step, phase, done, total, rate, attempt});
  };

  // 1-2. The closure, with a "resolving" event at the start and once a
  // second while the hub is asked.
  emit(Phase::Resolving, 0, 0, 0, 0);
  const pull::PullRequest asked = pull_of(request, request.store);

  // The lambda bounds the life of the Beat: its destructor joins the thread before the result is
  // used, so no "resolving" event can follow a later phase.
  err::Result<transport::hub::Closure> resolved = [&] {
    Beat ticking([&] { emit(Phase::Resolving, 0, 0, 0, 0); }, false);
    return pull::resolve_closure(asked);
  }();
  if (!resolved) return std::unexpected(resolved.error());
  const transport::hub::Closure& closure = *resolved;

  // 3. What a waiting event shows while the leader has written no record.
  std::uint64_t closure_bytes = closure.manifest.length;
  // The builtin returns true on overflow, so a list with absurd lengths is refused instead of
  // wrapping to a small total.
  for (const ids::ObjectRef& o : closure.objects)
    if (__builtin_add_overflow(closure_bytes, o.length, &closure_bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "closure bytes overflow");

  // 4. Lead the manifest's flight, or wait for the process that does.
  const auto cancelled = [&] { return request.cancellation && request.cancellation->is_cancelled(); };
  // Flights are keyed by manifest digest, so different references to one manifest share a flight.
  // This one lives until `ensure` returns and covers the admission and all attempts.
  const flight::Flight flight = MV_TRY(flight::Flight::lead(
      request.store, closure.manifest.sha256, cancelled, kTick, [&](const std::optional<flight::Record>& r) {
        if (r) {
          emit(Phase::Waiting, r->bytes_done, r->bytes_total, 0, 0);
        } else {
          emit(Phase::Waiting, 0, closure_bytes, 0, 0);
        }
      }));

  // 5-7. Stale temporaries go; the closure is held against collection
  // before it is planned, so nothing planned as held is collected under it.
  (void)request.store.reap();
  std::vector<ids::ObjectRef> held = closure.objects;
  held.push_back(closure.manifest);
  MV_TRY(flight.hold(held));
  // Planned only after the flight is won, so objects that an earlier leader brought in count as
  // held. Each pull below makes its own plan; this one supplies the totals for admission and
  // events.
  const fetch::FetchPlan plan = MV_TRY(fetch::FetchPlan::plan(
      request.store, fmt::format("ensure-{}", closure.manifest.sha256.substr(0, 12)), closure.manifest,
      closure.objects));
  const std::uint64_t plan_held = MV_TRY(plan.held_bytes());
  const std::uint64_t plan_wanted = MV_TRY(plan.wanted_bytes());
  std::uint64_t plan_total = 0;
  if (__builtin_add_overflow(plan_held, plan_wanted, &plan_total))
    return err::refuse(Code::ARITH_OVERFLOW, "fetch plan bytes overflow");

  // 8-9. Admission against the free disk; it writes the first record.
  flight::Record record{.bytes_done = plan_held,
                        .bytes_total = plan_total,
                        .landed_bytes = 0,
                        .landed_objects = 0,
                        .model = model,
                        .step = request.step,
                        .wanted_bytes = plan_wanted,
                        .wanted_objects = plan.wanted.size()};
  const std::uint64_t collected = MV_TRY(admission::admit(
      request.store, flight, record, request.keep, [&] { emit(Phase::Collecting, plan_held, plan_total, 0, 0); },
      request.measurer));

  // 10-11. The pulls, sampled once a second for events and the record.
  const auto meter = std::make_shared<Meter>();
  // Only work done through this handle reaches the meter; request.store stays unobserved.
  const store::Store metered = request.store.observed(meter);
  EnsureTally tally;
  // Set before sampling starts, because a beat may come before the first pull has planned and
  // would otherwise report nothing held.
  tally.held_bytes.store(plan_held);
  // The attempt is given as 1 because the tally still reads 0 until `attempts` begins.
  emit(Phase::Fetching, std::min(plan_total, plan_held + meter->count()), plan_total, 1, 0);
  err::Result<pull::PullReport> pulled = [&] {
    Clock::time_point previous = Clock::now();
    std::uint64_t previous_moved = meter->count();
    // Declared after the values it captures, so its thread has ended before they go. From here on
    // only beats touch `previous` and `previous_moved`.
    Beat sampling(
        [&] {
          const std::uint64_t moved = meter->count();
          const Clock::time_point now = Clock::now();
          const double interval = std::chrono::duration<double>(now - previous).count();
          previous = now;
          // Progress is the bytes held at the latest plan plus what moved since: 130 held,
          // baseline 40 and a meter at 70 give 160.
          const std::uint64_t since_plan = sat_sub(moved, tally.meter_baseline.load());
          std::uint64_t done = 0;
          // On overflow the sum becomes the largest value, and the clamp below brings it to
          // plan_total, so an event does not show more than the total.
          if (__builtin_add_overflow(tally.held_bytes.load(), since_plan, &done)) done = ~std::uint64_t{0};
          done = std::min(plan_total, done);
          // Uses the measured interval, since beats can come early or late: 6 MB over 2 s gives 3
          // MB/s. A meter that fell gives zero.
          const double rate = interval > 0 ? static_cast<double>(sat_sub(moved, previous_moved)) / interval : 0;
          emit(Phase::Fetching, done, plan_total, tally.attempts.load(), rate);
          // Starts from a copy of the admission record, so totals, wanted counts, model and step
          // stay constant and only progress changes.
          flight::Record now_record = record;
          now_record.bytes_done = done;
          now_record.landed_bytes = moved;
          now_record.landed_objects = tally.landed_objects.load();
          (void)flight.record(now_record);  // waiting processes then see older progress
          previous_moved = moved;
        },
        true);
    auto r = attempts(request, metered, closure, tally, *meter);
    // Stopped explicitly so that the last sample, with its event and record, is out before the
    // result is looked at, even when the pulls failed.
    sampling.stop();
    return r;
  }();
  if (!pulled) return std::unexpected(pulled.error());

  // 12. Done: every object of the closure is in the store.
  const double seconds = seconds_since(started);
  const std::uint64_t fetched = tally.bytes_fetched.load();
  // Reports full progress whatever the last sample showed. The rate is fetched bytes over the
  // whole call, waiting included; bytes from the cache are left out.
  emit(Phase::Fetching, plan_total, plan_total, tally.attempts.load(),
       seconds > 0 ? static_cast<double>(fetched) / seconds : 0);
  // The held and total bytes come from the plan made under the flight, not from the last pull's
  // report. The cache receipt may still grow afterwards, so cache_written_bytes is what it showed
  // at this moment.
  return Ensured{.model = closure.model,
                 .release = closure.release,
                 .lane = closure.lane,
                 .scope = closure.scope,
                 .manifest = closure.manifest.sha256,
                 .manifest_length = closure.manifest.length,
                 .bytes_total = plan_total,
                 .bytes_held = plan_held,
                 .bytes_fetched = fetched,
                 .bytes_cached = tally.bytes_cached.load(),
                 .cache_written_bytes = pulled->backfill.bytes(),
                 .collected_bytes = collected,
                 .attempts = tally.attempts.load(),
                 .joined = flight.joined(),
                 .seconds = seconds_since(started)};
}

}  // namespace morvelin_core::ensure
