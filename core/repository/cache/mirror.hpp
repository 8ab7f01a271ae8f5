// The cache mirror of one durable ingest run: the producer offers every
// object as soon as the store holds it, four worker threads copy the offers
// into the store's bound repository object cache (a backfill each, up to
// three runs), and the mirror keeps the mirrored prefix, the longest run of
// leading offers, in offer order, that are all in the cache. The durability
// journal waits on the mirror's pulse (`awaited`) and names newly mirrored
// offers from that prefix; the mirror also says when a progress snapshot of
// the conversion is due.
//
// Offering never blocks and never fails: an object that cannot be queued
// (the queue of 65,536 items is full, the mirror is drained, the store did
// not open) or copied stops the prefix at its offer for the rest of the run
// (`missed`), and the report says so. The offers before it still join the
// prefix when their copies end, even after the failure.
//
// Threads: the producer (offer, offer_progress, at_unit, progress_due), the
// journal thread (awaited, offers, progress_within), the four workers, and
// the thread that drains and drops. Locks nest in one order only: the
// progress mutex, then the sender mutex, then the prefix mutex. Every
// counter and the progress mark are atomics, read without a lock, so a
// report may show counters a moment apart from the prefix.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/format/ids.hpp"
#include "core/repository/cache/repo_cache.hpp"

namespace morvelin_core::repo_cache {

// One queued copy.
struct Work {
  ObjectRef object;
  std::uint64_t index = 0;  // the offer index
  CacheKind kind = CacheKind::Blob;
};

struct MirrorReport {
  std::uint64_t offered_objects = 0, stored_objects = 0, present_objects = 0, unavailable_objects = 0;
  std::uint64_t offered_bytes = 0, stored_bytes = 0, present_bytes = 0;
  std::uint64_t next = 0;          // leading offers all mirrored
  std::uint64_t prefix_bytes = 0;  // their lengths
  bool missed = false;
  bool operator==(const MirrorReport&) const = default;
};

class Mirror {
 public:
  static constexpr std::size_t kQueueCapacity = 65'536;
  static constexpr int kWorkers = 4;
  static constexpr int kRuns = 3;

  // Never fails: a store root that does not open gives a mirror born
  // missed, without workers, whose offers are only counted.
  static Mirror start(std::filesystem::path cache_root, const std::filesystem::path& store_root,
                      std::uint64_t threshold);
  Mirror(Mirror&&) = default;
  Mirror& operator=(Mirror&&) = delete;
  Mirror(const Mirror&) = delete;
  // Marks the mirror closed, wakes every waiter and drains.
  ~Mirror();

  // Records the object, queues its copy without blocking; its offer index.
  std::uint64_t offer(CacheKind kind, const ObjectRef& object);
  // The offers with indexes in [from, to), both cut to the number of
  // offers; `from` must not exceed `to`.
  std::vector<std::pair<CacheKind, ObjectRef>> offers(std::uint64_t from, std::uint64_t to) const;
  // Offers a progress snapshot (a blob) and records it as the latest one.
  void offer_progress(const ObjectRef& object);
  // (due, growth of the prefix bytes since the last progress offer).
  std::pair<bool, std::uint64_t> progress_due() const;
  // The latest progress object when its offer index is below `bound`.
  std::optional<ObjectRef> progress_within(std::uint64_t bound) const;
  // A unit boundary of the producer: advances the pulse.
  void at_unit();
  // Blocks until the pulse's generation differs from `seen` (true and the
  // new generation) or the mirror is closed (false and `seen`).
  std::pair<bool, std::uint64_t> awaited(std::uint64_t seen) const;
  MirrorReport report() const;
  // Closes the queue, lets the workers finish every queued item and joins
  // them; advances the pulse. A second drain only advances the pulse.
  void drain();
  // Drains, then marks the mirror closed and wakes every waiter: a waiter
  // hears the drain's pulse first and the closure after it, so it can name
  // what the drain settled before it stops.
  void close();

 private:
  struct State;
  struct Queue;
  explicit Mirror(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void work(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue,
                   const store::Store& store, const std::filesystem::path& cache_root);

  std::shared_ptr<State> state_;
  // Guarded by sender_mutex_ inside State: the queue while it takes items.
  std::shared_ptr<Queue> sender_;
  std::vector<std::thread> workers_;  // guarded by State::workers_mutex
};

// ---- Test seam --------------------------------------------------------------

namespace testing {

// Sees the offer index of every copy a mirror worker is about to make, on
// that worker, before the copy, and may hold it there to order the copies.
// One gate per process at a time, installed for the guard's life, which
// must outlast every mirror whose workers may call it; the function must be
// safe to call from several threads.
class CopyGate {
 public:
  explicit CopyGate(std::function<void(std::uint64_t)> fn);
  ~CopyGate();
  CopyGate(const CopyGate&) = delete;
  CopyGate& operator=(const CopyGate&) = delete;
};

}  // namespace testing

}  // namespace morvelin_core::repo_cache
