/*
 * Opens and verifies the objects of a lease once, keeps their descriptors pinned under a read
 * hold, and serves ranges from those descriptors until the lease ends. Acquisition takes the hold
 * first, checks descriptor headroom, opens each distinct object, and moves the hold into the pins
 * only when all of that worked. Reads take the pins' gate shared and the end takes it exclusively,
 * so ending waits for reads in progress, while the `ending` flag turns newcomers away early. Asset
 * and part reads are built on top by placing object ranges back to back in one buffer.
 */
#include "core/read/lease.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <variant>

#include "core/base/os/descriptors.hpp"
#include "core/base/os/copy.hpp"
#include "core/base/os/sys.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/manifest.hpp"
#include "core/read/pins.hpp"
#include "core/base/values/stats.hpp"
#include "core/base/values/sha256.hpp"

namespace morvelin_core::read {

using err::Code;
using ids::ObjectRef;
using detail::out_of_memory;
using detail::revoked;

// ---- Pinned state ------------------------------------------------------------

err::Result<void> Pins::end(bool release) {
  // Raised before waiting for the gate, so that new reads give up without queuing for it and only
  // those already inside hold up the end.
  ending.store(true, std::memory_order_release);
  std::unique_lock lock(gate);
  // Decided under the exclusive lock: of several callers one ends the pins and the others get the
  // refusal, so the hold is released at most once.
  if (ended) return revoked(hold_id);
  ended = true;
  err::Result<void> result;
  if (release) {
    // A failed release is kept for the caller, and the descriptors are still closed below.
    result = std::move(*hold).release();
  }
  hold.reset();
  // Only the descriptors close. The map entries stay, because `covers` looks them up without
  // taking the gate.
  for (auto& [id, file] : files) file.file.reset();
  return result;
}

// Takes no lock and ignores whether the lease has ended. Digest and length must both match, so a
// reference with the right digest and another length is not covered.
err::Result<void> Pins::covers(const ObjectRef& object) const {
  auto it = files.find(std::string_view(object.sha256));
  if (it == files.end() || it->second.length != object.length)
    return err::refusef(Code::LEASE_NOT_COVERED, "{} (length {}) is outside this lease's {} verified objects",
                        object.id(), object.length, objects.size());
  return {};
}

// The shared lock keeps `end` from resetting the hold while it is being asked about its
// registration.
err::Result<void> Pins::recheck() const {
  if (ending.load(std::memory_order_acquire)) return revoked(hold_id);
  std::shared_lock lock(gate);
  if (ended || !hold) return revoked(hold_id);
  return hold->still_registered();
}

// Bounds a range by the declared length, which `covers` has just matched with the pinned one. In a
// 100 B object, offset 90 with length 10 ends at 100 and passes, and length 11 is refused. An
// empty range at offset 100 passes too.
err::Result<void> Pins::check_range(const ObjectRange& range) const {
  MV_TRY(covers(range.object));
  std::uint64_t end;
  if (__builtin_add_overflow(range.offset, range.length, &end))
    return err::refusef(Code::RANGE_BOUNDS, "{}: offset {} + length overflows", range.object.id(), range.offset);
  const std::uint64_t declared = range.object.length;
  if (end > declared)
    return err::refusef(Code::RANGE_BOUNDS, "{}: range [{}, {}) leaves the object's declared {} bytes",
                        range.object.id(), range.offset, end, declared);
  return {};
}

// The caller must hold the gate shared and keep it until it is done with the descriptor, since
// `end` closes descriptors under the exclusive lock.
err::Result<int> Pins::pinned_fd(const ObjectRange& range) const {
  const std::string id = range.object.id();
  auto it = files.find(std::string_view(range.object.sha256));
  if (it == files.end() || !it->second.file.valid())
    return err::refusef(Code::LEASE_NOT_COVERED, "{}: no pinned descriptor on this lease", id);
  const int fd = it->second.file.get();
  // The file's identity is checked once per read, before any byte moves: a
  // file cut short since it was verified is refused rather than partly
  // served.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err::IoError e = err::IoError::last();
    return err::refusef(Code::IO_FAILED, "fstat {}: {}", id, e.text());
  }
  // Any difference counts, so a file that has grown is refused as well.
  if (static_cast<std::uint64_t>(st.st_size) != range.object.length)
    return err::refusef(Code::SHORT_READ,
                        "{} is {} B on disk, the reference declares {} B — refusing the range rather than "
                        "exposing a partial object",
                        id, st.st_size, range.object.length);
  return fd;
}

