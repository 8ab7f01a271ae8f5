/*
 * Lends out driver events and takes them back for reuse. A request pops a handle from the list of
 * its timing kind and creates one only when that list is empty. The handle travels in a shared Ev,
 * whose destructor pushes it back onto the same list.
 */
#include "plane/events.hpp"

namespace morvelin_plane::device {

std::shared_ptr<EventPool> EventPool::create(api::Context ctx) {
  return std::shared_ptr<EventPool>(new EventPool(ctx));
}

// Takes no lock: every Ev holds a reference to the pool, so none can be returning a handle by now.
EventPool::~EventPool() {
  auto d = cuda::driver();
  if (!d) return;  // no event was ever created without a driver
  for (api::Event e : plain_) (void)(*d)->event_destroy(e);
  for (api::Event e : timed_) (void)(*d)->event_destroy(e);
}

Result<std::shared_ptr<Ev>> EventPool::get(bool timed) {
  {
    // The inner block ends the lock before the slower path below calls the driver.
    std::lock_guard l(mu_);
    auto& list = timed ? timed_ : plain_;
    if (!list.empty()) {
      api::Event e = list.back();
      list.pop_back();
      return std::make_shared<Ev>(shared_from_this(), e, timed);
    }
  }
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  api::Event e = nullptr;
  {
    auto guard = MVP_TRY(cuda::CtxGuard::enter(ctx_));
    MVP_TRY(cuda::check("cuEventCreate", d->event_create(&e, timed ? 0 : api::kEventDisableTiming)));
  }
  return std::make_shared<Ev>(shared_from_this(), e, timed);
}

std::size_t EventPool::pooled(bool timed) const {
  std::lock_guard l(mu_);
  return timed ? timed_.size() : plain_.size();
}

void EventPool::give_back(api::Event event, bool timed) {
  std::lock_guard l(mu_);
  (timed ? timed_ : plain_).push_back(event);
}

// pool_ is released only after this body, so the pool outlives the call even when this was its
// last reference.
Ev::~Ev() { pool_->give_back(event_, timed_); }

Result<void> Ev::record(api::Stream stream) const {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  return cuda::check("cuEventRecord", d->event_record(event_, stream));
}

Result<bool> Ev::done() const {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  const api::Result r = d->event_query(event_);
  // Not-ready is an answer, not a failure, so it must be picked out before check() sees the code.
  if (r == api::kNotReady) return false;
  MVP_TRY(cuda::check("cuEventQuery", r));
  return true;
}

Result<void> Ev::sync() const {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  return cuda::check("cuEventSynchronize", d->event_synchronize(event_));
}

Result<float> Ev::since(const Ev& earlier) const {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  float ms = 0;
  MVP_TRY(cuda::check("cuEventElapsedTime", d->event_elapsed_time(&ms, earlier.event_, event_)));
  return ms;
}

}  // namespace morvelin_plane::device
