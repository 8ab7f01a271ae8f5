/*
 * Pins verified object descriptors under a lease and moves stored bytes into caller memory through
 * them. Acquisition takes a hold, opens the objects and puts both into a shared Pins, which later
 * reads borrow until the lease ends. Plans are built from a header, then either run into one
 * destination by `execute` or cut into slot-sized batches by `pump`. There, reader threads fill
 * slots through a Ring while the calling thread hands finished batches to the consumer in order.
 * Coverage is checked before plan bytes move, and failures come back as refusals.
 */
#include "core/read/read.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/base/descriptors.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/manifest.hpp"
#include "core/store/meta.hpp"
#include "core/base/stats.hpp"
#include "core/base/sha256.hpp"
#include "core/store/store.hpp"
#include "core/read/workers.hpp"

namespace morvelin_core::read {

using err::Code;
using ids::ObjectRef;

namespace {

using Clock = std::chrono::steady_clock;

// The clamp at zero keeps a negative count from becoming a huge unsigned value in the cast.
// Integer division drops the rest, so 1'999'999 ns gives 1.
Millis millis_since(Clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (ns < 0) ns = 0;
  return static_cast<Millis>(ns) / 1'000'000;
}

std::unexpected<err::Refusal> revoked(std::string_view hold) {
  return err::refusef(Code::LEASE_REVOKED, "lease {} is absent", err::quote(hold));
}

// Takes the base exception type so that a bad_alloc and the length_error of an oversized reserve
// end in the same SIZE_CAP refusal.
std::unexpected<err::Refusal> out_of_memory(std::string_view what, const std::exception& e) {
  return err::refusef(Code::SIZE_CAP, "{}: cannot allocate: {}", what, e.what());
}

// Together with std::equal_to<>, `is_transparent` lets the descriptor map be searched by
// string_view, so a lookup during a range read builds no temporary std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// ---- Pinned state ------------------------------------------------------------

// What a lease pins. The identity fields and the map's keys and lengths never
// change after acquisition and are read without a lock; the descriptors and
// the hold are guarded by `gate`: range reads hold it shared for the whole
// read, the end of the lease holds it exclusively while it closes them, so
// a descriptor is never closed (and its number never reused) under a read.
class Pins {
 public:
  std::string hold_id;
  std::string manifest;
  // In the order given to `acquire`, repeats included. `files` has one entry per digest, so the
  // two sizes can differ.
  std::vector<ObjectRef> objects;
  // One entry for each opened object that the store reported as rehashed; empty when there was
  // none.
  std::vector<receipt::Receipt> receipts;
  // Sum of the lengths in `objects`; a repeated reference is counted again.
  std::uint64_t bytes = 0;

  // Ends the lease: with `release` the hold's release result, otherwise the
  // hold is dropped (DEGRADED line). LEASE_REVOKED when already ended.
  err::Result<void> end(bool release);

  err::Result<void> covers(const ObjectRef& object) const;
  err::Result<void> recheck() const;
  err::Result<void> read(const ObjectRange& range, std::span<std::byte> destination) const;

  mutable std::shared_mutex gate;
  // Set before `gate` is taken exclusively, so reads arriving meanwhile
  // refuse at once instead of queueing ahead of the end.
  std::atomic<bool> ending{false};
  // Goes from false to true once. The call of `end` that flips it does the closing; later calls
  // are refused.
  bool ended = false;              // guarded by gate
  // Filled by `acquire` once pinning has succeeded and emptied by `end`. `recheck` treats an empty
  // hold like an ended lease.
  std::optional<meta::Hold> hold;  // guarded by gate
  // Keyed by digest. Keys and `length` are fixed; `file` is guarded by gate
  // and closed when the lease ends.
  std::unordered_map<std::string, store::VerifiedFile, StringHash, std::equal_to<>> files;
};

// Whoever gets the exclusive lock first performs the end, so an explicit release followed by the
// lease's destructor, or two racing calls, close the descriptors once; the later call gets
// LEASE_REVOKED and changes nothing.
err::Result<void> Pins::end(bool release) {
  ending.store(true, std::memory_order_release);
  // Waits here until the reads that already hold the gate shared are done, so they finish on open
  // descriptors.
  std::unique_lock lock(gate);
  if (ended) return revoked(hold_id);
  ended = true;
  err::Result<void> result;
  if (release) {
    result = std::move(*hold).release();
  }
  // The hold goes and the descriptors close even if the release above was refused; that refusal is
  // still what the caller gets. The map entries stay and just their descriptors are reset, because
  // `covers` searches the map without a lock and erasing entries would race with it.
  hold.reset();
  for (auto& [id, file] : files) file.file.reset();
  return result;
}

// Matches on digest and length together, so a reference with a known digest but another length is
// refused too. It looks at the fixed part of the map alone and therefore gives the same answer
// after the lease has ended; use `recheck` to learn whether the lease still stands.
err::Result<void> Pins::covers(const ObjectRef& object) const {
  auto it = files.find(std::string_view(object.sha256));
  if (it == files.end() || it->second.length != object.length)
    return err::refusef(Code::LEASE_NOT_COVERED, "{} (length {}) is outside this lease's {} verified objects",
                        object.id(), object.length, objects.size());
  return {};
}

err::Result<void> Pins::recheck() const {
  if (ending.load(std::memory_order_acquire)) return revoked(hold_id);
  // Held across the query so that `end` cannot destroy the hold while it is being used. Several
  // rechecks and reads may share the gate.
  std::shared_lock lock(gate);
  if (ended || !hold) return revoked(hold_id);
  return hold->still_registered();
}

// Fills `destination` with exactly the range or refuses. Checks that need just the arguments and
// the fixed pin data come first, without the lock; descriptor checks and the read itself run under
// the shared gate. After a refusal the content of `destination` must not be used.
err::Result<void> Pins::read(const ObjectRange& range, std::span<std::byte> destination) const {
  MV_TRY(covers(range.object));
  const std::string id = range.object.id();
  std::uint64_t end;
  // The sum is checked before it is compared: a wrapped `end` would be small and would pass the
  // bounds test below.
  if (__builtin_add_overflow(range.offset, range.length, &end))
    return err::refusef(Code::RANGE_BOUNDS, "{}: offset {} + length overflows", id, range.offset);
  const std::uint64_t declared = range.object.length;
  // For a 100-byte object, offset 90 with length 20 gives end 110 and is refused, while offset 100
  // with length 0 gives end 100 and passes as an empty range.
  if (end > declared)
    return err::refusef(Code::RANGE_BOUNDS, "{}: range [{}, {}) leaves the object's declared {} bytes", id,
                        range.offset, end, declared);
  if (destination.size() != range.length)
    return err::refusef(Code::BUFFER_SIZE,
                        "caller buffer is {} B for a {} B range — Morvelin never resizes a caller's buffer "
                        "and never returns a partial fill",
                        destination.size(), range.length);

  // A cheap early exit for reads that arrive after the end has begun. It does not replace the test
  // of `ended` below, since the end can start between this line and the lock.
  if (ending.load(std::memory_order_acquire)) return revoked(hold_id);
  std::shared_lock lock(gate);
  if (ended) return revoked(hold_id);
  // Looked up again although `covers` found the entry: the descriptor inside it may be touched
  // only under the gate.
  auto it = files.find(std::string_view(range.object.sha256));
  if (it == files.end() || !it->second.file.valid())
    return err::refusef(Code::LEASE_NOT_COVERED, "{}: no pinned descriptor on this lease", id);
  const int fd = it->second.file.get();

  // The size is taken from the open descriptor on each read, so an object that was truncated or
  // extended after it was pinned is refused even when the requested range itself still lies within
  // the file.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err::IoError e = err::IoError::last();
    return err::refusef(Code::IO_FAILED, "fstat {}: {}", id, e.text());
  }
  if (static_cast<std::uint64_t>(st.st_size) != declared)
    return err::refusef(Code::SHORT_READ,
                        "{} is {} B on disk, the reference declares {} B — refusing the range rather than "
                        "exposing a partial object",
                        id, st.st_size, declared);

