// The read side of the store: read leases, read plans, plan execution and
// the slot ring that streams a plan to a consumer.
//
// Lock order. In a stream the ring's mutex may be taken while a slot's
// mutex is held (a consumer may release a slot, even the one it is being
// shown, inside its callback), never a slot's mutex while the ring's mutex
// is held. A lease's gate (held shared for one range read, exclusively
// while the lease ends) may be taken while a slot's mutex is held: a reader
// fills its slot through the lease, a consumer may end the lease inside its
// callback. No other lock is ever taken while the gate is held.
//
// Ownership. A `ReadLease` is owned by the code that acquired it: it is
// moved, never copied, and ended exactly once with
// `std::move(lease).release()`. A lease dropped unreleased closes its
// descriptors and prints the hold's DEGRADED line; its marker stays for the
// hold reaper. Plans are plain values. A `Slot` handle returns its slot to
// the ring only through `release`; dropping it does not.
//
// Threads. `read_into`, `covers`, `bytes` and `recheck` may run on many
// threads at once over one lease; they use positioned reads only. A lease
// may be released on another thread at any time, even while `execute` or
// `pump` runs over it: reads that start afterwards refuse LEASE_REVOKED and
// the call returns that refusal, reads already running finish first, so a
// caller never sees a torn range. Both calls take their own share of the
// lease's pinned state when they start, so once started they also survive
// the lease object being destroyed; moving or destroying it while a call is
// still starting is the caller's race. Both calls end every thread they
// start before they return.
//
// What a caller gets. Every read fills the whole destination or refuses; a
// destination whose size differs from the range is refused (BUFFER_SIZE)
// before any byte moves, and after any refusal the destination's content is
// unspecified. Objects are named "sha256:" + 64 hex digits in messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/err.hpp"
#include "core/header/header.hpp"
#include "core/format/ids.hpp"
#include "core/read/receipt.hpp"

namespace morvelin_core::store {
class Store;
}
namespace morvelin_core::meta {
class Meta;
}
namespace morvelin_core::manifest {
class Manifest;
}

namespace morvelin_core::read {

// Wall-clock milliseconds (whole milliseconds, rounded down).
using Millis = unsigned __int128;

// A byte range of one stored object.
struct ObjectRange {
  ids::ObjectRef object;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ObjectRange&) const = default;
};

// ---- Read leases -----------------------------------------------------------

// The pinned state a lease shares with the executions running over it.
class Pins;

// A set of stored objects opened verified under a metadata hold of kind
// "read": collection cannot run while it lives, and every read goes through
// the descriptors opened at acquisition, never through a path again, so a
// file replaced, truncated or collected afterwards cannot leak wrong bytes
// into a reader.
class ReadLease {
 public:
  ReadLease(ReadLease&&) noexcept = default;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  // Unless released: closes every pinned descriptor and drops the hold, which
  // prints "DEGRADED lease-dropped-unreleased hold={id} kind=read — row
  // retained until owner-death reap" and leaves its marker for the reaper.
  ~ReadLease();

  // "read-{pid}-{stamp}", the hold's identifier.
  const std::string& hold_id() const;
  // The manifest identity the lease was taken for: 64 hex digits, no prefix.
  const std::string& manifest() const;
  // The references exactly as given at acquisition, duplicates kept.
  std::span<const ids::ObjectRef> objects() const;
  // What acquisition did on the caller's behalf ("record-invalidated-rehash").
  std::span<const receipt::Receipt> receipts() const;
  // The sum of the lengths of `objects`, duplicates counted each time.
  std::uint64_t bytes() const;

  // LEASE_NOT_COVERED "{id} (length {length}) is outside this lease's
  // {count} verified objects" unless some reference has this digest and
  // this length.
  err::Result<void> covers(const ids::ObjectRef& object) const;
  // LEASE_REVOKED "lease {hold:?} is absent" once the hold's marker is gone
  // (someone removed it) or the lease was released. Reads only the file
  // system. Reads still work on a lease whose marker was removed by someone
  // else; callers that must not serve a revoked lease recheck first.
  err::Result<void> recheck() const;
  // Ends the hold (its marker is removed) and closes every pinned descriptor
  // whatever the hold's release gives: success, LEASE_REVOKED "lease {hold:?}
  // is absent" when the marker had already disappeared, or IO_FAILED "remove
  // lease marker: {error}". Waits for range reads in progress on other
  // threads; reads that start afterwards refuse LEASE_REVOKED. The object
  // stays, released, until it is destroyed, so a call that borrows it on
  // another thread may still be starting.
  err::Result<void> release() &&;

