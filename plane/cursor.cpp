// Streaming cursors: regions copied ahead into a device ring in schedule
// order, leased to the consumer, and reused only after the consumer's
// release events.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/values/stats.hpp"
#include "plane/plane.hpp"

namespace morvelin_plane::plane {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

// Both ranges are half-open, so places that merely touch, such as [0, 4096) and [4096, 8192), do
// not overlap.
bool overlaps(const Place& p, std::uint64_t offset, std::uint64_t len) {
  return p.offset < offset + len && offset < p.offset + p.len;
}

}  // namespace

// Takes no lock, like the other `Inner` methods here except `on_ring_copied`: the caller holds
// `mu`. The pointer must be looked up again after any wait, since another thread may have finished
// the cursor meanwhile.
Result<Cur*> Inner::cursor(std::uint64_t id) {
  auto it = core.cursors.find(id);
  if (it == core.cursors.end()) return fail(Error{Error::Closed{}});
  return &it->second;
}

// Splits the order into regions already on the device and regions to stream, sizes and maps a ring
// for the latter, then registers the cursor and starts the first copies. Room is made before
// anything is reserved, and holds are taken only once the ring is mapped.
Result<Cursor> Plane::stream(WsId id, std::int32_t ordinal, std::vector<std::uint32_t> order, std::uint32_t window,
                             std::uint32_t repeat, std::int64_t priority, std::string tag,
                             std::optional<std::uint64_t> ring_bytes) const {
  Inner& in = *inner_;
  if (order.empty() || window == 0) return invalid("stream needs a non-empty order and window >= 1");
  const std::size_t d = MVP_TRY(in.device_index(ordinal));
  auto guard = MVP_TRY(in.enter(d));
  std::lock_guard l(in.mu);
  Ws* w = MVP_TRY(in.core.get(id));
  const auto count = w->layout->regions.size();
  for (std::uint32_t r : order)
    if (r >= count) return invalid(fmt::format("region {} of {}", r, count));
  DevWs* dw = MVP_TRY(in.devws(id, d));
  Cur c;
  c.tag = std::move(tag);
  c.device = d;
  c.ws = id;
  c.window = window;
  for (std::uint32_t r : order) {
    const DReg& dr = dw->dregs[r];
    const bool home = !dr.chunks.empty() &&
                      (dr.state == DState::Filling || dr.state == DState::Filled || dr.state == DState::Resident);
    c.home.push_back(home);
    // The slot is the number of streamed entries seen so far; for a home entry it is a filler that
    // is never read. The order home, B, C, home gives slots 0, 0, 1, 2.
    c.slot_of.push_back(c.streamed.size());
    if (!home) {
      c.streamed.push_back(r);
      const std::uint64_t n = w->layout->regions[r].nbytes;
      // Rounds up to whole pages with a minimum of one, so even an empty region occupies a place
      // of its own in the ring.
      c.sizes.push_back(std::max<std::uint64_t>(layout::kPage, (n + layout::kPage - 1) / layout::kPage * layout::kPage));
    }
  }
  const std::uint64_t n = order.size(), m = c.streamed.size();
  c.order = std::move(order);
  // `limit` counts positions in the order, `seqs` counts ring copies; a repeat of 0 means endless.
  // Three repeats of four entries, two of them streamed, give 12 and 6. With nothing streamed
  // `seqs` is 0, which also keeps `pump` from dividing by zero.
  c.limit = repeat == 0 ? kMax : sat_mul(repeat, n);
  c.seqs = m == 0 ? 0 : repeat == 0 ? kMax : sat_mul(repeat, m);
  std::uint64_t ring = 0;
  if (m > 0) {
    const std::uint64_t largest = *std::max_element(c.sizes.begin(), c.sizes.end());
    // A caller may ask for less than a full window, down to the largest region; free ring bytes
    // then bound the copying ahead before the window does.
    const std::uint64_t requested = ring_bytes ? *ring_bytes : sat_mul(window, largest);
    if (requested < largest)
      return invalid(fmt::format("a {}-byte ring cannot hold the largest streamed region ({} bytes)", requested, largest));
    // Catches the saturated product as well as a caller's huge size before the rounding below
    // could wrap.
    if (requested > kMax - (device::kUnit - 1)) return invalid("ring size overflows");
    ring = (requested + device::kUnit - 1) / device::kUnit * device::kUnit;
  }
  device::Arena& arena = in.core.arenas[d];
  // Idle chunks count as room: taking the ring's chunks releases them as
  // needed, and no eviction can free them.
  const std::uint64_t held = arena.committed() - arena.idle_bytes();
  // Not even an otherwise empty device could hold this ring, so eviction is not tried.
  if (ring > arena.budget) return fail(Error{Error::BelowFloor{"vram", ring, arena.budget}});
  if (ring + held > arena.budget) {
    // With a budget of 100 MiB, 90 held and a ring of 20, eviction must free 10.
    const std::uint64_t excess = ring + held - arena.budget;
    Trim scratch;
    const std::uint64_t freed = MVP_TRY(in.evict_dev(d, excess, true, priority, scratch));
    if (freed < excess) {
      // Counted afresh, because an eviction that fell short may still have freed something.
      const std::uint64_t now = arena.committed() - arena.idle_bytes();
      const std::uint64_t available = arena.budget > now ? arena.budget - now : 0;
      return fail(Error{Error::Shortfall{"vram", ring, available, std::move(scratch.blockers)}});
    }
  }
  if (ring > 0) {
    const api::DevicePtr va = MVP_TRY(device::reserve_va(ring));
    auto chunks = arena.take(arena.chunk_sizes(ring));
    if (!chunks) {
      (void)device::free_va(va, ring);
      return fail(std::move(chunks).error());
    }
    if (auto mapped = device::map_span(va, *chunks, in.devices[d].dev); !mapped) {
      (void)device::free_va(va, ring);
      // After a failed rollback some chunks may still be mapped, so they are not returned to the
      // pool for reuse.
      if (auto* p = std::get_if<Error::Poisoned>(&mapped.error().kind)) return fail(in.core.poison_with(p->reason));
      arena.put_idle(*chunks);
      return fail(std::move(mapped).error());
    }
    // The chunks the arena took already count in its committed bytes.
    c.chunks = std::move(*chunks);
    c.ring_ptr = va;
    c.ring_nbytes = ring;
  }
  // One hold per entry, not per region: a region listed twice gets two, and `finish` walks the
  // same order to give back as many.
  for (std::size_t j = 0; j < c.order.size(); ++j)
    if (c.home[j]) ++dw->dregs[c.order[j]].holds;
  const std::uint64_t cid = in.core.next_cursor++;
  // Cursors take the device's movers in turn, and `pump` sends all copies of one cursor to the
  // same mover.
  c.mover = in.devices[d].next_mover->fetch_add(1) % in.devices[d].movers.size();
  Cursor out(c.home, inner_, cid, c.ring_ptr, c.ring_nbytes, window);
  // The cursor must be in the table before `pump` runs, since `pump` and the copy callbacks find
  // it by id.
  in.core.cursors.emplace(cid, std::move(c));
  MVP_TRY(in.pump(cid));
  return out;
}

