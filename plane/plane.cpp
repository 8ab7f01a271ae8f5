// The plane's books, opening, weight sets, closing, events, verification and
// statistics. Residency (pinned and device) is in residency.cpp, leases and
// views in lease.cpp.
#include "plane/plane.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/store/handle/meta.hpp"

namespace morvelin_plane::plane {

// ---- Books -------------------------------------------------------------------

Result<Ws*> Core::get(WsId id) {
  // An id never handed out and one whose set was closed both give Closed, since closing empties
  // the slot without erasing it. The pointer from the next line is good only while mu is held:
  // register_ws may grow the vector and move its elements.
  if (id >= ws.size() || !ws[id]) return fail(Error{Error::Closed{}});
  return &*ws[id];
}

// The first use of a key inserts zeroed counters, and the reference survives later insertions
// because std::map nodes do not move.
TagCounters& Core::tag(WsId id, std::size_t device, const std::string& t) { return tags[{id, device, t}]; }

void Core::event(Event e) {
  // Making room before the append keeps the ring at 4096 entries at most: with 4096 queued, the
  // oldest goes and `dropped` rises by one.
  if (events.size() >= kEventRing) {
    events.pop_front();
    ++dropped;
  }
  events.push_back(std::move(e));
}

Error Core::poison_with(std::string reason) {
  // A second call with another reason changes nothing, and its caller gets the first reason back.
  if (!poison) poison = std::move(reason);
  return Error{Error::Poisoned{*poison}};
}

Result<void> Core::check() const {
  if (poison) return fail(Error{Error::Poisoned{*poison}});
  return {};
}

Result<void> sync_all(std::vector<std::shared_ptr<Ev>>& events) {
  auto list = std::exchange(events, {});
  for (const auto& e : list) MVP_TRY(e->sync());
  return {};
}

void prune(std::vector<std::shared_ptr<Ev>>& events) {
  std::erase_if(events, [](const std::shared_ptr<Ev>& e) {
    auto d = e->done();
    return d && *d;
  });
}

Result<void> commit(DReg& r) {
  // A Filled region with no end event is left as it is. The query below does not block, and if it
  // fails the state and the event both stay, so a later call can try again.
  if (r.state != DState::Filled || !r.end) return {};
  if (MVP_TRY(r.end->done())) {
    r.state = DState::Resident;
    r.end.reset();
  }
  return {};
}

// ---- Inner -------------------------------------------------------------------

Inner::~Inner() {
  // A completion running on a mover or reader thread may drop the last share; joining from there
  // would make the thread wait for itself. A destructor cannot return the failure, so it is
  // discarded.
  if (RunningFor::current() != this) (void)stop_threads();
}

Result<std::size_t> Inner::device_index(std::int32_t ordinal) const {
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].ordinal == ordinal) return i;
  return invalid(fmt::format("device {} is not served by this plane", ordinal));
}

Result<cuda::CtxGuard> Inner::enter(std::size_t device) const { return cuda::CtxGuard::enter(devices[device].ctx); }

Result<void> Inner::stop_threads() {
  // Success here means only that stopping was skipped, not that the threads have ended.
  if (RunningFor::current() == this) return {};
  {
    std::lock_guard l(mu);
    if (stopped) return {};
    // The flag is claimed under mu so that one caller does the joining. The lock is let go before
    // the joins because completions of jobs still queued need mu to record their outcome; holding
    // it would deadlock. A later caller returns at once, perhaps before the joins are over.
    stopped = true;
  }
  for (std::size_t d = 0; d < devices.size(); ++d) {
    // Movers stop before the readers: each one first finishes its queue, and staged jobs in it
    // still read through the pool.
    for (auto& m : devices[d].movers) m.stop();
    auto guard = MVP_TRY(enter(d));
    std::lock_guard l(mu);
    MVP_TRY(core.arenas[d].release_idle());
  }
  if (readers) readers->shutdown();
  return {};
}

