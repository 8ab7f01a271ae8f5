// Residency: requests and tickets, the pinned tier's fills, punches and
// budget, device fills, device budgets, eviction, unmapping and drops.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/values/stats.hpp"
#include "plane/plane.hpp"

namespace morvelin_plane::plane {

namespace {

// Keeps the regions of weight sets moving between disk, pinned host memory and device memory while
// holding each tier to a byte budget. Plane::want takes mu, want_host or want_dev makes room by
// evicting lower priorities and starts the fills, and the caller gets a Ticket. The fills end
// later in on_host_filled and on_dev_filled, which take mu themselves, settle the region's state
// and wake Ticket::check through cv. A device fill that meets a running pinned fill is parked and
// resubmitted when that fill ends. Bytes leave through punch_region and unmap_region, which first
// wait for recorded device events.
std::uint64_t round_page(std::uint64_t n) { return (n + layout::kPage - 1) / layout::kPage * layout::kPage; }

// Candidates for eviction, in eviction order: lowest priority first, then
// the later weight set, then the higher region.
struct Candidate {
  std::int64_t priority;
  WsId ws;
  std::uint32_t region;
};
// For example, of (priority 0, set 1, region 5), (0, 2, 1) and (-1, 0, 0), the last goes first,
// then the region of set 2, then that of set 1.
void order(std::vector<Candidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.ws != b.ws) return a.ws > b.ws;
    return a.region > b.region;
  });
}

}  // namespace

// ---- Pinned tier -------------------------------------------------------------------

Result<void> Inner::want_host(WsId id, const std::vector<std::uint32_t>& regions, std::int64_t priority, bool pin) {
  Ws* w = MVP_TRY(core.get(id));
  std::uint64_t need = 0;
  for (std::uint32_t r : regions) {
    HReg& h = w->hregs[r];
    // Priority and pin are written before any eviction. The request's own resident regions then
    // carry this priority, and evict_host, restricted to strictly lower ones, cannot pick them to
    // make room for the rest.
    h.priority = priority;
    h.pin = pin;
    // Filling regions are left out because fill_host has already charged their span to host_used.
    // A failed region gave its span back, so it counts again as missing.
    if (h.state == HState::Absent || h.state == HState::Failed) need += w->layout->regions[r].span;
  }
  if (need > core.host_budget) return fail(Error{Error::BelowFloor{"pinned", need, core.host_budget}});
  // A request for what is already resident only sets priorities and pins,
  // however far over its budget the tier is.
  if (need > 0 && core.host_used + need > core.host_budget) {
    // With a budget of 100, 90 in use and 20 needed, 10 must go. If the tier is already over
    // budget, at 120 in use, the excess is included and 40 must go.
    const std::uint64_t want = core.host_used + need - core.host_budget;
    Trim scratch;
    const std::uint64_t freed = MVP_TRY(evict_host(want, true, priority, scratch));
    if (freed < want) {
      // The comparison keeps the unsigned subtraction from wrapping when the tier is over its
      // budget; the error then reports 0 available.
      const std::uint64_t available = core.host_budget > core.host_used ? core.host_budget - core.host_used : 0;
      return fail(Error{Error::Shortfall{"pinned", need, available, std::move(scratch.blockers)}});
    }
  }
  for (std::uint32_t r : regions) {
    const HState s = w->hregs[r].state;
    if (s == HState::Absent || s == HState::Failed) MVP_TRY(fill_host(id, r));
  }
  return {};
}

