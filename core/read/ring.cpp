/*
 * Streams a read plan through a fixed set of buffers: reader threads fill them ahead of need while
 * the calling thread hands finished batches to the consumer in order. `pump_checked` validates the
 * slots, cuts the batches into pieces and starts the readers, which loop over `next` and
 * `piece_done`; the driver collects results with `wait_done`. Both sides share one state under one
 * mutex. A slot goes from the free list to a batch, then to the consumer, and returns through
 * `Slot::release`.
 */
#include "core/read/ring.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "core/read/pins.hpp"

namespace morvelin_core::read {

using err::Code;
using detail::Clock;
using detail::millis_since;
using detail::nanos_between;
using detail::out_of_memory;
using detail::revoked;
using detail::check_coverage;
using detail::fill_windows;
using detail::Window;

// ---- The ring --------------------------------------------------------------------

Ring::Ring(std::size_t batches, std::size_t slots) {
  state_.batches = batches;
  state_.slots = slots;
  // Capacity for every slot, so giving one back never allocates.
  state_.free.reserve(slots);
  // Pushed in descending order because claims pop from the back: 3 slots give [2, 1, 0], so slot 0
  // goes out first.
  for (std::size_t s = slots; s > 0; --s) state_.free.push_back(s - 1);
}

std::shared_ptr<Ring> Ring::create(std::size_t batches, std::size_t slots) {
  return std::shared_ptr<Ring>(new Ring(batches, slots));
}

std::optional<std::pair<std::size_t, std::size_t>> Ring::claim() {
  std::unique_lock lock(mu_);
  if (state_.aborted) return std::nullopt;
  for (;;) {
    if (state_.next >= state_.batches) return std::nullopt;
    if (!state_.free.empty()) {
      std::size_t slot = state_.free.back();
      state_.free.pop_back();
      std::size_t batch = state_.next++;
      ++state_.in_flight;
      return std::pair{batch, slot};
    }
    cv_.wait(lock);
    if (state_.aborted) return std::nullopt;
  }
}

std::shared_ptr<Ring> Ring::create_pieces(std::vector<std::size_t> pieces, std::size_t slots) {
  std::shared_ptr<Ring> ring(new Ring(pieces.size(), slots));
  ring->state_.pieces = std::move(pieces);
  return ring;
}

std::optional<Work> Ring::next() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (state_.aborted) return std::nullopt;
    // The map is ordered by batch, so the earliest batch is served first. `handed++` yields the
    // piece index: a batch of 3 pieces is claimed with `handed` at 1, and later calls return
    // pieces 1 and 2.
    for (auto& [batch, r] : state_.reading)
      if (r.handed < state_.pieces[batch]) return Work{batch, r.slot, r.handed++};
    if (state_.next >= state_.batches) return std::nullopt;
    if (!state_.free.empty()) {
      const std::size_t slot = state_.free.back();
      state_.free.pop_back();
      const std::size_t batch = state_.next++;
      ++state_.in_flight;
      // `handed` starts at 1 because this call returns piece 0 itself. The clock starts at the
      // claim, so the batch's time spans all its pieces.
      state_.reading.emplace(batch, Reading{slot, 1, 0, std::nullopt, std::chrono::steady_clock::now()});
      if (state_.pieces[batch] > 1) {
        // Readers waiting for a slot can help with this batch's pieces.
        lock.unlock();
        cv_.notify_all();
      }
      return Work{batch, slot, 0};
    }
    cv_.wait(lock);
  }
}

void Ring::piece_done(const Work& work, err::Result<void> result) {
  {
    std::lock_guard lock(mu_);
    auto at = state_.reading.find(work.batch);
    if (at == state_.reading.end()) return;
    Reading& r = at->second;
    ++r.finished;
    // Pieces can end in any order, so a lower index replaces a higher one: if piece 2 fails before
    // piece 0, the refusal of piece 0 is kept.
    if (!result && (!r.failed || work.piece < r.failed->first)) r.failed.emplace(work.piece, std::move(result).error());
    if (r.finished < state_.pieces[work.batch]) return;
    err::Result<void> outcome;
    if (r.failed) outcome = std::unexpected(std::move(r.failed->second));
    // The result appears and `in_flight` drops under one hold of the lock. Otherwise the driver
    // could find the batch neither finished nor in flight and report a starved ring.
    state_.done.insert_or_assign(work.batch, Done{std::move(outcome), millis_since(r.start), r.slot, Clock::now()});
    state_.reading.erase(at);
    --state_.in_flight;
  }
  cv_.notify_all();
}

void Ring::finish(std::size_t batch, std::size_t slot, err::Result<void> result, Millis read_ms) {
  {
    std::lock_guard lock(mu_);
    state_.done.insert_or_assign(batch, Done{std::move(result), read_ms, slot, Clock::now()});
    --state_.in_flight;
  }
  cv_.notify_all();
}

