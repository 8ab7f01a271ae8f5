// Checkpoints: walking a sealed manifest to every object it reaches,
// reading a checkpoint's documents and tensor bytes back, and writing
// tensor parts, headers and header-only manifests.
//
// A checkpoint is a manifest of ordinary files plus, for a model, one
// VaskTensors header entry; the header names further objects (asset
// segments, segments of large tensor parts). A walk lists them all with the
// reason each is reached; it reads exactly one object (the header) and
// never opens a segment. Reads go through the store's verified opens, so
// bytes that no longer match their name are refused, never returned.
//
// Everything here is stateless and safe on any number of threads; readers
// and writers passed in are borrowed for the call and used from the calling
// thread only. Reads leave the store unchanged. Writes put objects through
// the store's streaming admission: segments already admitted when a later
// one fails stay in the store (held by the caller's operation, if any).
// A refusal after bytes reached a caller's writer leaves them there; the
// caller treats such output as void.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/header/header.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::checkpoint {

using ids::ObjectRef;

// A part of at most this many bytes is stored inline in the header.
inline constexpr std::uint64_t kInlineLimit = 256;
// Writers cut larger parts into segments of this size, the last shorter.
inline constexpr std::uint64_t kSegmentSize = 67'108'864;
// The largest header (or other document) this layer reads or writes.
inline constexpr std::uint64_t kDocCap = 67'108'864;
// The manifest path of a checkpoint made of a header alone.
inline constexpr std::string_view kHeaderPath = "model.vasktensors";

// Why a walk reaches an object.
namespace role {
inline constexpr std::string_view kHeader = "header";            // the manifest's header entry
inline constexpr std::string_view kModelAsset = "model_asset";   // a segment of a header asset
inline constexpr std::string_view kPart = "part";                // a segment of a tensor part
inline constexpr std::string_view kAsset = "asset";              // any other manifest entry
}  // namespace role

struct Reached {
  ObjectRef object;
  std::string_view role;  // one of the static texts in `role`
  bool operator==(const Reached&) const = default;
};

// Every object a checkpoint reaches, in walk order: the header, the
// header's asset segments (assets and segments in order), the segments of
// every segmented part (components, tensors, roles in order), then the
// other manifest entries in manifest order, skipping those whose object a
// header step already reached. The same object may appear more than once.
struct Walk {
  std::vector<Reached> reached;
  // Paths of the manifest entries appended with role "asset", in order.
  std::vector<std::string> asset_paths;
  std::uint64_t tensors = 0;  // tensors visited in the header
  std::uint64_t parts = 0;    // parts visited, inline ones included
  // Digests (bare hex) whose verified open during the walk had to hash
  // them again: the header's, when its record was missing or disagreed.
  // The open rewrote the record, so a lease pinning the walk afterwards
  // learns of the rehash only from here.
  std::set<std::string, std::less<>> rehashed;

  // The walk's objects sorted by digest (stable), one per digest, the
  // first reached of equal digests kept. The pointers borrow this walk and
  // live while it is neither changed nor destroyed. LENGTH_MISMATCH when
  // one digest is reached with two lengths: a digest names one object, so
  // one of the references is false and no length may be picked silently.
  err::Result<std::vector<const ObjectRef*>> distinct() const;

  // OBJECT_ABSENT for the first distinct object (smallest digest first)
  // whose fan-out path is not a regular file. Only presence is tested.
  err::Result<void> require_resident(const store::Store& store) const;

  // As require_resident, but an object whose id (bare hex) is in `held`
  // passes too: a live publication custodian keeps it, so its absence from
  // the fan-out is expected. OBJECT_ABSENT "sha256:{} is committed by this
  // manifest but neither resident nor held by a live publication
  // custodian" for the first distinct object that is neither.
  err::Result<void> require_held(const store::Store& store, const std::set<std::string, std::less<>>& held) const;
};

// A writer that hashes every chunk into `sha` and then hands it to `inner`;
// both are borrowed, and the caller reads the digest afterwards.
template <store::ByteWriter W>
class TeeW {
 public:
  TeeW(sha256::Sha256& sha, W& inner) noexcept : sha_(sha), inner_(inner) {}
  err::Result<void> write(std::span<const std::byte> chunk) {
    sha_.update(chunk);
    return inner_.write(chunk);
  }

 private:
  sha256::Sha256& sha_;
  W& inner_;
};

// ---- Reads ----------------------------------------------------------------

// The whole object `ref`, read verified. SIZE_CAP "sha256:{hex}: {length}
// bytes over the {cap} B document cap" before the store is touched (a
// length equal to the cap is read); LENGTH_MISMATCH when the stored object
// delivers another length than the reference says.
err::Result<std::vector<std::uint8_t>> read_object(const store::Store& store, const ObjectRef& ref,
                                                   std::uint64_t cap);
