/*
 * Races extra downloads of one object against a slow one and keeps the first that succeeds. fetch
 * starts the original on its own thread and then loops: a delivery on the Channel is handled at
 * once, while a quiet tick samples the running whole-object racers, judges their pace and may
 * start a hedge. Lanes are booked in the shared counter reserved before a hedge starts, sit in its
 * cell while it runs and go back when its thread ends. Times learnt from finished downloads become
 * the references for later judgements.
 */
#include "core/transport/objects/speculate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/transport/objects/decisions.hpp"
#include "core/transport/objects/ranged.hpp"

namespace morvelin_core::transport::speculate {

namespace {

using err::Code;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kNarrowBelow = 3 * kMiB;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// How many lanes a ranged hedge of `length` bytes may wish for.
std::uint64_t lane_wish(std::uint64_t length) { return length < kNarrowBelow ? 2 : length / kMiB; }

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

enum class Role : std::uint8_t { Original, Whole, Ranged };
std::string_view word(Role r) {
  switch (r) {
    case Role::Original: return "original";
    case Role::Whole: return "whole";
    case Role::Ranged: return "ranged";
  }
  return "original";
}

struct Racer {
  Role role = Role::Original;
  std::shared_ptr<ledger::Attempt> attempt = std::make_shared<ledger::Attempt>();
  // For a hedge, the lanes it holds in the reserved count; grow may raise it, and it becomes
  // kEnded once the download is over.
  ranged::LaneCell cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  Window window;
  bool running = true;
};

struct Delivery {
  std::size_t racer;
  err::Result<pull::Fetched> result;
  Duration elapsed;
};

// The racers' one way back to the race loop.
class Channel {
 public:
  void send(Delivery d) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(d));
    }
    cv_.notify_one();
  }
  std::optional<Delivery> receive(Duration wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Delivery d = std::move(items_.front());
    items_.pop_front();
    return d;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Delivery> items_;  // guarded by mutex_
};

}  // namespace

void Window::observe(const Sample& sample) {
  // Bytes or read time going backwards means the counters started over, and a rate across that
  // point would be meaningless. Clearing also keeps the unsigned byte difference in rate from
  // wrapping.
  if (!samples_.empty() && (sample.bytes < samples_.back().bytes || sample.read_time < samples_.back().read_time))
    samples_.clear();
  samples_.push_back(sample);
  while (samples_.size() > kWindow) samples_.pop_front();
}

