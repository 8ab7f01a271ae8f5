// Progress of a derived transaction: checkpoints that make accepted work
// durable and portable, and folding that work back into a row.
//
// A checkpoint is a durability-journal chain whose links name every object
// of the accepted additions and point to "DerivedProgress" documents; every
// document of one chain names the same immutable work context document (the
// row without sessions and additions), whose digest under a domain tag is
// the chain's plan. A later session resumes from a head (`progress::read`,
// `merge_progress`), and the private root records the newest head the store
// accepted (`retain_progress`).
//
// No locks of their own: `checkpoint_progress` holds the catalog's write
// lock only while it checks the session and while it re-checks it and
// records the head, so a fence or commit in between makes it refuse with
// the chain extended and the root at its previous head. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/derived/records/rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

namespace progress {

// The row with no current session, highest session 0 and no additions:
// what every session and every checkpoint of a transaction share.
TransactionRow context(const TransactionRow& row);
// The canonical bytes of the context of `row`, stored as the work context
// document.
std::string work_document(const TransactionRow& row);

// The additions one checkpoint document carries beyond its predecessor.
struct Delta {
  ids::ObjectRef work;
  std::vector<AddedPart> parts;      // by (component, key, role)
  std::vector<AddedConfig> configs;  // by name

  // The current row's additions that `base` does not hold. A base addition
  // missing from or changed in `current` is TRANSACTION_CONFLICT
  // "checkpoint lost/changed accepted part/config".
  static err::Result<Delta> between(const TransactionRow& current, const std::optional<TransactionRow>& base,
                                    const ids::ObjectRef& work);
  // `parts` sorted, no configs.
  static Delta accepted(const ids::ObjectRef& work, std::vector<AddedPart> parts);
  // The "DerivedProgress" value.
  canon::Value to_value() const;
  bool empty() const noexcept { return parts.empty() && configs.empty(); }
};

// The work context row holding every addition the chain at `head` accepted,
// checked against the transaction id, declaration text and source facts
// (TRANSACTION_CONFLICT "derived work context differs from current work or
// imports writer authority"), the chain's plan, and the declaration
// (`validate_additions`). Chain, document and decoding refusals pass
// through.
err::Result<TransactionRow> read(const store::Store& store, const ids::ObjectRef& head, std::string_view id,
                                 std::string_view declaration, std::span<const SourceFact> facts);

}  // namespace progress

// "sha256:" + hex SHA-256 of the tag, a zero byte and the work context
// document of `row`; the same for every session and addition set.
std::string progress_plan(const TransactionRow& row);

// The operation id and slot joined by "/", 1 to 128 bytes of the ASCII name
// grammar (KEY_GRAMMAR, named "checkpoint operation").
err::Result<std::string> checkpoint_key(std::string_view operation, std::string_view slot);

// Every added part names a declared, not grafted part of the same dtype and
// shape (else TRANSACTION_CONFLICT "progress contains an undeclared or
// changed tensor part"); every added config a declared add or derive config
// (else TRANSACTION_CONFLICT "progress contains an undeclared config").
err::Result<void> validate_additions(const TransactionRow& row);

// Keeps only the row's parts whose segments still stand (dropped silently),
// then folds in the restored row's standing parts and its configs: one of a
// name the row already holds must be equal (TRANSACTION_CONFLICT "accepted
// tensor part conflicts with restored progress" / "accepted config conflicts
// with restored progress"). The row ends sorted.
err::Result<void> merge_progress(const store::Store& store, TransactionRow& row,
                                 const std::optional<TransactionRow>& restored);

// Writes a fresh private root for the row: its id, the manifests of its
// source facts and a checkpoint: without `head` the one the old root
// recorded (if any); with one, the newer of it and the recorded one when
// they lie on one chain of the row's work (the journal's refusals for a
// head of other work or a fork). Blobs, manifest, scratch name and restore
// epoch of the old root are dropped.
err::Result<void> retain_progress(const store::Store& store, const TransactionRow& row,
                                  const std::optional<ids::ObjectRef>& head);

struct Checkpointed {
  std::string plan;
  durability::Head head;
  bool operator==(const Checkpointed&) const = default;
};

// Makes the session's accepted additions a checkpoint: extends the chain of
// the newer of `previous` and the root's recorded head by what it lacks (a
// first checkpoint always writes), syncs the writer's deferred objects, and
// records the new head in the private root under the catalog's write lock
// after re-checking the session. Nothing new: the predecessor's head, and
// nothing is written. The session refusals of `open_row`, KEY_GRAMMAR,
// the journal's and the store's refusals.
err::Result<Checkpointed> checkpoint_progress(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                              std::uint64_t session, std::string_view operation,
                                              std::string_view slot, const std::optional<ids::ObjectRef>& previous);

// Read-only check of a checkpoint against a declaration and the current
// sources, under a "derived-checkpoint-inspect" hold: the declaration bytes
// must be canonical (NONCANONICAL_ENCODING "derived declaration differs
// from its canonical bytes"), the head of this operation, slot and plan
// (CROSS_SUBJECT_REPLAY "derived checkpoint differs from current operation,
// slot or plan"), its progress readable and buildable, and every object it
// names recorded at its length.
err::Result<void> validate_checkpoint(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                      std::string_view declaration, const ids::ObjectRef& head,
                                      std::string_view operation, std::string_view slot, std::string_view plan,
                                      const Unretained& unretained);

}  // namespace morvelin_core::derived