// Starts the fill and returns; the result arrives through on_host_filled. The caller holds mu and
// has already made room in the budget, since no budget check happens here.
Result<void> Inner::fill_host(WsId id, std::uint32_t r) {
  Ws* w = MVP_TRY(core.get(id));
  HReg& h = w->hregs[r];
  const layout::Region& reg = w->layout->regions[r];
  if (stopped) return fail(Error{Error::Closed{}});
  // Taking the lock may fail (an interrupted or refused lock call); the
  // region then goes back to what it was so that no ticket waits for a
  // completion that will never come.
  const HState before = h.state;
  std::optional<Error> before_error = std::move(h.error);
  h.state = HState::Filling;
  h.error.reset();
  // The span is charged when the fill starts, not when it ends, so that requests made in the
  // meantime see the space as taken. Each way a fill can fail gives it back.
  core.host_used += reg.span;
  if (!h.locked) {
    auto taken = w->host->lock(r, host::Lock::shared, true);
    if (!taken || !*taken) {
      h.state = before;
      h.error = std::move(before_error);
      core.host_used -= reg.span;
      if (!taken) return fail(std::move(taken).error());
      return fail(Error{Error::Io{fmt::format("OFD lock region {}: not granted", r)}});
    }
    h.locked = true;
  }
  const auto start = std::chrono::steady_clock::now();
  // Asked only once the shared lock is held. A punch needs the exclusive lock, so another process
  // cannot take the bytes away between this answer and their use.
  const bool adopted = w->host->filled(r);
  auto done = [self = shared_from_this(), id, r, adopted, start](Result<void> outcome) mutable {
    RunningFor mark(self.get());
    // Moving self into a local lets go of the reference when this call ends, not when the stored
    // callable is destroyed. Since mark is declared first, it outlives keep.
    auto keep = std::move(self);
    keep->on_host_filled(id, r, adopted, start, std::move(outcome));
  };
  // With nothing to read, the completion still goes through the readers and is not called here:
  // on_host_filled takes mu, which the requesting thread already holds.
  if (adopted || reg.items.empty()) {
    readers->submit(false, [done = std::move(done)]() mutable { done(Result<void>{}); });
    return {};
  }
  // The batch is created with the number of items, and each job below finishes it exactly once,
  // with the result of its own read. An empty item list never gets here.
  auto batch = io::Batch::create(reg.items.size(), std::move(done));
  std::byte* base = w->host->data();
  for (const layout::Item& item : reg.items)
    readers->submit(false, [source = w->source, item, dst = base + item.offset, batch, tally = tally] {
      batch->finish(source->read_item(item, dst, false, *tally));
    });
  return {};
}

void Inner::on_host_filled(WsId id, std::uint32_t r, bool adopted, std::chrono::steady_clock::time_point start,
                           Result<void> outcome) {
  // Copied out under mu so that registration, which can be slow, runs without blocking the plane.
  // The shared pointer keeps the memory alive even if the weight set goes away meanwhile.
  std::shared_ptr<host::HostMem> host;
  std::uint64_t offset = 0, nbytes = 0;
  {
    std::lock_guard l(mu);
    auto w = core.get(id);
    if (!w) {
      cv.notify_all();
      return;
    }
    host = (*w)->host;
    offset = (*w)->layout->regions[r].offset;
    nbytes = (*w)->layout->regions[r].nbytes;
  }
  std::optional<Error> register_error;
  bool registered = false;
  if (outcome) {
    if (!devices.empty() && nbytes > 0) {
      auto guard = enter(0);
      // A failed registration does not fail the fill. The region still becomes resident with
      // registered left false, and the error is only counted and logged as an event.
      auto reg = guard ? host->register_range(offset, round_page(nbytes)) : Result<void>(fail(guard.error()));
      registered = reg.has_value();
      if (!reg) register_error = std::move(reg).error();
    }
    // Reached only after a successful read, because fill_host takes this mark as proof that the
    // bytes are complete and adopts them without reading. The region's state is still Filling, so
    // neither evict_host nor drop_regions will punch it yet.
    host->set_filled(r);
  } else {
    (void)host->lock(r, host::Lock::unlock, false);
  }
  std::unique_lock l(mu);
  // Looked up a second time because mu was free during registration and the weight set may have
  // gone. Waiting tickets are woken in that case too, so that they run their own lookup and return
  // its error.
  auto got = core.get(id);
  if (!got) {
    l.unlock();
    cv.notify_all();
    return;
  }
  Ws* w = *got;
  HReg& h = w->hregs[r];
  const std::uint64_t span = w->layout->regions[r].span;
  const std::uint64_t ns = morvelin_core::stats::nanos_since(start);
  // The list is emptied before the device fills are resubmitted, so each parked device is served
  // once for this fill.
  auto waiters = std::exchange(h.waiters, {});
  if (register_error) {
    ++core.host_register_failed;
    core.event(Event{"register_failed", w->name, r, std::nullopt, nbytes, 0, register_error->display()});
  }
  if (outcome) {
    h.state = HState::Resident;
    h.registered = registered;
    // Adopted bytes were not read by this plane, so they stay out of the fill counters and
    // timings, though the event below records them.
    if (!adopted) {
      ++core.host_fills;
      core.host_fill_bytes += nbytes;
      core.host_fill_ns += ns;
    }
    core.event(Event{"fill_done", w->name, r, std::nullopt, nbytes, ns, adopted ? "pinned<-adopted" : "pinned<-disk"});
  } else {
    h.state = HState::Failed;
    h.error = outcome.error();
    h.locked = false;
    // Gives back what fill_host charged. The minimum keeps the unsigned counter from wrapping
    // below zero.
    core.host_used -= std::min(core.host_used, span);
    core.event(Event{"fill_failed", w->name, r, std::nullopt, nbytes, ns, outcome.error().display()});
  }
  // Runs after the state has left Filling; otherwise submit_dev_fill would park the device again.
  // After a successful fill the copy reads pinned memory, and after a failed one it reads from
  // disk, so a pinned failure does not by itself fail the device.
  for (std::size_t d : waiters) {
    if (auto s = submit_dev_fill(id, d, r); !s) {
      // A parked region was set to Filling, and submit_dev_fill can fail before it changes that.
      // Marking it Failed here lets the waiting ticket return the error instead of sleeping on.
      Ws* again = core.get(id).value_or(nullptr);
      if (again && again->devs[d]) {
        again->devs[d]->dregs[r].state = DState::Failed;
        again->devs[d]->dregs[r].error = s.error();
      }
    }
  }
  l.unlock();
  cv.notify_all();
}

