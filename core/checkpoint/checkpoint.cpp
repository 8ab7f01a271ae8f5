// Checkpoint walks, reads and writes.
#include "core/checkpoint/checkpoint.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "core/base/values/stats.hpp"
#include "core/base/work/in_order.hpp"
#include "core/base/work/pages.hpp"
#include "core/header/header_cbor.hpp"

namespace morvelin_core::checkpoint {

using err::Code;

// ---- Walks ------------------------------------------------------------------------

err::Result<std::vector<const ObjectRef*>> Walk::distinct() const {
  // The result borrows: each pointer leads into `reached`, so the walk must outlive it, and adding
  // to `reached` in the meantime would leave the pointers dangling.
  std::vector<const ObjectRef*> refs;
  refs.reserve(reached.size());
  for (const Reached& r : reached) refs.push_back(&r.object);
  // Every pointer points into `reached`, so address order is walk order:
  // the tie-break makes the sort stable without a temporary buffer.
  std::sort(refs.begin(), refs.end(), [](const ObjectRef* a, const ObjectRef* b) {
    if (const int c = a->sha256.compare(b->sha256); c != 0) return c < 0;
    return std::less<const ObjectRef*>{}(a, b);
  });
  std::vector<const ObjectRef*> out;
  out.reserve(refs.size());
  for (const ObjectRef* r : refs) {
    // Sorting put equal digests side by side, so comparing with the last one kept finds every
    // repeat. Objects (A, 10), (B, 5), (A, 10) give A and B; (A, 10) and (A, 12) are refused,
    // since one digest cannot have two lengths.
    if (!out.empty() && out.back()->sha256 == r->sha256) {
      if (out.back()->length != r->length)
        return err::refusef(Code::LENGTH_MISMATCH,
                            "sha256:{} is reached as {} bytes and as {} bytes; one digest names one object",
                            r->sha256, out.back()->length, r->length);
      continue;
    }
    out.push_back(r);
  }
  return out;
}

// Asks the store by digest alone, once per distinct object, and stops at the first absent one in
// digest order. Lengths are compared only between the walk's own references, inside distinct(),
// not with what the store holds.
err::Result<void> Walk::require_resident(const store::Store& store) const {
  const std::vector<const ObjectRef*> refs = MV_TRY(distinct());
  for (const ObjectRef* r : refs) {
    if (!store.contains(r->sha256))
      return err::refusef(Code::OBJECT_ABSENT,
                          "sha256:{} is committed by this manifest but absent from the store \u2014 refusing to "
                          "install a root over missing objects",
                          r->sha256);
  }
  return {};
}

// The looser form of require_resident: an object may also be missing from the store as long as its
// digest is in `held`. The entries of `held` must be written as ObjectRef writes them, without a
// "sha256:" prefix, or the lookup misses them.
err::Result<void> Walk::require_held(const store::Store& store, const std::set<std::string, std::less<>>& held) const {
  const std::vector<const ObjectRef*> refs = MV_TRY(distinct());
  for (const ObjectRef* r : refs) {
    if (store.contains(r->sha256) || held.contains(r->sha256)) continue;
    return err::refusef(Code::OBJECT_ABSENT,
                        "sha256:{} is committed by this manifest but neither resident nor held by a live "
                        "publication custodian",
                        r->sha256);
  }
  return {};
}

// ---- Reads ------------------------------------------------------------------------

namespace {

// Reads the whole object into memory. `rehashed` is handed on to the store's read, which reports
// through it; callers that do not care pass a throwaway flag.
err::Result<std::vector<std::uint8_t>> read_verified(const store::Store& store, const ObjectRef& ref,
                                                     std::uint64_t cap, bool& rehashed) {
  // Tested before the reserve below, so a reference claiming a huge length is refused without
  // allocating for it.
  if (ref.length > cap)
    return err::refusef(Code::SIZE_CAP, "sha256:{}: {} bytes over the {} B document cap", ref.sha256, ref.length,
                        cap);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(ref.length));
  store::VecWriter writer(out);
  const std::uint64_t n = MV_TRY(store.read_into_reporting(ref.sha256, writer, rehashed));
  // The digest names the content, but the length in the reference is a separate claim from the
  // manifest or header, so it is checked against what was delivered.
  if (n != ref.length)
    return err::refusef(Code::LENGTH_MISMATCH, "sha256:{}: delivered {} bytes, reference says {}", ref.sha256, n,
                        ref.length);
  return out;
}

}  // namespace