  const ssize_t n = sys::pread_full(fd, destination, range.offset);
  if (n < 0) {
    err::IoError e = err::IoError::last();
    return err::refusef(Code::IO_FAILED, "pread {}: {}", id, e.text());
  }
  // A count below the requested size means the file ended inside the range, for instance because
  // it shrank after the size check. It becomes a refusal, not a short success.
  if (static_cast<std::size_t>(n) < destination.size())
    return err::refusef(Code::SHORT_READ, "{}: range [{}, {}) ended early — no partial success is exposed", id,
                        range.offset, end);
  return {};
}

// ---- ReadLease -----------------------------------------------------------------

namespace {
// Gives the accessors below something with static lifetime to return by reference when a lease has
// no pins.
const std::string kNone;
}

// Ends the lease without an explicit release when the handle still has pins. After `release` this
// second `end` is refused, and that result is dropped on purpose. Other shares of the pins may
// live on, but their later reads are refused because the end is recorded in the shared state.
ReadLease::~ReadLease() {
  if (pins_) (void)pins_->end(false);
}

// These accessors read the fixed identity fields, so they need no lock and keep their values after
// `release`, which leaves `pins_` in place. Without pins they return empty values or zero.
const std::string& ReadLease::hold_id() const { return pins_ ? pins_->hold_id : kNone; }
const std::string& ReadLease::manifest() const { return pins_ ? pins_->manifest : kNone; }
std::span<const ObjectRef> ReadLease::objects() const {
  return pins_ ? std::span<const ObjectRef>(pins_->objects) : std::span<const ObjectRef>();
}
std::span<const receipt::Receipt> ReadLease::receipts() const {
  return pins_ ? std::span<const receipt::Receipt>(pins_->receipts) : std::span<const receipt::Receipt>();
}
std::uint64_t ReadLease::bytes() const { return pins_ ? pins_->bytes : 0; }

err::Result<void> ReadLease::covers(const ObjectRef& object) const {
  if (!pins_) return revoked("");
  return pins_->covers(object);
}

err::Result<void> ReadLease::recheck() const {
  if (!pins_) return revoked("");
  return pins_->recheck();
}

// Callable on an rvalue only, to mark that the lease is used up. Unlike the destructor it returns
// the outcome of the hold's release, so call it when that outcome matters.
err::Result<void> ReadLease::release() && {
  if (!pins_) return revoked("");
  // The handle itself is left as it is: a stream starting on another thread
  // may be taking its share of the pins right now. The pins record the end.
  return pins_->end(true);
}

err::Result<void> read_into(const ReadLease& lease, const ObjectRange& range, std::span<std::byte> destination) {
  if (!lease.pins()) return revoked("");
  return lease.pins()->read(range, destination);
}

// ---- Acquisition ---------------------------------------------------------------

namespace {

// Whether the process can keep `distinct` more descriptors open with 64 to
// spare, raising the soft limit when the hard one allows it.
err::Result<void> check_headroom(std::uint64_t distinct) {
  // When the count of held descriptors is unknown, the limit cannot be read or it is infinite, the
  // check passes; a real shortage then shows when an object is opened.
  const std::optional<std::uint64_t> held = descriptors::held();
  if (!held) return {};
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  if (lim.rlim_cur == RLIM_INFINITY) return {};
  std::uint64_t needed;
  // Overflow saturates to the largest value, which fails the comparison below instead of wrapping
  // to a small need. With 100 held and 900 distinct objects the need is 1064, above a soft limit
  // of 1024.
  if (__builtin_add_overflow(*held, distinct, &needed) || __builtin_add_overflow(needed, 64, &needed))
    needed = UINT64_MAX;
  if (needed <= lim.rlim_cur) return {};
  std::uint64_t limit = std::max<std::uint64_t>(lim.rlim_cur, lim.rlim_max);
  if (lim.rlim_max == RLIM_INFINITY) {
    // With an infinite hard limit the soft limit is raised to just what is needed, and the hard
    // limit is passed back unchanged. If that fails, the message reports the soft limit, as the
    // infinite one explains nothing.
    struct rlimit want{static_cast<rlim_t>(needed), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return {};
    limit = lim.rlim_cur;
  } else if (lim.rlim_max >= needed) {
    // With a finite hard limit the soft limit goes all the way up to it: a need of 1064 under a
    // hard limit of 4096 sets the soft limit to 4096. The new limit applies to the whole process
    // and is not lowered again when the lease ends.
    struct rlimit want{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return {};
  }
  return err::refusef(Code::FD_HEADROOM,
                      "this lease pins {} verified descriptors and the process already holds {} fds under an "
                      "RLIMIT_NOFILE hard limit of {} ({} needed with margin) — raise the hard limit; the reader "
                      "will not fall back to re-resolving pathnames",
                      distinct, *held, limit, needed);
}

// Steps 2 to 5 of acquisition, with the hold already taken (it is moved into
// the pins only on success).
err::Result<std::shared_ptr<Pins>> pin(const store::Store& store, std::string_view manifest,
                                       std::vector<ObjectRef> objects) {
  // Descriptors opened into this object close with it, so an early return below needs no cleanup
  // of its own.
  auto pins = std::make_shared<Pins>();
  pins->manifest = std::string(manifest);
  {
    // Counts digests, not list entries, because repeated references share one descriptor. The
    // views point into `objects`, so this set must be gone before the list is moved into the pins.
    std::unordered_set<std::string_view> distinct;
    distinct.reserve(objects.size());
    for (const ObjectRef& o : objects) distinct.insert(o.sha256);
    MV_TRY(check_headroom(distinct.size()));
    pins->files.reserve(distinct.size());
  }
  // Adds up list entries, not descriptors: two references to one 10-byte object give a total of 20
  // and one open file.
  std::uint64_t total = 0;
  for (const ObjectRef& o : objects) {
    if (__builtin_add_overflow(total, o.length, &total))
      return err::refuse(Code::ARITH_OVERFLOW, "the lease's objects total more than 2^64 - 1 bytes");
    // A repeat with the same length reuses the open descriptor. A repeat that states another
    // length contradicts the first one, and the whole acquisition is refused.
    if (auto it = pins->files.find(std::string_view(o.sha256)); it != pins->files.end()) {
      if (it->second.length == o.length) continue;
      return err::refusef(Code::LENGTH_MISMATCH, "{}: the lease already pinned these bytes at {} B, the reference "
                          "claims {}",
                          o.id(), it->second.length, o.length);
    }
    store::VerifiedFile file = MV_TRY(store.open_verified_reporting(o.sha256));
    // Ensures the length stored beside the descriptor equals the reference's, which is what
    // `covers` later compares against.
    if (file.length != o.length)
      return err::refusef(Code::LENGTH_MISMATCH,
                          "{}: the pinned verified descriptor carries {} bytes, the reference claims {}", o.id(),
                          file.length, o.length);
    if (file.rehashed)
      pins->receipts.emplace_back("acquire", "record-invalidated-rehash", manifest,
                                  fmt::format("{}: rehashed on acquire", o.id()));
    std::string key = o.sha256;
    pins->files.emplace(std::move(key), std::move(file));
  }
  // Written once the loop has succeeded; `objects` is moved last because the loop reads from it.
  pins->bytes = total;
  pins->objects = std::move(objects);
  return pins;
}

}  // namespace

// Takes the hold before any object is opened, so the objects are opened and pinned while the hold
// is already registered. On failure the hold is released and the refusal that caused it is
// returned.
err::Result<ReadLease> acquire(const store::Store& store, const meta::Meta& meta, std::string_view manifest,
                               std::vector<ObjectRef> objects) {
  meta::Hold hold = MV_TRY(meta.acquire_hold("read"));
  // Every descriptor opened so far closes with the pins; the hold goes
  // too, and a failure of its release changes nothing for the caller.
  auto fail = [&hold](err::Refusal why) -> err::Result<ReadLease> {
    (void)std::move(hold).release();
    return std::unexpected(std::move(why));
  };
  try {
    // The hold is moved into the pins only after they exist, and its id is copied before that
    // move. Until then it belongs to this function, which is what lets `fail` release it.
    err::Result<std::shared_ptr<Pins>> pins = pin(store, manifest, std::move(objects));
    if (!pins) return fail(std::move(pins).error());
    (*pins)->hold_id = hold.id();
    (*pins)->hold.emplace(std::move(hold));
    return ReadLease(std::move(*pins));
  } catch (const std::bad_alloc& e) {
    return fail(out_of_memory("read lease", e).error());
  } catch (const std::length_error& e) {
    return fail(out_of_memory("read lease", e).error());
  }
}

namespace {

// Leases the distinct objects of a walk for the manifest's identity.
err::Result<ReadLease> acquire_walked(const store::Store& store, const meta::Meta& meta,
                                      const manifest::Manifest& manifest, const checkpoint::Walk& walk) {
  std::vector<ObjectRef> objects;
  try {
    // The walk returns pointers to its own references; they are copied into `objects` so that the
    // lease does not depend on the walk.
    std::vector<const ObjectRef*> distinct = MV_TRY(walk.distinct());
    objects.reserve(distinct.size());
    for (const ObjectRef* o : distinct) objects.push_back(*o);
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read lease", e);
  }
  std::string id = manifest.manifest_id();
  std::string_view text = id;
  // Drops the 7 characters of the "sha256:" prefix, so the lease records the bare digest. `text`
  // is a view into `id`, which therefore has to outlive the call below.
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  return acquire(store, meta, text, std::move(objects));
}

}  // namespace

err::Result<ReadLease> acquire_manifest(const store::Store& store, const meta::Meta& meta,
                                        const manifest::Manifest& manifest) {
  // Counted before the walk starts, so a walk that fails is counted as well.
  stats::add(stats::PRESENCE_PASSES, 1);
  checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, manifest));
  return acquire_walked(store, meta, manifest, walk);
}

err::Result<ReadLease> acquire_vasktensors(const store::Store& store, const meta::Meta& meta,
                                           const manifest::Manifest& manifest) {
  stats::add(stats::PRESENCE_PASSES, 1);
  checkpoint::Walk walk = MV_TRY(checkpoint::walk_vasktensors(store, manifest));
  return acquire_walked(store, meta, manifest, walk);
}

// ---- Read plans ----------------------------------------------------------------

namespace {

struct Totals {
  std::uint64_t bytes = 0, io_bytes = 0, inline_parts = 0;
};

// Inline items add to `bytes` and to the part count but not to `io_bytes`. A 10-byte inline item
// and a 30-byte object window give bytes 40, io_bytes 30 and one inline part.
err::Result<Totals> totals_of(std::span<const PlanItem> items) {
  Totals t;
  for (const PlanItem& item : items) {
    if (__builtin_add_overflow(t.bytes, item.length, &t.bytes))
      return err::refusef(Code::ARITH_OVERFLOW, "read plan: {}: plan bytes overflow", item.what);
    if (std::holds_alternative<InlineBytes>(item.source)) {
      ++t.inline_parts;
    } else if (__builtin_add_overflow(t.io_bytes, std::get<ObjectRange>(item.source).length, &t.io_bytes)) {
      return err::refusef(Code::ARITH_OVERFLOW, "read plan: {}: plan I/O bytes overflow", item.what);
    }
  }
  return t;
}

// A list of texts in list form, each in the quoted literal form.
template <class Range>
std::string quoted_list(const Range& names) {
  std::vector<std::string_view> views(std::begin(names), std::end(names));
  return err::debug_list(std::span<const std::string_view>(views));
}

}  // namespace

err::Result<ReadPlan> ReadPlan::from_items(std::vector<PlanItem> items) {
  // Runs before the items are moved into the plan, while the list is still intact.
  Totals t = MV_TRY(totals_of(items));
  ReadPlan plan;
  plan.items_ = std::move(items);
  plan.bytes_ = t.bytes;
  plan.io_bytes_ = t.io_bytes;
  plan.inline_parts_ = t.inline_parts;
  return plan;
}

// Keeps the plan's own order, whatever the order of `whats`. An empty selection gives an empty
// plan.
err::Result<ReadPlan> ReadPlan::select(std::span<const std::string> whats) const {
  try {
    // An ordered set, so that the search for an unmatched name further down reports the smallest
    // one first. The views point into `whats`, which outlives the call.
    std::set<std::string_view> wanted;
    for (const std::string& w : whats)
      if (!wanted.insert(w).second)
        return err::refusef(Code::DUPLICATE_KEY, "read selection repeats {}", err::quote(w));
    std::set<std::string_view> matched;
    std::vector<PlanItem> kept;
    std::uint64_t at = 0;
    for (const PlanItem& item : items_) {
      if (!wanted.contains(item.what)) continue;
      matched.insert(item.what);
      PlanItem copy = item;
      // Packs the kept items without gaps. From items of 10, 20 and 5 bytes, selecting the first
      // and third moves the third from 30 to 10.
      copy.destination = at;
      // The kept lengths are a subset of this plan's, whose total fits.
      at += item.length;
      kept.push_back(std::move(copy));
    }
    for (std::string_view w : wanted)
      if (!matched.contains(w)) return err::refusef(Code::MISSING_FIELD, "read plan has no part {}", err::quote(w));
    return from_items(std::move(kept));
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read selection", e);
  }
}

// Walks the items once and closes the current batch when the next item would not fit. With
// 100-byte slots, items of 60, 30, 50 and 120 bytes give batches of 90, 50 and 120 bytes; the last
// exceeds the slot, and a caller with fixed slots has to check for that, as `pump` does.
err::Result<std::vector<ReadPlan>> ReadPlan::batches(std::uint64_t slot_bytes) const {
  try {
    std::vector<ReadPlan> out;
    ReadPlan current;
    // Bytes in the batches closed so far, which is where the current batch begins in the whole
    // plan. In the example above it is 90 when the 50-byte item arrives, so that item's
    // destination of 90 becomes 0.
    std::uint64_t closed = 0;
    auto close = [&] {
      closed += current.bytes_;
      out.push_back(std::move(current));
      // Moving from `current` leaves its plain counters as they were, so it is replaced by a fresh
      // plan; otherwise the next batch would start with the old totals.
      current = ReadPlan();
    };
    for (const PlanItem& item : items_) {
      // Sums of this plan's lengths: none of them overflows.
      if (!current.items_.empty() && current.bytes_ + item.length > slot_bytes) close();
      PlanItem copy = item;
      // A plan that is not contiguous wraps here; the coverage check of the
      // batch refuses it before anything is read.
      copy.destination = item.destination - closed;
      // The private totals are kept up to date by hand here, in step with `items_`, since this
      // path does not go through `from_items`.
      current.bytes_ += item.length;
      if (std::holds_alternative<InlineBytes>(item.source))
        ++current.inline_parts_;
      else
        current.io_bytes_ += item.length;
      current.items_.push_back(std::move(copy));
    }
    // Closes the last, partly filled batch. The test keeps an empty plan from yielding an empty
    // batch.
    if (!current.items_.empty()) close();
    return out;
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read batches", e);
  }
}

// Works in three passes: it resolves the traversal against the requested components, counts the
// items, then emits them with running destinations. The first pass demands an exact match, with
// nothing missing, repeated or foreign, so a plan that is returned delivers the requested
// components completely.
err::Result<ReadPlan> plan_for_traversal(const header::Header& header, std::span<const TensorName> traversal,
                                         std::span<const std::string> components, std::uint64_t window) {
  try {
    if (components.empty())
      return err::refuse(Code::TRAVERSAL_INCOMPLETE,
                         "the plan declares no requested component: completeness is scoped to a declared set, and "
                         "an empty one names nothing to be complete about");
    std::vector<std::string_view> requested(components.begin(), components.end());
    // Sorting puts equal names side by side for the duplicate test. It changes only the scope list
    // and the messages; the order of the plan comes from `traversal`.
    std::sort(requested.begin(), requested.end());
    if (std::adjacent_find(requested.begin(), requested.end()) != requested.end())
      return err::refuse(Code::TRAVERSAL_INCOMPLETE, "requested components repeat; scope is an exact set");

    using Key = std::pair<std::string_view, std::string_view>;
    // The tensors still to be delivered. Keys are views and values are pointers into `header`,
    // which must stay unchanged during this call; the finished plan holds its own copies.
    std::map<Key, const header::Tensor*> scope;
    for (std::string_view name : requested) {
      auto c = std::find_if(header.components.begin(), header.components.end(),
                            [&](const header::Component& comp) { return comp.name == name; });
      if (c == header.components.end()) {
        std::vector<std::string_view> carried;
        for (const header::Component& comp : header.components) carried.push_back(comp.name);
        return err::refusef(Code::TRAVERSAL_INCOMPLETE,
                            "the plan requests component {}, which this header does not carry (it carries: {})",
                            err::quote(name), quoted_list(carried));
      }
      for (const header::KeyedTensor& kt : c->tensors) scope.emplace(Key{c->name, kt.key}, &kt.tensor);
    }

    std::vector<const header::Tensor*> order;
    order.reserve(traversal.size());
    for (const TensorName& t : traversal) {
      auto it = scope.find(Key{t.first, t.second});
      if (it == scope.end())
        return err::refusef(Code::TRAVERSAL_INCOMPLETE,
                            "the traversal names {}/{}, which requested components {} do not carry, or names it "
                            "twice",
                            t.first, t.second, quoted_list(requested));
      order.push_back(it->second);
      // Removing a delivered tensor makes a second mention fail the lookup above, and whatever is
      // left after the loop was omitted by the traversal.
      scope.erase(it);
    }
    if (!scope.empty()) {
      std::vector<std::string> names;
      // Names at most four of the omitted tensors to keep the message short; the count in it is
      // the full one.
      for (auto it = scope.begin(); it != scope.end() && names.size() < 4; ++it)
        names.push_back(fmt::format("{}/{}", it->first.first, it->first.second));
      return err::refusef(Code::TRAVERSAL_INCOMPLETE, "the traversal omits {} tensor(s) requested components {} "
                          "carry: {}",
                          scope.size(), quoted_list(requested), quoted_list(names));
    }

    // Count the items first, so the list is allocated once and an absurd
    // window is refused before any allocation.
    std::uint64_t count = 0;
    for (const header::Tensor* tensor : order) {
      for (const header::RolePart& rp : tensor->parts) {
        std::uint64_t add = 0;
        if (const auto* seg = rp.part.body.if_segments()) {
          for (const ObjectRef& ref : seg->refs) {
            if (ref.length == 0) continue;
            // Division rounded up, written so that it cannot overflow as `length + window - 1`
            // could. A 10-byte segment with window 4 gives 2 + 1 = 3 items. The skip of empty
            // segments and this count must agree with the emitting loop below.
            std::uint64_t n = window == 0 ? 1 : ref.length / window + (ref.length % window != 0);
            if (__builtin_add_overflow(add, n, &add))
              return err::refuse(Code::ARITH_OVERFLOW, "read plan: the item count overflows");
          }
        } else {
          // An inline part is one item whatever its size, even when it holds no bytes.
          add = 1;
        }
        if (__builtin_add_overflow(count, add, &count))
          return err::refuse(Code::ARITH_OVERFLOW, "read plan: the item count overflows");
      }
    }
    std::vector<PlanItem> items;
    // A count beyond what a vector can hold throws length_error here, which the last handler turns
    // into SIZE_CAP.
    items.reserve(count);

    std::uint64_t at = 0;
    // Appends one item at the running end `at` and advances it, so the destinations tile the plan
    // from 0 as `check_coverage` later requires.
    auto push = [&](const std::string& what, std::variant<ObjectRange, InlineBytes> source,
                    std::uint64_t length) -> err::Result<void> {
      PlanItem item{what, std::move(source), at, length};
      // The item is built first because this call overwrites `at`, even on overflow; the message
      // therefore takes the old offset from the item.
      if (__builtin_add_overflow(at, length, &at))
        return err::refusef(Code::ARITH_OVERFLOW, "{}: plan destination {} + length {} overflows", what,
                            item.destination, length);
      items.push_back(std::move(item));
      return {};
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
      const header::Tensor& tensor = *order[i];
      for (const header::RolePart& rp : tensor.parts) {
        // `order` was filled in step with `traversal`, so index `i` names the same tensor in both.
        // The windows of a part share this text, which lets `select` pick them up together.
        const std::string what = fmt::format("{}/{}#{}", traversal[i].first, traversal[i].second, rp.role);
        if (const auto* in = rp.part.body.if_inline()) {
          // The length is the part's declared byte count and may differ from the size of the
          // stored inline bytes. Nothing compares them here; `fill_batch` does so before it
          // copies.
          std::uint64_t n = MV_TRY(rp.part.nbytes(what));
          MV_TRY(push(what, InlineBytes{in->bytes}, n));
          continue;
        }
        for (const ObjectRef& ref : std::get<header::Body::Segments>(rp.part.body.v).refs) {
          if (ref.length == 0) continue;
          if (window == 0) {
            MV_TRY(push(what, ObjectRange{ref, 0, ref.length}, ref.length));
            continue;
          }
          // For a 10-byte segment and window 4 this emits (0, 4), (4, 4) and (8, 2). `n` is at
          // least 1 and at most the remainder, so the loop ends exactly at `ref.length` and `off`
          // cannot overflow.
          for (std::uint64_t off = 0; off < ref.length;) {
            std::uint64_t n = std::min(window, ref.length - off);
            MV_TRY(push(what, ObjectRange{ref, off, n}, n));
            off += n;
          }
        }
      }
    }
    return ReadPlan::from_items(std::move(items));
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read plan", e);
  } catch (const std::length_error& e) {
    return out_of_memory("read plan", e);
  }
}

// ---- Plan execution --------------------------------------------------------------

namespace {

// RANGE_BOUNDS unless the items tile [0, size) in order without gap or
// overlap, so that no item can write outside the destination or over
// another.
err::Result<void> check_coverage(const ReadPlan& plan, std::uint64_t size) {
  std::uint64_t end = 0;
  std::size_t n = 0;
  for (const PlanItem& item : plan.items()) {
    if (item.destination != end)
      return err::refusef(Code::RANGE_BOUNDS,
                          "plan item {} ({}) starts at {} and {} the current destination end {}", n, item.what,
                          item.destination, item.destination < end ? "overlaps" : "leaves a gap after", end);
    std::uint64_t next;
    if (__builtin_add_overflow(end, item.length, &next))
      return err::refusef(Code::RANGE_BOUNDS, "plan item {} ({}) destination {} + length {} overflows", n,
                          item.what, item.destination, item.length);
    if (next > size)
      return err::refusef(Code::RANGE_BOUNDS, "plan item {} ({}) ends at {}, beyond plan {} B / destination {} B",
                          n, item.what, next, plan.bytes(), size);
    end = next;
    ++n;
  }
  if (end != size)
    return err::refusef(Code::RANGE_BOUNDS,
                        "plan destination coverage ends at {}, expected plan {} B and destination {} B", end,
                        plan.bytes(), size);
  return {};
}

// The plan's items as the read workers see them.
class PlanItems final : public store::workers::ReadItems {
 public:
  PlanItems(const ReadPlan& plan, const Pins& pins) : plan_(plan), pins_(pins) {}
  std::string_view key(std::size_t item) const override { return plan_.items()[item].what; }
  std::optional<std::span<const std::byte>> inline_bytes(std::size_t item) const override {
    if (const auto* in = std::get_if<InlineBytes>(&plan_.items()[item].source))
      return std::as_bytes(std::span(in->bytes));
    return std::nullopt;
  }
  // For object items only: std::get throws on an inline item, so `inline_bytes` has to be asked
  // first.
  err::Result<void> read_source(std::size_t item, std::span<std::byte> dest) const override {
    return pins_.read(std::get<ObjectRange>(plan_.items()[item].source), dest);
  }