// read_object under the 64 MiB cap, then the header decoder.
err::Result<header::Header> load_header(const store::Store& store, const ObjectRef& ref);
// load_header, and whether its verified open had to hash the header object
// again (its verification record missing or disagreeing).
struct LoadedHeader {
  header::Header header;
  bool rehashed = false;
};
err::Result<LoadedHeader> load_header_reporting(const store::Store& store, const ObjectRef& ref);
// The store's verified manifest read, unchanged.
err::Result<manifest::Manifest> load_manifest(const store::Store& store, const ObjectRef& ref);
// The closure of the header's embedded encodings, in list order.
header::Closure load_closure(const header::Header& header);

// The walk of the manifest's header entry alone (asset_paths empty).
// ATTACHMENT_CARDINALITY "not a checkpoint manifest: no vasktensors header
// attachment" without one; the header read, decode and validation refusals.
err::Result<Walk> walk_vasktensors(const store::Store& store, const manifest::Manifest& manifest);
// The walk of the whole checkpoint; a manifest without a header entry walks
// its files alone.
err::Result<Walk> walk(const store::Store& store, const manifest::Manifest& manifest);

// The ids ("sha256:" + hex, sorted) of the store's manifests whose VaskTensors
// checkpoint reaches only objects that are present, verified and of their
// expected length. Opens (and where no record vouches for it, rehashes)
// every object of every candidate; a manifest that does not read or walk is
// passed over, not refused, since one broken document must not hide the
// complete ones. Refused only when the manifest listing itself fails.
err::Result<std::vector<std::string>> complete_vasktensors_manifests(const store::Store& store);

// Exactly `length` bytes of `part` from `offset`: the inline bytes, or one
// verified range read per segment window. `label` names the part in
// messages; RANGE_BOUNDS for a range the part does not hold.
err::Result<std::vector<std::byte>> read_span(const store::Store& store, std::string_view label,
                                              const header::Part& part, std::uint64_t offset,
                                              std::uint64_t length);

// The part's bytes written in order to `writer`; returns their SHA-256 as
// 64 lowercase hex digits, which the caller compares with what it expects.
// Refusals: Part::check_bytes under `label`, the store's, the writer's, and
// LENGTH_MISMATCH "{label}: segment {i} delivered {n} bytes, its record
// promised {length}".
err::Result<std::string> materialize_erased(const store::Store& store, std::string_view label,
                                            const header::Part& part, store::WriterRef writer);
template <store::ByteWriter W>
err::Result<std::string> materialize(const store::Store& store, std::string_view label,
                                     const header::Part& part, W& writer) {
  return materialize_erased(store, label, part, store::WriterRef(writer));
}

// The asset's segments streamed into `sink`, then checked whole against
// the header's logical length and digest: LENGTH_MISMATCH for a segment
// that delivers another length, ARITH_OVERFLOW, WHOLE_DIGEST_MISMATCH
// (after everything was streamed).
err::Result<void> read_asset_erased(const store::Store& store, std::string_view name,
                                    const header::Asset& asset, store::WriterRef sink);
template <store::ByteWriter W>
err::Result<void> read_asset(const store::Store& store, std::string_view name, const header::Asset& asset,
                             W& sink) {
  return read_asset_erased(store, name, asset, store::WriterRef(sink));
}

// ---- Writes ---------------------------------------------------------------

// A part as stored: its body, the caller's shape and dtype, its byte size,
// and the bytes of segments the store already held.
struct StoredPart {
  header::Body body;
  std::vector<std::uint64_t> shape;
  dtype::Dtype dtype;
  std::uint64_t bytes = 0;
  std::uint64_t present_bytes = 0;  // 0 for an inline part
};

// A StoredPart with the digest of its bytes and its segment count (0 when
// inline).
struct ObjectizedPart : StoredPart {
  std::string digest;  // 64 lowercase hex digits
  std::size_t segment_count = 0;
};

// IO_FAILED "{context}: {error}".
err::Refusal io(std::string_view context, std::string_view error);
err::Refusal io(std::string_view context, const err::IoError& error);

// Stores one part whose bytes `reader` yields from its current position:
// inline when the byte size (shape times element size) is at most 256,
// else segments of 64 MiB put with `operation`'s hold. Refusals: the shape
// checks under `label`; IO_FAILED "{label}: read {size} inline bytes: ..."
// for a short or failed inline read; the store's put; LENGTH_MISMATCH
// "{label}: source gave {n} bytes for a {chunk}-byte segment" when the
// reader ends early (earlier segments stay stored). Each segment's put
// takes `fault`, so a crash test can stop a writer at the store's points.
err::Result<StoredPart> store_part_held_erased(const store::Store& store, std::string_view label,
                                               dtype::Dtype dtype, std::span<const std::uint64_t> shape,
                                               store::ReaderRef reader,
                                               std::optional<std::string_view> operation,
                                               const store::Fault& fault = store::Fault{});