err::Result<std::vector<std::uint8_t>> read_object(const store::Store& store, const ObjectRef& ref,
                                                   std::uint64_t cap) {
  bool rehashed = false;
  return read_verified(store, ref, cap, rehashed);
}

err::Result<header::Header> load_header(const store::Store& store, const ObjectRef& ref) {
  return MV_TRY(load_header_reporting(store, ref)).header;
}

// Decodes the document without validating it: a caller that relies on the header's tensors being
// consistent calls validate() itself, as walk_vasktensors does.
err::Result<LoadedHeader> load_header_reporting(const store::Store& store, const ObjectRef& ref) {
  LoadedHeader out;
  const std::vector<std::uint8_t> bytes = MV_TRY(read_verified(store, ref, kDocCap, out.rehashed));
  out.header = MV_TRY(cbor::decode_header(bytes));
  return out;
}

err::Result<manifest::Manifest> load_manifest(const store::Store& store, const ObjectRef& ref) {
  return store.read_manifest(ref);
}

// Built purely from the encodings the header embeds; neither the store nor any other table is
// consulted.
header::Closure load_closure(const header::Header& header) {
  header::Closure closure;
  for (const spec::EncodingSpec& s : header.encodings) closure.insert(s);
  return closure;
}

// Reaches objects in a fixed order: the header, then the segments of its model assets, then those
// of the tensor parts. Repeats are kept here, and distinct() removes them. Apart from the header,
// objects are listed without being read, so success does not mean they are present.
err::Result<Walk> walk_vasktensors(const store::Store& store, const manifest::Manifest& manifest) {
  const std::optional<ObjectRef> head = manifest.header();
  if (!head)
    return err::refuse(Code::ATTACHMENT_CARDINALITY, "not a checkpoint manifest: no vasktensors header attachment");
  Walk w;
  w.reached.push_back(Reached{*head, role::kHeader});
  LoadedHeader loaded = MV_TRY(load_header_reporting(store, *head));
  if (loaded.rehashed) w.rehashed.insert(head->sha256);
  const header::Header& h = loaded.header;
  for (const header::NamedAsset& a : h.assets)
    for (const ObjectRef& s : a.asset.segments) w.reached.push_back(Reached{s, role::kModelAsset});
  // Validation checks every tensor against the encodings the header
  // embeds (its own closure); nothing of a failing walk is returned.
  MV_TRY(h.validate());
  for (const header::Component& c : h.components) {
    for (const header::KeyedTensor& t : c.tensors) {
      ++w.tensors;
      for (const header::RolePart& rp : t.tensor.parts) {
        // Inline parts are counted too although they reach no object, their bytes being in the
        // header. A tensor with one inline part and one of three segments adds 1 to `tensors`, 2
        // to `parts` and 3 entries to `reached`.
        ++w.parts;
        if (const auto* segs = rp.part.body.if_segments())
          for (const ObjectRef& s : segs->refs) w.reached.push_back(Reached{s, role::kPart});
      }
    }
  }
  return w;
}