 private:
  const ReadPlan& plan_;
  const Pins& pins_;
};

// One batch filled on the calling thread, item after item; the first
// failure ends it, prefixed with the item's `what`. The batch's coverage
// of `dest` was checked beforehand.
err::Result<void> fill_batch(const ReadPlan& batch, const Pins& pins, std::span<std::byte> dest) {
  for (const PlanItem& item : batch.items()) {
    std::span<std::byte> out = dest.subspan(static_cast<std::size_t>(item.destination),
                                            static_cast<std::size_t>(item.length));
    err::Result<void> r;
    if (const auto* in = std::get_if<InlineBytes>(&item.source)) {
      if (in->bytes.size() != out.size())
        r = err::refusef(Code::BYTE_LENGTH_MISMATCH, "inline carries {} B for a {} B span", in->bytes.size(),
                         out.size());
      else
        std::memcpy(out.data(), in->bytes.data(), out.size());
    } else {
      r = pins.read(std::get<ObjectRange>(item.source), out);
    }
    if (!r) return err::refusef(r.error().code, "{}: {}", item.what, r.error().detail);
  }
  return {};
}

}  // namespace

// Runs the plan in one go into a destination of exactly `plan.bytes()`. Size, lease and coverage
// are checked before a worker starts, which is also what catches a plan whose stated totals do not
// match its items.
err::Result<Stats> execute(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                           std::size_t readers) {
  if (destination.size() != plan.bytes())
    return err::refusef(Code::BUFFER_SIZE, "destination is {} B, the plan fills {} B", destination.size(),
                        plan.bytes());
  if (!lease.pins()) return revoked("");
  // Our own share: the lease may be released on another thread meanwhile.
  std::shared_ptr<Pins> pins = lease.pins();
  const auto start = Clock::now();
  MV_TRY(check_coverage(plan, destination.size()));
  // At least one thread and no more than there are items: 8 readers for 3 items give 3, and 0
  // readers or an empty plan give 1. The result is also reported in the stats.
  const std::size_t threads =
      std::min<std::size_t>(std::max<std::size_t>(readers, 1), std::max<std::size_t>(plan.items().size(), 1));
  try {
    std::vector<store::workers::ReadSpan> work;
    work.reserve(plan.items().size());
    for (std::size_t i = 0; i < plan.items().size(); ++i) {
      const PlanItem& item = plan.items()[i];
      work.push_back({i, static_cast<std::size_t>(item.destination), static_cast<std::size_t>(item.length)});
    }
    PlanItems items(plan, *pins);
    MV_TRY(store::workers::read_spans(work, items, destination, threads));
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read execution", e);
  }
  return Stats{millis_since(start), plan.items().size(), plan.bytes(), plan.io_bytes(), threads};
}

// ---- The ring --------------------------------------------------------------------

Ring::Ring(std::size_t batches, std::size_t slots) {
  state_.batches = batches;
  state_.slots = slots;
  // Capacity for every slot, so giving one back never allocates.
  state_.free.reserve(slots);
  // Pushes the indices in reverse because `claim` takes from the back: with 3 slots the list is 2,
  // 1, 0 and slot 0 goes out first.
  for (std::size_t s = slots; s > 0; --s) state_.free.push_back(s - 1);
}

std::shared_ptr<Ring> Ring::create(std::size_t batches, std::size_t slots) {
  return std::shared_ptr<Ring>(new Ring(batches, slots));
}

// Hands a reader the next batch number and a free slot, or nothing when the batches have run out
// or the ring was aborted. Numbers are given out once and in rising order, which `wait_done`
// relies on to tell a starved ring from a slow one.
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
    // After a wake-up the loop tests again from the top, since another reader may have taken the
    // slot or the last batch meanwhile.
    cv_.wait(lock);
    if (state_.aborted) return std::nullopt;
  }
}

