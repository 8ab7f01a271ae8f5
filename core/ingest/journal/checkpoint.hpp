// Checkpointing a conversion journal into its durability chain: the
// journal's bytes become a progress document, the segments it names and
// that document are appended as links, every document of the chain is
// named a candidate of the ingest session (so collection keeps it), and
// the journal's local cursor moves to the new head last, so that a crash
// before it leaves the cursor on the previous, still whole chain.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

// The fault point (on the journal's hook) after the chain's documents are
// stored and named, before the cursor moves to them.
inline constexpr std::string_view kCheckpointExported = "checkpoint-exported";

// From the newer of the local cursor and `acknowledged` (one on the other's
// chain); the predecessor choice's, the export's, the session record's and
// the cursor's refusals. An empty journal writes nothing and answers no
// head. `scope.hold` names the ingest session and is required.
err::Result<Head> checkpoint(const store::Store& store, const CheckpointScope& scope,
                             const std::optional<ObjectRef>& acknowledged,
                             const ingest::journal::Journal& journal);

}  // namespace morvelin_core::durability