// Extends walk_vasktensors to the manifest's plain file entries. A manifest without a header is
// accepted here and yields just its files, whereas walk_vasktensors refuses it.
err::Result<Walk> walk(const store::Store& store, const manifest::Manifest& manifest) {
  Walk w;
  if (manifest.header()) w = MV_TRY(walk_vasktensors(store, manifest));
  // The views borrow the digests stored in `w.reached`. New entries therefore gather in `assets`
  // and are appended after the last lookup: growing `reached` inside the loop could leave the
  // views dangling.
  std::set<std::pair<std::string_view, std::uint64_t>> seen;
  for (const Reached& r : w.reached) seen.emplace(r.object.sha256, r.object.length);
  // The set is not extended below: two file entries naming one object both
  // appear, so every path of the checkpoint is accounted for.
  std::vector<Reached> assets;
  for (const auto& [path, entry] : manifest.entries()) {
    // This entry is the header itself, which walk_vasktensors has already put first in `reached`.
    if (std::holds_alternative<manifest::Entry::VaskTensors>(entry.v)) continue;
    const ObjectRef& blob = entry.blob();
    // The key is digest and length together. An entry naming a known digest with another length is
    // thus not skipped but recorded, and distinct() then refuses the contradiction.
    if (seen.contains({blob.sha256, blob.length})) continue;
    w.asset_paths.push_back(path);
    assets.push_back(Reached{blob, role::kAsset});
  }
  w.reached.insert(w.reached.end(), std::make_move_iterator(assets.begin()), std::make_move_iterator(assets.end()));
  return w;
}

// Returns `length` bytes of a part from `offset`, counted in the part's own bytes. Part::locate
// refuses or translates the range, so the code below handles just two cases: a slice of the inline
// bytes, or a list of windows into segments.
err::Result<std::vector<std::byte>> read_span(const store::Store& store, std::string_view label,
                                              const header::Part& part, std::uint64_t offset,
                                              std::uint64_t length) {
  const header::Located where = MV_TRY(part.locate(label, offset, length));
  if (const auto* in = std::get_if<header::Located::Inline>(&where.v)) {
    const auto& bytes = part.body.if_inline()->bytes;
    const auto* p = reinterpret_cast<const std::byte*>(bytes.data()) + in->offset;
    return std::vector<std::byte>(p, p + in->length);
  }
  const auto& spans = std::get<header::Located::Spans>(where.v).spans;
  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(length));
  // Windows are appended in the order locate gives them, which makes the result contiguous: a
  // 20-byte range split 12 and 8 over two segments costs two range reads and comes back as one
  // 20-byte vector.
  for (const header::Span& s : spans) {
    const std::vector<std::byte> window = MV_TRY(store.read_range(s.segment.sha256, s.offset, s.length));
    out.insert(out.end(), window.begin(), window.end());
  }
  return out;
}

// Streams a part to `writer` and returns the digest of what was sent. Nothing here compares that
// digest with an expected one; that is left to the caller. On a refusal midway, the writer may
// already have received earlier segments.
err::Result<std::string> materialize_erased(const store::Store& store, std::string_view label,
                                            const header::Part& part, store::WriterRef writer) {
  MV_TRY(part.check_bytes(label));
  sha256::Sha256 sha;
  if (const auto* in = part.body.if_inline()) {
    sha.update(std::span<const std::uint8_t>(in->bytes));
    MV_TRY(writer.write(std::as_bytes(std::span<const std::uint8_t>(in->bytes))));
    return sha256::hex(sha.finish());
  }
  const auto& refs = part.body.if_segments()->refs;
  TeeW tee(sha, writer);
  // Segments go out in record order because the digest covers their concatenation; the same
  // segments in another order would give another digest.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const std::uint64_t n = MV_TRY(store.read_into(refs[i].sha256, tee));
    if (n != refs[i].length)
      return err::refusef(Code::LENGTH_MISMATCH, "{}: segment {} delivered {} bytes, its record promised {}", label, i,
                          n, refs[i].length);
  }
  return sha256::hex(sha.finish());
}