// Returns the bytes freed, which may be less than want; the caller decides whether that is an
// error. Pinned regions are skipped even when unrestricted, and a restricted call takes only
// priorities strictly below bound, so equals never displace each other.
Result<std::uint64_t> Inner::evict_host(std::uint64_t want, bool restricted, std::int64_t bound, Trim& trim) {
  std::vector<Candidate> cands;
  for (WsId id = 0; id < core.ws.size(); ++id) {
    if (!core.ws[id]) continue;
    Ws& w = *core.ws[id];
    for (std::uint32_t r = 0; r < w.hregs.size(); ++r) {
      HReg& h = w.hregs[r];
      if ((h.state != HState::Resident && h.state != HState::Failed) || h.pin) continue;
      if (restricted && !(h.priority < bound)) continue;
      prune(h.events);
      // A reader is a copy job that has not reported back yet, and it has no event to wait for, so
      // the region is named as a blocker. Regions with only events outstanding stay candidates,
      // because punch_region waits for those.
      if (h.readers > 0) trim.blockers.push_back(fmt::format("{}#{}@pinned", w.name, r));
      else cands.push_back({h.priority, id, r});
    }
  }
  order(cands);
  std::uint64_t freed = 0;
  for (const Candidate& c : cands) {
    // Whole regions are taken, so freed can exceed want: with want 10 and spans of 8, two regions
    // go and 16 bytes are freed.
    if (freed >= want) break;
    const auto [punched, bytes] = MVP_TRY(punch_region(c.ws, c.region));
    const std::string& name = core.ws[c.ws]->name;
    if (punched) {
      freed += bytes;
      trim.freed += bytes;
      trim.evicted.emplace_back(name, c.region);
    } else {
      trim.blockers.push_back(fmt::format("{}#{}@pinned (filling elsewhere)", name, c.region));
    }
  }
  return freed;
}

