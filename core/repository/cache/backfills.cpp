// The background cache writers.
#include "core/repository/cache/backfills.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/base/os/confine.hpp"

namespace morvelin_core::repo_cache {

void CacheWriteReceipt::record(const ObjectRef& object) const {
  std::lock_guard lock(shared_->mutex);
  shared_->stored[object.id()] = object.length;
}

std::uint64_t CacheWriteReceipt::bytes() const {
  std::lock_guard lock(shared_->mutex);
  std::uint64_t total = 0;
  for (const auto& [id, length] : shared_->stored)
    if (__builtin_add_overflow(total, length, &total)) return UINT64_MAX;
  return total;
}

std::map<std::string, std::uint64_t> CacheWriteReceipt::objects() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stored;
}

BackfillActivity::BackfillActivity(LivenessFactory factory)
    : factory_(std::move(factory)), ledger_(factory_()) {}

void BackfillActivity::moved(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    ledger_->moved(bytes);
  }
  wake_.notify_all();
}

bool BackfillActivity::wait_while_live(std::unique_lock<std::mutex>& lock) {
  const auto window = ledger_->stillness();
  const auto still = ledger_->still();
  if (still >= window) return false;
  wake_.wait_for(lock, window - still);
  return true;
}

Backfills::Backfills(LivenessFactory factory) : activity_(std::make_shared<BackfillActivity>(std::move(factory))) {}

std::shared_ptr<Backfills> Backfills::start(LivenessFactory factory, int threads) {
  std::shared_ptr<Backfills> pool(new Backfills(std::move(factory)));
  for (int i = 0; i < threads; ++i) {
    try {
      // The pool is kept alive by its threads, which live with the process.
      // It serves every store's backfills, whichever call started it: each
      // job enters its own store at the store's door.
      std::thread t([pool] {
        confine::as_process();
        pool->serve();
      });
      ::pthread_setname_np(t.native_handle(), "qor-cache-write");
      t.detach();
    } catch (const std::system_error&) {
      // A thread that cannot start leaves the others to serve the queue.
    }
  }
  return pool;
}

namespace {
// The process-wide pool's owning handle; set once, never dropped (kept
// reachable here so that leak checkers see it held, not lost).
std::atomic<std::shared_ptr<Backfills>*> g_pool{nullptr};
std::once_flag g_pool_once;
}  // namespace

std::shared_ptr<Backfills> Backfills::process(const LivenessFactory& factory) {
  std::call_once(g_pool_once, [&] {
    // Deliberately leaked: its threads outlive every static destructor.
    g_pool.store(new std::shared_ptr<Backfills>(start(factory)));
  });
  return started();
}

std::shared_ptr<Backfills> Backfills::started() {
  std::shared_ptr<Backfills>* p = g_pool.load();
  if (!p) return nullptr;
  return *p;
}

void Backfills::serve() {
  for (;;) {
    Backfill job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return !queue_.empty(); });
      job = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    // A queue slot is free: a waiting offer may go on.
    { std::lock_guard lock(activity_->mutex_); }
    activity_->wake_.notify_all();
    run(job);
    {
      std::lock_guard lock(activity_->mutex_);
      --activity_->pending_;
      // Every finished job counts as activity, whatever it moved.
      activity_->ledger_->advance();
    }
    activity_->wake_.notify_all();
  }
}

void Backfills::run(Backfill& job) {
  const auto failed = [this] { activity_->incomplete_.store(true); };
  // The whole job runs inside its store, as the calls that queue it do: the
  // store's doors alone would leave this thread, which serves every store,
  // its own ids for the reads and writes after them.
  const auto entered = store::enter_store(job.store_root);
  if (!entered) return failed();
  if (!store::validate_store_root(job.store_root)) return failed();
  auto opened = store::open_validated(job.store_root);
  if (!opened) return failed();
  const store::Store store = opened->observed(activity_);
  auto outcome = RepoObjectCache(job.cache_root)
                     .backfill_observed(store, job.kind, job.object, job.trust, activity_.get());
  if (!outcome || *outcome == BackfillOutcome::Unavailable) return failed();
  if (*outcome == BackfillOutcome::Stored) job.receipt.record(job.object);
}

bool Backfills::enqueue(Backfill job, bool wait) {
  BackfillActivity& a = *activity_;
  std::unique_lock lock(a.mutex_);
  for (;;) {
    // Stillness counts from the start of a busy period, not from whenever
    // the pool last worked.
    if (a.pending_ == 0) a.ledger_ = a.factory_();
    ++a.pending_;
    {
      std::lock_guard q(queue_mutex_);
      if (queue_.size() < kCapacity) {
        queue_.push_back(std::move(job));
        queue_ready_.notify_one();
        return true;
      }
    }
    --a.pending_;
    if (!wait) return false;
    if (!a.wait_while_live(lock)) {
      a.incomplete_.store(true);
      return false;
    }
  }
}

bool Backfills::finish() {
  BackfillActivity& a = *activity_;
  bool all_finished = true;
  {
    std::unique_lock lock(a.mutex_);
    while (a.pending_ > 0) {
      if (!a.wait_while_live(lock)) {
        all_finished = false;
        break;
      }
    }
  }
  const bool incomplete = a.incomplete_.exchange(false);
  return all_finished && !incomplete;
}

BackfillBatch::BackfillBatch(RepoObjectCache cache, const store::Store& store, std::uint64_t limit,
                             std::shared_ptr<Backfills> pool)
    : cache_root_(cache.root()), store_root_(store.root()), pool_(std::move(pool)), limit_(limit) {}

BackfillBatch BackfillBatch::create(RepoObjectCache cache, const store::Store& store, std::uint64_t limit,
                                    const LivenessFactory& liveness) {
  return BackfillBatch(std::move(cache), store, limit, Backfills::process(liveness));
}

Backfill BackfillBatch::work(CacheKind kind, const ObjectRef& object, CacheTrust trust) const {
  return Backfill{cache_root_, store_root_, object, receipt, kind, trust};
}

bool BackfillBatch::offer(CacheKind kind, const ObjectRef& object, CacheTrust trust) {
  if (pool_->enqueue(work(kind, object, trust), false)) return true;
  std::lock_guard lock(*deferred_mutex_);
  if (deferred_.size() < limit_) {
    deferred_.push_back(Offer{kind, object, trust});
  } else {
    pool_->mark_incomplete();
  }
  return false;
}

bool BackfillBatch::finish_offers() {
  std::vector<Offer> offers;
  {
    std::lock_guard lock(*deferred_mutex_);
    offers.swap(deferred_);
  }
  for (const Offer& o : offers)
    if (!pool_->enqueue(work(o.kind, o.object, o.trust), true)) return false;
  return true;
}

bool finish_optional_backfills() {
  const std::shared_ptr<Backfills> pool = Backfills::started();
  return pool ? pool->finish() : true;
}

}  // namespace morvelin_core::repo_cache