// Like materialize_erased for a header's asset, but the result is compared with the length and
// digest the header claims. That comparison comes last, after the sink has received everything, so
// a caller must not use the sink's content until this call has succeeded.
err::Result<void> read_asset_erased(const store::Store& store, std::string_view name, const header::Asset& asset,
                                    store::WriterRef sink) {
  sha256::Sha256 sha;
  TeeW tee(sha, sink);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < asset.segments.size(); ++i) {
    const ObjectRef& seg = asset.segments[i];
    const std::uint64_t n = MV_TRY(store.read_into(seg.sha256, tee));
    if (n != seg.length)
      return err::refusef(Code::LENGTH_MISMATCH, "asset {} segment {} delivered {} B, promised {} B", err::quote(name),
                          i, n, seg.length);
    // Lengths come from the header's references, so their sum is checked: a wrapped total could
    // otherwise equal a small claimed length.
    if (__builtin_add_overflow(total, n, &total))
      return err::refusef(Code::ARITH_OVERFLOW, "asset {}: logical length overflows", err::quote(name));
  }
  const std::string digest = sha256::hex(sha.finish());
  if (total != asset.logical_length || digest != asset.logical_digest)
    return err::refusef(Code::WHOLE_DIGEST_MISMATCH, "asset {}: reassembled {} B sha256:{}, header claims {} B sha256:{}",
                        err::quote(name), total, digest, asset.logical_length, asset.logical_digest);
  return {};
}

// ---- Writes -----------------------------------------------------------------------

err::Refusal io(std::string_view context, std::string_view error) {
  return err::Refusal{Code::IO_FAILED, fmt::format("{}: {}", context, error)};
}

err::Refusal io(std::string_view context, const err::IoError& error) { return io(context, error.text()); }

namespace {

// Fills `buf` from `reader`; the text of the failure otherwise (a reader
// that ends early gives "failed to fill whole buffer").
std::optional<std::string> read_exact(store::ReaderRef reader, std::span<std::byte> buf) {
  // A reader may return fewer bytes than asked, so the loop goes on from `got`: for an 8-byte
  // buffer, reads of 3 and 5 fill it. An empty buffer succeeds without touching the reader.
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = reader.read(buf.subspan(got));
    if (!n) return std::move(n).error().detail;
    if (*n == 0) return std::string("failed to fill whole buffer");
    got += *n;
  }
  return std::nullopt;
}

// The reads of one segment: at most 1 MiB each (the store's chunk), never
// past `left` bytes. A source that ends before the segment is full fails
// the read, so the put discards its temporary: a short segment admitted
// as a blob would be an object nothing ever names.
class SegmentView {
 public:
  // `inner` is shared by the successive views of one part: each view continues where the previous
  // one stopped, and the view's bound is what keeps a put from consuming bytes of the next
  // segment.
  SegmentView(store::ReaderRef inner, std::uint64_t left) noexcept : inner_(inner), left_(left) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    // Zero tells the put that the segment is complete. It is not an early end, so the flag below
    // stays unset.
    if (left_ == 0) return std::size_t{0};
    std::uint64_t want = std::min<std::uint64_t>({buf.size(), left_, store::kChunk});
    const std::size_t n = MV_TRY(inner_.read(buf.first(static_cast<std::size_t>(want))));
    // A zero-byte read into an empty buffer says nothing about the source, so it does not count as
    // an end.
    if (n == 0 && !buf.empty()) {
      // Lets put_segments tell this failure from the store's own, as both reach it as a failed
      // put.
      ended_early_ = true;
      return err::refuse(Code::LENGTH_MISMATCH, "source ended inside a segment");
    }
    left_ -= n;
    given_ += n;
    return n;
  }
  bool ended_early() const noexcept { return ended_early_; }
  std::uint64_t given() const noexcept { return given_; }

 private:
  store::ReaderRef inner_;
  std::uint64_t left_;
  std::uint64_t given_ = 0;
  bool ended_early_ = false;
};

// A reader that ended inside a segment.
err::Refusal short_segment(std::string_view label, std::uint64_t given, std::uint64_t length) {
  return {Code::LENGTH_MISMATCH, fmt::format("{}: source gave {} bytes for a {}-byte segment", label, given, length)};
}

struct Segmented {
  std::vector<ObjectRef> refs;
  // Bytes of the segments whose put admitted nothing new; callers report them as present or
  // deduplicated.
  std::uint64_t present = 0;
};