err::Result<void> Pins::read(const ObjectRange& range, std::span<std::byte> destination) const {
  MV_TRY(check_range(range));
  if (destination.size() != range.length)
    return err::refusef(Code::BUFFER_SIZE,
                        "caller buffer is {} B for a {} B range — Morvelin never resizes a caller's buffer "
                        "and never returns a partial fill",
                        destination.size(), range.length);

  // A cheap early exit; the check of `ended` under the lock is the one that decides, as the end
  // may complete between the two.
  if (ending.load(std::memory_order_acquire)) return revoked(hold_id);
  std::shared_lock lock(gate);
  if (ended) return revoked(hold_id);
  const int fd = MV_TRY(pinned_fd(range));
  // The offset travels with the call, so threads reading through the same descriptor do not depend
  // on a common file position.
  const ssize_t n = sys::pread_full(fd, destination, range.offset);
  if (n < 0) {
    err::IoError e = err::IoError::last();
    return err::refusef(Code::IO_FAILED, "pread {}: {}", range.object.id(), e.text());
  }
  // Bytes that did arrive stay in the destination, but the caller gets a refusal and must not use
  // them.
  if (static_cast<std::size_t>(n) < destination.size())
    return err::refusef(Code::SHORT_READ, "{}: range [{}, {}) ended early — no partial success is exposed",
                        range.object.id(), range.offset, range.offset + range.length);
  return {};
}

// Holds the gate shared for the whole copy, so a slow `out` delays the end of the lease. Bytes
// already sent when a failure is reported cannot be taken back.
err::Result<void> Pins::send(const ObjectRange& range, int out, std::string_view out_step) const {
  MV_TRY(check_range(range));
  if (ending.load(std::memory_order_acquire)) return revoked(hold_id);
  std::shared_lock lock(gate);
  if (ended) return revoked(hold_id);
  const int fd = MV_TRY(pinned_fd(range));
  const std::int64_t n = sys::copy_out(fd, range.offset, range.length, out);
  if (n < 0) return sys::classify_io(out_step, err::IoError::last());
  if (static_cast<std::uint64_t>(n) < range.length)
    return err::refusef(Code::SHORT_READ, "{}: range [{}, {}) ended early after {} B", range.object.id(),
                        range.offset, range.offset + range.length, n);
  return {};
}

// ---- ReadLease -----------------------------------------------------------------

namespace {
// `hold_id` and `manifest` return references, so an empty lease needs a string that outlives the
// call.
const std::string kNone;
}

// Ends the pins even if others still share them, so a later read through such a share is refused
// as revoked. After an explicit release this second end is refused, and that refusal is dropped.
ReadLease::~ReadLease() {
  if (pins_) (void)pins_->end(false);
}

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

err::Result<void> send_range(const ReadLease& lease, const ObjectRange& range, int out, std::string_view out_step) {
  if (!lease.pins()) return revoked("");
  return lease.pins()->send(range, out, out_step);
}

// ---- Acquisition ---------------------------------------------------------------