// Submits copies in schedule order until the window, the ring or the schedule is used up. It never
// waits for space; `hand_on` calls it again whenever a place is given back.
Result<void> Inner::pump(std::uint64_t id) {
  Cur* c = MVP_TRY(cursor(id));
  if (c->orphaned) return {};
  const std::uint64_t m = c->streamed.size();
  // Counts copies submitted but not yet retired. With a window of 3, 2 retired and 5 submitted,
  // sequences 2, 3 and 4 are outstanding and nothing more starts.
  while (c->next_submit < c->seqs && c->next_submit - c->retired < c->window) {
    const std::uint64_t s = c->next_submit;
    const std::uint64_t len = c->sizes[s % m];
    // A region is never split across the ring's end. In a 10-page ring with the head at 8, two
    // pages still fit exactly, while three start over at 0 and leave the tail unused.
    const std::uint64_t offset = c->head + len > c->ring_nbytes ? 0 : c->head;
    if (std::any_of(c->places.begin(), c->places.end(),
                    [&](const Place& p) { return p.in_use && overlaps(p, offset, len); }))
      break;  // full until the consumer releases
    Ws* w = MVP_TRY(core.get(c->ws));
    std::vector<std::shared_ptr<Ev>> waits;
    // Released places under the new bytes leave the books, and their events become this copy's
    // waits. Places elsewhere keep their events for a later copy or for `finish`.
    std::erase_if(c->places, [&](const Place& p) {
      if (!overlaps(p, offset, len)) return false;
      if (p.event) waits.push_back(p.event);
      return true;
    });
    c->places.push_back(Place{true, nullptr, s, offset, len});
    c->head = offset + len;
    c->next_submit = s + 1;
    ++c->in_flight;
    const std::uint32_t region = c->streamed[s % m];
    const layout::Region& reg = w->layout->regions[region];
    HReg& h = w->hregs[region];
    // The choice is captured for the callback, so that `readers` is lowered exactly when it was
    // raised, whatever the host state has become by then.
    const bool from_pinned = h.state == HState::Resident;
    device::CopyJob job;
    // The mover's stream waits for the consumers' release events of the
    // bytes it overwrites: a ring byte is never written before its release.
    job.waits = std::move(waits);
    if (from_pinned) {
      job.src = device::PinnedSrc{w->host->data() + reg.offset};
      ++h.readers;
    } else {
      job.src = device::DiskSrc{reg.items, w->source};
    }
    job.at = reg.offset;
    job.dst = c->ring_ptr + offset;
    job.len = reg.nbytes;
    // The callback owns a reference to the plane and carries the cursor's id instead of a pointer,
    // so it looks the cursor up afresh under the lock.
    job.on_done = [self = shared_from_this(), id, s, from_pinned, ws = c->ws, region, d = c->device,
                   n = reg.nbytes](Result<device::Copied> r) mutable {
      // Locals are destroyed in reverse order, so `keep` lets go of the plane while `mark` still
      // exists, even if that was the last reference.
      RunningFor mark(self.get());
      auto keep = std::move(self);
      keep->on_ring_copied(id, s, from_pinned, ws, region, d, n, std::move(r));
    };
    // A refused copy does not fail the pump. Its error is stored as the outcome of `s`, and
    // `acquire` reports it if that position is asked for.
    if (auto sent = devices[c->device].movers[c->mover].submit(std::move(job)); !sent) {
      if (from_pinned) --h.readers;
      --c->in_flight;
      c->filled.insert_or_assign(s, fail(std::move(sent).error()));
    }
  }
  return {};
}