// Cuts `size` bytes of `reader` into segments put with the operation's hold;
// with `whole`, every byte is hashed into it too, beside each segment's own
// digest (by the store's put, from its own buffers).
err::Result<Segmented> put_segments(const store::Store& store, std::string_view label, std::uint64_t size,
                                    store::ReaderRef reader, std::optional<std::string_view> operation,
                                    const store::Fault& fault, sha256::Sha256* whole = nullptr) {
  Segmented out;
  std::uint64_t left = size;
  while (left > 0) {
    // All segments are full but possibly the last: 2 * kSegmentSize + 5 bytes make three, the last
    // of 5 bytes. A size of 0 makes none.
    const std::uint64_t chunk = std::min(kSegmentSize, left);
    SegmentView view(reader, chunk);
    auto put = whole != nullptr ? store.put_piece_held(view, fault, operation, *whole)
                                : store.put_stream_held(view, std::nullopt, fault, operation);
    // Tested before the put's own error, so a short source is reported with the part's label and
    // byte counts rather than with the general message from the view.
    if (view.ended_early()) return std::unexpected(short_segment(label, view.given(), chunk));
    if (!put) return std::unexpected(std::move(put.error()));
    out.refs.push_back(ObjectRef{put->sha256, put->length});
    if (!put->admitted) out.present += chunk;
    left -= chunk;
  }
  return out;
}

}  // namespace

struct SegmentLanes::Kept {
  // Declared first, so the threads below are gone before the buffers they
  // read are unmapped.
  pages::Buffer bufs[kLanes];
  sys::InOrder puts{kLanes};
  // A single lane, because the whole digest is a running hash: segments must enter it one after
  // another in stream order, while their separate puts may overlap.
  sys::InOrder whole{1};
};

// The constructor and destructor are defined here, below Kept, because destroying what `kept_`
// owns needs the complete type.
SegmentLanes::SegmentLanes() = default;
SegmentLanes::~SegmentLanes() = default;
// Gives back the buffers and threads. The lanes stay usable: the next SideBySide::put builds a new
// Kept.
void SegmentLanes::release() noexcept { kept_.reset(); }

// put_segments with the whole digest, each segment read whole first and
// then put and hashed beside the next ones (see SegmentLanes).
struct SideBySide {
  static err::Result<Segmented> put(const store::Store& store, std::string_view label, std::uint64_t size,
                                    store::ReaderRef reader, sha256::Sha256& whole, SegmentLanes& lanes);
};