Result<std::pair<bool, std::uint64_t>> Inner::punch_region(WsId id, std::uint32_t r) {
  Ws* w = MVP_TRY(core.get(id));
  HReg& h = w->hregs[r];
  const layout::Region& reg = w->layout->regions[r];
  // Device copies may still be reading this memory after their jobs have reported back. Their end
  // events must pass before the range is unregistered and its bytes are discarded.
  MVP_TRY(sync_all(h.events));
  if (h.registered) {
    std::optional<cuda::CtxGuard> guard;
    if (!devices.empty()) guard.emplace(MVP_TRY(enter(0)));
    MVP_TRY(w->host->unregister(reg.offset));
    h.registered = false;
  }
  // The punch converts this description's shared lock into the exclusive
  // one and lets it go: so it succeeds exactly when no other process holds
  // the region, whether filling it or keeping it resident.
  auto punched = w->host->punch(r, reg.offset, reg.span);
  if (!punched) {
    h.locked = false;
    return fail(std::move(punched).error());
  }
  // False means another process holds the region. That is not an error: the state and the budget
  // charge stay as they were and no bytes count as freed.
  if (!*punched) return std::pair<bool, std::uint64_t>{false, 0};
  h.locked = false;
  const bool was_resident = h.state == HState::Resident;
  h.state = HState::Absent;
  h.error.reset();
  ++w->evictions;
  w->evicted_bytes += reg.span;
  // A failed region returned its span when its fill failed, so only a resident one reduces
  // host_used. For the same reason the result reports 0 bytes for a failed region, and evict_host
  // goes on looking for space.
  if (was_resident) core.host_used -= std::min(core.host_used, reg.span);
  ++core.host_evictions;
  core.host_evicted_bytes += reg.span;
  core.event(Event{"evicted", w->name, r, std::nullopt, reg.span, 0, "pinned"});
  return std::pair<bool, std::uint64_t>{true, was_resident ? reg.span : 0};
}

Result<Trim> Plane::set_pinned_budget(std::uint64_t nbytes) const {
  Inner& in = *inner_;
  std::lock_guard l(in.mu);
  MVP_TRY(in.core.check());
  in.core.host_budget = nbytes;
  Trim t;
  // Unrestricted, so every priority is open to eviction and the bound of 0 is ignored. Falling
  // short is no error here; the excess that remains is reported in over_budget_unreleasable.
  if (in.core.host_used > nbytes) MVP_TRY(in.evict_host(in.core.host_used - nbytes, false, 0, t));
  t.over_budget_unreleasable = in.core.host_used > nbytes ? in.core.host_used - nbytes : 0;
  ++in.core.host_trims;
  in.core.event(Event{"budget", std::nullopt, std::nullopt, std::nullopt, nbytes, 0,
                      fmt::format("pinned; freed {}", t.freed)});
  return t;
}

Result<int> Plane::host_fd(WsId id) const {
  std::lock_guard l(inner_->mu);
  return MVP_TRY(inner_->core.get(id))->host->fd();
}

// ---- Device tier --------------------------------------------------------------------

Result<void> Inner::want_dev(WsId id, std::size_t d, const std::vector<std::uint32_t>& regions,
                             std::int64_t priority, bool pin) {
  Ws* w = MVP_TRY(core.get(id));
  DevWs* dw = MVP_TRY(devws(id, d));
  device::Arena& arena = core.arenas[d];
  std::uint64_t need = 0;
  for (std::uint32_t r : regions) {
    DReg& dr = dw->dregs[r];
    dr.priority = priority;
    dr.pin = pin;
    // Having chunks, not the state, tells whether a region is mapped. A region whose fill failed
    // keeps its chunks, so it needs no new space and is only filled again.
    if (dr.chunks.empty()) need += w->layout->regions[r].span;
  }
  if (arena.budget < need) return fail(Error{Error::BelowFloor{"vram", need, arena.budget}});
  if (need > 0 && need + arena.mapped > arena.budget) {
    // With a budget of 100, 80 mapped and 30 needed, 10 must go. The request's own regions already
    // carry the new priority and so fall outside the restricted eviction.
    const std::uint64_t want = need + arena.mapped - arena.budget;
    Trim scratch;
    const std::uint64_t freed = MVP_TRY(evict_dev(d, want, true, priority, scratch));
    if (freed < want) {
      const std::uint64_t available = arena.budget > arena.mapped ? arena.budget - arena.mapped : 0;
      return fail(Error{Error::Shortfall{"vram", need, available, std::move(scratch.blockers)}});
    }
  }
  for (std::uint32_t r : regions) {
    DReg& dr = dw->dregs[r];
    const layout::Region& reg = w->layout->regions[r];
    if (dr.chunks.empty()) {
      auto chunks = MVP_TRY(arena.take(arena.chunk_sizes(reg.span)));
      if (auto m = device::map_span(dw->va + reg.offset, chunks, devices[d].dev); !m) {
        // After a poisoned mapping the whole plane is marked and the chunks are not reused. After
        // another failure they return to the idle pool, and the region stays without chunks.
        if (auto* p = std::get_if<Error::Poisoned>(&m.error().kind)) return fail(core.poison_with(p->reason));
        arena.put_idle(chunks);
        return fail(std::move(m).error());
      }
      arena.mapped += reg.span;
      dr.chunks = std::move(chunks);
    }
    // Settles a copy that has finished since the last look. Only absent and failed regions are
    // then submitted, so a fill under way or already complete is not started twice.
    MVP_TRY(commit(dr));
    if (dr.state == DState::Absent || dr.state == DState::Failed) MVP_TRY(submit_dev_fill(id, d, r));
  }
  return {};
}

