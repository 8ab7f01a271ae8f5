// Stream-count pacing of one parallel fetch: how many object streams may
// move at once. Workers take a Permit before they open a stream; one
// steering thread samples the transfer rate once per ledger resolution and
// doubles the level while each doubling moves at least 1.2 times the bytes
// per second of the level before it, steps back when a doubling was slower,
// and halves the level whenever streams were cut for silence. Workers halve
// it themselves (once per congestion, however many fail together) when the
// process runs out of descriptors. Once the search ends the level only falls.
//
// One mutex guards the state; nothing else is locked while it is held (the
// ledger and the caller's `remaining` are read with it released). `workers`
// is the one field changed outside it. A Pace must outlive its permits, and
// is read with `outcome` only after every worker and the steering thread
// have ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::transport::pace {

using ledger::Instant;
using ledger::Ledger;

// One rate sample: the level in force and the bytes per second it moved.
struct Level {
  std::uint64_t level = 0;
  double rate = 0;
  bool operator==(const Level&) const = default;
};

struct State {
  std::vector<Level> levels;  // one per sample, oldest first
  Instant sampled_at;
  std::uint64_t level = 1;  // permits that may be out at once, at least 1
  std::uint64_t active = 0;
  std::uint64_t stalls_seen = 0;
  std::uint64_t bytes_seen = 0;
  std::uint32_t backoffs = 0;  // halvings that lowered the level
  bool settled = false;        // never unset; the level can then only fall
};

struct Outcome {
  std::vector<Level> levels;
  std::uint64_t level = 1;
  std::uint32_t backoffs = 0;
};

class Pace;

// One slot of the level; released when dropped. Move-only.
class Permit {
 public:
  explicit Permit(Pace* pace) noexcept : pace_(pace) {}
  Permit(Permit&& o) noexcept : pace_(std::exchange(o.pace_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release() noexcept;

 private:
  Pace* pace_;
};

class Pace {
 public:
  // `start` 0 means 1; the level never exceeds `ceiling` (at least 1).
  // The byte and stall baselines are the ledger's now.
  Pace(std::uint64_t ceiling, std::uint64_t start, std::uint64_t workers, const Ledger& ledger);
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  // Blocks for a free slot; none when `stop` is set or the ledger says
  // the run must end (the caller asks the ledger why).
  std::optional<Permit> admit(const std::atomic<bool>& stop, const Ledger& ledger);
  std::uint64_t limit() const;
  std::uint64_t ceiling() const noexcept { return ceiling_; }
  std::uint32_t backoffs() const;
  // Halves the level (not below 1) and settles.
  void shrink();
  // Halves only when no other worker halved since it read `seen`.
  void back_off(std::uint32_t seen);
  // The steering thread's body; returns when `stop` is set or no worker is
  // left. `remaining` tells how many objects no worker has taken yet.
  void steer(const Ledger& ledger, const std::atomic<bool>& stop, const std::function<std::uint64_t()>& remaining);
  // A worker ends: one fewer, and the steering thread looks again.
  void worker_done();
  // Wakes every waiter (admission and steering), after a stop.
  void wake_all();
  Outcome outcome() const;

  // One steering decision on a sample taken at `now` with the ledger's
  // byte total: appends the sample and moves the level. Exposed so tests
  // can drive the decision table without a clock.
  void decide(Instant now, std::uint64_t total, std::uint64_t remaining);

 private:
  friend class Permit;
  void release_slot() noexcept;
  void halve_locked();

  const std::uint64_t ceiling_;
  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
  std::condition_variable admission_;
  std::condition_variable steering_;
  std::atomic<std::uint64_t> workers_;
};

}  // namespace morvelin_core::transport::pace