// The calling thread does all the reading; the lanes put and hash. Buffers and slots form a ring
// indexed by segment number modulo kLanes. With 4 lanes, segment 5 would reuse buffer 1, which is
// free because segment 1 has been settled by then. Results are taken oldest first, so `refs` comes
// out in segment order whichever put ends first.
err::Result<Segmented> SideBySide::put(const store::Store& store, std::string_view label, std::uint64_t size,
                                       store::ReaderRef reader, sha256::Sha256& whole, SegmentLanes& lanes) {
  constexpr std::size_t kLanes = SegmentLanes::kLanes;
  if (!lanes.kept_) lanes.kept_ = std::make_unique<SegmentLanes::Kept>();
  SegmentLanes::Kept& kept = *lanes.kept_;
  struct Slot {
    std::uint64_t length = 0;
    // Filled by the put's job on a lane, and read by settle only after that job has been taken.
    std::optional<err::Result<store::Put>> put;
  };
  Slot slots[kLanes];
  Segmented out;
  std::optional<err::Refusal> failed;  // the first failure in segment order
  // `started - settled` is the number of segments in flight, from 0 to kLanes.
  std::uint64_t started = 0;
  std::uint64_t settled = 0;
  // Takes the oldest segment in flight; its buffer is free afterwards.
  const auto settle = [&] {
    // Both jobs read the same buffer, so both must be taken before it may be refilled; waiting for
    // the put alone could let the next read overwrite bytes still being hashed.
    kept.puts.take();
    kept.whole.take();
    Slot& slot = slots[settled++ % kLanes];
    // After a failure the remaining segments are still taken, but their results are dropped, which
    // keeps the first failure in segment order.
    if (failed) return;
    if (!*slot.put) {
      failed = std::move(*slot.put).error();
      return;
    }
    const store::Put& put = **slot.put;
    out.refs.push_back(ObjectRef{put.sha256, put.length});
    if (!put.admitted) out.present += slot.length;
  };
  // Every segment in flight settled, then the earliest failure, if any.
  const auto stop = [&](err::Refusal why) {
    while (settled < started) settle();
    // Nothing may be in flight on return, since the jobs refer to `slots` on this stack frame and
    // to the caller's `whole`. A put that failed belongs to an earlier segment than `why`, so it
    // takes precedence, as it would have come first with one segment at a time.
    return std::unexpected(failed ? std::move(*failed) : std::move(why));
  };

  for (std::uint64_t left = size; left > 0;) {
    // The ring is full, so the oldest segment is settled to free its buffer before the next read.
    if (started - settled == kLanes) settle();
    if (failed) return stop(*failed);
    const std::uint64_t length = std::min(kSegmentSize, left);
    pages::Buffer& buf = kept.bufs[started % kLanes];
    // Buffers are made on first use and kept in `lanes` for later parts: a first part of two
    // segments makes two at most, and the next part reuses them.
    if (buf.span().empty()) {
      auto made = pages::Buffer::make(kSegmentSize, "segment buffer");
      if (!made) return stop(std::move(made).error());
      buf = std::move(*made);
    }
    const std::span<std::byte> bytes = buf.span().first(static_cast<std::size_t>(length));
    // Reads of at most 1 MiB, as a put would ask for them.
    for (std::size_t got = 0; got < bytes.size();) {
      const std::size_t want = std::min<std::size_t>(store::kChunk, bytes.size() - got);
      auto n = reader.read(bytes.subspan(got, want));
      if (!n) return stop(store::read_source_refusal(std::move(n).error()));
      // A larger count would push `got` past what was really asked for and claim bytes that are
      // not in the buffer, so it is refused before being added.
      if (*n > want)
        return stop(store::read_source_refusal({Code::IO_FAILED, "the reader returned more bytes than asked for"}));
      if (*n == 0) return stop(short_segment(label, got, length));
      got += *n;
    }
    Slot& slot = slots[started % kLanes];
    slot.length = length;
    // Clears the result left by the slot's previous segment, so settle cannot mistake it for this
    // one's.
    slot.put.reset();
    const std::span<const std::byte> segment = bytes;
    // Hash and put may run at the same time on one buffer, as both only read it. This thread does
    // not write to it again until settle has taken both.
    kept.whole.give([&whole, segment] { whole.update(segment); });
    kept.puts.give([&store, &slot, segment] {
      store::BytesReader from(segment);
      slot.put = store.put_beside_held(from, std::nullopt);
    });
    ++started;
    left -= length;
  }
  while (settled < started) settle();
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Takes exactly `size` bytes from the reader, as computed from shape and dtype, and leaves
// whatever follows unread. Up to kInlineLimit they stay in the body, which includes an empty
// tensor; beyond it they become segments. No digest of the whole part is made here, unlike in
// objectize_held_erased.
err::Result<StoredPart> store_part_held_erased(const store::Store& store, std::string_view label,
                                               dtype::Dtype dtype, std::span<const std::uint64_t> shape,
                                               store::ReaderRef reader,
                                               std::optional<std::string_view> operation,
                                               const store::Fault& fault) {
  const std::uint64_t elements = MV_TRY(dtype::checked_elements(label, shape));
  // At most 2^48 elements of at most 8 bytes: the product fits.
  const std::uint64_t size = elements * dtype.size();
  StoredPart out{header::Body{header::Body::Inline{}}, {shape.begin(), shape.end()}, dtype, size, 0};
  if (size <= kInlineLimit) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (auto why = read_exact(reader, std::as_writable_bytes(std::span<std::uint8_t>(bytes))))
      return std::unexpected(io(fmt::format("{}: read {} inline bytes", label, size), *why));
    // Inline bytes go through no put, so the store is told of them here.
    store.moved(size);
    out.body = header::Body{header::Body::Inline{std::move(bytes)}};
    return out;
  }
  Segmented segs = MV_TRY(put_segments(store, label, size, reader, operation, fault));
  out.body = header::Body{header::Body::Segments{std::move(segs.refs)}};
  out.present_bytes = segs.present;
  return out;
}

