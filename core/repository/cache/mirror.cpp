// The cache mirror.
#include "core/repository/cache/mirror.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "core/store/handle/store.hpp"

namespace morvelin_core::repo_cache {

// The bounded work queue; closed once the mirror drops its sending side.
struct Mirror::Queue {
  std::mutex mutex;
  std::condition_variable ready;  // with mutex
  std::deque<Work> items;         // guarded by mutex
  bool closed = false;            // guarded by mutex

  // False when full or closed.
  bool try_push(Work w) {
    {
      std::lock_guard lock(mutex);
      if (closed || items.size() >= kQueueCapacity) return false;
      items.push_back(std::move(w));
    }
    ready.notify_one();
    return true;
  }
  // None once closed and empty.
  std::optional<Work> take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return closed || !items.empty(); });
    if (items.empty()) return std::nullopt;
    Work w = std::move(items.front());
    items.pop_front();
    return w;
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

struct Mirror::State {
  mutable std::mutex offers_mutex;
  std::vector<std::pair<CacheKind, ObjectRef>> offers;  // guarded by offers_mutex

  mutable std::mutex progress_mutex;
  std::optional<std::pair<std::uint64_t, ObjectRef>> progress;  // guarded by progress_mutex

  std::atomic<std::uint64_t> offered_objects{0}, offered_bytes{0};
  std::atomic<std::uint64_t> stored_objects{0}, stored_bytes{0};
  std::atomic<std::uint64_t> present_objects{0}, present_bytes{0};
  std::atomic<std::uint64_t> unavailable_objects{0};

  mutable std::mutex prefix_mutex;
  std::uint64_t next = 0;                     // guarded by prefix_mutex
  std::map<std::uint64_t, std::uint64_t> done;  // guarded by prefix_mutex: index -> length
  std::uint64_t prefix_bytes = 0;             // guarded by prefix_mutex
  bool missed = false;                        // guarded by prefix_mutex
  // The lowest offer index that failed, past which the prefix never goes.
  std::uint64_t stop = UINT64_MAX;            // guarded by prefix_mutex

  mutable std::mutex pulse_mutex;
  std::uint64_t generation = 0;  // guarded by pulse_mutex
  bool closed = false;           // guarded by pulse_mutex
  mutable std::condition_variable wake;  // with pulse_mutex

  // Written by offer_progress, read by progress_due on another thread.
  std::atomic<std::uint64_t> mark{0};
  std::uint64_t threshold = 0;  // never changes

  std::mutex sender_mutex;    // guards Mirror::sender_
  std::mutex workers_mutex;   // guards Mirror::workers_

  // Offer `index` will never reach the cache: the prefix stops before it,
  // though the offers ahead of it still join as their copies end.
  void set_failed(std::uint64_t index) {
    std::lock_guard lock(prefix_mutex);
    missed = true;
    if (index >= stop) return;
    stop = index;
    done.erase(done.lower_bound(stop), done.end());
  }
  void pulse() {
    {
      std::lock_guard lock(pulse_mutex);
      ++generation;
    }
    wake.notify_all();
  }
  std::uint64_t prefix() const {
    std::lock_guard lock(prefix_mutex);
    return prefix_bytes;
  }
};

namespace {
// The copy gate of the test seam, when one is installed.
std::atomic<std::function<void(std::uint64_t)>*> GATE{nullptr};

void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t cur = counter.load();
  std::uint64_t sum;
  do {
    if (__builtin_add_overflow(cur, n, &sum)) sum = UINT64_MAX;
  } while (!counter.compare_exchange_weak(cur, sum));
}
}  // namespace

Mirror Mirror::start(std::filesystem::path cache_root, const std::filesystem::path& store_root,
                     std::uint64_t threshold) {
  auto state = std::make_shared<State>();
  state->threshold = threshold;
  Mirror mirror(state);
  if (!store::validate_store_root(store_root)) {
    state->set_failed(0);
    return mirror;
  }
  auto opened = store::open_validated(store_root);
  if (!opened) {
    state->set_failed(0);
    return mirror;
  }
  auto queue = std::make_shared<Queue>();
  mirror.sender_ = queue;
  // A worker that cannot start is fatal: a mirror short of workers would
  // report a prefix that can never grow as if the cache were failing.
  try {
    for (int i = 0; i < kWorkers; ++i)
      mirror.workers_.emplace_back(
          [state, queue, store = *opened, cache_root] { work(state, queue, store, cache_root); });
  } catch (const std::system_error&) {
    (void)sys::write_all(STDERR_FILENO, "cannot start a cache mirror worker thread\n");
    std::abort();
  }
  return mirror;
}

