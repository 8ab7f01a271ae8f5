// What derived outputs hold against collection, and the registration of a
// restore from a downloaded checkpoint object.
//
// Derived outputs keep objects alive in private roots (their blobs, source
// manifests, committed manifest and the whole checkpoint chain they name),
// in parts journals and in retained results. Collection calls the two
// hooks while it holds the recovery lock exclusively, so no writer changes
// a root, journal or retention meanwhile. Both fail whole on the first bad
// document: a root collection cannot read could name objects it would
// otherwise delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

// Every object derived outputs hold, duplicates kept: retained manifests,
// parts journal lines, and per root its blobs, checkpoint chain objects and
// link documents (kind "blob"), its sources, manifest and the chain's
// manifests (kind "manifest").
err::Result<std::vector<storage::HeldKey>> retained_objects(const store::Store& store);

// The manifests retained results and private roots name (sources and
// committed manifest); checkpoint chains and journals are not read.
err::Result<std::vector<ids::ObjectRef>> rooted_manifests(const store::Store& store);

// Registers a restore of `id` at writer epoch `epoch` in its private root
// (raising the root's restore epoch unless the epoch is the row's live
// writer) and, with `object`, holds the restored object there. Refusals:
// MALFORMED_DIGEST; NUMBER_RANGE "restore writer epoch is outside the
// canonical range"; the verification-record check; TRANSACTION_CLOSED
// "restored transaction is already closed"; WRITER_FENCED "restored object
// is behind the writer fence" / "... the retained restore epoch";
// STORE_BUSY "prior writer must be fenced before restoration";
// LENGTH_MISMATCH "restore hold changed object length"; the root's.
err::Result<void> retain_restore(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                 std::uint64_t epoch, const std::optional<ids::ObjectRef>& object);

}  // namespace morvelin_core::derived
