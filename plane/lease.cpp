// Leases and views of device bytes, the consumer-stream synchronisation of
// acquires and releases, and the timing of copies, stalls and uses.
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/values/stats.hpp"
#include "plane/plane.hpp"

namespace morvelin_plane::plane {

Lease::Lease(std::unique_ptr<State> state) noexcept : s_(std::move(state)) {}
Lease::Lease(Lease&&) noexcept = default;

// A moved-from lease has no state and ends quietly. So does one on which release() was called,
// even if that call failed, since the flag is set first.
Lease::~Lease() {
  if (!s_ || s_->released.load()) return;
  // The consumer's work on these bytes was never ordered before their reuse:
  // the books can no longer promise anything about the region.
  std::lock_guard l(s_->plane->mu);
  (void)s_->plane->core.poison_with(fmt::format("lease on region {} dropped without release(stream)", s_->region));
}

api::DevicePtr Lease::ptr() const noexcept { return s_->ptr; }
std::uint64_t Lease::nbytes() const noexcept { return s_->nbytes; }
std::uint32_t Lease::region() const noexcept { return s_->region; }
// Set only for leases taken from a ring; a lease on a home region has none.
std::optional<std::uint64_t> Lease::ring_offset() const noexcept {
  if (!s_->ring) return std::nullopt;
  return s_->ring_offset;
}

namespace {

// Turns event milliseconds into whole nanoseconds, so 1.5 becomes 1500000. A failed measurement,
// NaN or a negative value counts as 0, so a bad timing never disturbs the sums.
std::uint64_t to_ns(Result<float> ms) {
  if (!ms) return 0;
  const float ns = *ms * 1e6f;
  if (std::isnan(ns) || ns <= 0.0f) return 0;
  // The 64-bit maximum rounds up to 2^64 as a float, so whatever passes this test fits the cast
  // below.
  if (ns >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

}  // namespace

// Books one finished timing into the counters of its kind. Both events must have completed, which
// resolve_timings() checks through the end event, and mu must be held because the books are
// changed.
void Inner::account(const Timing& t) {
  const std::uint64_t ns = to_ns(t.end->since(*t.start));
  switch (t.kind) {
    case Timing::Kind::copy: {
      DevCounters& c = core.dev_counters[t.device];
      (t.from_pinned ? c.host_copy_bytes : c.disk_copy_bytes) += t.bytes;
      (t.from_pinned ? c.host_copy_ns : c.disk_copy_ns) += ns;
      break;
    }
    case Timing::Kind::stall: {
      // Device-side stall time joins the host wait that begin_use() adds to the same tag counter.
      core.tag(t.ws, t.device, t.tag).stall_ns += ns;
      core.regions[{t.ws, t.device, t.tag, t.region}].stall_ns += ns;
      // A stall that measured as zero raises no "late" event, though begin_use() has already
      // counted the acquire as late.
      if (ns > 0) {
        std::optional<std::string> name;
        if (auto w = core.get(t.ws)) name = (*w)->name;
        core.event(Event{"late", std::move(name), std::nullopt, std::nullopt, t.bytes, ns, t.tag});
      }
      break;
    }
    case Timing::Kind::compute: {
      auto& rc = core.regions[{t.ws, t.device, t.tag, t.region}];
      ++rc.uses;
      rc.compute_ns += ns;
      break;
    }
  }
}

// Without scan_all the work stops at the first unfinished record, which keeps the call cheap on
// each release. A query that fails counts as unfinished, so that record stays queued.
void Inner::resolve_timings(bool scan_all) {
  // The records complete roughly in the order they were pushed: the front
  // ones are taken in place, and only a full scan sets aside those still
  // pending.
  while (!core.timings.empty()) {
    auto done = core.timings.front().end->done();
    if (!done || !*done) break;
    account(core.timings.front());
    core.timings.pop_front();
  }
  if (!scan_all || core.timings.empty()) return;
  std::deque<Timing> kept;
  for (Timing& t : core.timings) {
    auto done = t.end->done();
    if (done && *done) account(t);
    else kept.push_back(std::move(t));
  }
  core.timings = std::move(kept);
}

// Orders the consumer's stream after the fill and books the acquire. The caller holds mu. The wait
// is queued on the stream and does not block the host, and the returned event marks where the use
// begins.
Result<std::shared_ptr<Ev>> Inner::begin_use(std::size_t d, WsId id, std::uint32_t r, const std::string& tag,
                                             api::Stream stream, const std::shared_ptr<Ev>& fill,
                                             std::uint64_t wait_ns, std::uint64_t bytes) {
  const auto& pool = devices[d].events;
  std::shared_ptr<Ev> wait_start;
  if (fill) {
    // Only a fill still running gets a start marker. It is recorded before the wait and use_start
    // after it, so the time between them is how long the stream stood still.
    if (!MVP_TRY(fill->done())) {
      wait_start = MVP_TRY(pool->get(true));
      MVP_TRY(wait_start->record(stream));
    }
    const cuda::Driver* drv = MVP_TRY(cuda::driver());
    MVP_TRY(cuda::check("cuStreamWaitEvent", drv->stream_wait_event(stream, fill->handle(), 0)));
  }
  auto use_start = MVP_TRY(pool->get(true));
  MVP_TRY(use_start->record(stream));
  // Counted after the last call that can fail, so an acquire that could not be ordered leaves
  // these counters alone.
  TagCounters& tc = core.tag(id, d, tag);
  ++tc.acquires;
  tc.stall_ns += wait_ns;
  if (wait_start) {
    ++tc.late;
    tc.late_bytes += bytes;
    ++core.regions[{id, d, tag, r}].late;
    core.timings.push_back(Timing{Timing::Kind::stall, false, wait_start, use_start, d, bytes, id, r, tag});
  }
  return use_start;
}

// Enters the device before taking mu, the same order as view(), and keeps both for the whole
// acquire.
Result<Lease> Inner::acquire_home(WsId id, std::size_t d, std::uint32_t r, api::Stream stream,
                                  const std::string& tag, std::optional<std::int64_t> priority) {
  auto guard = MVP_TRY(enter(d));
  std::unique_lock l(mu);
  return acquire_held(l, id, d, r, stream, tag, priority);
}

// Expects `l` to hold mu. Waiting on cv lets go of it, so pointers into the books taken before the
// loop must not be used after it.
Result<Lease> Inner::acquire_held(std::unique_lock<std::mutex>& l, WsId id, std::size_t d, std::uint32_t r,
                                  api::Stream stream, const std::string& tag, std::optional<std::int64_t> priority) {
  Ws* w = MVP_TRY(core.get(id));
  const auto count = w->layout->regions.size();
  if (r >= count) return invalid(fmt::format("region {} of {}", r, count));
  DevWs* dw = MVP_TRY(devws(id, d));
  // The new priority stays with the region after this acquire; without one, the stored value is
  // used for the fill request below.
  if (priority) dw->dregs[r].priority = *priority;
  MVP_TRY(commit(dw->dregs[r]));
  // An absent region counts as a miss for both the device and the tag, and its fill is requested
  // here. The loop below then waits for the outcome.
  if (dw->dregs[r].state == DState::Absent) {
    ++core.dev_counters[d].misses;
    ++core.tag(id, d, tag).misses;
    MVP_TRY(want_dev(id, d, {r}, dw->dregs[r].priority, dw->dregs[r].pin));
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Looked up afresh after every wait: registering may move the books.
    w = MVP_TRY(core.get(id));
    // The device's entry may have gone away while the lock was released.
    if (!w->devs[d]) return fail(Error{Error::Closed{}});
    DReg& dr = w->devs[d]->dregs[r];
    if (dr.state == DState::Filling) {
      cv.wait(l);
      continue;
    }
    if (dr.state == DState::Absent) return invalid(fmt::format("region {} was evicted before use", r));
    if (dr.state == DState::Failed) return fail(*dr.error);
    break;
  }
  DevWs& dws = *w->devs[d];
  DReg& dr = dws.dregs[r];
  const layout::Region& reg = w->layout->regions[r];
  // A filled region hands over its end event even if the copy is still running, so the wait moves
  // from the host to the consumer's stream. In any other state there is nothing to wait for.
  const std::shared_ptr<Ev> fill = dr.state == DState::Filled ? dr.end : nullptr;
  auto use_start =
      MVP_TRY(begin_use(d, id, r, tag, stream, fill, morvelin_core::stats::nanos_since(start), reg.nbytes));
  // Raised only once begin_use() has succeeded, and under the same lock that saw the region's
  // state. The matching release() lowers it.
  ++dr.leases;
  auto s = Lease::State::make(shared_from_this(), dws.va + reg.offset, reg.nbytes, d, std::move(use_start), fill, r,
                               id, tag);
  return Lease(std::move(s));
}

Result<Lease> Plane::acquire(WsId id, std::int32_t ordinal, std::uint32_t region, api::Stream stream,
                             std::optional<std::int64_t> priority) const {
  const std::size_t d = MVP_TRY(inner_->device_index(ordinal));
  return inner_->acquire_home(id, d, region, stream, "", priority);
}

Result<void> Lease::release(api::Stream stream) {
  // The exchange lets exactly one call through, even when two threads release at once.
  if (s_->released.exchange(true)) return invalid("lease released twice");
  Inner& in = *s_->plane;
  const std::size_t d = s_->device;
  // Without a release event nothing orders the consumer's last use before
  // the bytes' reuse. The release still counts as the one release, and the
  // live count stays raised: the region is never evicted or unmapped under
  // the consumer, and the rest of the plane goes on serving.
  auto made = [&]() -> Result<std::shared_ptr<Ev>> {
    auto guard = MVP_TRY(in.enter(d));
    auto ev = MVP_TRY(in.devices[d].events->get(true));
    MVP_TRY(ev->record(stream));
    return ev;
  }();
  if (!made) return fail(std::move(made).error());
  const std::shared_ptr<Ev> recorded = std::move(*made);
  std::shared_ptr<Ev> use_start;
  {
    // Moved out under the lease's own lock, so the compute timing is queued at most once.
    std::lock_guard l(s_->mu);
    use_start = std::move(s_->use_start);
  }
  std::lock_guard l(in.mu);
  in.resolve_timings(false);
  if (use_start)
    in.core.timings.push_back(
        Timing{Timing::Kind::compute, false, use_start, recorded, d, s_->nbytes, s_->ws, s_->region, s_->tag});
  if (s_->ring) return in.release_ring(s_->ring->first, s_->ring->second, recorded);
  auto w = in.core.get(s_->ws);
  if (!w || !(*w)->devs[d]) return fail(Error{Error::Closed{}});
  DReg& dr = (*w)->devs[d]->dregs[s_->region];
  // The count falls and the release event is added under one lock, so nobody holding mu can see
  // the lease gone without the event that orders its last use.
  --dr.leases;
  prune(dr.events);
  dr.events.push_back(recorded);
  return {};
}

// Counts the view and gives it the current unmap count, which stale() later compares.
Result<View> Inner::view(WsId id, std::size_t d) {
  auto guard = MVP_TRY(enter(d));
  std::lock_guard l(mu);
  Ws* w = MVP_TRY(core.get(id));
  DevWs* dw = MVP_TRY(devws(id, d));
  ++dw->views;
  return View(shared_from_this(), d, dw->va, w->layout->nbytes, dw->unmaps, id);
}

Result<View> Plane::view(WsId id, std::int32_t ordinal) const {
  const std::size_t d = MVP_TRY(inner_->device_index(ordinal));
  return inner_->view(id, d);
}

// A moved-from view has no plane and counts nothing. If the weight set or its device entry is
// already gone, there is no count left to lower.
View::~View() {
  if (!plane_) return;
  std::lock_guard l(plane_->mu);
  auto w = plane_->core.get(ws_);
  if (w && (*w)->devs[device_] && (*w)->devs[device_]->views > 0) --(*w)->devs[device_]->views;
}

// True once the device entry is gone or its unmap count has moved on since the view was made; a
// later remapping does not make the view current again.
bool View::stale() const {
  std::lock_guard l(plane_->mu);
  auto w = plane_->core.get(ws_);
  if (!w || !(*w)->devs[device_]) return true;
  return (*w)->devs[device_]->unmaps != generation_;
}

// The ring path takes mu here, while Inner::view() takes it itself. Holding mu across both would
// deadlock, as it is not recursive.
Result<LeaseView> Lease::view() const {
  const std::int32_t ordinal = s_->plane->devices[s_->device].ordinal;
  if (s_->ring) {
    std::lock_guard l(s_->plane->mu);
    RingView holder = MVP_TRY(s_->plane->ring_view(s_->ring->first));
    return LeaseView{std::move(holder), s_->ptr, s_->nbytes, ordinal, s_->fill, s_->plane.get()};
  }
  View holder = MVP_TRY(s_->plane->view(s_->ws, s_->device));
  return LeaseView{std::move(holder), s_->ptr, s_->nbytes, ordinal, s_->fill, s_->plane.get()};
}

// Copies the region back from the device, reads the same items from the source and returns the
// names of the parts that differ. An empty list means every part matched.
Result<std::vector<std::string>> Lease::verify_bytes() const {
  Inner& in = *s_->plane;
  auto guard = MVP_TRY(in.enter(s_->device));
  // Blocks the host until the fill is done; otherwise the copy back could read bytes not yet
  // written.
  if (s_->fill) MVP_TRY(s_->fill->sync());
  std::shared_ptr<const layout::Layout> lay;
  std::shared_ptr<const io::Source> source;
  {
    // Shared pointers are copied out so that the slow copy and reads run without mu, and the
    // layout and source stay alive meanwhile.
    std::lock_guard l(in.mu);
    Ws* w = MVP_TRY(in.core.get(s_->ws));
    lay = w->layout;
    source = w->source;
  }
  const layout::Region& reg = lay->regions[s_->region];
  std::vector<std::byte> device_bytes(reg.nbytes), store_bytes(reg.nbytes);
  const cuda::Driver* drv = MVP_TRY(cuda::driver());
  api::Stream stream = nullptr;
  MVP_TRY(cuda::check("cuStreamCreate", drv->stream_create(&stream, api::kStreamNonBlocking)));
  // Wrapped in a lambda so that the stream is destroyed on failure too, before the error is
  // returned.
  auto copied = [&]() -> Result<void> {
    MVP_TRY(cuda::check("cuMemcpyDtoHAsync",
                        drv->memcpy_dtoh_async(device_bytes.data(), s_->ptr, reg.nbytes, stream)));
    return cuda::check("cuStreamSynchronize", drv->stream_synchronize(stream));
  }();
  (void)drv->stream_destroy(stream);
  MVP_TRY(copied);
  // Buffered reads write exactly the item's bytes, never around them.
  for (const layout::Item& item : reg.items)
    MVP_TRY(source->read_item(item, store_bytes.data() + (item.offset - reg.offset), true, *in.tally));
  std::vector<std::string> differ;
  // Compared part by part, since the padding between parts belongs to no item and may differ. Part
  // offsets count from the start of the layout, so the region's offset is taken off first.
  for (const layout::Part& p : lay->parts) {
    if (p.region != s_->region) continue;
    const std::uint64_t at = p.offset - reg.offset;
    if (std::memcmp(device_bytes.data() + at, store_bytes.data() + at, p.nbytes) != 0) differ.push_back(p.what);
  }
  return differ;
}

}  // namespace morvelin_plane::plane
