// The durability journal: a chain of small canonical documents ("links"),
// each stored as an ordinary blob, that proves after a crash or on another
// machine exactly which objects a long write has made durable. A link names
// a page of objects, the cumulative byte watermark, its index and the
// reference of the link before it, so a head reference identifies its whole
// history and two writers agree on progress exactly when their heads agree.
//
// Every document is read through `read_document`, which verifies it against
// its name before a byte is interpreted. Nothing here locks: stored
// documents never change, so readers may walk a chain concurrently; one
// chain is extended by one writer at a time, which its caller guarantees.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

using ids::ObjectRef;

inline constexpr std::string_view kFormat = "morvelin.ingest.durability/1";
inline constexpr std::uint64_t kDocCap = 67'108'864;
inline constexpr std::size_t kRefsCap = 65'536;
inline constexpr std::uint64_t kLinkCap = 65'536;
inline constexpr std::size_t kPage = 128;

struct Link : ids::Doc<Link> {
  static constexpr std::size_t kByteCap = kDocCap;
  std::vector<ObjectRef> blobs;  // strictly ascending by digest
  std::uint64_t bytes = 0;       // watermark, cumulative along the chain
  std::uint64_t index = 0;
  std::vector<ObjectRef> manifests;
  std::string operation;
  std::string plan;  // "sha256:<hex>"
  std::optional<ObjectRef> prev;
  std::optional<ObjectRef> progress;

  canon::Value to_value() const;
  static err::Result<Link> from_value(const canon::Value& value);
  // Field by field (the document base has no comparison of its own).
  bool operator==(const Link& other) const;
};

struct Head {
  std::optional<ObjectRef> link;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Head&) const = default;
};

// What a chain makes durable.
struct Set {
  std::string operation, plan;
  std::vector<ObjectRef> blobs, manifests;  // canonical_refs
  std::vector<ObjectRef> progress;          // chain order
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
};

struct Tip {
  std::optional<ObjectRef> head;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
  std::set<std::string, std::less<>> seen;  // digests the chain already names
};

struct Extended {
  ObjectRef progress;
  std::vector<ObjectRef> objects;
  std::vector<ObjectRef> links;  // oldest first
  Head head;
};

struct CheckpointScope {
  std::string_view operation;
  std::optional<std::string_view> hold;
  std::string_view plan;
};

enum class CacheKind : std::uint8_t { Blob = 0, Manifest = 1 };

struct Window {
  bool more = false;
  std::uint64_t next = 0;
  Link link;  // object lists emptied
  std::vector<std::pair<ObjectRef, CacheKind>> page;
};

// Sorted by digest (stable), later entries of an equal digest dropped.
std::vector<ObjectRef> canonical_refs(std::vector<ObjectRef> refs);
// A strictly digest-ascending list of at most 65,536 references.
err::Result<std::vector<ObjectRef>> refs(std::string_view ctx, const canon::Value& value);

// The verified bytes of a stored document: COUNT_CAP over the cap,
// LENGTH_MISMATCH / OBJECT_ID_MISMATCH against the reference, the
// verified open's refusals, IO_FAILED "read checkpoint document: {}".
err::Result<std::string> read_document(const store::Store& store, const ObjectRef& ref, std::uint64_t cap);
// Stores `bytes` as a blob, held for the operation `hold` when one is given;
// its reference, or the store's refusal.
err::Result<ObjectRef> put_document(const store::Store& store, std::string_view bytes,
                                    std::optional<std::string_view> hold);
err::Result<Link> local_link(const store::Store& store, const ObjectRef& ref);
// Walks back from `head` to the root and folds the chain.
err::Result<Set> local_chain(const store::Store& store, const ObjectRef& head, std::string_view plan);
err::Result<Set> fold(std::span<const Link> links, std::string_view plan);
// The chain's set when it can be extended under that plan and operation;
// nothing when it cannot (missing, corrupt, stale, another operation). Only
// an IO_FAILED read is a refusal.
err::Result<std::optional<Set>> continuable(const store::Store& store, const ObjectRef& head, std::string_view plan,
                                            std::string_view operation);
// Every document of the chain, head first, each link followed by its
// progress document.
err::Result<std::vector<ObjectRef>> local_documents(const store::Store& store, const ObjectRef& head);
// One page of a link's objects: blobs, then manifests.
err::Result<Window> local_window(const store::Store& store, const ObjectRef& link, std::uint64_t offset,
                                 std::uint64_t limit);
// Stores the progress document, verifies every named object is resident at
// its length, and writes the objects the chain does not name yet as links of
// 128, the last carrying the progress reference.
err::Result<Extended> extend(const store::Store& store, const CheckpointScope& scope, const Tip& tip,
                             std::string_view progress, std::span<const ObjectRef> named,
                             std::optional<std::string_view> hold);

}  // namespace morvelin_core::durability
