// Fetch plans and delivery grants: a pull decides before a single byte
// moves which objects of a declared set this store already holds and which
// it wants, and afterwards proves from the store itself, never from the
// transfer's report, that every declared object is verifiably resident.
// A grant is the permission to put one transferred object into the store;
// it is minted only for a wanted object of a plan (or, without a plan, for
// one object staged read-only for a converter), so a transfer can neither
// add what the plan did not ask for nor re-download what was held.
//
// Plans and grants are immutable values; nothing here locks. Planning and
// completion may rewrite verification records and remove corrupt copies as
// they examine objects. Admissions take the store's own steps (writer
// registration for blobs) and may run from many threads and processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::fetch {

using ids::ObjectRef;

// The largest manifest a plan may name.
inline constexpr std::uint64_t kManifestCap = 67'108'864;

// The presence of one object at planning time.
namespace presence_kind {
struct Recorded {
  bool operator==(const Recorded&) const = default;
};
struct Rehashed {
  bool operator==(const Rehashed&) const = default;
};
struct Absent {
  bool operator==(const Absent&) const = default;
};
struct CorruptRemoved {
  std::string reason;
  bool operator==(const CorruptRemoved&) const = default;
};
}  // namespace presence_kind
using Presence = std::variant<presence_kind::Recorded, presence_kind::Rehashed, presence_kind::Absent,
                              presence_kind::CorruptRemoved>;
// "recorded", "rehashed", "absent" or "corrupt_removed".
std::string_view name(const Presence& p) noexcept;
// Recorded or rehashed: the store holds it.
bool held(const Presence& p) noexcept;

// The checkpoint walk a completion proof uses.
using WalkFn = std::function<err::Result<checkpoint::Walk>(const store::Store&, const manifest::Manifest&)>;

struct FetchPlan {
  std::string session;
  std::optional<ObjectRef> manifest;
  std::vector<ObjectRef> held;    // sorted by digest then length, one per digest
  std::vector<ObjectRef> wanted;  // same order
  // What planning found, per examined object in examination order; empty
  // in a plan read from a document.
  std::vector<std::pair<ObjectRef, Presence>> presences;

  // Examines every declared object (plus the manifest, unless its digest
  // is declared already) and files it as held or wanted. KEY_GRAMMAR for
  // the session, SIZE_CAP for the manifest length, MISSING_FIELD "a fetch
  // plan declares no object — ..." for an empty list, LENGTH_MISMATCH for a
  // digest at two lengths, MALFORMED_DIGEST, and the presence refusals.
  static err::Result<FetchPlan> plan(const store::Store& store, std::string_view session,
                                     const std::optional<ObjectRef>& manifest, std::span<const ObjectRef> declared);
  static err::Result<FetchPlan> of(const store::Store& store, std::string_view session, const ObjectRef& manifest,
                                   std::span<const ObjectRef> declared) {
    return plan(store, session, manifest, declared);
  }
  static err::Result<FetchPlan> of_objects(const store::Store& store, std::string_view session,
                                           std::span<const ObjectRef> declared) {
    return plan(store, session, std::nullopt, declared);
  }

  // Reads the manifest first (its refusal passes through), then
  // re-examines every object: DURABILITY_UNPROVEN "{sha256:..}: declared by
  // the fetch plan and not verifiably resident — ..." for the first one
  // not resident; with a manifest, NOT_CONTAINED "fetch plan blob set
  // differs from the admitted manifest closure" unless held and wanted
  // together are exactly the walked closure plus the manifest.
  err::Result<void> complete_with(const store::Store& store, const WalkFn& walk) const;
  // The closure half of completion alone: NOT_CONTAINED as there unless
  // held and wanted together are exactly the walked closure plus the
  // manifest (a header the manifest names but the plan leaves out fails
  // before the walk). Needs only the manifest and what the walk reads
  // resident, so a pull runs it before fetching anything else. The
  // manifest's read refusal passes through (OBJECT_ABSENT when it was never
  // delivered); a header that cannot be walked and is not held is
  // DURABILITY_UNPROVEN, as any missing object. Nothing to check without a
  // manifest.
  err::Result<void> check_closure(const store::Store& store, const WalkFn& walk) const;
  // DURABILITY_UNPROVEN naming `object` unless the store holds it for this plan.
  err::Result<void> resident(const store::Store& store, const ObjectRef& object) const;
  err::Result<void> complete(const store::Store& store) const;