void Inner::on_ring_copied(std::uint64_t id, std::uint64_t s, bool from_pinned, WsId ws, std::uint32_t region,
                           std::size_t d, std::uint64_t len, Result<device::Copied> outcome) {
  {
    std::lock_guard l(mu);
    // The host side is settled first and without regard to the cursor. The end event is recorded
    // with the region because the device may still be reading the host bytes.
    if (from_pinned) {
      if (auto w = core.get(ws)) {
        HReg& h = (*w)->hregs[region];
        --h.readers;
        if (outcome) {
          prune(h.events);
          h.events.push_back(outcome->end);
        }
      }
    }
    if (auto c = cursor(id)) {
      Cur& cur = **c;
      if (outcome) {
        ++core.dev_counters[d].copies;
        core.tag(ws, d, cur.tag).streamed_bytes += len;
        core.timings.push_back(Timing{Timing::Kind::copy, from_pinned, outcome->start, outcome->end, d, len, ws, region, {}});
      }
      --cur.in_flight;
      cur.filled.insert_or_assign(s, outcome ? Result<std::shared_ptr<Ev>>(outcome->end)
                                             : Result<std::shared_ptr<Ev>>(fail(outcome.error())));
      // Comes after the count and the outcome are stored: `reap` needs the count at zero, and
      // `finish` waits on the stored event.
      reap(id);
    }
  }
  // Wakes both an `acquire` waiting for this outcome and a `close` waiting for the last copy.
  cv.notify_all();
}

// Gives a place back and opens one slot in the window. The event has to be attached before `pump`
// runs, since that is where it becomes a wait; a null event means there is nothing to wait for.
Result<void> Inner::hand_on(std::uint64_t id, std::uint64_t seq, std::shared_ptr<Ev> event) {
  Cur* c = MVP_TRY(cursor(id));
  for (Place& p : c->places)
    if (p.seq == seq && p.in_use) {
      p.in_use = false;
      p.event = std::move(event);
      break;
    }
  ++c->retired;
  return pump(id);
}

Result<void> Inner::release_ring(std::uint64_t id, std::uint64_t seq, std::shared_ptr<Ev> event) {
  Cur* c = MVP_TRY(cursor(id));
  --c->live_leases;
  MVP_TRY(hand_on(id, seq, std::move(event)));
  reap(id);
  return {};
}

// Runs after each drop of a lease, view or copy count, so whichever falls last finishes the
// orphaned cursor.
void Inner::reap(std::uint64_t id) {
  auto c = cursor(id);
  if (!c || !(*c)->orphaned || (*c)->live_leases > 0 || (*c)->ring_views > 0 || (*c)->in_flight > 0) return;
  if (auto f = finish(id); !f)
    (void)core.poison_with(fmt::format("closing a dropped cursor failed: {}", f.error().display()));
}