Result<void> Inner::submit_dev_fill(WsId id, std::size_t d, std::uint32_t r) {
  Ws* w = MVP_TRY(core.get(id));
  if (!w->devs[d]) return fail(Error{Error::Closed{}});
  HReg& h = w->hregs[r];
  DReg& dr = w->devs[d]->dregs[r];
  const layout::Region& reg = w->layout->regions[r];
  dr.end.reset();
  dr.error.reset();
  if (h.state == HState::Filling) {
    // The device waits for the pinned copy instead of reading the same bytes from disk.
    // on_host_filled calls this method again for each parked device.
    h.waiters.push_back(d);
    dr.state = DState::Filling;
    return {};
  }
  const bool from_pinned = h.state == HState::Resident;
  device::CopyJob job;
  if (from_pinned) {
    job.src = device::PinnedSrc{w->host->data() + reg.offset};
    // Counted before the job is handed over, so that evict_host and drop_regions leave the source
    // bytes alone. on_dev_filled takes the count back, or the failure branch below does if the job
    // is refused.
    ++h.readers;
  } else {
    job.src = device::DiskSrc{reg.items, w->source};
  }
  dr.state = DState::Filling;
  job.at = reg.offset;
  job.dst = w->devs[d]->va + reg.offset;
  job.len = reg.nbytes;
  job.on_done = [self = shared_from_this(), id, d, r, from_pinned, len = reg.nbytes](Result<device::Copied> c) mutable {
    RunningFor mark(self.get());
    auto keep = std::move(self);
    keep->on_dev_filled(id, d, r, from_pinned, len, std::move(c));
  };
  auto& movers = devices[d].movers;
  // Spreads jobs over the movers in turn: with three movers, counter values 3, 4 and 5 pick movers
  // 0, 1 and 2.
  const std::uint64_t pick = devices[d].next_mover->fetch_add(1) % movers.size();
  if (auto s = movers[pick].submit(std::move(job)); !s) {
    if (from_pinned) --h.readers;
    dr.state = DState::Failed;
    dr.error = s.error();
    return fail(std::move(s).error());
  }
  return {};
}

void Inner::on_dev_filled(WsId id, std::size_t d, std::uint32_t r, bool from_pinned, std::uint64_t len,
                          Result<device::Copied> outcome) {
  {
    std::lock_guard l(mu);
    if (auto got = core.get(id)) {
      Ws* w = *got;
      HReg& h = w->hregs[r];
      if (from_pinned) {
        --h.readers;
        if (outcome) {
          prune(h.events);
          // The reader count is replaced by the copy's end event under the same lock, so the
          // pinned bytes stay protected until the device has finished reading them.
          h.events.push_back(outcome->end);
        }
      }
      if (w->devs[d]) {
        DReg& dr = w->devs[d]->dregs[r];
        if (outcome) {
          // Filled means the copy has been issued, not that it has ended on the device. The end
          // event kept here is what commit, unmap_region and Ticket::check go by.
          dr.state = DState::Filled;
          dr.end = outcome->end;
          ++core.dev_counters[d].copies;
          core.timings.push_back(Timing{Timing::Kind::copy, from_pinned, outcome->start, outcome->end, d, len, id, r, {}});
        } else {
          dr.state = DState::Failed;
          dr.error = outcome.error();
          core.event(Event{"fill_failed", w->name, r, devices[d].ordinal, len, 0, outcome.error().display()});
        }
      }
    }
  }
  cv.notify_all();
}

