// Speculative recovery: one blob of a pull fetched while its progress is
// watched once per ledger resolution; a stream judged slow gets a second
// attempt (a hedge: another whole GET for an object under 2 MiB, else a
// ranged assembly whose lanes can grow) that races the first, and the first
// racer to admit the object wins while the others are stopped.
//
// One Recovery is shared by every worker of one parallel fetch: it learns
// per origin how long a whole fetch took, counts hedges and wins, and
// accounts for the streams hedges hold beyond the pacer's permits. The
// reference map sits behind its own mutex (held for a lookup or an update
// only); the counters are atomics, `reserved` taken by compare-and-swap
// against the headroom of the level. Racers are threads of the worker's
// race, all joined before `fetch` returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/values/err.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/objects/pull.hpp"

namespace morvelin_core::transport::speculate {

using ledger::Duration;

inline constexpr double kSlowness = 8;
inline constexpr std::uint64_t kRangedFrom = 2'097'152;
inline constexpr std::size_t kWindow = 8;

// The shortest whole-fetch time learned for the largest object of an origin.
struct Reference {
  std::uint64_t length = 0;
  Duration duration{0};
};

// One look at an attempt's record.
struct Sample {
  std::string origin;
  Duration read_time{0};  // time spent inside body reads
  std::uint64_t bytes = 0;
  bool reading = false;   // blocked in a read right now
};

// The newest samples of one racer, at most 8; a sample with fewer bytes or
// less read time than the newest begins a new attempt and empties it.
class Window {
 public:
  void observe(const Sample& sample);
  const std::deque<Sample>& samples() const noexcept { return samples_; }
  // Bytes per second of read time across the window; infinite when the
  // window spans no read time.
  double rate() const;

 private:
  std::deque<Sample> samples_;
};

enum class Verdict : std::uint8_t { None = 0, Fine = 1, SlowAgainstReference = 2, SlowAgainstItself = 3 };
enum class Kind : std::uint8_t { Whole, Ranged };

// What the parallel fetch tells a race: the pacer's level, the objects
// being fetched now, and whether every wanted object has been handed out.
struct Budget {
  std::uint64_t level = 1;
  std::uint64_t busy = 0;
  bool all_taken = false;
};

class Recovery {
 public:
  // One blob raced (anything else fetched plainly). `attempts` is the
  // object's counter; `release` gives the worker's permit back once the
  // race is won. Refusals: the first racer's when every racer failed, the
  // ledger's, or DEADLINE_EXCEEDED.
  err::Result<pull::Fetched> fetch(const store::Store& store, const fetch::DeliveryGrant& grant,
                                   const pull::UrlSource& source, const pull::Road& road,
                                   std::atomic<std::uint32_t>& attempts, const std::function<Budget()>& context,
                                   const std::function<void()>& release);

  Verdict judge(const Sample& sample, const Window& window, std::uint64_t length, Duration smallest) const;
  void learn(const std::string& origin, std::uint64_t length, Duration duration);
  std::optional<Reference> reference(const std::string& origin) const;
  // Streams for a hedge beyond the busy ones, within the level (plus one
  // when `measured`) and the store's disk headroom; 0 when refused. A
  // ranged hedge takes at least 2.
  std::uint64_t reserve(std::uint64_t level, std::uint64_t busy, std::uint64_t length, const store::Store& store,
                        Kind kind, bool measured);

  std::atomic<std::uint64_t> hedges{0};
  std::atomic<std::uint64_t> hedges_won{0};
  std::atomic<std::uint64_t> reserved{0};
  std::atomic<std::uint64_t> ranged{0};

 private:
  // Raises a running ranged hedge's lanes toward its share of the level.
  void grow(std::atomic<std::uint64_t>& cell, const Budget& budget, std::uint64_t length, const store::Store& store,
            const std::string& subject);

  mutable std::mutex references_mutex_;
  std::map<std::string, Reference> references_;  // guarded by references_mutex_
};

}  // namespace morvelin_core::transport::speculate