// Stores like store_part_held_erased but also returns the digest of the whole part, and the inline
// case asks its source just once.
err::Result<ObjectizedPart> objectize_held_erased(const store::Store& store, std::string_view label,
                                                  dtype::Dtype dtype, std::span<const std::uint64_t> shape,
                                                  store::ReaderRef generator,
                                                  std::optional<std::string_view> operation) {
  const std::uint64_t size = MV_TRY(dtype::checked_bytes(label, shape, dtype));
  ObjectizedPart out;
  out.shape.assign(shape.begin(), shape.end());
  out.dtype = dtype;
  out.bytes = size;
  if (size <= kInlineLimit) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // One read of the whole size: the generator's stream depends on the
    // sizes of the reads, so a second read would give other bytes.
    auto n = generator.read(std::as_writable_bytes(std::span<std::uint8_t>(bytes)));
    if (!n) return std::unexpected(io(fmt::format("{}: read {} inline bytes", label, size), n.error().detail));
    // A short first read is final here: asking again, as read_exact does, would change the
    // generated bytes.
    if (*n < size)
      return std::unexpected(io(fmt::format("{}: read {} inline bytes", label, size), "failed to fill whole buffer"));
    store.moved(size);
    out.digest = sha256::hex_digest(std::span<const std::uint8_t>(bytes));
    out.body = header::Body{header::Body::Inline{std::move(bytes)}};
    return out;
  }
  // A part of one segment has that segment's digest; only longer parts
  // need a hash of their own over all segments.
  sha256::Sha256 whole;
  // This condition and the choice of digest below must agree. At exactly kSegmentSize bytes there
  // is one segment and no extra hash; one byte more gives two segments, and `whole` is filled.
  Segmented segs = MV_TRY(put_segments(store, label, size, generator, operation, store::Fault{},
                                       size > kSegmentSize ? &whole : nullptr));
  out.segment_count = segs.refs.size();
  out.digest = segs.refs.size() == 1 ? segs.refs[0].sha256 : sha256::hex(whole.finish());
  out.body = header::Body{header::Body::Segments{std::move(segs.refs)}};
  out.present_bytes = segs.present;
  return out;
}

// Picks one of three routes by size: side by side when lanes are given and there is more than one
// segment, one segment at a time above kInlineLimit, and inline otherwise. Each sets the digest of
// the whole part, so the caller sees the same result whichever ran.
err::Result<Written> objectize_erased(const store::Store& store, std::string_view label,
                                      std::span<const std::uint64_t> shape, dtype::Dtype dtype,
                                      store::ReaderRef reader, SegmentLanes* lanes) {
  const std::uint64_t size = MV_TRY(dtype::checked_bytes(label, shape, dtype));
  Written out;
  out.bytes = size;
  out.part.dtype = dtype;
  out.part.shape.assign(shape.begin(), shape.end());
  // A part of a single segment has no next one to overlap with, so it takes the route below even
  // when lanes are given.
  if (lanes != nullptr && size > kSegmentSize) {
    sha256::Sha256 whole;
    Segmented segs = MV_TRY(SideBySide::put(store, label, size, reader, whole, *lanes));
    out.whole_sha256 = sha256::hex(whole.finish());
    out.part.body = header::Body{header::Body::Segments{std::move(segs.refs)}};
    out.deduped_bytes = segs.present;
    return out;
  }
  if (size > kInlineLimit) {
    // This route passes no operation for the puts to hold under.
    ObjectizedPart stored = MV_TRY(objectize_held_erased(store, label, dtype, shape, reader, std::nullopt));
    out.part.body = std::move(stored.body);
    out.whole_sha256 = std::move(stored.digest);
    out.deduped_bytes = stored.present_bytes;
    return out;
  }
  // A reader may hand out fewer bytes than asked: read until the part is
  // whole, and only a reader that ends first is short.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  // Unlike the inline case of objectize_held_erased, short reads are continued. A part of zero
  // bytes skips the loop and gets the digest of empty input.
  while (filled < bytes.size()) {
    auto n = reader.read(std::as_writable_bytes(std::span<std::uint8_t>(bytes)).subspan(filled));
    if (!n) return std::unexpected(io(fmt::format("{}: read {} inline bytes", label, size), n.error().detail));
    if (*n == 0) {
      return std::unexpected(io(fmt::format("{}: read {} inline bytes", label, size), "failed to fill whole buffer"));
    }
    filled += *n;
  }
  store.moved(size);
  out.whole_sha256 = sha256::hex_digest(std::span<const std::uint8_t>(bytes));
  out.part.body = header::Body{header::Body::Inline{std::move(bytes)}};
  return out;
}