// The result and the drop of `in_flight` are published under one lock, so the driver cannot see an
// idle ring without also seeing the result. The slot is not freed here: it belongs to the consumer
// until its handle is released.
void Ring::finish(std::size_t batch, std::size_t slot, err::Result<void> result, Millis read_ms) {
  {
    std::lock_guard lock(mu_);
    state_.done.insert_or_assign(batch, Done{std::move(result), read_ms, slot});
    --state_.in_flight;
  }
  // Readers waiting for a slot and the driver waiting for a batch share one condition variable, so
  // waking a single thread could reach the wrong one.
  cv_.notify_all();
}

// Takes the result out of the ring. A finished batch is delivered even after an abort, because it
// is looked for first.
err::Result<Done> Ring::wait_done(std::size_t batch) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto node = state_.done.extract(batch)) return std::move(node.mapped());
    if (state_.aborted) return err::refuse(Code::SLOT_STARVED, "the ring was aborted");
    // With 2 slots, a consumer that keeps the handles of batches 0 and 1 gets SLOT_STARVED when
    // batch 2 is awaited: no slot is free and no reader is at work. This is refused instead of
    // waited out, even if another thread would release a slot later.
    if (state_.in_flight == 0 && state_.free.empty())
      return err::refusef(Code::SLOT_STARVED,
                          "batch {} cannot start: all {} slots are outstanding with the consumer and no reader is "
                          "in flight — a slot returns to the ring only when the caller releases it",
                          batch, state_.slots);
    cv_.wait(lock);
  }
}