Result<DevWs*> Inner::devws(WsId id, std::size_t device) {
  MVP_TRY(core.check());
  Ws* w = MVP_TRY(core.get(id));
  auto& slot = w->devs[device];
  // Device state is made on first use. One address range covers the whole layout, so region r sits
  // at `va` plus its layout offset, and nothing is mapped yet. The slot is filled only after the
  // reservation succeeded, so a failure leaves it empty for another attempt.
  if (!slot) {
    const api::DevicePtr va = MVP_TRY(device::reserve_va(w->layout->nbytes));
    DevWs d;
    d.va = va;
    d.dregs.resize(w->layout->regions.size());
    slot = std::move(d);
  }
  return &*slot;
}

Result<std::vector<std::uint32_t>> Inner::regions_or_all(WsId id,
                                                         const std::optional<std::vector<std::uint32_t>>& list) {
  Ws* w = MVP_TRY(core.get(id));
  const auto count = static_cast<std::uint32_t>(w->layout->regions.size());
  if (!list) {
    std::vector<std::uint32_t> all(count);
    for (std::uint32_t r = 0; r < count; ++r) all[r] = r;
    return all;
  }
  // A given list keeps its order and duplicates; only the range is checked. With 3 regions, {0, 3}
  // is refused as "region 3 of 3".
  for (std::uint32_t r : *list)
    if (r >= count) return invalid(fmt::format("region {} of {}", r, count));
  return *list;
}

// ---- Opening and weight sets ---------------------------------------------------

struct Plane::Owner {
  std::shared_ptr<Inner> inner;
  // The temporary handle gets a null owner, so destroying it does not run this destructor again.
  ~Owner() {
    // The last handle went away: nobody can close the plane any more, so a
    // failure is reported here and the threads stop regardless.
    if (auto r = Plane(nullptr, inner).close(); !r)
      std::fputs(fmt::format("morvelin-plane: implicit close failed: {}\n", r.error().display()).c_str(), stderr);
    // `close` returns at the first set it cannot close, before it reaches the threads, so they are
    // stopped here. After a successful close `stopped` is already set and this does nothing.
    if (auto r = inner->stop_threads(); !r)
      std::fputs(fmt::format("morvelin-plane: implicit close failed: {}\n", r.error().display()).c_str(), stderr);
  }
};

Result<Plane> Plane::open(OpenOptions opts) {
  auto inner = std::make_shared<Inner>();
  inner->readers = MVP_TRY(io::Readers::create(opts.readers));
  inner->tally = std::make_shared<io::IoTally>();
  for (std::int32_t ordinal : opts.devices) {
    const auto [dev, ctx] = MVP_TRY(cuda::primary_context(ordinal));
    auto guard = MVP_TRY(cuda::CtxGuard::enter(ctx));
    if (MVP_TRY(cuda::attribute(dev, api::kAttrVirtualMemory)) != 1)
      return invalid(fmt::format("device {} has no virtual memory management", ordinal));
    const bool exportable = MVP_TRY(cuda::attribute(dev, api::kAttrPosixFdHandles)) == 1;
    // The same properties serve the granularity query below and the device's arena, so the
    // granularity checked is the one that applies to its allocations.
    const api::AllocationProp prop = cuda::allocation_prop(dev, exportable);
    const cuda::Driver* d = MVP_TRY(cuda::driver());
    std::size_t granularity = 0;
    MVP_TRY(cuda::check("cuMemGetAllocationGranularity", d->mem_get_granularity(&granularity, &prop, 0)));
    // The zero test comes first because the modulo after it would divide by zero. A unit must be a
    // whole number of granules and a slab a whole number of units.
    if (granularity == 0 || device::kUnit % granularity != 0 || opts.slab_bytes % device::kUnit != 0)
      return invalid(fmt::format("device {}: granularity {} and slab {} must divide into {}", ordinal, granularity,
                                 opts.slab_bytes, device::kUnit));
    DeviceRt rt;
    rt.events = device::EventPool::create(ctx);
    rt.ctx = ctx;
    rt.granularity = granularity;
    rt.ordinal = ordinal;
    rt.dev = dev;
    rt.exportable = exportable;
    // Zero copy streams still gives one mover, since a device without any could not be filled.
    const std::size_t movers = std::max<std::size_t>(1, opts.copy_streams);
    // Device 0 with two streams gets threads "qor-plane-copy-0.0" and "qor-plane-copy-0.1". The
    // initialiser ends before `read_bytes`, which keeps its 8 MiB default.
    for (std::size_t i = 0; i < movers; ++i)
      rt.movers.push_back(MVP_TRY(device::Mover::start(
          fmt::format("qor-plane-copy-{}.{}", ordinal, i),
          device::MoverCtx{rt.events, inner->readers, inner->tally, ctx, opts.staging_buffers, opts.staging_bytes})));
    rt.uuid = MVP_TRY(cuda::uuid(dev));
    // `devices`, `arenas` and `dev_counters` grow together, so one device index is valid in all
    // three.
    inner->devices.push_back(std::move(rt));
    inner->core.arenas.emplace_back(prop, opts.slab_bytes);
    inner->core.dev_counters.emplace_back();
  }
  // Moved only now, because the loop above still reads the options.
  inner->opts = std::move(opts);
  // The owner is made last: an earlier failure drops just `inner`, whose destructor stops the
  // movers already started, with no implicit close.
  auto owner = std::make_shared<Owner>();
  owner->inner = inner;
  return Plane(std::move(owner), std::move(inner));
}