// Writes the header's canonical form, so equal canonical bytes give the same object. The cap is
// the one load_header_reporting reads with.
err::Result<store::Put> put_doc(const store::Store& store, const header::Header& header,
                                std::optional<std::string_view> operation) {
  const std::vector<std::uint8_t> bytes = MV_TRY(header.canonical_bytes());
  if (bytes.size() > kDocCap)
    return err::refusef(Code::SIZE_CAP,
                        "vasktensors/1: {} canonical bytes over the {} B document cap \u2014 refused at WRITE, because "
                        "this store would never be able to read it back",
                        bytes.size(), kDocCap);
  // Computed from the bytes in memory and passed to the put as the object to expect; segments are
  // put without one and take their reference from the put's result.
  const ObjectRef expected = ObjectRef::of(std::span<const std::uint8_t>(bytes));
  store::BytesReader reader(std::as_bytes(std::span<const std::uint8_t>(bytes)));
  return store.put_stream_held(reader, expected, store::Fault{}, operation);
}

// The manifest holds a single entry, the header at kHeaderPath. Tensor segments are not listed, as
// walk_vasktensors reaches them through the header.
err::Result<manifest::Manifest> build_manifest(const ObjectRef& header) {
  manifest::Draft draft;
  draft.entries.emplace_back(std::string(kHeaderPath), manifest::Entry(manifest::Entry::VaskTensors{header}));
  return std::move(draft).seal();
}

// A survey rather than a check: a manifest that cannot be read, has no valid header or contradicts
// itself is left out, and the others are still examined. Only a failure to list the manifests
// refuses the call. Plain file entries are not looked at, as walk_vasktensors covers just what the
// header reaches.
err::Result<std::vector<std::string>> complete_vasktensors_manifests(const store::Store& store) {
  std::vector<std::string> out;
  for (const ObjectRef& ref : MV_TRY(store.stored_manifests())) {
    auto manifest = store.read_manifest(ref);
    if (!manifest) continue;
    stats::PRESENCE_PASSES.fetch_add(1, std::memory_order_relaxed);
    auto walked = walk_vasktensors(store, *manifest);
    if (!walked) continue;
    auto distinct = walked->distinct();
    if (!distinct) continue;
    // Stricter than require_resident: each object must open verified and have the referenced
    // length. The first one that fails ends the test for this manifest.
    const bool complete = std::ranges::all_of(*distinct, [&](const ObjectRef* part) {
      auto vf = store.open_verified_reporting(part->sha256);
      return vf && vf->length == part->length;
    });
    // The names returned carry the "sha256:" prefix, unlike the bare digests in ObjectRef.
    if (complete) out.push_back("sha256:" + ref.sha256);
  }
  return out;
}

}  // namespace morvelin_core::checkpoint