// Permanent for this ring. Readers blocked in `claim` wake and leave; one that is filling a slot
// finishes that batch first.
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

// The search keeps an index from entering the free list twice, which would give one slot to two
// readers and outgrow the reserved capacity.
void Ring::give_back(std::size_t slot) {
  {
    std::lock_guard lock(mu_);
    if (std::find(state_.free.begin(), state_.free.end(), slot) == state_.free.end()) state_.free.push_back(slot);
  }
  cv_.notify_all();
}

bool Slot::release() {
  // The exchange lets exactly one caller see false, so of several releases, even from different
  // threads, one returns the slot and reports true.
  if (released_.exchange(true, std::memory_order_acq_rel)) return false;
  ring_->give_back(index_);
  return true;
}

// ---- pump --------------------------------------------------------------------------

namespace {

// One caller slot and the mutex that keeps its filling reader and its
// consumer apart.
struct GuardedSlot {
  std::mutex mu;
  std::span<std::byte> view;  // guarded by mu (the bytes, not the span)
};

// BUFFER_SIZE unless the slots are distinct buffers: two views of the same
// memory would be filled by two readers at once.
err::Result<void> check_disjoint(std::span<const std::span<std::byte>> slots) {
  std::vector<std::size_t> order(slots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto addr = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(slots[i].data()); };
  // Once sorted by address, comparing neighbours is enough, because the caller has already made
  // sure that the slots have one common, non-zero length. Two 100-byte slots at addresses 1000 and
  // 1050 differ by 50 and are refused; at 1000 and 1100 they touch without overlapping and pass.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return addr(a) < addr(b); });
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
    // The abort has to come before the join: a reader waiting in `claim` for a free slot would
    // otherwise not return, and destroying its thread would block.
    ring.abort();
    threads.clear();
  }
};