std::shared_ptr<io::Source> Plane::source(const morvelin_core::store::Store& store,
                                          std::shared_ptr<const morvelin_core::meta::Meta> meta,
                                          morvelin_core::read::ReadLease lease) const {
  return io::Source::create(store, std::move(meta), std::move(lease), inner_->opts.direct_io, inner_.get());
}

Result<WsId> Plane::register_ws(std::string name, const std::shared_ptr<io::Source>& source,
                                const morvelin_core::read::ReadPlan& plan,
                                std::span<const std::vector<std::string>> regions, std::optional<int> host_fd) const {
  MVP_TRY(check());
  // The source carries the address of the plane that made it, and this comparison relies on it.
  if (!source || source->plane() != inner_.get()) return invalid("the source was made by another plane");
  auto layout = std::make_shared<const layout::Layout>(MVP_TRY(layout::Layout::build(plan, regions)));
  // `name` is used here and moved from below, so this must stay ahead of the move. The layout is
  // likewise read for the region count before it is handed over.
  auto host = host_fd ? MVP_TRY(host::HostMem::adopt(*host_fd, *layout)) : MVP_TRY(host::HostMem::create(name, *layout));
  Ws w;
  w.name = std::move(name);
  w.hregs.resize(layout->regions.size());
  // One empty slot per served device; `devws` fills a slot when that device is first used.
  w.devs.resize(inner_->devices.size());
  w.layout = std::move(layout);
  w.source = source;
  w.host = std::move(host);
  // Building the layout and the host memory happens before the lock, so other users of the plane
  // are not held up by it.
  std::lock_guard l(inner_->mu);
  inner_->core.ws.push_back(std::move(w));
  return static_cast<WsId>(inner_->core.ws.size() - 1);
}

Result<std::shared_ptr<const layout::Layout>> Plane::layout(WsId id) const {
  std::lock_guard l(inner_->mu);
  // The caller gets a share of the layout, which therefore outlives the closing of the set.
  return MVP_TRY(inner_->core.get(id))->layout;
}

namespace {

// How long closing a weight set waits for the fills the plane still runs for
// it before it refuses: they end on their own, but a reader stuck on its
// disk or a hung device must not hold the caller for ever.
constexpr auto kCloseFillWait = std::chrono::seconds(30);

}  // namespace

