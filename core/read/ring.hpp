// The slot ring that streams a plan to a consumer through the caller's
// equal slots, reading ahead as far as free slots allow.
//
// Lock order. A slot's lock is held shared by the readers filling its
// pieces and exclusively by the consumer it is shown to. In a stream the
// ring's mutex may be taken while a slot's lock is held (a consumer may
// release a slot, even the one it is being shown, inside its callback), never a slot's lock while the ring's mutex
// is held. A lease's gate (held shared for one range read, exclusively
// while the lease ends) may be taken while a slot's lock is held: a reader
// fills its slot through the lease, a consumer may end the lease inside its
// callback. No other lock is ever taken while the gate is held.
//
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/read/execute.hpp"
#include "core/read/lease.hpp"
#include "core/read/plan.hpp"

namespace morvelin_core::read {

// ---- The slot ring -------------------------------------------------------------

// One finished batch.
struct Done {
  err::Result<void> result;  // success, or the read's refusal
  Millis read_ms = 0;
  std::size_t slot = 0;  // the slot that holds the batch
  // When the batch's last read ended: the stream's read clock stops at the
  // latest of these, not when the consumer is done with the bytes.
  std::chrono::steady_clock::time_point filled_at;
};

// One unit of reader work: piece `piece` of batch `batch`, read into `slot`.
struct Work {
  std::size_t batch = 0;
  std::size_t slot = 0;
  std::size_t piece = 0;
  bool operator==(const Work&) const = default;
};

// A batch whose pieces are being read.
struct Reading {
  std::size_t slot = 0;
  std::size_t handed = 0;    // pieces handed to readers so far
  std::size_t finished = 0;  // pieces whose reads have ended
  // The failure of the lowest failed piece, so that a batch reports the
  // same failure however its pieces were shared out.
  std::optional<std::pair<std::size_t, err::Refusal>> failed;
  std::chrono::steady_clock::time_point start;
};

// The state of a ring, all guarded by the ring's mutex.
struct RingState {
  // Free slot indices; the back is taken first. Released slots are pushed on
  // the back, so reuse is last-released, first-claimed.
  std::vector<std::size_t> free;
  std::size_t next = 0;       // the next batch to claim
  std::size_t batches = 0;
  std::size_t slots = 0;
  std::size_t in_flight = 0;  // claimed by readers, not yet finished
  std::map<std::size_t, Done> done;  // finished, not yet taken by the driver
  // Pieces of each batch, for `next`; empty for a ring driven by `claim`.
  std::vector<std::size_t> pieces;
  std::map<std::size_t, Reading> reading;  // claimed by `next`, not finished
  bool aborted = false;
};

// The synchronisation core of `pump`: readers claim (batch, slot) pairs
// while a slot is free, the driver waits for batches in order, and slots
// come back only through `Slot::release`. Shared by the driver, the readers
// and every outstanding slot handle; every member may be called from any
// thread. One condition variable serves readers and driver, so every
// change notifies all waiters.
class Ring {
 public:
  static std::shared_ptr<Ring> create(std::size_t batches, std::size_t slots);
  // A ring whose batch i is read as `pieces[i]` pieces (each at least one)
  // that any reader may take: `next` and `piece_done` drive it.
  static std::shared_ptr<Ring> create_pieces(std::vector<std::size_t> pieces, std::size_t slots);

  // Reader side: the next batch and a free slot for it, waiting while no
  // slot is free; none when every batch is claimed or the ring is aborted.
  std::optional<std::pair<std::size_t, std::size_t>> claim();
  // Reader side: records the batch's result (replacing an earlier one).
  void finish(std::size_t batch, std::size_t slot, err::Result<void> result, Millis read_ms);
  // Reader side, for a ring of pieces: the next piece of the lowest batch
  // in flight that still has one, else the first piece of the next batch
  // with a free slot for it; waits while neither exists; none when every
  // batch is claimed and every piece handed out, or the ring is aborted.
  // A reader therefore helps with a batch in flight rather than wait for a
  // slot, so every reader stays busy while near-empty batches hold slots.
  std::optional<Work> next();
  // Reader side: the piece's read ended. The batch is finished (as by
  // `finish`, with its lowest failed piece's refusal) once all its pieces
  // have ended.
  void piece_done(const Work& work, err::Result<void> result);
  // Driver side: the finished batch, waiting while a reader is reading or a
  // slot is free. SLOT_STARVED at once when every slot is with the consumer
  // and no reader is in flight; SLOT_STARVED "the ring was aborted" after
  // `abort`.
  err::Result<Done> wait_done(std::size_t batch);
  // Stops every reader and the driver; the ring never runs again.
  void abort();

  // A copy of the state, for inspection.
  RingState state() const;

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

 private:
  friend class Slot;
  Ring(std::size_t batches, std::size_t slots);
  // Puts `slot` back on the free stack unless it is already there.
  void give_back(std::size_t slot);

  mutable std::mutex mu_;
  std::condition_variable cv_;  // notified on every finish, give_back and abort
  RingState state_;             // guarded by mu_
};

// The handle of one slot lent to the consumer. Shared: the consumer may pass
// it on, and may release it from any thread, during the callback or long
// after (for example once a copy out of the slot has completed), even after
// `pump` returned. The slot's bytes must not be touched after the release.
class Slot {
 public:
  Slot(std::shared_ptr<Ring> ring, std::size_t index) noexcept : ring_(std::move(ring)), index_(index) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // True when this call gave the slot back to the ring; false when it had
  // already been released. Takes only the ring's mutex.
  bool release();
  bool is_released() const noexcept { return released_.load(std::memory_order_acquire); }
  std::size_t index() const noexcept { return index_; }

 private:
  std::shared_ptr<Ring> ring_;
  std::size_t index_;
  std::atomic<bool> released_{false};
};

// Called on the thread that called `pump`, for every batch in plan order:
// (batch index, batch plan, slot index, the batch's bytes in the slot, the
// slot handle, the batch's read time). The bytes are valid only during the
// call; the slot stays with the consumer until its handle is released. A
// refusal stops the stream after this batch.
using Consumer = std::function<err::Result<void>(std::size_t batch, const ReadPlan& plan, std::size_t slot,
                                                 std::span<std::byte> filled, const std::shared_ptr<Slot>& handle,
                                                 Millis read_ms)>;

// Streams the plan through a ring of the caller's equal slots: up to
// min(readers, slots) reader threads (at least one) fill free slots with
// consecutive batches, reading ahead of the consumer as far as free slots
// allow; each batch is read as pieces of about a slot divided by the
// readers (items split where longer), and a reader takes a piece of the
// earliest batch in flight before it waits for a slot, while this thread hands filled slots to `consumer` strictly in
// plan order. Before any byte moves: BUFFER_SIZE for no slot, slots of
// zero or differing lengths, slots that overlap in memory, or an item
// longer than a slot; RANGE_BOUNDS when a batch's items do not tile it.
// Stats' `readers` is the number asked for (at least one), however many ran;
// its `filled_ns` runs from the start of the readers to the end of the
// last batch's read, so time the consumer spends on the bytes after that
// is not counted as reading. Then: the first failed batch's refusal (its message prefixed "{what}: ")
// once every earlier batch was handed over; the consumer's refusal;
// SLOT_STARVED at once when the next batch is due while the consumer holds
// every slot; IO_FAILED when a reader thread cannot be started. The lease is
// never released, changed or rechecked here.
err::Result<Stats> pump(const ReadLease& lease, const ReadPlan& plan, std::span<const std::span<std::byte>> slots,
                        std::size_t readers, const Consumer& consumer);

}  // namespace morvelin_core::read