Result<void> Inner::finish(std::uint64_t id) {
  Cur* c = MVP_TRY(cursor(id));
  auto guard = MVP_TRY(enter(c->device));
  // Every copy and consumer that may still touch the ring must be done
  // before it is unmapped; while a wait fails the cursor stays in the table
  // so that its ring and holds are not stranded.
  for (auto& [seq, outcome] : c->filled)
    if (outcome) MVP_TRY((*outcome)->sync());
  for (const Place& p : c->places)
    if (p.event) MVP_TRY(p.event->sync());
  // From here on the cursor is gone from the table, and `done` carries what is left to undo. The
  // ring is unmapped before its chunks go idle and before its address range is freed.
  Cur done = std::move(core.cursors.extract(id).mapped());
  device::Arena& arena = core.arenas[done.device];
  if (done.ring_nbytes > 0) {
    if (auto u = device::unmap_span(done.ring_ptr, done.ring_nbytes); !u)
      return fail(core.poison_with(fmt::format("ring unmap failed: {}", u.error().display())));
    arena.put_idle(done.chunks);
    MVP_TRY(device::free_va(done.ring_ptr, done.ring_nbytes));
  }
  if (auto w = core.get(done.ws); w && (*w)->devs[done.device])
    for (std::size_t j = 0; j < done.order.size(); ++j)
      if (done.home[j]) --(*w)->devs[done.device]->dregs[done.order[j]].holds;
  // The ring's chunks have just gone idle, so a budget lowered in the meantime can be met now.
  MVP_TRY(arena.trim());
  return {};
}

Result<RingView> Inner::ring_view(std::uint64_t id) {
  Cur* c = MVP_TRY(cursor(id));
  ++c->ring_views;
  return RingView(shared_from_this(), id, c->ring_ptr, c->ring_nbytes, devices[c->device].ordinal);
}

RingView::~RingView() {
  if (!plane_) return;
  std::lock_guard l(plane_->mu);
  if (auto c = plane_->cursor(cursor_)) {
    --(*c)->ring_views;
    plane_->reap(cursor_);
  }
}

Result<RingView> Cursor::ring_view() const {
  std::lock_guard l(plane_->mu);
  return plane_->ring_view(id_);
}

std::uint64_t Cursor::position() const {
  std::lock_guard l(plane_->mu);
  auto c = plane_->cursor(id_);
  return c ? (*c)->position : 0;
}

std::uint64_t Cursor::passes() const {
  std::lock_guard l(plane_->mu);
  auto c = plane_->cursor(id_);
  // The order is never empty, as `stream` refuses that. Position 9 in an order of four means two
  // full passes.
  return c ? (*c)->position / (*c)->order.size() : 0;
}

Result<void> Cursor::close() {
  Inner& in = *plane_;
  std::unique_lock l(in.mu);
  for (;;) {
    auto c = in.cursor(id_);
    // A cursor already gone counts as closed, so closing twice succeeds.
    if (!c) return {};
    const std::uint64_t live = std::uint64_t{(*c)->live_leases} + (*c)->ring_views;
    // Leases and views are refused rather than waited for, because the calling thread may be the
    // one holding them.
    if (live > 0) return fail(Error{Error::LeaseViolation{"close cursor", live, 0, "streamed leases or ring views"}});
    if ((*c)->in_flight == 0) break;
    in.cv.wait(l);
  }
  MVP_TRY(in.finish(id_));
  l.unlock();
  // Other threads waiting on this cursor wake, fail to find it and return Closed.
  in.cv.notify_all();
  return {};
}

Cursor::~Cursor() {
  if (!plane_) return;
  auto closed = close();
  if (closed) return;
  std::lock_guard l(plane_->mu);
  // `close` gave up the lock, so the cursor has to be looked up again. Marking it orphaned stops
  // further copies and leaves the finishing to `reap`.
  auto c = plane_->cursor(id_);
  if (!c) return;
  (*c)->orphaned = true;
  // Anything but live leases or views: nobody is left to retry the close.
  if (!std::holds_alternative<Error::LeaseViolation>(closed.error().kind))
    (void)plane_->core.poison_with(fmt::format("closing a dropped cursor failed: {}", closed.error().display()));
}