Result<void> Plane::close_ws(WsId id) const {
  Inner& in = *inner_;
  std::unique_lock l(in.mu);
  // Fills (pinned fills, device copies and the device copies reading the
  // pinned tier) are the plane's own work, and a caller cannot always wait
  // for them: a ticket reports its first evicted or failed region at once
  // while the request's other fills run on. So close waits them out, looking
  // at the books afresh after every completion; what the caller still holds
  // (cursors, leases, holds, views) refuses at once.
  const auto deadline = std::chrono::steady_clock::now() + kCloseFillWait;
  // Looked up again on each pass: the wait below releases mu, so meanwhile the vector may have
  // grown or another caller may have closed this set, which then gives Closed.
  Ws* w = nullptr;
  for (;;) {
    for (const auto& [cid, c] : in.core.cursors)
      if (c.ws == id) return fail(Error{Error::LeaseViolation{"close", 1, 0, "an open cursor"}});
    w = MVP_TRY(in.core.get(id));
    for (const auto& slot : w->devs) {
      if (!slot) continue;
      // Views, leases and holds on one device are added up for the error: one view plus a region
      // with two leases and one hold reports 4.
      std::uint64_t live = slot->views;
      for (const DReg& r : slot->dregs) live += r.leases + r.holds;
      if (live > 0) return fail(Error{Error::LeaseViolation{"close", live, 0, fmt::format("weight set {}", w->name)}});
    }
    const bool pinned_busy = std::ranges::any_of(
        w->hregs, [](const HReg& h) { return h.readers > 0 || h.state == HState::Filling; });
    const bool queued = std::ranges::any_of(w->devs, [](const std::optional<DevWs>& slot) {
      return slot && std::ranges::any_of(slot->dregs, [](const DReg& r) { return r.state == DState::Filling; });
    });
    if (!pinned_busy && !queued) break;
    // The deadline is tested after the books, so a fill that finished just in time still lets the
    // close go through.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (pinned_busy) return fail(Error{Error::LeaseViolation{"close", 1, 0, "pinned tier in use"}});
      return fail(Error{Error::LeaseViolation{"close", 0, 1, "a queued fill"}});
    }
    // The wait gives up mu, without which no completion could record its outcome. Notification,
    // timeout and spurious wake-up all lead back to the checks at the top.
    in.cv.wait_until(l, deadline);
  }
  // From here to the end mu stays held, so nobody can start new use of the set. Mapped regions are
  // unmapped before their address range is freed.
  for (std::size_t d = 0; d < in.devices.size(); ++d) {
    if (!w->devs[d]) continue;
    auto guard = MVP_TRY(in.enter(d));
    for (std::uint32_t r = 0; r < w->devs[d]->dregs.size(); ++r)
      if (!w->devs[d]->dregs[r].chunks.empty()) MVP_TRY(in.unmap_region(id, d, r, false));
    // Copied out because the reset on the next line destroys the record that holds it.
    const api::DevicePtr va = w->devs[d]->va;
    w->devs[d].reset();
    MVP_TRY(device::free_va(va, w->layout->nbytes));
    MVP_TRY(in.core.arenas[d].trim());
  }
  std::uint64_t sum = 0;
  for (std::uint32_t r = 0; r < w->hregs.size(); ++r) {
    HReg& h = w->hregs[r];
    // Device copies may still be reading these pinned bytes, so their end events are waited for
    // before the memory is unregistered.
    MVP_TRY(sync_all(h.events));
    if (h.registered) {
      std::optional<cuda::CtxGuard> guard;
      // A plane with no devices has no context to enter; otherwise the first device's is used.
      if (!in.devices.empty()) guard.emplace(MVP_TRY(in.enter(0)));
      MVP_TRY(w->host->unregister(w->layout->regions[r].offset));
      h.registered = false;
    }
    if (h.locked) {
      (void)w->host->lock(r, host::Lock::unlock, false);
      h.locked = false;
    }
    if (h.state == HState::Resident) sum += w->layout->regions[r].span;
  }
  // Emptying the slot instead of erasing it keeps the ids of the other sets valid.
  in.core.ws[id].reset();
  // The clamp prevents unsigned wrap-around: with 10 bytes used and a sum of 12 the result is 0.
  // The sum uses `span`, not `nbytes`.
  in.core.host_used -= std::min(in.core.host_used, sum);
  return {};
}

