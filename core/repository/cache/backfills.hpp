// The background cache writers: a process-wide pool of four
// "qor-cache-write" threads that copy objects a pull fetched over the
// network into the store's bound repository object cache, one backfill per
// job, from one bounded queue of 128 jobs. The copying is optional work: it
// never slows a pull (offers never block) and never fails one. What went
// wrong is kept in one process-wide `incomplete` flag, which
// `finish_optional_backfills` reads and clears; what was stored is tallied
// in the pull's `CacheWriteReceipt`.
//
// The pool is started by the first `BackfillBatch::create` of the process
// and never stops: its threads are never joined and end with the process.
// How long a waiting offer or `finish_optional_backfills` waits is judged
// by a liveness ledger of the pool (resolution 5 s): it waits while the
// pool keeps moving bytes or finishing jobs and gives up once it has been
// still for the ledger's whole stillness window. The ledger belongs to the
// transport layer above this one, so the first creator passes a factory
// for it (`Liveness`); the transport layer's adapter is
// `transport::ledger::backfill_liveness`.
//
// Locks: the queue's mutex is held only to put or take one job; the
// activity mutex guards `pending` and the ledger and may be held while the
// queue's mutex is taken (an offer), never the reverse. A batch's
// `deferred` mutex and a receipt's mutex are always taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/format/ids.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::repo_cache {

// The liveness ledger the pool measures its stillness by.
class Liveness {
 public:
  virtual ~Liveness() = default;
  // Bytes that really moved.
  virtual void moved(std::uint64_t bytes) = 0;
  // A step of liveness that moved nothing (a job finished).
  virtual void advance() = 0;
  // The time since the ledger last advanced.
  virtual std::chrono::nanoseconds still() const = 0;
  // How long the pool may be still before a waiter gives up.
  virtual std::chrono::nanoseconds stillness() const = 0;
};
// Makes a fresh ledger; called when the pool starts and whenever an offer
// finds it idle, so that stillness is measured from the start of a busy
// period.
using LivenessFactory = std::function<std::unique_ptr<Liveness>()>;

// The objects the background writers stored for one pull: "sha256:{hex}"
// to length. Shared; an object counts once however often it is stored.
class CacheWriteReceipt {
 public:
  CacheWriteReceipt() : shared_(std::make_shared<Shared>()) {}
  void record(const ObjectRef& object) const;
  // The sum of the recorded lengths (saturating).
  std::uint64_t bytes() const;
  // The recorded objects, by id.
  std::map<std::string, std::uint64_t> objects() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::map<std::string, std::uint64_t> stored;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_;
};

// One job: copy `object` of the store at `store_root` into `cache_root`.
struct Backfill {
  std::filesystem::path cache_root;
  std::filesystem::path store_root;
  ObjectRef object;
  CacheWriteReceipt receipt;
  CacheKind kind = CacheKind::Blob;
  CacheTrust trust = CacheTrust::Size;
};

// The pool's shared activity record, and the progress observer of every
// store its threads open.
class BackfillActivity final : public store::Progress {
 public:
  explicit BackfillActivity(LivenessFactory factory);
  // Credits the pool's ledger and wakes the waiters.
  void moved(std::uint64_t bytes) override;
  void admitted() override {}
  void discarded(std::uint64_t) override {}

 private:
  friend class Backfills;

  // Waits on `wake` (with `lock` held on `mutex`) for at most what is left
  // of the stillness window; false once the pool has been still for all of
  // it.
  bool wait_while_live(std::unique_lock<std::mutex>& lock);

  LivenessFactory factory_;
  std::mutex mutex_;
  std::uint64_t pending_ = 0;          // guarded by mutex_: accepted, not finished
  std::unique_ptr<Liveness> ledger_;   // guarded by mutex_
  std::condition_variable wake_;       // with mutex_
  std::atomic<bool> incomplete_{false};
};

// The pool: a bounded queue of jobs and the threads that run them.
class Backfills {
 public:
  static constexpr std::size_t kCapacity = 128;
  static constexpr int kThreads = 4;

  // A pool with `threads` writer threads (the process-wide one has four).
  static std::shared_ptr<Backfills> start(LivenessFactory factory, int threads = kThreads);
  // The process-wide pool, started on the first call with `factory`
  // (later calls ignore theirs).
  static std::shared_ptr<Backfills> process(const LivenessFactory& factory);
  // The process-wide pool when it was started; none before.
  static std::shared_ptr<Backfills> started();

  // Offers the job to the queue. True when accepted. A full queue without
  // `wait` drops the job (the caller decides about `incomplete`); with
  // `wait` the offer waits while the pool is live and otherwise drops the
  // job, sets `incomplete` and gives false.
  bool enqueue(Backfill job, bool wait);
  // Waits while jobs are pending and the pool is live; true only when all
  // finished and nothing was dropped or failed since the previous call.
  // The flag is cleared either way.
  bool finish();
  // Marks that an offer was dropped.
  void mark_incomplete() noexcept { activity_->incomplete_.store(true); }

 private:
  explicit Backfills(LivenessFactory factory);
  void serve();
  void run(Backfill& job);

  std::shared_ptr<BackfillActivity> activity_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;  // with queue_mutex_
  std::vector<Backfill> queue_;          // guarded by queue_mutex_; taken from the front
};

// One pull's handle on the pool. Its jobs carry copies of what they need,
// so the batch may go while they run. Offers that found the queue full wait
// in `deferred` (at most `limit`) until `finish_offers`.
class BackfillBatch {
 public:
  // A batch for the store's cache; starts the process-wide pool on first
  // use with `liveness`.
  static BackfillBatch create(RepoObjectCache cache, const store::Store& store, std::uint64_t limit,
                              const LivenessFactory& liveness);
  // A batch on a given pool (tests run private pools).
  BackfillBatch(RepoObjectCache cache, const store::Store& store, std::uint64_t limit,
                std::shared_ptr<Backfills> pool);

  // The tally every job of this batch records into; replace it before
  // making any job to share a caller's receipt.
  CacheWriteReceipt receipt;

  Backfill work(CacheKind kind, const ObjectRef& object, CacheTrust trust) const;
  // The pull engine's offer: queued without waiting; a full queue defers
  // it while `deferred` holds fewer than `limit`, else marks the pool
  // incomplete. True when queued now.
  bool offer(CacheKind kind, const ObjectRef& object, CacheTrust trust);
  // Queues every deferred offer, waiting; false at the first that could
  // not be queued (the rest are dropped). Empties `deferred`.
  bool finish_offers();
  const std::shared_ptr<Backfills>& pool() const noexcept { return pool_; }

 private:
  std::filesystem::path cache_root_;
  std::filesystem::path store_root_;
  std::shared_ptr<Backfills> pool_;
  std::uint64_t limit_;
  struct Offer {
    CacheKind kind;
    ObjectRef object;
    CacheTrust trust;
  };
  std::shared_ptr<std::mutex> deferred_mutex_ = std::make_shared<std::mutex>();
  std::vector<Offer> deferred_;  // guarded by *deferred_mutex_
};

// Waits for the process-wide pool (see Backfills::finish); true at once when
// it was never started.
bool finish_optional_backfills();

}  // namespace morvelin_core::repo_cache
