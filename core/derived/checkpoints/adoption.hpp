// Checkpoint adoption: a new derived transaction (the recipient) starts from
// the exact parts and configs a stopped partial transaction (the source)
// checkpointed for the same declaration and sources. The recipient gets its
// own row, its own chain and its own private root; the source is unchanged.
//
// Idempotent: run again after a crash it completes the adoption (recovery
// from the recipient's root), run again after success it returns the
// existing result. Store work happens without a catalog lock; the final
// decision re-reads the rows and roots under BEGIN IMMEDIATE and refuses
// when anything changed, so a resumed source, a fence or a second adoption
// of the same recipient never race it. Runs under a "derived-adoption" hold.
#pragma once

#include <string_view>

#include "core/base/values/err.hpp"
#include "core/derived/checkpoints/progress.hpp"
#include "core/derived/records/rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived::adoption {

// Refusals: see the messages in adoption.cpp's callers' table: equal ids,
// a changed declaration, a recipient that changed, closed or owns other
// work, a restore fence, a source that is absent, still written, of other
// work, without root or checkpoint, and a change during the decision;
// plus the journal's, restore's, header build's and catalog's.
err::Result<Checkpointed> adopt_checkpoint(const store::Store& store, const meta::Meta& meta,
                                           std::string_view recipient, std::string_view source,
                                           std::string_view declaration, const ids::ObjectRef& head,
                                           std::string_view operation, std::string_view slot,
                                           const Unretained& unretained);

// A new chain holding every addition of `row`, under the operation key.
err::Result<Checkpointed> export_row(const store::Store& store, const TransactionRow& row, std::string_view operation,
                                     std::string_view slot);
// The head's plan and its chain's head result.
err::Result<Checkpointed> observation(const store::Store& store, const ids::ObjectRef& head);
// TRANSACTION_CONFLICT "adopted checkpoint changed its recipient binding"
// unless the head is of this operation slot and of the row's work.
err::Result<void> validate_chain(const store::Store& store, const ids::ObjectRef& head, const TransactionRow& row,
                                 std::string_view operation, std::string_view slot);

}  // namespace morvelin_core::derived::adoption