namespace {

// Whether the process can keep `distinct` more descriptors open with 64 to
// spare, raising the soft limit when the hard one allows it.
err::Result<void> check_headroom(std::uint64_t distinct) {
  // Refuses only on known numbers: if the open count or the limit cannot be read, the check
  // passes.
  const std::optional<std::uint64_t> held = descriptors::held();
  if (!held) return {};
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  if (lim.rlim_cur == RLIM_INFINITY) return {};
  std::uint64_t needed;
  // With 200 descriptors held and 900 to pin, 200 + 900 + 64 = 1164 exceeds a soft limit of 1024,
  // so the limit must be raised. An overflowing sum becomes the maximum instead of wrapping to a
  // small number that would pass.
  if (__builtin_add_overflow(*held, distinct, &needed) || __builtin_add_overflow(needed, 64, &needed))
    needed = UINT64_MAX;
  if (needed <= lim.rlim_cur) return {};
  std::uint64_t limit = std::max<std::uint64_t>(lim.rlim_cur, lim.rlim_max);
  // Under an unlimited hard limit the soft one rises just to what is needed; under a finite one it
  // rises all the way to the hard limit. If raising fails, control falls through to the refusal,
  // which names the soft limit in the unlimited case.
  if (lim.rlim_max == RLIM_INFINITY) {
    struct rlimit want{static_cast<rlim_t>(needed), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return {};
    limit = lim.rlim_cur;
  } else if (lim.rlim_max >= needed) {
    struct rlimit want{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return {};
  }
  return err::refusef(Code::FD_HEADROOM,
                      "this lease pins {} verified descriptors and the process already holds {} fds under an "
                      "RLIMIT_NOFILE hard limit of {} ({} needed with margin) — raise the hard limit; the reader "
                      "will not fall back to re-resolving pathnames",
                      distinct, *held, limit, needed);
}

// Pins `file`, verified as `object`, noting a rehash among the receipts:
// one by this open, or one by an open made earlier for this acquisition.
void adopt(Pins& pins, const ObjectRef& object, store::VerifiedFile file, const Rehashed& earlier) {
  // `pins.manifest` must be set by now, because the receipt carries it. The flag is read before
  // `file` is moved away.
  if (file.rehashed || earlier.contains(object.sha256))
    pins.receipts.emplace_back("acquire", "record-invalidated-rehash", pins.manifest,
                               fmt::format("{}: rehashed on acquire", object.id()));
  // `emplace` keeps an existing entry, so callers pass each digest once; `pin` skips repeats
  // before it gets here.
  pins.files.emplace(object.sha256, std::move(file));
}

// Steps 2 to 5 of acquisition, with the hold already taken (it is moved into
// the pins only on success).
err::Result<std::shared_ptr<Pins>> pin(const store::Store& store, std::string_view manifest,
                                       std::vector<ObjectRef> objects, const Rehashed& earlier) {
  auto pins = std::make_shared<Pins>();
  pins->manifest = std::string(manifest);
  {
    // Headroom is counted by digest, as repeated references share one descriptor. The set only
    // views strings in `objects`, and its scope closes before that vector is moved.
    std::unordered_set<std::string_view> distinct;
    distinct.reserve(objects.size());
    for (const ObjectRef& o : objects) distinct.insert(o.sha256);
    MV_TRY(check_headroom(distinct.size()));
    pins->files.reserve(distinct.size());
  }
  std::uint64_t total = 0;
  for (const ObjectRef& o : objects) {
    // Added before the test for repeats, so each reference counts: a 5 B object listed twice gives
    // a total of 10 B but one descriptor.
    if (__builtin_add_overflow(total, o.length, &total))
      return err::refuse(Code::ARITH_OVERFLOW, "the lease's objects total more than 2^64 - 1 bytes");
    // A repeat with the same length needs nothing more. One digest cannot stand for two lengths,
    // so a repeat with another length is refused.
    if (auto it = pins->files.find(std::string_view(o.sha256)); it != pins->files.end()) {
      if (it->second.length == o.length) continue;
      return err::refusef(Code::LENGTH_MISMATCH, "{}: the lease already pinned these bytes at {} B, the reference "
                          "claims {}",
                          o.id(), it->second.length, o.length);
    }
    store::VerifiedFile file = MV_TRY(store.open_verified_reporting(o.sha256));
    // Compared before the file is adopted, so each pinned length equals its reference's, which
    // `covers` relies on later.
    if (file.length != o.length)
      return err::refusef(Code::LENGTH_MISMATCH,
                          "{}: the pinned verified descriptor carries {} bytes, the reference claims {}", o.id(),
                          file.length, o.length);
    adopt(*pins, o, std::move(file), earlier);
  }
  pins->bytes = total;
  pins->objects = std::move(objects);
  return pins;
}

}  // namespace

namespace {

// Takes a read hold and runs `pin` under it; the lease owns the hold once
// `pin` succeeds. On any refusal every descriptor opened so far closes with
// the pins, and the hold goes too (a failure of its release changes nothing
// for the caller).
template <class Pin>
err::Result<std::shared_ptr<Pins>> under_hold(const meta::Meta& meta, Pin&& pin) {
  // Taken before `pin` runs, so every object is opened with the hold already in place.
  meta::Hold hold = MV_TRY(meta.acquire_hold("read"));
  // Captures the hold by reference, so it fits only while the hold has not yet moved into the
  // pins.
  auto fail = [&hold](err::Refusal why) -> err::Result<std::shared_ptr<Pins>> {
    (void)std::move(hold).release();
    return std::unexpected(std::move(why));
  };
  try {
    // On success the hold's id is copied out before the hold itself is moved into the pins.
    err::Result<std::shared_ptr<Pins>> pins = pin();
    if (!pins) return fail(std::move(pins).error());
    (*pins)->hold_id = hold.id();
    (*pins)->hold.emplace(std::move(hold));
    return pins;
  } catch (const std::bad_alloc& e) {
    return fail(out_of_memory("read lease", e).error());
  } catch (const std::length_error& e) {
    // Containers throw this when asked for more than their maximum size; it is reported like
    // exhausted memory.
    return fail(out_of_memory("read lease", e).error());
  }
}

}  // namespace

err::Result<ReadLease> acquire(const store::Store& store, const meta::Meta& meta, std::string_view manifest,
                               std::vector<ObjectRef> objects, const Rehashed& rehashed) {
  // The lambda moves `objects` out, so it works for a single call, which is all `under_hold`
  // makes.
  return ReadLease(MV_TRY(under_hold(meta, [&] { return pin(store, manifest, std::move(objects), rehashed); })));
}

err::Result<ReadLease> acquire_object(const store::Store& store, const meta::Meta& meta, std::string_view label,
                                      std::string_view sha256) {
  // The caller knows only the digest, so the length comes from the verified file and there is no
  // claim to compare it with. `label` takes the place of the manifest identity.
  return ReadLease(MV_TRY(under_hold(meta, [&]() -> err::Result<std::shared_ptr<Pins>> {
    auto pins = std::make_shared<Pins>();
    pins->manifest = std::string(label);
    MV_TRY(check_headroom(1));
    store::VerifiedFile file = MV_TRY(store.open_verified_reporting(sha256));
    ObjectRef object{std::string(sha256), file.length};
    adopt(*pins, object, std::move(file), {});
    pins->bytes = object.length;
    pins->objects.push_back(std::move(object));
    return pins;
  })));
}

namespace {

// Leases the distinct objects of a walk for the manifest's identity.
err::Result<ReadLease> acquire_walked(const store::Store& store, const meta::Meta& meta,
                                      const manifest::Manifest& manifest, const checkpoint::Walk& walk,
                                      const Rehashed& earlier) {
  std::vector<ObjectRef> objects;
  Rehashed rehashed;
  try {
    // The pointers are turned into copies because the pins keep their own references. This
    // allocation happens outside `under_hold`, hence a handler of its own.
    std::vector<const ObjectRef*> distinct = MV_TRY(walk.distinct());
    objects.reserve(distinct.size());
    for (const ObjectRef* o : distinct) objects.push_back(*o);
    // An object rehashed during the walk may need no rehash when `pin` opens it again. Merging the
    // walk's set with the earlier one keeps its receipt from being lost.
    rehashed = earlier;
    rehashed.insert(walk.rehashed.begin(), walk.rehashed.end());
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read lease", e);
  }
  // `text` views `id`, so `id` has to stay alive until `acquire` has copied it into the pins. An
  // id "sha256:ab12" is recorded as "ab12", and one without the prefix is taken whole.
  std::string id = manifest.manifest_id();
  std::string_view text = id;
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  return acquire(store, meta, text, std::move(objects), rehashed);
}

}  // namespace

err::Result<ReadLease> acquire_manifest(const store::Store& store, const meta::Meta& meta,
                                        const manifest::Manifest& manifest, const Rehashed& rehashed) {
  // Counted before the walk, so a pass that fails counts too.
  stats::add(stats::PRESENCE_PASSES, 1);
  // The walk runs before any hold is taken; its objects are opened again under the hold by `pin`.
  checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, manifest));
  return acquire_walked(store, meta, manifest, walk, rehashed);
}