Result<std::uint64_t> Inner::evict_dev(std::size_t d, std::uint64_t want, bool restricted, std::int64_t bound,
                                       Trim& trim) {
  std::vector<Candidate> seen;
  for (WsId id = 0; id < core.ws.size(); ++id) {
    if (!core.ws[id] || !core.ws[id]->devs[d]) continue;
    auto& dregs = core.ws[id]->devs[d]->dregs;
    for (std::uint32_t r = 0; r < dregs.size(); ++r) {
      const DReg& dr = dregs[r];
      if (dr.chunks.empty() || dr.pin || (restricted && !(dr.priority < bound))) continue;
      seen.push_back({dr.priority, id, r});
    }
  }
  // Settle finished copies first, so that a failing query leaves nothing
  // half evicted.
  for (const Candidate& c : seen) MVP_TRY(commit(core.ws[c.ws]->devs[d]->dregs[c.region]));
  std::vector<Candidate> cands;
  for (const Candidate& c : seen) {
    const DReg& dr = core.ws[c.ws]->devs[d]->dregs[c.region];
    // Leases, holds and running fills block eviction. A region that is merely Filled does not,
    // because unmap_region waits for its copy to end.
    if (dr.leases > 0 || dr.holds > 0 || dr.state == DState::Filling)
      trim.blockers.push_back(fmt::format("{}#{}@dev{}", core.ws[c.ws]->name, c.region, devices[d].ordinal));
    else cands.push_back(c);
  }
  order(cands);
  std::uint64_t freed = 0;
  for (const Candidate& c : cands) {
    if (freed >= want) break;
    freed += MVP_TRY(unmap_region(c.ws, d, c.region, true));
    trim.evicted.emplace_back(core.ws[c.ws]->name, c.region);
  }
  return freed;
}

// Does not look at leases, holds or running fills; evict_dev and drop_regions rule those out
// first. The chunks go to the arena's idle pool, so mapped falls at once, but the memory is
// released only by a later trim.
Result<std::uint64_t> Inner::unmap_region(WsId id, std::size_t d, std::uint32_t r, bool eviction) {
  Ws* w = MVP_TRY(core.get(id));
  if (!w->devs[d]) {
    std::fputs("morvelin-plane: mapped region has a device reservation\n", stderr);
    std::abort();
  }
  DevWs& dw = *w->devs[d];
  DReg& dr = dw.dregs[r];
  const layout::Region& reg = w->layout->regions[r];
  // Both the copy that writes this region and the recorded uses of it must end before the
  // addresses are unmapped. If a wait fails, the mapping and the books are still untouched.
  if (dr.state == DState::Filled && dr.end) MVP_TRY(dr.end->sync());
  MVP_TRY(sync_all(dr.events));
  ++dw.unmaps;
  if (auto u = device::unmap_span(dw.va + reg.offset, reg.span); !u)
    return fail(core.poison_with(fmt::format("unmap of {}#{} failed: {}", w->name, r, u.error().display())));
  auto chunks = std::exchange(dr.chunks, {});
  dr.state = DState::Absent;
  dr.end.reset();
  dr.error.reset();
  core.arenas[d].mapped -= std::min(core.arenas[d].mapped, reg.span);
  core.arenas[d].put_idle(chunks);
  if (eviction) {
    ++w->evictions;
    w->evicted_bytes += reg.span;
    ++core.dev_counters[d].evictions;
    core.dev_counters[d].evicted_bytes += reg.span;
    core.event(Event{"evicted", w->name, r, devices[d].ordinal, reg.span, 0, ""});
  }
  return reg.span;
}