template <store::ByteReader R>
err::Result<StoredPart> store_part_held(const store::Store& store, std::string_view label, dtype::Dtype dtype,
                                        std::span<const std::uint64_t> shape, R& reader,
                                        std::optional<std::string_view> operation,
                                        const store::Fault& fault = store::Fault{}) {
  return store_part_held_erased(store, label, dtype, shape, store::ReaderRef(reader), operation, fault);
}

// As store_part_held for bytes from a generator (read in chunks of at most
// 1 MiB), also hashing the whole part: the same generator state gives the
// same digest and segment references every time.
err::Result<ObjectizedPart> objectize_held_erased(const store::Store& store, std::string_view label,
                                                  dtype::Dtype dtype, std::span<const std::uint64_t> shape,
                                                  store::ReaderRef generator,
                                                  std::optional<std::string_view> operation);
template <store::ByteReader R>
err::Result<ObjectizedPart> objectize_held(const store::Store& store, std::string_view label, dtype::Dtype dtype,
                                           std::span<const std::uint64_t> shape, R& generator,
                                           std::optional<std::string_view> operation) {
  return objectize_held_erased(store, label, dtype, shape, store::ReaderRef(generator), operation);
}

// What a writer keeps to store the segments of its long parts side by side.
// The caller reads each segment's bytes whole into a buffer of its own
// (1 MiB reads, as the serial path asks) while up to three earlier segments
// are written and hashed on threads of their own, and the part's whole
// digest runs on one more: a memcpy is all the reading thread pays per
// byte, where writing a 64 MiB segment into fresh page-cache pages on that
// one thread cost it several times the hash. Kept from one part to the
// next, so the buffers' pages and the threads' chunk buffers are faulted in
// once per writer, not per part; made on a part's first use, up to
// 4 × 64 MiB. One part at a time: the owner serialises its calls.
class SegmentLanes {
 public:
  static constexpr std::size_t kLanes = 4;
  SegmentLanes();
  ~SegmentLanes();
  SegmentLanes(const SegmentLanes&) = delete;
  SegmentLanes& operator=(const SegmentLanes&) = delete;
  // Frees the buffers and stops the threads (made again on the next use).
  void release() noexcept;

 private:
  friend struct SideBySide;
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// One streamed part as a derived writer reports it: the part, the SHA-256
// of all its bytes (64 lowercase hex), its byte size, and the bytes of its
// segments the store already held (0 for an inline part).
struct Written {
  header::Part part;
  std::string whole_sha256;
  std::uint64_t bytes = 0;
  std::uint64_t deduped_bytes = 0;
  bool operator==(const Written&) const = default;
};

// Streams one part of `shape` and `dtype` from `reader` into the store:
// inline bytes up to 256 (read until filled; an early end is IO_FAILED
// "{label}: read {size} inline bytes: {error}"), else 64 MiB segments as
// objectize_held puts them (LENGTH_MISMATCH "{label}: source gave {n} bytes
// for a {chunk}-byte segment" for a reader that ends early). The reader is
// left right after the part's last byte.
// With `lanes`, a part of two or more segments is stored side by side
// through them; the digest, the references and the refusals are the same
// (a failure of an earlier segment is reported before a later one's), but
// segments after the one that failed may already be in the store.
err::Result<Written> objectize_erased(const store::Store& store, std::string_view label,
                                      std::span<const std::uint64_t> shape, dtype::Dtype dtype,
                                      store::ReaderRef reader, SegmentLanes* lanes = nullptr);
template <store::ByteReader R>
err::Result<Written> objectize(const store::Store& store, std::string_view label, std::span<const std::uint64_t> shape,
                               dtype::Dtype dtype, R& reader, SegmentLanes* lanes = nullptr) {
  return objectize_erased(store, label, shape, dtype, store::ReaderRef(reader), lanes);
}

// Stores the header's canonical bytes as an object under their own
// reference. SIZE_CAP before the store is touched when no reader could
// read the header back (over 64 MiB). With `operation`, the object is held
// under it from its admission on.
err::Result<store::Put> put_doc(const store::Store& store, const header::Header& header,
                                std::optional<std::string_view> operation = std::nullopt);

// The sealed manifest whose only entry is "model.vasktensors" naming the
// header; sealing refuses a header reference of length 0.
err::Result<manifest::Manifest> build_manifest(const ObjectRef& header);

}  // namespace morvelin_core::checkpoint