double Window::rate() const {
  // Infinity stands for not measured, so such a racer is not taken for the slowest when rates are
  // compared.
  if (samples_.empty()) return std::numeric_limits<double>::infinity();
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  const double span = seconds(newest.read_time - oldest.read_time);
  if (span <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(newest.bytes - oldest.bytes) / span;
}

Verdict Recovery::judge(const Sample& sample, const Window& window, std::uint64_t length, Duration smallest) const {
  if (!sample.reading || sample.bytes >= length || window.samples().empty()) return Verdict::None;
  const Sample& oldest = window.samples().front();
  // A single sample, which is its own oldest, and a window without new bytes both end here. This
  // also keeps the divisor below above zero.
  if (oldest.bytes >= sample.bytes) return Verdict::None;
  const Duration span = sample.read_time - oldest.read_time;
  if (span < smallest) return Verdict::None;
  // With 100 MiB to fetch, 20 MiB received and the oldest sample at 10 MiB, five seconds of read
  // time earlier, 80 x 5 / 10 projects 40 more seconds.
  const double projected =
      static_cast<double>(length - sample.bytes) * seconds(span) / static_cast<double>(sample.bytes - oldest.bytes);
  const std::optional<Reference> ref = reference(sample.origin);
  // A reference is used only if its object was at least as long as this one, since a shorter
  // download says little about a longer one. Otherwise the projection is held against the read
  // time this attempt has used so far.
  if (ref && ref->length >= length)
    return projected > kSlowness * seconds(ref->duration) ? Verdict::SlowAgainstReference : Verdict::Fine;
  return projected > kSlowness * seconds(sample.read_time) ? Verdict::SlowAgainstItself : Verdict::Fine;
}

void Recovery::learn(const std::string& origin, std::uint64_t length, Duration duration) {
  if (origin.empty() || duration <= Duration(0)) return;
  std::lock_guard lock(references_mutex_);
  auto [it, inserted] = references_.try_emplace(origin, Reference{length, duration});
  if (inserted) return;
  Reference& r = it->second;
  // The longest object wins because judge can use a reference for any object up to its length.
  // After 10 MiB in 4 s, 5 MiB in 1 s changes nothing, 10 MiB in 3 s lowers the time and 20 MiB in
  // 9 s replaces the entry.
  if (length > r.length) r = Reference{length, duration};
  else if (length == r.length) r.duration = std::min(r.duration, duration);
}

std::optional<Reference> Recovery::reference(const std::string& origin) const {
  std::lock_guard lock(references_mutex_);
  const auto it = references_.find(origin);
  if (it == references_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t Recovery::reserve(std::uint64_t level, std::uint64_t busy, std::uint64_t length,
                                const store::Store& store, Kind kind, bool measured) {
  if (const auto budget = store.disk_budget()) {
    const auto used = store.occupancy();
    if (!used) return 0;
    const std::uint64_t need = sat_mul(length, kind == Kind::Ranged ? 3 : 2);
    if (sat_add(*used, need) > *budget) return 0;
  }
  // A slowdown measured against a reference may go one past the level, so a hedge is still
  // possible when busy work fills it.
  const std::uint64_t limit = measured ? sat_add(level, 1) : level;
  std::uint64_t r = reserved.load();
  for (;;) {
    const std::uint64_t held = sat_add(r, busy);
    if (held >= limit) return 0;
    std::uint64_t take = 1;
    if (kind == Kind::Ranged) {
      // With level 8, busy 2, nothing reserved and 10 MiB, share is 4 and limit - held is 6, so 4
      // lanes are taken. No term is zero, as held is below limit here. A single lane is raised to
      // 2, which can put the total one past the limit.
      const std::uint64_t share = std::max<std::uint64_t>(level / std::max<std::uint64_t>(busy, 1), 1);
      take = std::min(limit - held, std::min(lane_wish(length), share));
      if (take == 1) take = 2;
    }
    // A failed exchange reloads r, so the limit is checked again against the newer count. The
    // caller must give the returned lanes back through reserved.
    if (reserved.compare_exchange_weak(r, r + take)) return take;
  }
}

void Recovery::grow(std::atomic<std::uint64_t>& cell, const Budget& budget, std::uint64_t length,
                    const store::Store& store, const std::string& subject) {
  const std::uint64_t free_level = budget.level > budget.busy ? budget.level - budget.busy : 0;
  // Free lanes are split among the running ranged hedges: level 12, busy 2 and 2 hedges give a
  // share of 5, so a cell at 2 asks for 3 more. The headroom below then leaves out what is already
  // reserved.
  const std::uint64_t share = free_level / std::max<std::uint64_t>(ranged.load(), 1);
  const std::uint64_t target = std::min(lane_wish(length), share);
  const std::uint64_t now = cell.load();
  if (now == ranged::kEnded || now >= target) return;
  std::uint64_t r = reserved.load();
  std::uint64_t extra = 0;
  do {
    const std::uint64_t headroom = free_level > r ? free_level - r : 0;
    extra = std::min(target - now, headroom);
    if (extra == 0) return;
  } while (!reserved.compare_exchange_weak(r, r + extra));
  std::uint64_t lanes = now;
  // The lanes are reserved first and published second. The cell may become kEnded in between, and
  // adding to that sentinel would wrap it, so the booking is undone instead: the racer's own
  // exchange did not see these lanes.
  while (!cell.compare_exchange_weak(lanes, lanes + extra))
    if (lanes == ranged::kEnded) break;
  if (lanes == ranged::kEnded) {
    reserved.fetch_sub(extra);
    return;
  }
  decisions::record(store.root(), "grow", subject,
                    fmt::format("lanes={} busy={} level={} hedges={}", lanes + extra, budget.busy, budget.level,
                                ranged.load()));
}

err::Result<pull::Fetched> Recovery::fetch(const store::Store& store, const fetch::DeliveryGrant& grant,
                                           const pull::UrlSource& source, const pull::Road& road,
                                           std::atomic<std::uint32_t>& attempts,
                                           const std::function<Budget()>& context,
                                           const std::function<void()>& release) {
  if (grant.target != fetch::Target::Blob)
    return pull::fetch_with_attempts(store, grant, source, road, nullptr, attempts, true, pull::shared_client());

  const std::uint64_t length = grant.object.length;
  const std::string subject = decisions::object(grant.object);
  const Duration resolution = road.ledger.resolution();
  Channel channel;
  // Racers are held by pointer: a racer thread keeps using its own entry
  // while the list grows.
  std::vector<std::unique_ptr<Racer>> racers;
  std::vector<std::jthread> threads;
  std::optional<err::Refusal> kept;
  std::size_t kept_from = 0;

  auto start = [&](Role role, std::uint64_t lanes) {
    auto racer = std::make_unique<Racer>();
    racer->role = role;
    racer->cell->store(role == Role::Original ? 0 : lanes);
    if (role == Role::Ranged) ranged.fetch_add(1);
    const std::size_t index = racers.size();
    Racer* r = racer.get();
    racers.push_back(std::move(racer));
    threads.emplace_back([&, r, index] {
      const auto began = ledger::Clock::now();
      const ledger::Ledger own = road.ledger.for_attempt(r->attempt);
      const pull::Road mine{road.policy, road.credential, road.deadline, own};
      err::Result<pull::Fetched> result = std::unexpected(err::Refusal{Code::TRANSFER_FAILED, "not run"});
      if (r->role == Role::Original) {
        result = pull::fetch_with_attempts(store, grant, source, mine, nullptr, attempts, true, pull::shared_client());
      } else if (r->role == Role::Whole) {
        http::Client client;
        result = pull::fetch_with_attempts(store, grant, source, mine, nullptr, attempts, false, client);
      } else {
        result = ranged::hedge(store, grant, source, mine, r->cell);
      }
      // The racer's hold goes back before the race hears of it.
      reserved.fetch_sub(r->cell->exchange(ranged::kEnded));
      if (r->role == Role::Ranged) ranged.fetch_sub(1);
      channel.send(Delivery{index, std::move(result), ledger::Clock::now() - began});
    });
  };
  auto stop_all = [&] {
    for (auto& r : racers) r->attempt->stop();
  };

  start(Role::Original, 0);
  err::Result<pull::Fetched> outcome = std::unexpected(err::Refusal{Code::TRANSFER_FAILED, "not run"});
  for (;;) {
    if (auto delivery = channel.receive(resolution)) {
      Racer& r = *racers[delivery->racer];
      r.running = false;
      if (delivery->result) {
        // elapsed runs from the winner's own start, not the race's, so the time before a hedge
        // began does not inflate the reference.
        learn(r.attempt->snapshot().origin, length, delivery->elapsed);
        if (racers.size() > 1) {
          if (delivery->racer != 0) hedges_won.fetch_add(1);
          decisions::record(store.root(), "won", subject,
                            fmt::format("{} racers={} after_s={}", word(r.role), racers.size(),
                                        ledger::secs(delivery->elapsed)));
        }
        // Called on success only, and before the losing racers are joined, so it does not wait for
        // them.
        if (release) release();
        outcome = std::move(delivery->result);
        break;
      }
      // The original's refusal replaces a hedge's, and a hedge's is kept only if there is none
      // yet. It becomes the outcome only when no racer is left running.
      if (delivery->racer == 0 || !kept) {
        kept = std::move(delivery->result).error();
        kept_from = delivery->racer;
      }
      if (std::none_of(racers.begin(), racers.end(), [](const auto& x) { return x->running; })) {
        outcome = std::unexpected(std::move(*kept));
        break;
      }
      continue;
    }
    if (auto running = road.ledger.check_running(); !running) {
      outcome = std::unexpected(std::move(running).error());
      break;
    }
    if (road.deadline.passed(ledger::Clock::now())) {
      outcome = std::unexpected(ledger::deadline_refusal());
      break;
    }
    const Budget budget = context ? context() : Budget{};
    for (auto& r : racers) {
      if (!r->running || r->role != Role::Ranged) continue;
      grow(*r->cell, budget, length, store, subject);
    }
    struct Judged {
      Racer* racer;
      Verdict verdict;
      double rate;
      std::uint64_t bytes;
    };
    std::vector<Judged> judged;
    bool ranged_running = false;
    for (auto& r : racers) {
      if (!r->running) continue;
      if (r->role == Role::Ranged) {
        ranged_running = true;
        continue;
      }
      const ledger::AttemptData d = r->attempt->snapshot();
      const Sample sample{d.origin, d.read_time, d.bytes, d.in_read};
      r->window.observe(sample);
      const Verdict v = judge(sample, r->window, length, resolution * 2);
      if (v == Verdict::None) continue;
      judged.push_back(Judged{r.get(), v, r->window.rate(), d.bytes});
    }
    if (judged.empty() || ranged_running) continue;
    const bool alone = racers.size() == 1;
    // One racer with a Fine verdict blocks a hedge; one with too little data was left out above
    // and does not. SlowAgainstItself is weaker evidence, so it counts only while the original is
    // the sole racer ever started and budget.all_taken is set.
    const bool all_qualify = std::all_of(judged.begin(), judged.end(), [&](const Judged& j) {
      return j.verdict == Verdict::SlowAgainstReference ||
             (j.verdict == Verdict::SlowAgainstItself && alone && budget.all_taken);
    });
    if (!all_qualify) continue;
    const bool measured = std::all_of(judged.begin(), judged.end(),
                                      [](const Judged& j) { return j.verdict == Verdict::SlowAgainstReference; });
    const Judged* target = &judged.front();
    for (const Judged& j : judged)
      if (j.rate < target->rate) target = &j;
    const std::uint64_t left = length - std::min(length, target->bytes);
    const auto rate_bps = static_cast<std::uint64_t>(std::llround(std::min(target->rate, 1e18)));
    if (length >= kRangedFrom) {
      const std::uint64_t lanes = reserve(budget.level, budget.busy, length, store, Kind::Ranged, measured);
      if (lanes == 0) continue;
      std::uint32_t seen = attempts.load();
      bool counted = false;
      // ranged::hedge is not given the attempts counter, so its attempt is counted here. The loop
      // ends uncounted only when kAttempts is reached, and the lanes then go back at once, since
      // no racer will return them.
      while (seen < pull::kAttempts && !(counted = attempts.compare_exchange_weak(seen, seen + 1))) {
      }
      if (!counted) {
        reserved.fetch_sub(lanes);
        continue;
      }
      decisions::record(store.root(), "hedge", subject,
                        fmt::format("ranged lanes={} rate_bps={} left={} measured={} busy={} level={}", lanes,
                                    rate_bps, left, measured, budget.busy, budget.level));
      hedges.fetch_add(1);
      start(Role::Ranged, lanes);
    } else if (alone) {
      if (reserve(budget.level, budget.busy, length, store, Kind::Whole, measured) == 0) continue;
      decisions::record(store.root(), "hedge", subject, fmt::format("whole rate_bps={} left={}", rate_bps, left));
      hedges.fetch_add(1);
      start(Role::Whole, 1);
    } else {
      const auto running_count = std::count_if(racers.begin(), racers.end(), [](const auto& x) { return x->running; });
      if (!measured || running_count < 2 || attempts.load() >= pull::kAttempts) continue;
      target->racer->attempt->stop();
      // The new racer's unit is booked here because its cell starts at 1 and its thread subtracts
      // that when it ends.
      reserved.fetch_add(1);
      decisions::record(store.root(), "replace", subject, fmt::format("whole rate_bps={} left={}", rate_bps, left));
      start(Role::Whole, 1);
    }
  }
  // Without the stop, the join would wait for losing downloads to run to their own end. The join
  // must come before the return, as the threads use channel, their racers and the caller's
  // references.
  stop_all();
  threads.clear();  // joins every racer
  (void)kept_from;
  return outcome;
}

}  // namespace morvelin_core::transport::speculate