// Looks for the region's next use, gives up the streamed places it passes over, then leases either
// the device copy or the ring bytes. A region not found ahead gets an ordinary held lease and the
// position stays put.
Result<Lease> Cursor::acquire(std::uint32_t region, api::Stream stream) {
  Inner& in = *plane_;
  std::size_t d = 0;
  {
    std::lock_guard l(in.mu);
    // Read under a short lock of its own, because the context is entered before the main lock is
    // taken, as in `stream`.
    d = MVP_TRY(in.cursor(id_))->device;
  }
  auto guard = MVP_TRY(in.enter(d));
  std::unique_lock l(in.mu);
  MVP_TRY(in.core.check());
  Cur* c = MVP_TRY(in.cursor(id_));
  const std::uint64_t n = c->order.size(), m = c->streamed.size();
  // Looks at most one pass ahead and never beyond the limit. With four entries, position 6 and
  // limit 12, positions 6 to 9 are searched.
  const std::uint64_t end = std::min(c->position > kMax - n ? kMax : c->position + n, c->limit);
  std::optional<std::uint64_t> found;
  for (std::uint64_t k = c->position; k < end; ++k)
    if (c->order[k % n] == region) {
      found = k;
      break;
    }
  const std::string tag = c->tag;
  const WsId ws = c->ws;
  // Home and demand leases are taken under the same lock and context.
  if (!found) return in.acquire_held(l, ws, d, region, stream, tag, std::nullopt);
  const std::uint64_t k = *found;
  // Turns a position into its copy sequence: finished passes times streamed entries, plus the
  // slot. With n = 4, m = 2 and slots 0, 0, 1, 2, position 6 gives 1 * 2 + 1 = 3.
  auto seq_of = [&](std::uint64_t p) { return (p / n) * m + c->slot_of[p % n]; };
  for (std::uint64_t p = c->position; p < k; ++p) {
    if (!c->home[p % n]) {
      const std::uint64_t s = seq_of(p);
      // A copy already submitted cannot be recalled, so its outcome is awaited and its end event
      // guards the bytes against being overwritten too early.
      if (s < c->next_submit) {
        for (;;) {
          c = MVP_TRY(in.cursor(id_));
          if (c->filled.contains(s)) break;
          in.cv.wait(l);
        }
        auto outcome = std::move(c->filled.extract(s).mapped());
        MVP_TRY(in.hand_on(id_, s, outcome ? *outcome : nullptr));
      } else {
        // Not submitted yet, so the copy is dropped altogether; counting it as both submitted and
        // retired keeps the window's arithmetic intact.
        c->next_submit = s + 1;
        ++c->retired;
        MVP_TRY(in.pump(id_));
      }
      c = MVP_TRY(in.cursor(id_));
    }
    ++in.core.tag(ws, d, tag).skipped;
  }
  // Set before the steps that can fail: the skipped places are already given up, so a retry must
  // start from here.
  c->position = k;
  if (c->home[k % n]) {
    ++c->position;
    return in.acquire_held(l, ws, d, region, stream, tag, std::nullopt);
  }
  const std::uint64_t s = seq_of(k);
  // Earlier leases still occupy the bytes this copy needs. Waiting could block forever if the
  // caller holds them, so it gets an error and can retry after a release.
  if (s >= c->next_submit)
    return invalid(fmt::format("ring exhausted: streamed position {} needs leased ring bytes released first", s));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    c = MVP_TRY(in.cursor(id_));
    if (c->filled.contains(s)) break;
    in.cv.wait(l);
  }
  const Result<std::shared_ptr<Ev>>& outcome = c->filled.at(s);
  // The failed outcome stays stored and the position does not move, so asking again reports the
  // same error.
  if (!outcome) return fail(outcome.error());
  // Copied out because `outcome` refers into `filled`, whose entry is erased below.
  const std::shared_ptr<Ev> fill = *outcome;
  Ws* w = MVP_TRY(in.core.get(ws));
  const std::uint64_t nbytes = w->layout->regions[region].nbytes;
  auto use_start =
      MVP_TRY(in.begin_use(d, ws, region, tag, stream, fill, morvelin_core::stats::nanos_since(start), nbytes));
  // Nothing is consumed until `begin_use` has succeeded; a failure there leaves the filled place
  // ready for another try.
  c->filled.erase(s);
  ++c->position;
  ++c->live_leases;
  std::uint64_t offset = 0;
  for (const Place& p : c->places)
    if (p.seq == s) offset = p.offset;
  auto st = Lease::State::make(plane_, c->ring_ptr + offset, nbytes, d, std::move(use_start), fill, region, ws, tag);
  // The cursor id and sequence are the pair `release_ring` takes to find this place again.
  st->ring = std::pair{id_, s};
  st->ring_offset = offset;
  return Lease(std::move(st));
}

}  // namespace morvelin_plane::plane