  // The state executions keep alive while they run.
  const std::shared_ptr<Pins>& pins() const noexcept { return pins_; }

 private:
  friend err::Result<ReadLease> acquire(const store::Store&, const meta::Meta&, std::string_view,
                                        std::vector<ids::ObjectRef>);
  explicit ReadLease(std::shared_ptr<Pins> pins) noexcept : pins_(std::move(pins)) {}
  std::shared_ptr<Pins> pins_;  // null only when moved from
};

// Takes the hold, checks descriptor headroom, then opens and length-checks
// every object in the given order, each distinct digest once. All or
// nothing: a refusal releases the hold and closes what was opened.
// Refusals: the hold's (KEY_GRAMMAR, IO_FAILED); FD_HEADROOM when the
// process cannot keep one descriptor per distinct object plus 64 in reserve
// under its hard RLIMIT_NOFILE (the soft limit is raised when it can be);
// LENGTH_MISMATCH when a reference disagrees with the measured length or
// with an earlier reference to the same digest; OBJECT_ABSENT,
// OBJECT_CORRUPT (the corrupt file is removed) and classified I/O of the
// verified open; ARITH_OVERFLOW when the lengths given total more than
// 2^64 - 1; SIZE_CAP when memory for the lease cannot be had.
err::Result<ReadLease> acquire(const store::Store& store, const meta::Meta& meta, std::string_view manifest,
                               std::vector<ids::ObjectRef> objects);
// Leases every object the checkpoint walk of `manifest` reaches (header,
// asset and part segments, the other files); the walk's refusals pass
// through. Counts one presence pass.
err::Result<ReadLease> acquire_manifest(const store::Store& store, const meta::Meta& meta,
                                        const manifest::Manifest& manifest);
// The same over the header entry alone: header object, its asset segments
// and its part segments, without the manifest's other files.
err::Result<ReadLease> acquire_vasktensors(const store::Store& store, const meta::Meta& meta,
                                           const manifest::Manifest& manifest);

// Fills `destination` with exactly the range's bytes through the lease's
// pinned descriptor. Refusals, checked in this order: LEASE_NOT_COVERED,
// RANGE_BOUNDS (overflow, or past the object's declared length),
// BUFFER_SIZE (destination size differs from the range), LEASE_REVOKED
// (released lease), SHORT_READ (the file on disk is no longer the declared
// size, checked before any byte is read, or it ended early), IO_FAILED. The
// lease is unchanged by a failed read.
err::Result<void> read_into(const ReadLease& lease, const ObjectRange& range, std::span<std::byte> destination);

// ---- Read plans ------------------------------------------------------------

// Bytes copied from a header's inline part.
struct InlineBytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const InlineBytes&) const = default;
};

// One window of one stored part and where its bytes go.
struct PlanItem {
  // "{component}/{tensor}#{role}"; shared by every window of the part.
  std::string what;
  std::variant<ObjectRange, InlineBytes> source;
  // Offset in the destination (in a batch: in the slot).
  std::uint64_t destination = 0;
  // Bytes the window fills: the source length of an object window, the
  // part's declared byte count for inline bytes.
  std::uint64_t length = 0;

  bool operator==(const PlanItem&) const = default;
};

// Which bytes of a model go where in one contiguous destination. A plain
// value; its totals are always recomputed from its items.
class ReadPlan {
 public:
  ReadPlan() = default;
  // A plan of these items as they are (no contiguity check: `execute`
  // checks coverage). ARITH_OVERFLOW when the totals overflow.
  static err::Result<ReadPlan> from_items(std::vector<PlanItem> items);

  std::span<const PlanItem> items() const noexcept { return items_; }
  // Sum of all item lengths: the destination size the plan fills.
  std::uint64_t bytes() const noexcept { return bytes_; }
  // Sum of the object windows' lengths: the bytes read from storage.
  std::uint64_t io_bytes() const noexcept { return io_bytes_; }
  // Items whose source is inline bytes.
  std::uint64_t inline_parts() const noexcept { return inline_parts_; }

  // Every window of the named parts, in plan order, with destinations
  // recomputed from 0. DUPLICATE_KEY "read selection repeats {what:?}";
  // MISSING_FIELD "read plan has no part {what:?}" naming the bytewise
  // smallest unmatched name.
  err::Result<ReadPlan> select(std::span<const std::string> whats) const;

  // The plan cut greedily, in order, into batches of at most `slot_bytes`
  // (a single item longer than that forms a batch of its own); destinations
  // inside a batch start at 0. An empty plan has no batches. The only
  // refusal is SIZE_CAP when memory for the batches cannot be had.
  err::Result<std::vector<ReadPlan>> batches(std::uint64_t slot_bytes) const;