  // Sums of lengths. Checked: a document may carry lengths up to 2^53 - 1
  // each, and a wrapped sum would pass any budget test, so ARITH_OVERFLOW
  // "fetch plan bytes overflow".
  err::Result<std::uint64_t> held_bytes() const;
  err::Result<std::uint64_t> wanted_bytes() const;
  err::Result<std::uint64_t> declared_bytes() const;

  // The "FetchPlan" document: {"held","manifest"?,"session","wanted"}.
  canon::Value to_value() const;
  std::string canonical_bytes() const;
  static err::Result<FetchPlan> from_value(const canon::Value& value);
  static err::Result<FetchPlan> parse(std::string_view bytes);
};

// The presence of one blob / one manifest.
err::Result<Presence> presence(const store::Store& store, const ObjectRef& object);
err::Result<Presence> manifest_presence(const store::Store& store, const ObjectRef& object);

// Sorted by digest then length, duplicates dropped; LENGTH_MISMATCH "{label}
// name sha256:{} at {} B and at {} B" for one digest at two lengths.
err::Result<std::vector<ObjectRef>> sorted_refs(std::string_view label, std::vector<ObjectRef> list);
// One {"length","sha256"} per line (other keys ignored, blank lines
// skipped), sorted; MISSING_FIELD "fetch refs are empty".
err::Result<std::vector<ObjectRef>> parse_refs_jsonl(std::string_view bytes);
// The same list read from the file at `path` line by line under the
// manifest cap (sys::read_lines: a line past storage::kLineCap is SIZE_CAP
// "read {path}, line {k}: ...", an allocation that fails CAPACITY_EXHAUSTED
// "read {path}: ..."); a FIFO or pipe is read to its writer's end.
err::Result<std::vector<ObjectRef>> read_refs_jsonl(const std::filesystem::path& path);
// SIZE_CAP "manifest length {} is outside 1..=67108864".
err::Result<void> validate_manifest_ref(const ObjectRef& object);

// ---- Delivery grants -------------------------------------------------------

enum class Target : std::uint8_t { Blob, Manifest, Staged };

struct Admitted {
  std::string sha256;
  std::uint64_t length = 0;
  bool admitted = false;  // false when the store already had it
  bool operator==(const Admitted&) const = default;
};

struct DeliveryGrant {
  std::string session;
  ObjectRef object;
  Target target = Target::Blob;

  // For a wanted object of `plan` only: LENGTH_MISMATCH when the plan
  // wants it at another length, NOT_CONTAINED "... already HELD by this
  // store ..." for a held one, NOT_CONTAINED "... not in fetch session
  // {}'s wanted set ..." otherwise.
  static err::Result<DeliveryGrant> mint(const FetchPlan& plan, const ObjectRef& object);
  // A staged grant: KEY_GRAMMAR for the session, MALFORMED_DIGEST,
  // LENGTH_MISMATCH for a zero length.
  static err::Result<DeliveryGrant> stage(std::string_view session, const ObjectRef& object);

  // "blobs/aa/bb/<hex>", "manifests/aa/bb/<hex>.json" or "staging/<hex>".
  std::string key() const;

  // Reads `reader` from where it stands, verifies the bytes against the
  // grant's object while they stream, and admits them: a blob through the
  // store's verified admission, a manifest read whole (OBJECT_ID_MISMATCH
  // "fetched manifest bytes disagree with the plan", then parsed), a staged
  // object linked read-only into `staging`.
  template <store::ByteReader R>
  err::Result<Admitted> admit(const store::Store& store, R& reader) const {
    return admit_erased(store, store::ReaderRef(reader));
  }
  err::Result<Admitted> admit_erased(const store::Store& store, store::ReaderRef reader) const;
};

}  // namespace morvelin_core::fetch