Result<void> Plane::close() const {
  std::vector<WsId> open_ids;
  {
    // Only the ids are gathered under the lock. `close_ws` takes mu itself, and locking a
    // std::mutex twice on one thread is undefined.
    std::lock_guard l(inner_->mu);
    for (WsId i = 0; i < inner_->core.ws.size(); ++i)
      if (inner_->core.ws[i]) open_ids.push_back(i);
  }
  // The first set that refuses ends the close with the threads still running, so the caller can
  // release what it holds and close again.
  for (WsId id : open_ids) MVP_TRY(close_ws(id));
  return inner_->stop_threads();
}

std::vector<std::pair<std::int32_t, std::string>> Plane::devices() const {
  std::vector<std::pair<std::int32_t, std::string>> out;
  // No lock is needed, since the device list is fixed after open.
  for (const auto& d : inner_->devices) out.emplace_back(d.ordinal, d.uuid);
  return out;
}

Result<void> Plane::check() const {
  std::lock_guard l(inner_->mu);
  return inner_->core.check();
}

std::vector<Event> Plane::events() const {
  std::lock_guard l(inner_->mu);
  inner_->resolve_timings(true);
  // The strings are moved out and the emptied entries cleared below, so an event is handed out
  // once. `dropped` is left alone and keeps counting across calls.
  std::vector<Event> out(std::make_move_iterator(inner_->core.events.begin()),
                         std::make_move_iterator(inner_->core.events.end()));
  inner_->core.events.clear();
  return out;
}

// ---- Verification ---------------------------------------------------------------

Result<std::uint64_t> Plane::verify(WsId id, std::int32_t ordinal) const {
  Inner& in = *inner_;
  const std::size_t d = MVP_TRY(in.device_index(ordinal));
  auto guard = MVP_TRY(in.enter(d));
  std::lock_guard l(in.mu);
  MVP_TRY(in.core.check());
  Ws* w = MVP_TRY(in.core.get(id));
  // A device this set never used has nothing to compare, which counts as zero chunks checked.
  if (!w->devs[d]) return 0;
  std::uint64_t count = 0;
  for (std::uint32_t r = 0; r < w->devs[d]->dregs.size(); ++r) {
    // A region's chunks lie back to back from its offset: chunks of 2 MiB and 4 MiB are looked up
    // at the region's start and 2 MiB after it.
    api::DevicePtr at = w->devs[d]->va + w->layout->regions[r].offset;
    for (const device::Chunk& c : w->devs[d]->dregs[r].chunks) {
      const auto handle = MVP_TRY(device::driver_handle(at));
      // An address with no mapping counts as a mismatch just like a different handle, and both
      // poison the plane. A query that itself fails only returns its error.
      if (!handle || *handle != c.handle)
        return fail(in.core.poison_with(fmt::format("the driver's mapping of region {} disagrees with the books", r)));
      at += c.size;
      ++count;
    }
  }
  return count;
}

// ---- Statistics -----------------------------------------------------------------