void Mirror::work(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue, const store::Store& store,
                  const std::filesystem::path& cache_root) {
  const RepoObjectCache cache(cache_root);
  while (std::optional<Work> item = queue->take()) {
    if (const auto* gate = GATE.load(std::memory_order_acquire)) (*gate)(item->index);
    BackfillOutcome outcome = BackfillOutcome::Unavailable;
    for (int run = 0; run < kRuns; ++run) {
      auto r = cache.backfill_observed(store, item->kind, item->object, CacheTrust::Size, nullptr);
      if (r && *r != BackfillOutcome::Unavailable) {
        outcome = *r;
        break;
      }
    }
    const std::uint64_t length = item->object.length;
    if (outcome == BackfillOutcome::Unavailable) {
      state->unavailable_objects.fetch_add(1);
      state->set_failed(item->index);
    } else {
      if (outcome == BackfillOutcome::Stored) {
        state->stored_objects.fetch_add(1);
        add_saturating(state->stored_bytes, length);
      } else {
        state->present_objects.fetch_add(1);
        add_saturating(state->present_bytes, length);
      }
      std::lock_guard lock(state->prefix_mutex);
      // A copy that ends after a later offer failed still joins the prefix:
      // the prefix stops at the failed offer, not at the moment it failed.
      if (item->index < state->stop) {
        state->done.emplace(item->index, length);
        // Early finishers wait in `done` until the gap before them closes,
        // which keeps the prefix in offer order.
        for (auto it = state->done.find(state->next); it != state->done.end();
             it = state->done.find(state->next)) {
          if (__builtin_add_overflow(state->prefix_bytes, it->second, &state->prefix_bytes))
            state->prefix_bytes = UINT64_MAX;
          state->done.erase(it);
          ++state->next;
        }
      }
    }
    state->pulse();
  }
}

std::uint64_t Mirror::offer(CacheKind kind, const ObjectRef& object) {
  std::uint64_t index;
  {
    std::lock_guard lock(state_->offers_mutex);
    index = state_->offers.size();
    state_->offers.emplace_back(kind, object);
  }
  state_->offered_objects.fetch_add(1);
  add_saturating(state_->offered_bytes, object.length);
  std::lock_guard lock(state_->sender_mutex);
  if (!sender_ || !sender_->try_push(Work{object, index, kind})) state_->set_failed(index);
  return index;
}

std::vector<std::pair<CacheKind, ObjectRef>> Mirror::offers(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard lock(state_->offers_mutex);
  const std::uint64_t n = state_->offers.size();
  from = std::min(from, n);
  to = std::min(to, n);
  if (from > to) return {};
  return {state_->offers.begin() + static_cast<std::ptrdiff_t>(from),
          state_->offers.begin() + static_cast<std::ptrdiff_t>(to)};
}

void Mirror::offer_progress(const ObjectRef& object) {
  // Held across the offer: a worker may mirror the snapshot at once, and a
  // journal thread that then links the prefix through it must find it
  // recorded as the progress, or no link ever names it.
  std::lock_guard lock(state_->progress_mutex);
  const std::uint64_t index = offer(CacheKind::Blob, object);
  state_->mark.store(state_->prefix());
  state_->progress.emplace(index, object);
}

std::pair<bool, std::uint64_t> Mirror::progress_due() const {
  const std::uint64_t prefix = state_->prefix();
  const std::uint64_t mark = state_->mark.load();
  const std::uint64_t growth = prefix > mark ? prefix - mark : 0;
  return {growth >= state_->threshold, growth};
}

std::optional<ObjectRef> Mirror::progress_within(std::uint64_t bound) const {
  std::lock_guard lock(state_->progress_mutex);
  if (state_->progress && state_->progress->first < bound) return state_->progress->second;
  return std::nullopt;
}

void Mirror::at_unit() { state_->pulse(); }

std::pair<bool, std::uint64_t> Mirror::awaited(std::uint64_t seen) const {
  // A waiter blocked here while the mirror is dropped wakes on the closure
  // and must still find the state it waits on.
  const std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->pulse_mutex);
  for (;;) {
    // A change of generation is reported before closure.
    if (state->generation != seen) return {true, state->generation};
    if (state->closed) return {false, seen};
    state->wake.wait(lock);
  }
}

MirrorReport Mirror::report() const {
  MirrorReport r;
  r.offered_objects = state_->offered_objects.load();
  r.stored_objects = state_->stored_objects.load();
  r.present_objects = state_->present_objects.load();
  r.unavailable_objects = state_->unavailable_objects.load();
  r.offered_bytes = state_->offered_bytes.load();
  r.stored_bytes = state_->stored_bytes.load();
  r.present_bytes = state_->present_bytes.load();
  std::lock_guard lock(state_->prefix_mutex);
  r.next = state_->next;
  r.prefix_bytes = state_->prefix_bytes;
  r.missed = state_->missed;
  return r;
}

void Mirror::drain() {
  {
    std::lock_guard lock(state_->sender_mutex);
    if (sender_) sender_->close();
    sender_.reset();
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->workers_mutex);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  state_->pulse();
}

void Mirror::close() {
  drain();
  {
    std::lock_guard lock(state_->pulse_mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

namespace testing {

CopyGate::CopyGate(std::function<void(std::uint64_t)> fn) {
  GATE.store(new std::function<void(std::uint64_t)>(std::move(fn)), std::memory_order_release);
}

CopyGate::~CopyGate() { delete GATE.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace testing

Mirror::~Mirror() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->pulse_mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
  drain();
}

}  // namespace morvelin_core::repo_cache