err::Result<ReadLease> acquire_vasktensors(const store::Store& store, const meta::Meta& meta,
                                           const manifest::Manifest& manifest, const Rehashed& rehashed) {
  stats::add(stats::PRESENCE_PASSES, 1);
  checkpoint::Walk walk = MV_TRY(checkpoint::walk_vasktensors(store, manifest));
  return acquire_walked(store, meta, manifest, walk, rehashed);
}

// ---- Asset and part reads ----------------------------------------------------------

err::Result<std::vector<std::byte>> read_asset(const ReadLease& lease, std::string_view name,
                                               const header::Asset& asset, std::uint64_t max_bytes) {
  // The bound is applied before allocating, so a header's claimed length cannot make the buffer
  // larger than the caller agreed to.
  const std::uint64_t length = asset.logical_length;
  if (length > max_bytes)
    return err::refusef(Code::SIZE_CAP, "asset {} is {} B, above the caller's {} B bound", err::quote(name), length,
                        max_bytes);
  std::vector<std::byte> buf;
  try {
    // Tested before the cast to `size_t`, which could otherwise cut a 64-bit length down on a
    // narrower platform.
    if (length > buf.max_size()) throw std::length_error("length exceeds the largest vector");
    buf.resize(static_cast<std::size_t>(length));
  } catch (const std::exception& e) {
    return err::refusef(Code::SIZE_CAP, "asset {}: cannot allocate {} B: {}", err::quote(name), length, e.what());
  }
  // Segments land back to back: lengths 4 and 6 move `at` from 0 to 4 to 10, filling [0, 4) and
  // then [4, 10).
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
    MV_TRY(read_into(lease, ObjectRange{seg, 0, seg.length},
                     std::span(buf).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(seg.length))));
    at = end;
  }
  // The reads do not show that these are the right segments in the right order; the digest over
  // the whole buffer does.
  sha256::Sha256 h;
  h.update(std::span<const std::byte>(buf));
  const std::string digest = sha256::hex(h.finish());
  // If the segments stop short, the rest of the buffer is still zeros from `resize`, so the length
  // is compared along with the digest.
  if (at != length || digest != asset.logical_digest)
    return err::refusef(Code::WHOLE_DIGEST_MISMATCH, "asset {}: reassembled {} B sha256:{}, header claims {} B sha256:{}",
                        err::quote(name), at, digest, length, asset.logical_digest);
  return buf;
}