// Body of a ring thread: claim, fill, report, until `claim` has nothing more. A failed fill does
// not stop the loop; the driver sees the failure when it reaches that batch and then shuts the
// ring down.
void reader(Ring& ring, std::span<GuardedSlot> slots, std::span<const ReadPlan> batches, const Pins& pins) {
  while (auto claimed = ring.claim()) {
    const auto [batch, slot] = *claimed;
    const auto start = Clock::now();
    try {
      err::Result<void> result;
      {
        // A slot released from inside the consumer callback can be claimed while that callback is
        // still looking at the bytes; this lock makes the reader wait for it to return. No ring
        // lock is held here, so the consumer may release its slot under the same mutex without a
        // deadlock.
        std::lock_guard lock(slots[slot].mu);
        result = fill_batch(batches[batch], pins,
                            slots[slot].view.first(static_cast<std::size_t>(batches[batch].bytes())));
      }
      ring.finish(batch, slot, std::move(result), millis_since(start));
    } catch (const std::bad_alloc& e) {
      // The driver waits for this batch: record it, or stop the ring when
      // even that cannot be had.
      try {
        ring.finish(batch, slot, out_of_memory("read stream", e), millis_since(start));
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
  // Equal lengths let one batch size suit whichever slot a batch lands in, and non-zero lengths
  // make the overlap test below meaningful.
  if (std::any_of(slots.begin(), slots.end(), [&](auto s) { return s.size() == 0 || s.size() != slot_len; })) {
    std::vector<std::size_t> lengths;
    for (auto s : slots) lengths.push_back(s.size());
    return err::refusef(Code::BUFFER_SIZE, "every slot must be the same non-zero length; got [{}]",
                        fmt::join(lengths, ", "));
  }
  MV_TRY(check_disjoint(slots));
  const std::vector<ReadPlan> batches = MV_TRY(plan.batches(slot_len));
  // `batches` lets an oversized item through as a batch of its own, so it is caught here, before a
  // thread is started. Past this point a batch fits in its slot and `first` below stays in bounds.
  for (const ReadPlan& b : batches)
    if (b.bytes() > slot_len)
      return err::refusef(Code::BUFFER_SIZE,
                          "one plan item is {} B and the slot is {} B — a slot cannot hold a single item; use a "
                          "larger slot or a smaller transfer window",
                          b.bytes(), slot_len);
  // Each batch must tile its own range from 0. Items at [0, 10) and [20, 30) fail either way: in
  // one batch the second sits at 20 instead of 10, and in a batch of its own it sits at 10 instead
  // of 0.
  for (const ReadPlan& b : batches) MV_TRY(check_coverage(b, b.bytes()));
  if (!lease.pins()) return revoked("");
  // Our own share: the lease may be released on another thread meanwhile.
  std::shared_ptr<Pins> pins = lease.pins();

  // A reader needs a slot to work on, so readers beyond the slot count would just wait.
  const std::size_t threads = std::min(std::max<std::size_t>(readers, 1), slots.size());
  std::shared_ptr<Ring> ring = Ring::create(batches.size(), slots.size());
  // Built at its final size because a mutex cannot be moved, so the vector could not grow later.
  // It is declared outside the block below, as are the batches and the pins, so that it outlives
  // the threads that refer to it.
  std::vector<GuardedSlot> guarded(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) guarded[i].view = slots[i];
  const auto start = Clock::now();

  std::optional<err::Refusal> ended;
  {
    std::vector<std::jthread> running;
    running.reserve(threads);
    // Declared after `running` and so destroyed before it, which puts the abort ahead of the join
    // on each way out, an exception from the consumer included.
    Stopper stop{*ring, running};
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        running.emplace_back(reader, std::ref(*ring), std::span<GuardedSlot>(guarded),
                             std::span<const ReadPlan>(batches), std::cref(*pins));
      } catch (const std::system_error& e) {
        // Readers that did start are not used on their own: the delivery loop is skipped and the
        // stream ends with this refusal.
        ended = err::Refusal{Code::IO_FAILED, fmt::format("start ring reader: {}", e.what())};
        break;
      }
    }
    // Delivers batches in plan order although readers may finish them out of order; early results
    // stay in the ring until their turn. An empty plan skips the loop and ends with success.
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
      const std::size_t slot = done->slot;
      auto handle = std::make_shared<Slot>(ring, slot);
      // Held for the length of the callback, so the bytes stay put while the consumer looks at
      // them. Afterwards they last until the handle is released and the slot is filled again; a
      // consumer that needs them longer must keep the handle, at the cost of a slot.
      std::lock_guard lock(guarded[slot].mu);
      err::Result<void> r = consumer(b, batches[b], slot,
                                     guarded[slot].view.first(static_cast<std::size_t>(batches[b].bytes())), handle,
                                     done->read_ms);
      if (!r) ended = std::move(r).error();
    }
  }  // the ring is aborted and every reader has ended here
  // By now the threads have been joined, so on success as on failure no reader writes to the
  // caller's slots after the return.
  if (ended) return std::unexpected(std::move(*ended));
  return Stats{millis_since(start), plan.items().size(), plan.bytes(), plan.io_bytes(), threads};
}

}  // namespace

