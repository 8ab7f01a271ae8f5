// Continuing a durability chain from the right head: a writer knows its own
// newest head (local) and may have been told of one its owner accepted
// (acknowledged, for example after an upload). `checkpoint_predecessor`
// takes the newer of the two when one lies on the other's chain and refuses
// a fork; `checkpoint_bytes` extends the chosen chain by one progress
// document and the objects it does not name yet.
//
// Both only read stored documents and put new ones; they take no lock and
// keep no state. One chain is extended by one writer at a time, which the
// caller guarantees.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

struct CheckpointExport {
  // Every document of the chain after the extension: the documents it had
  // (head first, each link followed by its progress document), then the
  // progress document just stored, then the new links, oldest first.
  std::vector<ObjectRef> documents;
  Head head;
};

// None without either head. Each given head must be a link of the scope's
// operation and plan (CROSS_SUBJECT_REPLAY "checkpoint cursor differs from
// its operation or plan"); of two different heads the one with the greater
// index (the local one on a tie) is returned when the other lies on its
// chain: CROSS_SUBJECT_REPLAY "checkpoint ancestry is inconsistent" for a
// broken chain, COUNT_CAP "checkpoint ancestry exceeds its link cap",
// TRANSACTION_CONFLICT "local and acknowledged checkpoint chains forked".
err::Result<std::optional<ObjectRef>> checkpoint_predecessor(const store::Store& store, const CheckpointScope& scope,
                                                             const std::optional<ObjectRef>& local,
                                                             const std::optional<ObjectRef>& acknowledged);

// Extends the predecessor's chain (a new chain without one) by `progress`
// and the `named` objects it does not name yet. CROSS_SUBJECT_REPLAY
// "checkpoint belongs to another operation slot" for a predecessor of
// another operation; the chain's and `extend`'s refusals. Empty progress
// writes nothing and returns an empty export.
err::Result<CheckpointExport> checkpoint_bytes(const store::Store& store, const CheckpointScope& scope,
                                               const std::optional<ObjectRef>& predecessor, std::string_view progress,
                                               std::span<const ObjectRef> named,
                                               std::optional<std::string_view> hold);

}  // namespace morvelin_core::durability
