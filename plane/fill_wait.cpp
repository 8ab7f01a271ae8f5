// Ordering a stream that never acquired after the copies under a view: a
// consumer handed exported bytes on its own stream must not read them while
// a fill is still writing them.
#include "plane/plane.hpp"

namespace morvelin_plane::plane {

namespace {

// Queues a device-side wait on `stream` for each event that has not
// completed yet (context of the events' device current).
Result<void> stream_waits(api::Stream stream, const std::vector<std::shared_ptr<Ev>>& events) {
  const cuda::Driver* drv = MVP_TRY(cuda::driver());
  for (const auto& ev : events) {
    if (MVP_TRY(ev->done())) continue;
    MVP_TRY(cuda::check("cuStreamWaitEvent", drv->stream_wait_event(stream, ev->handle(), 0)));
  }
  return {};
}

}  // namespace

Result<void> View::wait_fills(api::Stream stream) const {
  auto guard = MVP_TRY(plane_->enter(device_));
  std::vector<std::shared_ptr<Ev>> pending;
  {
    std::unique_lock l(plane_->mu);
    for (;;) {
      Ws* w = MVP_TRY(plane_->core.get(ws_));
      if (!w->devs[device_]) return fail(Error{Error::Closed{}});
      // A copy not yet queued has no event to wait on: wait for it on the
      // host until it has one (or failed).
      bool queued = true;
      pending.clear();
      for (DReg& dr : w->devs[device_]->dregs) {
        MVP_TRY(commit(dr));
        if (dr.state == DState::Filling) queued = false;
        if (dr.state == DState::Failed) return fail(*dr.error);
        if (dr.state == DState::Filled && dr.end) pending.push_back(dr.end);
      }
      if (queued) break;
      plane_->cv.wait(l);
    }
  }
  return stream_waits(stream, pending);
}

Result<void> RingView::wait_fills(api::Stream stream) const {
  std::vector<std::shared_ptr<Ev>> pending;
  std::size_t device = 0;
  {
    std::unique_lock l(plane_->mu);
    for (;;) {
      Cur* c = MVP_TRY(plane_->cursor(cursor_));
      device = c->device;
      if (c->in_flight == 0) {
        for (const auto& [seq, outcome] : c->filled)
          if (outcome) pending.push_back(*outcome);
        break;
      }
      plane_->cv.wait(l);
    }
  }
  auto guard = MVP_TRY(plane_->enter(device));
  return stream_waits(stream, pending);
}

Result<void> LeaseView::wait_fills(api::Stream stream) const {
  if (!fill) return {};
  const std::size_t device = MVP_TRY(plane->device_index(ordinal));
  auto guard = MVP_TRY(plane->enter(device));
  return stream_waits(stream, {fill});
}

}  // namespace morvelin_plane::plane