PlaneStats Plane::stats() const {
  Inner& in = *inner_;
  std::lock_guard l(in.mu);
  in.resolve_timings(true);
  Core& c = in.core;
  PlaneStats s;
  s.budget = c.host_budget;
  s.used = c.host_used;
  s.fills = c.host_fills;
  s.fill_bytes = c.host_fill_bytes;
  s.fill_ns = c.host_fill_ns;
  s.evictions = c.host_evictions;
  s.evicted_bytes = c.host_evicted_bytes;
  s.register_failed = c.host_register_failed;
  s.trims = c.host_trims;
  s.events_dropped = c.dropped;
  s.poisoned = c.poison;
  // These counters live outside `Core` and are loaded one by one, so they need not describe the
  // same instant.
  s.cached_bytes = in.tally->cached_bytes.load();
  s.direct_bytes = in.tally->direct_bytes.load();
  s.buffered_bytes = in.tally->buffered_bytes.load();
  s.inline_bytes = in.tally->inline_bytes.load();
  s.direct_refused = in.tally->direct_refused.load();
  s.devices.reserve(in.devices.size());
  for (std::size_t d = 0; d < in.devices.size(); ++d) {
    const device::Arena& a = c.arenas[d];
    DevStats ds;
    ds.ordinal = in.devices[d].ordinal;
    ds.uuid = in.devices[d].uuid;
    ds.granularity = in.devices[d].granularity;
    ds.exportable = in.devices[d].exportable;
    ds.budget = a.budget;
    ds.committed = a.committed();
    ds.mapped = a.mapped;
    ds.idle = a.idle_bytes();
    // Comparing first avoids unsigned wrap-around: 10 committed against a budget of 8 gives 2, and
    // 6 against 8 gives 0.
    ds.over_budget_unreleasable = a.committed() > a.budget ? a.committed() - a.budget : 0;
    ds.counters = c.dev_counters[d];
    s.devices.push_back(std::move(ds));
  }
  for (WsId id = 0; id < c.ws.size(); ++id) {
    if (!c.ws[id]) continue;
    Ws& w = *c.ws[id];
    WsStats ws;
    ws.id = id;
    ws.name = w.name;
    ws.nbytes = w.layout->nbytes;
    ws.regions = static_cast<std::uint32_t>(w.layout->regions.size());
    ws.evictions = w.evictions;
    ws.evicted_bytes = w.evicted_bytes;
    struct stat st{};
    // `st_blocks` counts 512-byte units actually allocated, so punched holes are left out, unlike
    // with the file's length. A failed fstat reports 0.
    ws.host_memfd_bytes = ::fstat(w.host->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    for (std::uint32_t r = 0; r < w.hregs.size(); ++r) {
      if (w.hregs[r].state != HState::Resident) continue;
      ws.host_ready_bytes += w.layout->regions[r].nbytes;
      s.ready_bytes += w.layout->regions[r].nbytes;
      if (w.hregs[r].registered) s.registered_bytes += w.layout->regions[r].nbytes;
    }
    for (std::size_t d = 0; d < in.devices.size(); ++d) {
      if (!w.devs[d]) continue;
      std::uint64_t ready = 0;
      for (std::uint32_t r = 0; r < w.devs[d]->dregs.size(); ++r) {
        // Committing first lets a copy that has completed since the last look count as ready. If
        // the event query fails, the region stays Filled and is not counted.
        DReg& dr = w.devs[d]->dregs[r];
        (void)commit(dr);
        if (dr.state == DState::Resident) ready += w.layout->regions[r].nbytes;
        // The span is added once however many leases the region has; a region both leased and held
        // appears in both totals.
        if (dr.leases > 0) s.devices[d].leased_bytes += w.layout->regions[r].span;
        if (dr.holds > 0) s.devices[d].held_bytes += w.layout->regions[r].span;
      }
      // The whole layout counts, mapped or not, because the range is reserved in one piece.
      s.devices[d].reserved_va += w.layout->nbytes;
      ws.devices.emplace_back(in.devices[d].ordinal, ready);
    }
    s.memfd_bytes += ws.host_memfd_bytes;
    s.sets.push_back(std::move(ws));
  }
  for (const auto& [cid, cur] : c.cursors) s.devices[cur.device].reserved_va += cur.ring_nbytes;
  // Tag and region counters stay after their set is closed; such entries are reported with an
  // empty name.
  auto name_of = [&](WsId id) { return id < c.ws.size() && c.ws[id] ? c.ws[id]->name : std::string(); };
  for (const auto& [key, counters] : c.tags)
    s.stages.emplace_back(name_of(std::get<0>(key)), in.devices[std::get<1>(key)].ordinal, std::get<2>(key), counters);
  for (const auto& [key, counters] : c.regions)
    s.regions.emplace_back(name_of(std::get<0>(key)), in.devices[std::get<1>(key)].ordinal, std::get<2>(key),
                           std::get<3>(key), counters);
  return s;
}

}  // namespace morvelin_plane::plane