  bool operator==(const ReadPlan&) const = default;

 private:
  std::vector<PlanItem> items_;
  std::uint64_t bytes_ = 0;
  std::uint64_t io_bytes_ = 0;
  std::uint64_t inline_parts_ = 0;
};

// (component name, tensor name).
using TensorName = std::pair<std::string, std::string>;

// The plan that delivers every tensor of `components` in the caller's
// traversal order, each tensor's parts in stored role order. `window` caps
// the bytes of one object window (0: whole segments); segments of length 0
// give no item. Refusals: TRAVERSAL_INCOMPLETE (no component, a repeated
// component, a component the header lacks, a traversal entry outside the
// scope or repeated, tensors left out), `Part::nbytes`'s ARITH_OVERFLOW,
// ARITH_OVERFLOW for offsets or counts that overflow, SIZE_CAP when memory
// for the plan cannot be had. Reads nothing from storage.
err::Result<ReadPlan> plan_for_traversal(const header::Header& header, std::span<const TensorName> traversal,
                                         std::span<const std::string> components, std::uint64_t window);

// ---- Plan execution ----------------------------------------------------------

struct Stats {
  Millis elapsed_ms = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t io_bytes = 0;
  // Reader threads that ran: the requested number, at least 1, and never
  // more than there are items (execute) or slots (pump).
  std::size_t readers = 0;
  bool operator==(const Stats&) const = default;
};

// Fills `destination` exactly as the plan describes on `readers` threads;
// all or nothing. Before any byte moves: BUFFER_SIZE "destination is {size}
// B, the plan fills {bytes} B"; RANGE_BOUNDS when the items do not tile the
// destination from 0 without gap or overlap. Then the first failure of a
// window read, its message prefixed "{what}: ", with its code
// (BYTE_LENGTH_MISMATCH for inline bytes of the wrong length, and the
// refusals of `read_into`).
err::Result<Stats> execute(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                           std::size_t readers);

// ---- The slot ring -------------------------------------------------------------

// One finished batch.
struct Done {
  err::Result<void> result;  // success, or the read's refusal
  Millis read_ms = 0;
  std::size_t slot = 0;  // the slot that holds the batch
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

  // Reader side: the next batch and a free slot for it, waiting while no
  // slot is free; none when every batch is claimed or the ring is aborted.
  std::optional<std::pair<std::size_t, std::size_t>> claim();
  // Reader side: records the batch's result (replacing an earlier one).
  void finish(std::size_t batch, std::size_t slot, err::Result<void> result, Millis read_ms);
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
// allow, while this thread hands filled slots to `consumer` strictly in
// plan order. Before any byte moves: BUFFER_SIZE for no slot, slots of
// zero or differing lengths, slots that overlap in memory, or an item
// longer than a slot; RANGE_BOUNDS when a batch's items do not tile it.
// Then: the first failed batch's refusal (its message prefixed "{what}: ")
// once every earlier batch was handed over; the consumer's refusal;
// SLOT_STARVED at once when the next batch is due while the consumer holds
// every slot; IO_FAILED when a reader thread cannot be started. The lease is
// never released, changed or rechecked here.
err::Result<Stats> pump(const ReadLease& lease, const ReadPlan& plan, std::span<const std::span<std::byte>> slots,
                        std::size_t readers, const Consumer& consumer);

// ---- Asset and part reads ------------------------------------------------------

// The whole asset reassembled from its segments and proven against the
// header's whole-file digest. SIZE_CAP "asset {name:?} is {length} B, above
// the caller's {max} B bound" before anything is allocated; SIZE_CAP when
// the buffer cannot be allocated; ARITH_OVERFLOW or LENGTH_MISMATCH when the
// segments run past the asset's length; the refusals of `read_into`;
// WHOLE_DIGEST_MISMATCH when the bytes or their total disagree with the
// header. Never returns partial data.
err::Result<std::vector<std::byte>> read_asset(const ReadLease& lease, std::string_view name,
                                               const header::Asset& asset, std::uint64_t max_bytes);

// Fills `destination` with [offset, offset + length) of the part: inline
// bytes from the header, segment windows through the lease in order.
// BUFFER_SIZE "caller buffer is {size} B for a {length} B span" before
// anything else; `Part::locate`'s RANGE_BOUNDS (under `label`); the
// refusals of `read_into`.
err::Result<void> read_part_into(const ReadLease& lease, std::string_view label, const header::Part& part,
                                 std::uint64_t offset, std::uint64_t length, std::span<std::byte> destination);

}  // namespace morvelin_core::read
