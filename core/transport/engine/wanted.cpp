// The parallel fetch of a pull's wanted objects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/descriptors.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/transport/ledger/backfill_liveness.hpp"
#include "core/transport/objects/decisions.hpp"
#include "core/transport/engine/engine.hpp"
#include "core/transport/engine/memory.hpp"
#include "core/transport/objects/speculate.hpp"

namespace morvelin_core::transport::pull {

namespace {

using err::Code;

// What the threads of one fetch share; alive until the fetch returns.
struct Shared {
  Shared(const Bounds& b, const Ledger& ledger) : pace(b.ceiling, b.start, b.workers, ledger) {}

  // Constructed with the number of planned workers, so each of them must be matched by one
  // worker_done() call, whether or not its thread ever ran.
  pace::Pace pace;
  // Index of the next unclaimed object. Every worker that finds nothing left still adds one, so it
  // runs past the end: 3 objects and 3 workers without failure leave it at 6. Readers must compare
  // with >=.
  std::atomic<std::uint64_t> next{0};
  // Counts objects inside take_object, not permits: a permit given back early leaves its object
  // counted here until the call returns.
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::optional<err::Refusal> failure;  // guarded by failure_mutex: the first only
  std::atomic<std::uint64_t> fetched{0};
  std::atomic<std::uint64_t> bytes_moved{0};
  std::atomic<std::uint64_t> cached{0};
  std::atomic<std::uint64_t> bytes_cached{0};
  speculate::Recovery recovery;
};

// The inputs every worker reads; borrowed from the fetch's caller.
struct Inputs {
  const store::Store& store;
  const fetch::FetchPlan& plan;
  ObjectUrls& urls;
  Road road;
  // Called from the worker threads with no lock held here, so calls for different objects may
  // overlap.
  const OnObject& on_object;
  std::optional<repo_cache::RepoObjectCache> cache;
  // A reference, unlike the cache, because the caller finishes this same batch after the workers
  // have joined. Both are set or both are empty.
  std::optional<repo_cache::BackfillBatch>& batch;
};

// Adds without wrapping: a cell at 2^64 - 10 plus 20 stays at 2^64 - 1. A failed exchange reloads
// `seen`, so the sum is worked out again from the current value.
void add_sat(std::atomic<std::uint64_t>& cell, std::uint64_t n) {
  std::uint64_t seen = cell.load();
  std::uint64_t sum;
  do {
    if (__builtin_add_overflow(seen, n, &sum)) sum = ~std::uint64_t{0};
  } while (!cell.compare_exchange_weak(seen, sum));
}

// Stores the first failure, then stops every other object: the ledger so
// their transfers end at the next check, the pace so waiting workers wake.
void record_failure(Shared& s, const Ledger& ledger, err::Refusal refusal) {
  {
    std::lock_guard lock(s.failure_mutex);
    // Stopping the ledger makes other transfers fail in turn; those later refusals arrive here too
    // and are dropped, so the root cause is the one returned.
    if (!s.failure) {
      s.failure = std::move(refusal);
      ledger.stop();
    }
  }
  // Set before the wake, so that a worker roused from admit() finds the flag already raised.
  s.stop.store(true);
  s.pace.wake_all();
}

// One object, from the cache or the network. The permit is handed in and
// given back early by recovery once its race is won.
err::Result<ObjectSource> take_object(Shared& s, const Inputs& in, std::size_t index, const ids::ObjectRef& object,
                                      pace::Permit& permit) {
  const fetch::DeliveryGrant grant = MV_TRY(fetch::DeliveryGrant::mint(in.plan, object));
  const bool staged = grant.target == fetch::Target::Staged;
  const auto kind = grant.target == fetch::Target::Manifest ? repo_cache::CacheKind::Manifest
                                                             : repo_cache::CacheKind::Blob;
  // Remembered past the download, because a corrupt cache entry changes the trust with which the
  // fresh object is offered back.
  bool corrupt = false;
  // Staged objects bypass the cache in both directions: they are neither looked up here nor
  // offered below.
  if (!staged && in.cache) {
    const repo_cache::CacheAdmission a = MV_TRY(in.cache->admit(in.store, kind, object));
    if (a == repo_cache::CacheAdmission::Hit) return ObjectSource::Cache;
    corrupt = a == repo_cache::CacheAdmission::Corrupt;
  }
  // Borrows `object` and `in`, so it must not be kept beyond this call.
  const UrlSource source = [&in, index, &object](bool fresh, const Ledger& l) {
    return in.urls.url_for_while(index, object, fresh, l);
  };
  const std::uint64_t wanted = in.plan.wanted.size();
  // Evaluated at each call rather than once, so recovery sees the current limit and load. The last
  // field turns true when every object has been claimed, though some may still be in flight.
  const auto budget = [&s, wanted] {
    return speculate::Budget{s.pace.limit(), s.in_flight.load(), s.next.load() >= wanted};
  };
  std::atomic<std::uint32_t> attempts{0};
  // The callback may release the permit before fetch returns, and the worker releases it again
  // afterwards, so release() has to accept a second call.
  const Fetched f = MV_TRY(s.recovery.fetch(in.store, grant, source, in.road, attempts, budget,
                                             [&permit] { permit.release(); }));
  add_sat(s.bytes_moved, f.bytes);
  if (!staged && in.batch)
    in.batch->offer(kind, object, corrupt ? repo_cache::CacheTrust::Rehash : repo_cache::CacheTrust::Size);
  s.fetched.fetch_add(1);
  if (in.on_object) in.on_object(object, f.bytes, ObjectSource::Fetched);
  return ObjectSource::Fetched;
}

// Whether a failure may be from running out of descriptors, and so worth
// another try once others have closed theirs.
bool descriptor_failure(const err::Refusal& r, std::uint64_t exhausted_before) {
  // EXHAUSTED is shared by all threads, so a rise from 3 to 4 caused by another object during this
  // attempt also counts as a reason to retry.
  return r.code == Code::FD_HEADROOM || descriptors::EXHAUSTED.load() != exhausted_before;
}

// Claims objects one at a time until none are left or the fetch stops. Each way out calls
// worker_done() once; a new exit must do the same, or the steering thread keeps waiting for this
// worker.
void worker(Shared& s, const Inputs& in) {
  const Ledger& ledger = in.road.ledger;
  const std::uint64_t wanted = in.plan.wanted.size();
  while (!s.stop.load()) {
    // The permit comes before the claim, so a worker waiting for its turn holds no object that
    // would be left undone if the fetch stopped.
    std::optional<pace::Permit> permit = s.pace.admit(s.stop, ledger);
    if (!permit) {
      // No permit means either that another worker stopped the fetch, whose refusal is already
      // stored, or that the ledger itself no longer runs, which has to be recorded here.
      if (auto running = ledger.check_running(); !running) record_failure(s, ledger, std::move(running).error());
      break;
    }
    const std::uint64_t i = s.next.fetch_add(1);
    if (i >= wanted) break;
    const ids::ObjectRef& object = in.plan.wanted[i];
    for (;;) {
      // Both counts are read before the attempt: descriptor_failure looks for a change during it,
      // and back_off is given the count that held when it began.
      const std::uint32_t backoffs = s.pace.backoffs();
      const std::uint64_t exhausted = descriptors::EXHAUSTED.load();
      s.in_flight.fetch_add(1);
      auto taken = take_object(s, in, i, object, *permit);
      // Returned before any waiting below, so a failed object does not keep a slot from the
      // others.
      permit->release();
      // fetch_sub gives the value before the subtraction: with 4 in flight it returns 4, leaving 3
      // others.
      const std::uint64_t others = s.in_flight.fetch_sub(1) - 1;
      if (taken) {
        // Only cache hits are counted and reported here; take_object has already done both for
        // fetched objects.
        if (*taken == ObjectSource::Cache) {
          s.cached.fetch_add(1);
          add_sat(s.bytes_cached, object.length);
          ledger.moved(object.length);
          if (in.on_object) in.on_object(object, object.length, ObjectSource::Cache);
        }
        break;
      }
      err::Refusal failure = std::move(taken).error();
      // With no other object in flight and the limit already at 1, nobody is left to free
      // descriptors and the pace cannot go lower, so the failure is final.
      if (!descriptor_failure(failure, exhausted) || (others == 0 && s.pace.limit() <= 1)) {
        record_failure(s, ledger, std::move(failure));
        return s.pace.worker_done();
      }
      s.pace.back_off(backoffs);
      bool gave_up = false;
      for (;;) {
        if (auto running = ledger.check_running(); !running) {
          record_failure(s, ledger, std::move(running).error());
          gave_up = true;
          break;
        }
        const auto free = descriptors::available();
        // Waits while 11 or fewer descriptors are free and others still run. 12 free, an unknown
        // count or nothing in flight ends the wait, the last because no object remains to close
        // any.
        if (!free || *free > 11 || s.in_flight.load() == 0) break;
        std::this_thread::sleep_for(ledger.resolution());
      }
      if (gave_up) return s.pace.worker_done();
      // The loop then retries the same index, which no other worker can claim again.
      permit = s.pace.admit(s.stop, ledger);
      if (!permit) {
        auto running = ledger.check_running();
        // Unlike at the first admit, an object is already claimed and unfinished here, so a
        // refusal is always recorded; otherwise the fetch could report success without it.
        record_failure(s, ledger,
                       running ? err::Refusal{Code::TRANSFER_FAILED, "the pull stopped"} : std::move(running).error());
        return s.pace.worker_done();
      }
    }
  }
  s.pace.worker_done();
}

}  // namespace

// With 10 wanted, a start of 4 and a ceiling of 8, this gives start 4 and 10 workers. If
// descriptors allow no stream at all, the ceiling is still 1, the start 1 and the workers 2.
Bounds fetch_bounds(std::uint64_t wanted, std::uint64_t streams_start, std::uint64_t streams,
                    std::optional<std::uint64_t> memory, std::optional<std::uint64_t> descriptors) {
  const std::uint64_t caller = streams == 0 ? 1 : std::min(streams, kMostStreams);
  const std::uint64_t by_memory = memory ? std::min(caller, *memory / kStreamMemory) : caller;
  std::uint64_t ceiling = std::max<std::uint64_t>(by_memory, 1);
  if (descriptors) ceiling = std::min(ceiling, *descriptors / kStreamDescriptors);
  ceiling = std::max<std::uint64_t>(ceiling, 1);
  Bounds b;
  b.ceiling = ceiling;
  b.start = streams_start == 0 ? 1 : std::min(streams_start, ceiling);
  // Up to twice the ceiling, never more than the objects. Workers without a permit wait in
  // admit(), ready to begin when recovery gives one back before its object is finished.
  b.workers = std::min(std::max<std::uint64_t>(wanted, 1), 2 * ceiling);
  return b;
}

err::Result<FetchOutcome> fetch_wanted_bounded(const store::Store& store, const fetch::FetchPlan& plan,
                                               ObjectUrls& urls, const policy::SourcePolicy& policy,
                                               const hub::CredentialProvider& credential, const Deadline& deadline,
                                               const Ledger& ledger, std::uint64_t streams_start,
                                               std::uint64_t streams, const OnObject& on_object,
                                               const repo_cache::CacheWriteReceipt& backfill) {
  // Comes before available() is read for the bounds, so they reflect the result.
  descriptors::raise();
  const std::uint64_t wanted = plan.wanted.size();
  const std::uint64_t wanted_bytes = MV_TRY(plan.wanted_bytes());
  const Bounds bounds =
      fetch_bounds(wanted, streams_start, streams, memory::memory_available(), descriptors::available());
  Shared shared(bounds, ledger);
  const auto started = ledger::Clock::now();

  std::optional<repo_cache::RepoObjectCache> cache;
  std::optional<repo_cache::BackfillBatch> batch;
  if (store.repo_cache()) {
    cache.emplace(*store.repo_cache());
    batch.emplace(repo_cache::BackfillBatch::create(*cache, store, wanted, ledger::backfill_liveness()));
    batch->receipt = backfill;
  }
  const Inputs in{store, plan, urls, Road{policy, credential, deadline, ledger}, on_object, cache, batch};

  {
    // Declared after everything the threads borrow, in a block of its own, so all are joined
    // before the totals are read.
    std::vector<std::jthread> threads;
    std::uint64_t started_workers = 0;
    try {
      threads.reserve(bounds.workers + 1);
      threads.emplace_back([&shared, &ledger, wanted] {
        shared.pace.steer(ledger, shared.stop, [&shared, wanted] {
          // `next` can exceed `wanted`, and the unsigned subtraction would then wrap to a huge
          // remainder; 5 taken of 3 must give 0.
          const std::uint64_t taken = shared.next.load();
          return taken >= wanted ? 0 : wanted - taken;
        });
      });
      for (; started_workers < bounds.workers; ++started_workers)
        threads.emplace_back([&shared, &in] { worker(shared, in); });
    } catch (const std::system_error& e) {
      // Workers never started still count in the pace; retire them so the
      // steering thread can end.
      for (std::uint64_t k = started_workers; k < bounds.workers; ++k) shared.pace.worker_done();
      // Has to happen before the block ends: it stops the workers already running, which the join
      // would otherwise wait for through all the remaining objects.
      record_failure(shared, ledger,
                     err::Refusal{Code::TRANSFER_FAILED, fmt::format("start a fetch thread: {}", e.what())});
    }
  }  // joins the steering thread and every worker

  std::optional<err::Refusal> failure;
  {
    std::lock_guard lock(shared.failure_mutex);
    failure = std::move(shared.failure);
  }
  FetchOutcome out;
  out.pace = shared.pace.outcome();
  out.fetched = shared.fetched.load();
  out.bytes_moved = shared.bytes_moved.load();
  out.cached = shared.cached.load();
  out.bytes_cached = shared.bytes_cached.load();
  const double seconds = std::chrono::duration<double>(ledger::Clock::now() - started).count();
  // Written for failures as well as successes; a failed fetch returns no FetchOutcome, so its
  // totals are kept only here.
  decisions::record(store.root(), "walk", fmt::format("{} {}", wanted, wanted_bytes),
                    fmt::format("fetched={} cached={} moved={} seconds={:.1f} level={} hedges={} hedges_won={} "
                                "outcome={}",
                                out.fetched, out.cached, out.bytes_moved, seconds, out.pace.level,
                                shared.recovery.hedges.load(), shared.recovery.hedges_won.load(),
                                failure ? err::as_str(failure->code) : std::string_view("ok")));
  if (failure) return std::unexpected(std::move(*failure));
  if (batch) batch->finish_offers();
  return out;
}

}  // namespace morvelin_core::transport::pull