err::Result<void> read_part_into(const ReadLease& lease, std::string_view label, const header::Part& part,
                                 std::uint64_t offset, std::uint64_t length, std::span<std::byte> destination) {
  if (destination.size() != length)
    return err::refusef(Code::BUFFER_SIZE, "caller buffer is {} B for a {} B span", destination.size(), length);
  // `locate` answers with either one inline range or a list of object spans, and the two branches
  // below fill the destination accordingly.
  header::Located located = MV_TRY(part.locate(label, offset, length));
  if (const auto* in = std::get_if<header::Located::Inline>(&located.v)) {
    const auto& bytes = std::get<header::Body::Inline>(part.body.v).bytes;
    std::uint64_t end;
    // All three tests come before the copy: the length must fill the destination exactly, and the
    // source range must neither overflow nor run past the inline bytes.
    if (in->length != length || __builtin_add_overflow(in->offset, in->length, &end) || end > bytes.size())
      return err::refusef(Code::RANGE_BOUNDS, "{}: the located inline range [{}, +{}) leaves the {} inline bytes",
                          label, in->offset, in->length, bytes.size());
    std::memcpy(destination.data(), bytes.data() + in->offset, static_cast<std::size_t>(in->length));
    return {};
  }
  // Spans are placed in the order given. A 10 B range that crosses a segment boundary after 6 B
  // arrives as spans of 6 and 4, moving `at` from 0 to 6 to 10.
  std::uint64_t at = 0;
  for (const header::Span& span : std::get<header::Located::Spans>(located.v).spans) {
    std::uint64_t end;
    // Checked before `subspan`, whose behaviour is undefined for a range outside the destination.
    if (__builtin_add_overflow(at, span.length, &end) || end > length)
      return err::refusef(Code::RANGE_BOUNDS, "{}: the located spans exceed the {} B range", label, length);
    MV_TRY(read_into(lease, ObjectRange{span.segment, span.offset, span.length},
                     destination.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(span.length))));
    at = end;
  }
  // Spans that cover too little would leave the tail of the destination unwritten, so they are
  // refused even though each read succeeded.
  if (at != length)
    return err::refusef(Code::RANGE_BOUNDS, "{}: the located spans cover {} B of the {} B range", label, at, length);
  return {};
}

}  // namespace morvelin_core::read
