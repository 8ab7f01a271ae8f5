// Read leases: stored objects opened verified under a metadata hold, read
// only through the descriptors pinned at acquisition.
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
// may be released on another thread at any time, even while `execute` (execute.hpp) or
// `pump` (ring.hpp) runs over it: reads that start afterwards refuse LEASE_REVOKED and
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

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "core/read/plan.hpp"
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

// ---- Read leases -----------------------------------------------------------

// The pinned state a lease shares with the executions running over it.
class Pins;

// Digests (bare hex) whose verified open, made for an acquisition before
// the lease pinned them (reading the header that says what to pin), had to
// hash them again. That open rewrote their records, so the lease's own open
// finds them current; the lease still reports each as rehashed on acquire.
using Rehashed = std::set<std::string, std::less<>>;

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
                                        std::vector<ids::ObjectRef>, const Rehashed&);
  friend err::Result<ReadLease> acquire_object(const store::Store&, const meta::Meta&, std::string_view,
                                               std::string_view);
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
// 2^64 - 1; SIZE_CAP when memory for the lease cannot be had. Every object
// whose open rehashed it, or that `rehashed` names, gets one receipt, in
// the order the objects are pinned.
err::Result<ReadLease> acquire(const store::Store& store, const meta::Meta& meta, std::string_view manifest,
                               std::vector<ids::ObjectRef> objects, const Rehashed& rehashed = {});
// Leases the one object `sha256` at the length its verified open measures,
// for a reader that knows the object by its digest alone: one verified
// open, where measuring first would verify the object twice. The refusals
// of `acquire`.
err::Result<ReadLease> acquire_object(const store::Store& store, const meta::Meta& meta, std::string_view label,
                                      std::string_view sha256);
// Leases every object the checkpoint walk of `manifest` reaches (header,
// asset and part segments, the other files); the walk's refusals pass
// through. Counts one presence pass. The header the walk reads is
// reported like any pinned object when that read rehashed it; a caller
// that read it before names it in `rehashed` (see Rehashed).
err::Result<ReadLease> acquire_manifest(const store::Store& store, const meta::Meta& meta,
                                        const manifest::Manifest& manifest, const Rehashed& rehashed = {});
// The same over the header entry alone: header object, its asset segments
// and its part segments, without the manifest's other files.
err::Result<ReadLease> acquire_vasktensors(const store::Store& store, const meta::Meta& meta,
                                           const manifest::Manifest& manifest, const Rehashed& rehashed = {});

// Fills `destination` with exactly the range's bytes through the lease's
// pinned descriptor. Refusals, checked in this order: LEASE_NOT_COVERED,
// RANGE_BOUNDS (overflow, or past the object's declared length),
// BUFFER_SIZE (destination size differs from the range), LEASE_REVOKED
// (released lease), SHORT_READ (the file on disk is no longer the declared
// size, checked before any byte is read, or it ended early), IO_FAILED. The
// lease is unchanged by a failed read.
err::Result<void> read_into(const ReadLease& lease, const ObjectRange& range, std::span<std::byte> destination);

// Copies exactly the range's bytes from the lease's pinned descriptor to
// the current position of the open descriptor `out`, with the kernel's
// copy where `out` allows it (a regular file, a pipe, a socket or device)
// and a buffer otherwise. The refusals of `read_into` before any byte moves
// (the file's size is checked once, not per step; no buffer size applies);
// then the write side's classified failure under `out_step`, or SHORT_READ
// when the file ended early. Bytes before a refusal were delivered. A
// release on another thread waits until the copy ends.
err::Result<void> send_range(const ReadLease& lease, const ObjectRange& range, int out, std::string_view out_step);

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