Result<Trim> Plane::set_vram_budget(std::int32_t ordinal, std::uint64_t nbytes) const {
  Inner& in = *inner_;
  const std::size_t d = MVP_TRY(in.device_index(ordinal));
  auto guard = MVP_TRY(in.enter(d));
  std::lock_guard l(in.mu);
  MVP_TRY(in.core.check());
  device::Arena& arena = in.core.arenas[d];
  arena.budget = nbytes;
  Trim t;
  // Idle chunks go first, since releasing them costs no resident region. Only if the arena is
  // still over budget are regions evicted.
  t.freed += MVP_TRY(arena.trim());
  if (arena.committed() > arena.budget) {
    MVP_TRY(in.evict_dev(d, arena.committed() - arena.budget, false, 0, t));
    // Eviction only moved chunks to the idle pool, so a second trim is needed to release them.
    // t.freed adds up the trims alone; evict_dev does not touch it, so nothing is counted twice.
    t.freed += MVP_TRY(arena.trim());
  }
  t.over_budget_unreleasable = arena.committed() > arena.budget ? arena.committed() - arena.budget : 0;
  ++in.core.dev_counters[d].trims;
  in.core.event(Event{"budget", std::nullopt, std::nullopt, ordinal, nbytes, 0, fmt::format("vram; freed {}", t.freed)});
  return t;
}

Result<std::uint64_t> Plane::drop_regions(WsId id, std::optional<std::int32_t> tier,
                                          std::optional<std::vector<std::uint32_t>> list) const {
  Inner& in = *inner_;
  std::lock_guard l(in.mu);
  MVP_TRY(in.core.check());
  const auto regions = MVP_TRY(in.regions_or_all(id, list));
  // The tier is looked at only once the plane's health and the region list
  // have passed; the context is restored before the books are unlocked.
  std::optional<std::size_t> d;
  std::optional<cuda::CtxGuard> guard;
  if (tier) {
    d = MVP_TRY(in.device_index(*tier));
    guard.emplace(MVP_TRY(in.enter(*d)));
  }
  std::uint64_t freed = 0;
  for (std::uint32_t r : regions) {
    Ws* w = MVP_TRY(in.core.get(id));
    if (d) {
      if (!w->devs[*d]) continue;
      DReg& dr = w->devs[*d]->dregs[r];
      // The pin is cleared even if the region is unmapped or the drop is then refused. A refusal
      // ends the loop, and regions earlier in the list stay dropped.
      dr.pin = false;
      if (dr.chunks.empty()) continue;
      if (dr.leases > 0 || dr.holds > 0 || dr.state == DState::Filling) {
        std::uint64_t pending = 0;
        for (const auto& e : dr.events) {
          auto done = e->done();
          // An event whose query fails counts as pending, since it is not known to have finished.
          if (!done || !*done) ++pending;
        }
        return fail(Error{Error::LeaseViolation{"drop", std::uint64_t{dr.leases} + dr.holds, pending,
                                                fmt::format("region {} on device {}", r, *tier)}});
      }
      freed += MVP_TRY(in.unmap_region(id, *d, r, true));
    } else {
      HReg& h = w->hregs[r];
      h.pin = false;
      if (h.readers > 0 || h.state == HState::Filling)
        return fail(Error{Error::LeaseViolation{"drop", h.readers, 0, fmt::format("pinned region {}", r)}});
      if (h.state == HState::Absent) continue;
      // A region that another process holds adds 0 and stays; the drop carries on with the next
      // one without an error.
      freed += MVP_TRY(in.punch_region(id, r)).second;
    }
  }
  if (d) MVP_TRY(in.core.arenas[*d].trim());
  return freed;
}

// ---- Requests and tickets ------------------------------------------------------------

Result<Ticket> Plane::want(WsId id, std::optional<std::int32_t> tier, std::optional<std::vector<std::uint32_t>> list,
                           std::int64_t priority, bool pin) const {
  Inner& in = *inner_;
  std::lock_guard l(in.mu);
  MVP_TRY(in.core.check());
  auto regions = MVP_TRY(in.regions_or_all(id, list));
  if (tier) {
    const std::size_t d = MVP_TRY(in.device_index(*tier));
    auto guard = MVP_TRY(in.enter(d));
    MVP_TRY(in.want_dev(id, d, regions, priority, pin));
  } else {
    MVP_TRY(in.want_host(id, regions, priority, pin));
  }
  return Ticket(std::move(regions), tier, inner_, id);
}