err::Result<Done> Ring::wait_done(std::size_t batch) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked up before the abort flag, so a batch that has finished is still delivered from an
    // aborted ring. `extract` removes the entry, so a recorded result is handed out once.
    if (auto node = state_.done.extract(batch)) return std::move(node.mapped());
    if (state_.aborted) return err::refuse(Code::SLOT_STARVED, "the ring was aborted");
    // With no reader in flight and no free slot, only a release could bring progress, so this
    // refuses rather than sleep. With a free slot or a running reader it waits.
    if (state_.in_flight == 0 && state_.free.empty())
      return err::refusef(Code::SLOT_STARVED,
                          "batch {} cannot start: all {} slots are outstanding with the consumer and no reader is "
                          "in flight — a slot returns to the ring only when the caller releases it",
                          batch, state_.slots);
    cv_.wait(lock);
  }
}

void Ring::abort() {
  {
    std::lock_guard lock(mu_);
    state_.aborted = true;
  }
  cv_.notify_all();
}

RingState Ring::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Ring::give_back(std::size_t slot) {
  {
    std::lock_guard lock(mu_);
    // A slot listed twice could be handed to two batches at once. The check also keeps the list
    // within its reserved capacity.
    if (std::find(state_.free.begin(), state_.free.end(), slot) == state_.free.end()) state_.free.push_back(slot);
  }
  cv_.notify_all();
}

bool Slot::release() {
  if (released_.exchange(true, std::memory_order_acq_rel)) return false;
  ring_->give_back(index_);
  return true;
}

// ---- pump --------------------------------------------------------------------------

namespace {

// One caller slot and the lock that keeps its filling readers (shared: the
// pieces of one batch are disjoint) and its consumer (exclusive) apart.
struct GuardedSlot {
  std::shared_mutex mu;
  std::span<std::byte> view;  // guarded by mu (the bytes, not the span)
};

// The pieces of one batch, each a run of windows.
using Pieces = std::vector<std::vector<Window>>;

// Pieces below this size would cost more in hand-offs than they save.
constexpr std::uint64_t kMinPiece = 65'536;

// The batch cut into pieces of at most `piece_bytes` (whole items packed
// together, longer ones split), at least one piece per batch.
Pieces cut_pieces(const ReadPlan& batch, std::uint64_t piece_bytes) {
  // Example with `piece_bytes` 65536 and items of 100000 and 20000 bytes: the first piece takes
  // 65536 bytes of item 0, the second its last 34464 bytes and then all 20000 of item 1.
  Pieces out;
  std::vector<Window> current;
  std::uint64_t current_bytes = 0;
  const auto items = batch.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint64_t from = 0;
    do {
      const std::uint64_t take = std::min(items[i].length - from, piece_bytes - current_bytes);
      current.push_back(Window{i, from, take});
      from += take;
      current_bytes += take;
      if (current_bytes == piece_bytes) {
        out.push_back(std::move(current));
        current.clear();
        current_bytes = 0;
      }
    } while (from < items[i].length);
  }
  // `next` hands out piece 0 of a claimed batch without looking at the count, so a batch with no
  // items still needs one, empty, piece.
  if (!current.empty() || out.empty()) out.push_back(std::move(current));
  return out;
}

// BUFFER_SIZE unless the slots are distinct buffers: two views of the same
// memory would be filled by two readers at once.
err::Result<void> check_disjoint(std::span<const std::span<std::byte>> slots) {
  std::vector<std::size_t> order(slots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto addr = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(slots[i].data()); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return addr(a) < addr(b); });
  // Comparing neighbours in address order is enough because the caller has already checked that
  // all lengths are equal. Slots of 4096 bytes at offsets 0 and 4096 pass, as their distance is
  // not below the length.
  for (std::size_t k = 1; k < order.size(); ++k) {
    std::size_t a = order[k - 1], b = order[k];
    if (addr(b) - addr(a) < slots[a].size())
      return err::refusef(Code::BUFFER_SIZE,
                          "slots {} and {} overlap in memory — every slot must be a buffer of its own, or two "
                          "readers would fill the same bytes",
                          std::min(a, b), std::max(a, b));
  }
  return {};
}

// Aborts the ring and joins the readers when the driver leaves, whichever
// way it leaves.
struct Stopper {
  Ring& ring;
  std::vector<std::jthread>& threads;
  ~Stopper() {
    // Abort comes before the join: clearing the vector joins the threads, and a reader asleep in
    // `next` wakes only through the ring's condition variable.
    ring.abort();
    threads.clear();
  }
};

void reader(Ring& ring, std::span<GuardedSlot> slots, std::span<const ReadPlan> batches,
            std::span<const Pieces> pieces, const Pins& pins) {
  while (auto work = ring.next()) {
    try {
      err::Result<void> result;
      {
        // Shared, so several readers can fill different pieces of a slot together, but none while
        // the consumer holds it exclusively. It is dropped before the piece is reported.
        std::shared_lock lock(slots[work->slot].mu);
        result = fill_windows(batches[work->batch], pieces[work->batch][work->piece], pins, slots[work->slot].view);
      }
      ring.piece_done(*work, std::move(result));
    } catch (const std::bad_alloc& e) {
      // The driver waits for this batch: record it, or stop the ring when
      // even that cannot be had.
      try {
        ring.piece_done(*work, out_of_memory("read stream", e));
      } catch (...) {
        ring.abort();
      }
    }
  }
}