err::Result<Stats> pump(const ReadLease& lease, const ReadPlan& plan, std::span<const std::span<std::byte>> slots,
                        std::size_t readers, const Consumer& consumer) {
  try {
    return pump_checked(lease, plan, slots, readers, consumer);
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read stream", e);
  }
}

// ---- Asset and part reads ----------------------------------------------------------

err::Result<std::vector<std::byte>> read_asset(const ReadLease& lease, std::string_view name,
                                               const header::Asset& asset, std::uint64_t max_bytes) {
  // The bound is checked before memory is requested, so a large length in the header cannot force
  // an allocation above `max_bytes`.
  const std::uint64_t length = asset.logical_length;
  if (length > max_bytes)
    return err::refusef(Code::SIZE_CAP, "asset {} is {} B, above the caller's {} B bound", err::quote(name), length,
                        max_bytes);
  std::vector<std::byte> buf;
  try {
    // Tested on the 64-bit value, before the cast to size_t could shorten it.
    if (length > buf.max_size()) throw std::length_error("length exceeds the largest vector");
    buf.resize(static_cast<std::size_t>(length));
  } catch (const std::exception& e) {
    return err::refusef(Code::SIZE_CAP, "asset {}: cannot allocate {} B: {}", err::quote(name), length, e.what());
  }
  std::uint64_t at = 0;
  for (const ObjectRef& seg : asset.segments) {
    std::uint64_t end;
    if (__builtin_add_overflow(at, seg.length, &end))
      return err::refusef(Code::ARITH_OVERFLOW, "asset {}: segment offsets overflow", err::quote(name));
    // Segments that run past the declared length cannot come from a valid
    // header; they must not run past the buffer either.
    if (end > length)
      return err::refusef(Code::LENGTH_MISMATCH, "asset {}: segments reach {} B, past the header's {} B",
                          err::quote(name), end, length);
    // Reads each segment whole and straight into its place in the buffer; `end` was checked above,
    // so the subspan stays inside.
    MV_TRY(read_into(lease, ObjectRange{seg, 0, seg.length},
                     std::span(buf).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(seg.length))));
    at = end;
  }
  // The digest is taken over the joined buffer, which also catches segments that are intact one by
  // one but listed in the wrong order.
  sha256::Sha256 h;
  h.update(std::span<const std::byte>(buf));
  const std::string digest = sha256::hex(h.finish());
  // The length test catches segments that stop short: 60 and 30 bytes against a declared 100 leave
  // `at` at 90, with zero bytes behind them in the buffer.
  if (at != length || digest != asset.logical_digest)
    return err::refusef(Code::WHOLE_DIGEST_MISMATCH, "asset {}: reassembled {} B sha256:{}, header claims {} B sha256:{}",
                        err::quote(name), at, digest, length, asset.logical_digest);
  return buf;
}

