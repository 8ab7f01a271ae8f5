// The writer checkpoint cursor: lets one writer checkpoint the same
// operation slot again and again by appending only the parts accepted since
// its last checkpoint, instead of re-reading and re-diffing the whole chain.
//
// The cursor is used only while the store proves it still describes the
// chain: the same key and previous head, the private root recording the
// cursor's head, the session current and the catalog's part count equal to
// what the cursor covers. Anything else takes the full path
// (`checkpoint_progress`), whose checks decide, and the cursor is rebuilt
// from its result. The head is recorded in the private root under the
// catalog's write lock after the session is re-checked there, and only when
// it is the newer head on the root's chain, so a racing commit's pending
// manifest, a newer session or a restore epoch is never overwritten.
//
// A cursor belongs to one writer, which guards it with its own lock; the
// functions here take no lock of their own beyond the catalog's.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/derived/checkpoints/progress.hpp"
#include "core/derived/records/rows.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

struct CheckpointCursor {
  std::string key;
  std::string plan;
  ids::ObjectRef work;
  std::vector<AddedPart> pending;  // accepted after `head`, in acceptance order
  durability::Head head;
  std::set<std::string, std::less<>> closure;  // digests the chain names
  std::uint64_t accepted = 0;                  // parts `head` covers
};

// Checkpoints the session's accepted work, through the cursor when it still
// holds, else through `checkpoint_progress`, rebuilding the cursor (none
// after a refusal). Refusals: those of `checkpoint_progress`, of reading
// the root, of the session check and part count, of extending the chain,
// of syncing and of writing the root.
err::Result<Checkpointed> checkpoint_indexed(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                             std::uint64_t session, std::string_view operation, std::string_view slot,
                                             const std::optional<ids::ObjectRef>& previous,
                                             std::optional<CheckpointCursor>& cursor);

}  // namespace morvelin_core::derived