err::Result<Stats> pump_checked(const ReadLease& lease, const ReadPlan& plan,
                                std::span<const std::span<std::byte>> slots, std::size_t readers,
                                const Consumer& consumer) {
  if (slots.empty()) return err::refuse(Code::BUFFER_SIZE, "a slot ring needs at least one slot");
  const std::size_t slot_len = slots.front().size();
  if (std::any_of(slots.begin(), slots.end(), [&](auto s) { return s.size() == 0 || s.size() != slot_len; })) {
    std::vector<std::size_t> lengths;
    for (auto s : slots) lengths.push_back(s.size());
    return err::refusef(Code::BUFFER_SIZE, "every slot must be the same non-zero length; got [{}]",
                        fmt::join(lengths, ", "));
  }
  MV_TRY(check_disjoint(slots));
  const std::vector<ReadPlan> batches = MV_TRY(plan.batches(slot_len));
  for (const ReadPlan& b : batches)
    if (b.bytes() > slot_len)
      return err::refusef(Code::BUFFER_SIZE,
                          "one plan item is {} B and the slot is {} B — a slot cannot hold a single item; use a "
                          "larger slot or a smaller transfer window",
                          b.bytes(), slot_len);
  for (const ReadPlan& b : batches) MV_TRY(check_coverage(b, b.bytes()));
  if (!lease.pins()) return revoked("");
  // Our own share: the lease may be released on another thread meanwhile.
  std::shared_ptr<Pins> pins = lease.pins();

  // Zero readers counts as one, and no more threads than slots are started: 8 readers over 4 slots
  // run 4 threads, yet the stats report 8.
  const std::size_t asked = std::max<std::size_t>(readers, 1);
  const std::size_t threads = std::min(asked, slots.size());
  // Every reader takes pieces of whichever batch in flight still has some,
  // so a batch that reads little does not leave readers idle while it holds
  // a slot waiting for its turn.
  const std::uint64_t piece_bytes = std::max<std::uint64_t>(kMinPiece, (slot_len + threads - 1) / threads);
  std::vector<Pieces> pieces;
  pieces.reserve(batches.size());
  std::vector<std::size_t> counts;
  counts.reserve(batches.size());
  for (const ReadPlan& b : batches) {
    pieces.push_back(cut_pieces(b, piece_bytes));
    counts.push_back(pieces.back().size());
  }
  std::shared_ptr<Ring> ring = Ring::create_pieces(std::move(counts), slots.size());
  std::vector<GuardedSlot> guarded(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) guarded[i].view = slots[i];
  const auto start = Clock::now();
  Clock::time_point last_filled = start;

  std::optional<err::Refusal> ended;
  {
    std::vector<std::jthread> running;
    running.reserve(threads);
    // Declared after `running`, so it is destroyed first and stops the readers while the thread
    // list, the guards and the ring still exist.
    Stopper stop{*ring, running};
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        running.emplace_back(reader, std::ref(*ring), std::span<GuardedSlot>(guarded),
                             std::span<const ReadPlan>(batches), std::span<const Pieces>(pieces), std::cref(*pins));
      } catch (const std::system_error& e) {
        ended = err::Refusal{Code::IO_FAILED, fmt::format("start ring reader: {}", e.what())};
        break;
      }
    }
    for (std::size_t b = 0; b < batches.size() && !ended; ++b) {
      err::Result<Done> done = ring->wait_done(b);
      if (!done) {
        ended = std::move(done).error();
        break;
      }
      if (!done->result) {
        ended = std::move(done->result).error();
        break;
      }
      last_filled = std::max(last_filled, done->filled_at);
      const std::size_t slot = done->slot;
      // The handle shares ownership of the ring, so a release after the stream has ended still
      // finds it alive. Dropping the handle does not give the slot back.
      auto handle = std::make_shared<Slot>(ring, slot);
      // Held through the callback: if the consumer releases the slot inside it, a reader may claim
      // the slot at once but blocks on its shared lock until this lock is dropped.
      std::unique_lock lock(guarded[slot].mu);
      err::Result<void> r = consumer(b, batches[b], slot,
                                     guarded[slot].view.first(static_cast<std::size_t>(batches[b].bytes())), handle,
                                     done->read_ms);
      if (!r) ended = std::move(r).error();
    }
  }  // the ring is aborted and every reader has ended here
  if (ended) return std::unexpected(std::move(*ended));
  return Stats{millis_since(start), plan.items().size(), plan.bytes(), plan.io_bytes(), asked,
               nanos_between(start, last_filled)};
}

}  // namespace

err::Result<Stats> pump(const ReadLease& lease, const ReadPlan& plan, std::span<const std::span<std::byte>> slots,
                        std::size_t readers, const Consumer& consumer) {
  try {
    return pump_checked(lease, plan, slots, readers, consumer);
  } catch (const std::bad_alloc& e) {
    // If readers had been started, unwinding has already run the `Stopper`, so none of them still
    // uses the caller's slots here.
    return out_of_memory("read stream", e);
  }
}

}  // namespace morvelin_core::read