// Lets the part translate a logical range into either one inline range or a list of object spans,
// then checks that answer against the request before using it. The inline path does not touch the
// lease, so it works on an ended one as well.
err::Result<void> read_part_into(const ReadLease& lease, std::string_view label, const header::Part& part,
                                 std::uint64_t offset, std::uint64_t length, std::span<std::byte> destination) {
  if (destination.size() != length)
    return err::refusef(Code::BUFFER_SIZE, "caller buffer is {} B for a {} B span", destination.size(), length);
  header::Located located = MV_TRY(part.locate(label, offset, length));
  if (const auto* in = std::get_if<header::Located::Inline>(&located.v)) {
    const auto& bytes = std::get<header::Body::Inline>(part.body.v).bytes;
    std::uint64_t end;
    // The length has to equal the request, since the copy below fills the whole destination, and
    // the end has to lie within the stored bytes, with an overflowing sum refused too.
    if (in->length != length || __builtin_add_overflow(in->offset, in->length, &end) || end > bytes.size())
      return err::refusef(Code::RANGE_BOUNDS, "{}: the located inline range [{}, +{}) leaves the {} inline bytes",
                          label, in->offset, in->length, bytes.size());
    std::memcpy(destination.data(), bytes.data() + in->offset, static_cast<std::size_t>(in->length));
    return {};
  }
  std::uint64_t at = 0;
  for (const header::Span& span : std::get<header::Located::Spans>(located.v).spans) {
    std::uint64_t end;
    // Tested before the read so that the subspan below cannot leave the destination. For a 50-byte
    // request, spans of 30 and 25 bytes are refused at the second one, after the first has been
    // read.
    if (__builtin_add_overflow(at, span.length, &end) || end > length)
      return err::refusef(Code::RANGE_BOUNDS, "{}: the located spans exceed the {} B range", label, length);
    MV_TRY(read_into(lease, ObjectRange{span.segment, span.offset, span.length},
                     destination.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(span.length))));
    at = end;
  }
  // Spans that cover less than the request are refused, so success means the destination was
  // filled completely.
  if (at != length)
    return err::refusef(Code::RANGE_BOUNDS, "{}: the located spans cover {} B of the {} B range", label, at, length);
  return {};
}

}  // namespace morvelin_core::read
