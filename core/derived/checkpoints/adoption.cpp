/*
 * Lets a new transaction take over the checkpointed progress of a stopped one. adopt_checkpoint
 * validates the request, takes a metadata hold and loads the sources; a recipient that already has
 * a root goes to recover, one with neither root nor row to adopt_new. Both do their reading and
 * checking against a snapshot, then open a metadata transaction and compare rows and roots again
 * before they commit.
 */
#include "core/derived/checkpoints/adoption.hpp"

#include <algorithm>

#include "core/checkpoint/predecessor.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/target/target.hpp"

namespace morvelin_core::derived::adoption {

namespace {

using err::Code;

// The result points into the given vector, so it must not be used after a push_back on that
// vector; callers finish with it first.
const TransactionRow* find(const std::vector<TransactionRow>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const TransactionRow& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// The work both sides must agree on: canonical and facts are compared with the rows, while
// declaration and sources feed build_header. facts follows the order of sources.
struct Work {
  std::string canonical;
  Declaration declaration;
  std::vector<SourceData> sources;
  std::vector<SourceFact> facts;
};

// Expects a recipient with neither root nor row. The source's progress is read back from the
// chosen checkpoint, given the recipient's id, exported as a checkpoint under the recipient's
// operation and slot, and only then recorded.
err::Result<Checkpointed> adopt_new(const store::Store& store, const meta::Meta& meta, std::string_view recipient,
                                    std::string_view source, const Work& w, const ids::ObjectRef& head,
                                    std::string_view operation, std::string_view slot,
                                    const std::vector<TransactionRow>& rows) {
  const TransactionRow* src = find(rows, source);
  if (!src) return err::refuse(Code::ROOT_ABSENT, "partial source has no retained transaction");
  // A source with a current session could still move on while its progress is being copied.
  if (!src->state.open() || src->current_session)
    return err::refuse(Code::WRITER_FENCED, "partial source writer must be stopped before adoption");
  if (src->declaration != w.canonical || src->source_facts != w.facts)
    return err::refuse(Code::TRANSACTION_CONFLICT, "partial source has different work or inputs");
  const auto src_root = MV_TRY(roots::read(store, source));
  if (!src_root) return err::refuse(Code::ROOT_ABSENT, "partial source no longer has native custody");
  if (src_root->restore_epoch) return err::refuse(Code::WRITER_FENCED, "partial source has an active restore fence");
  if (!src_root->checkpoint) return err::refuse(Code::ROOT_ABSENT, "partial source has no completed checkpoint");
  const durability::Link link = MV_TRY(durability::local_link(store, head));
  const std::string plan = progress_plan(*src);
  // The operation comes from the head's own link and the plan from the source's row, because the
  // head belongs to the source's chain and not to the recipient's operation and slot.
  const durability::CheckpointScope scope{link.operation, std::nullopt, plan};
  const auto chosen = MV_TRY(durability::checkpoint_predecessor(store, scope, head, src_root->checkpoint));
  const TransactionRow restored = MV_TRY(progress::read(store, *chosen, source, w.canonical, w.facts));
  TransactionRow row = restored;
  row.id = std::string(recipient);
  // Cleared so that the row's parts and configs come through merge_progress and not from the plain
  // copy.
  row.added_parts.clear();
  row.added_configs.clear();
  MV_TRY(merge_progress(store, row, restored));
  // The header itself is discarded; a set of parts that cannot form one is refused here, before
  // anything is exported.
  MV_TRY(build_header(w.declaration, w.sources, row.added_parts, row.added_configs, true));
  const Checkpointed exported = MV_TRY(export_row(store, row, operation, slot));

  auto txn = MV_TRY(meta::txn(meta));
  const TransactionRow* now = find(txn.rows, source);
  // The checks above used an earlier snapshot. If the source's row has since gained a part, *now
  // == *src is false and nothing is recorded, although the export has already been made.
  const bool unchanged = now && *now == *src && !find(txn.rows, recipient) &&
                         MV_TRY(roots::read(store, source)) == src_root && !MV_TRY(roots::read(store, recipient));
  if (!unchanged) return err::refuse(Code::TRANSACTION_CONFLICT, "partial source or recipient changed during adoption");
  // Retained before the commit, so a refusal here leaves the recipient without a row.
  MV_TRY(retain_progress(store, row, exported.head.link));
  txn.rows.push_back(std::move(row));
  MV_TRY(std::move(txn).commit());
  return exported;
}

// Answers a repeated adoption from the recipient's own root. The source and the requested head are
// not consulted, so a repeat that names another head still gets the checkpoint already retained.
err::Result<Checkpointed> recover(const store::Store& store, const meta::Meta& meta, std::string_view recipient,
                                  const Work& w, const roots::Root& root, std::string_view operation,
                                  std::string_view slot, const TransactionRow* existing) {
  if (!root.checkpoint) return err::refuse(Code::TRANSACTION_CONFLICT, "adoption recipient already owns different work");
  const TransactionRow restored = MV_TRY(progress::read(store, *root.checkpoint, recipient, w.canonical, w.facts));
  MV_TRY(validate_chain(store, *root.checkpoint, restored, operation, slot));
  for (const auto& r : added_objects(restored)) MV_TRY(require_payload_record(store, r, "adopted progress"));
  MV_TRY(build_header(w.declaration, w.sources, restored.added_parts, restored.added_configs, true));
  const Checkpointed seen = MV_TRY(observation(store, *root.checkpoint));
  auto txn = MV_TRY(meta::txn(meta));
  const TransactionRow* now = find(txn.rows, recipient);
  // With no earlier row, there must still be none; with one, it must be equal. The root must match
  // in both cases.
  const bool unchanged = (existing ? now && *now == *existing : !now) && MV_TRY(roots::read(store, recipient)) == root;
  if (!unchanged) return err::refuse(Code::TRANSACTION_CONFLICT, "adoption recipient changed during recovery");
  // Row and root are both in place, so the transaction is left uncommitted. Otherwise only the row
  // was missing, and it is added below.
  if (existing) return seen;
  MV_TRY(retain_progress(store, restored, root.checkpoint));
  txn.rows.push_back(restored);
  MV_TRY(std::move(txn).commit());
  return seen;
}

}  // namespace

// Stores the work document first, because the delta and the object list both refer to it by its
// digest and length. The delta is taken against no earlier row, so it does not build on the
// source's checkpoints.
err::Result<Checkpointed> export_row(const store::Store& store, const TransactionRow& row, std::string_view operation,
                                     std::string_view slot) {
  const std::string plan = progress_plan(row);
  const std::string key = MV_TRY(checkpoint_key(operation, slot));
  const std::string work_bytes = progress::work_document(row);
  const ids::ObjectRef work = ids::ObjectRef::of(work_bytes);
  store::BytesReader reader(work_bytes);
  MV_TRY(store.put_stream_held(reader, work, store::Fault{}, std::nullopt));
  const progress::Delta delta = MV_TRY(progress::Delta::between(row, std::nullopt, work));
  std::vector<ids::ObjectRef> objects = added_objects(row);
  objects.push_back(work);
  const durability::CheckpointScope scope{key, std::nullopt, plan};
  const auto exported =
      MV_TRY(durability::checkpoint_bytes(store, scope, std::nullopt, canon::write(delta.to_value()), objects, std::nullopt));
  return Checkpointed{plan, exported.head};
}

// Rebuilds from stored links the same result export_row returns, so a repeated call can report the
// chain without exporting again.
err::Result<Checkpointed> observation(const store::Store& store, const ids::ObjectRef& head) {
  const durability::Link link = MV_TRY(durability::local_link(store, head));
  const durability::Set chain = MV_TRY(durability::local_chain(store, head, link.plan));
  return Checkpointed{link.plan, durability::Head{head, chain.links, chain.bytes}};
}

// Ties a checkpoint to its request: for operation "op" and slot "a" the head's link must carry
// "op/a", and its plan must be the one derived from the row.
err::Result<void> validate_chain(const store::Store& store, const ids::ObjectRef& head, const TransactionRow& row,
                                 std::string_view operation, std::string_view slot) {
  const durability::Link link = MV_TRY(durability::local_link(store, head));
  if (link.operation != fmt::format("{}/{}", operation, slot) || link.plan != progress_plan(row))
    return err::refuse(Code::TRANSACTION_CONFLICT, "adopted checkpoint changed its recipient binding");
  return {};
}

err::Result<Checkpointed> adopt_checkpoint(const store::Store& store, const meta::Meta& meta,
                                           std::string_view recipient, std::string_view source,
                                           std::string_view declaration, const ids::ObjectRef& head,
                                           std::string_view operation, std::string_view slot,
                                           const Unretained& unretained) {
  MV_TRY(transaction_id(recipient));
  MV_TRY(transaction_id(source));
  if (recipient == source) return err::refuse(Code::TRANSACTION_CONFLICT, "partial adoption requires a new transaction");
  Work w;
  w.declaration = MV_TRY(Declaration::from_value(MV_TRY(canon::parse_with_depth(declaration, kDocumentCap, 16))));
  w.canonical = MV_TRY(w.declaration.canonical_work_bytes());
  // Rows are matched by these bytes, so a declaration that parses but is not already in canonical
  // form is refused.
  if (w.canonical != declaration)
    return err::refuse(Code::TRANSACTION_CONFLICT, "partial adoption changed its declaration");
  // Collection cannot run while a metadata hold exists, so objects read or written here stay in
  // place until the recipient's progress is retained.
  auto hold = MV_TRY(meta.acquire_hold("derived-adoption"));
  // Wrapped in a lambda so that an early return from a refusal still reaches the explicit release
  // below.
  auto result = [&]() -> err::Result<Checkpointed> {
    MV_TRY(require_source_roots(store, w.declaration, unretained));
    w.sources = MV_TRY(load_sources(store, w.declaration));
    for (const auto& s : w.sources) w.facts.push_back(s.fact());
    // Only a snapshot of the rows is kept; existing points into it, and the later transaction
    // reads them afresh.
    const auto rows = MV_TRY(meta::txn(meta)).rows;
    const TransactionRow* existing = find(rows, recipient);
    if (existing && (!existing->state.open() || existing->declaration != w.canonical || existing->source_facts != w.facts))
      return err::refuse(Code::TRANSACTION_CONFLICT, "adoption recipient changed or closed");
    const auto root = MV_TRY(roots::read(store, recipient));
    if (root && root->restore_epoch)
      return err::refuse(Code::WRITER_FENCED, "adoption recipient has an active restore fence");
    // The root decides before the row does: a root without a row can still be completed, while a
    // row without a root is refused as other work.
    if (root) return recover(store, meta, recipient, w, *root, operation, slot, existing);
    if (existing) return err::refuse(Code::TRANSACTION_CONFLICT, "adoption recipient already owns different work");
    return adopt_new(store, meta, recipient, source, w, head, operation, slot, rows);
  }();
  auto released = std::move(hold).release();
  // The work's own refusal takes precedence over one from the release. If only the release fails,
  // the call is refused although the adoption may already be committed; a repeat then goes through
  // recover.
  if (!result) return result;
  MV_TRY(released);
  return result;
}

}  // namespace morvelin_core::derived::adoption