Result<std::vector<Ticket>> Plane::replicate(WsId id, const std::vector<std::int32_t>& ordinals,
                                             std::optional<std::vector<std::uint32_t>> list, std::int64_t priority,
                                             bool pin) const {
  std::vector<Ticket> out;
  {
    Inner& in = *inner_;
    // Held only for the pinned request: want takes mu itself, so the lock must be gone before the
    // loop. The pinned fills start first so that the device fills can wait for them and copy from
    // pinned memory.
    std::lock_guard l(in.mu);
    auto regions = MVP_TRY(in.regions_or_all(id, list));
    // A pinned tier too small for the set is no failure here: device fills
    // of regions it does not hold read from disk.
    if (in.want_host(id, regions, priority, pin)) out.emplace_back(std::move(regions), std::nullopt, inner_, id);
  }
  // Device failures, unlike the pinned one, end the call with an error. Fills already started for
  // earlier devices keep running, but their tickets are not returned.
  for (std::int32_t ordinal : ordinals) out.push_back(MVP_TRY(want(id, ordinal, list, priority, pin)));
  return out;
}

Result<void> Plane::prioritise(WsId id, std::optional<std::int32_t> tier,
                               std::optional<std::vector<std::uint32_t>> list, std::int64_t priority,
                               std::optional<bool> pin) const {
  Inner& in = *inner_;
  std::lock_guard l(in.mu);
  MVP_TRY(in.core.check());
  const auto regions = MVP_TRY(in.regions_or_all(id, list));
  std::optional<std::size_t> d;
  if (tier) d = MVP_TRY(in.device_index(*tier));
  Ws* w = MVP_TRY(in.core.get(id));
  for (std::uint32_t r : regions) {
    if (d) {
      if (!w->devs[*d]) continue;
      w->devs[*d]->dregs[r].priority = priority;
      // Without a value for pin, the present pins stay as they are. Nothing is filled or evicted
      // here; the new values count at the next eviction.
      if (pin) w->devs[*d]->dregs[r].pin = *pin;
    } else {
      w->hregs[r].priority = priority;
      if (pin) w->hregs[r].pin = *pin;
    }
  }
  return {};
}

Result<void> Ticket::wait() const {
  MVP_TRY(check(true));
  return {};
}

Result<bool> Ticket::check(bool wait) const {
  Inner& in = *plane_;
  std::unique_lock l(in.mu);
  for (;;) {
    // Looked up on each pass, because waiting on cv releases mu and the weight set may be gone
    // afterwards. The pending list is rebuilt for the same reason.
    Ws* w = MVP_TRY(in.core.get(ws_));
    if (regions_.empty()) return true;
    bool filling = false;
    std::vector<std::shared_ptr<Ev>> pending;
    // The first region in ticket order whose fill failed or whose bytes left
    // decides at once: the caller hears of it without waiting for the other
    // fills of the ticket, which keep running.
    if (tier_) {
      const std::size_t d = MVP_TRY(in.device_index(*tier_));
      if (!w->devs[d]) return fail(Error{Error::Closed{}});
      for (std::uint32_t r : regions_) {
        DReg& dr = w->devs[d]->dregs[r];
        switch (dr.state) {
          case DState::Filled:
            MVP_TRY(commit(dr));
            // commit moves a finished copy out of Filled, so what is still Filled has an end event
            // left to wait for.
            if (dr.state == DState::Filled) pending.push_back(dr.end);
            break;
          case DState::Failed: return fail(*dr.error);
          case DState::Absent: return invalid(fmt::format("region {} was evicted", r));
          case DState::Filling: filling = true; break;
          case DState::Resident: break;
        }
      }
    } else {
      for (std::uint32_t r : regions_) {
        const HReg& h = w->hregs[r];
        switch (h.state) {
          case HState::Failed: return fail(*h.error);
          case HState::Absent: return invalid(fmt::format("region {} left the pinned tier", r));
          case HState::Filling: filling = true; break;
          case HState::Resident: break;
        }
      }
    }
    // Polling reports true only when no fill is running and no copy is still pending on the
    // device. For the pinned tier pending stays empty, so the states alone decide.
    if (!wait) return !filling && pending.empty();
    if (filling) {
      in.cv.wait(l);
      continue;
    }
    // mu is released before the device waits so that completions and other requests can go on. The
    // shared pointers keep the events alive even if their regions are unmapped meanwhile.
    l.unlock();
    for (const auto& e : pending) MVP_TRY(e->sync());
    return true;
  }
}

}  // namespace morvelin_plane::plane
