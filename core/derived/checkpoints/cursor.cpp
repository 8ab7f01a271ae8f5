#include "core/derived/checkpoints/cursor.hpp"

#include "core/checkpoint/predecessor.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/records/sessions.hpp"

namespace morvelin_core::derived {

namespace {

// Whether the cursor still describes the store for this call.
err::Result<bool> holds(const store::Store& store, const meta::Meta& meta, std::string_view id,
                        std::uint64_t session, std::string_view key, const std::optional<ids::ObjectRef>& previous,
                        const CheckpointCursor& c) {
  const auto root = MV_TRY(roots::read(store, id));
  if (c.key != key) return false;
  if (previous && c.head.link != previous) return false;
  if (!root || !root->checkpoint || root->checkpoint != c.head.link) return false;
  MV_TRY(meta::check_session(meta, id, session));
  return MV_TRY(meta::part_count(meta, id)) == c.accepted + c.pending.size();
}

err::Result<CheckpointCursor> rebuild(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                      std::uint64_t session, std::string key, const Checkpointed& done) {
  const auto row = MV_TRY(meta::derived_row(meta, id));
  const std::vector<TransactionRow> rows = row ? std::vector<TransactionRow>{*row} : std::vector<TransactionRow>{};
  const TransactionRow* open = MV_TRY(open_row(rows, id, session));
  CheckpointCursor c;
  c.key = std::move(key);
  c.plan = done.plan;
  c.work = ids::ObjectRef::of(progress::work_document(*open));
  c.head = done.head;
  for (const auto& r : MV_TRY(durability::local_chain(store, *done.head.link, done.plan)).blobs) c.closure.insert(r.sha256);
  c.accepted = open->added_parts.size();
  return c;
}

// Appends the pending parts to the cursor's chain and records the new head.
err::Result<Checkpointed> append(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                 std::uint64_t session, CheckpointCursor& c) {
  std::vector<AddedPart> parts = std::move(c.pending);
  c.pending.clear();
  std::vector<ids::ObjectRef> objects;
  for (const auto& p : parts)
    if (const auto* segs = p.part.body.if_segments()) objects.insert(objects.end(), segs->refs.begin(), segs->refs.end());
  const std::size_t count = parts.size();
  const std::string doc = canon::write(progress::Delta::accepted(c.work, std::move(parts)).to_value());
  const durability::CheckpointScope scope{c.key, std::nullopt, c.plan};
  durability::Tip tip{c.head.link, c.head.links, c.head.bytes, c.closure};
  const durability::Extended ext = MV_TRY(durability::extend(store, scope, tip, doc, objects, std::nullopt));
  // The root must never name a chain whose objects a power cut could take:
  // a segment a put found already present may be another writer's, unsynced.
  objects.insert(objects.end(), ext.objects.begin(), ext.objects.end());
  objects.insert(objects.end(), ext.links.begin(), ext.links.end());
  MV_TRY(make_durable(store, objects, {}));
  {
    // Under the write lock, with the session re-checked and the root read
    // again: what a racing commit, restore or newer session wrote stays,
    // and the recorded head only moves forward along its chain.
    auto txn = MV_TRY(meta::txn_for(meta, id));
    MV_TRY(open_row(txn.rows, id, session));
    auto root = MV_TRY(roots::read(store, id));
    if (!root) root = roots::Root{std::string(id), {}, {}, {}, {}, {}, {}, {}};
    root->checkpoint = MV_TRY(durability::checkpoint_predecessor(store, scope, ext.head.link, root->checkpoint));
    MV_TRY(roots::write(store, *root));
  }
  for (const auto& r : ext.objects) c.closure.insert(r.sha256);
  c.head = ext.head;
  c.accepted += count;
  return Checkpointed{c.plan, c.head};
}

}  // namespace

err::Result<Checkpointed> checkpoint_indexed(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                             std::uint64_t session, std::string_view operation, std::string_view slot,
                                             const std::optional<ids::ObjectRef>& previous,
                                             std::optional<CheckpointCursor>& cursor) {
  std::string key = MV_TRY(checkpoint_key(operation, slot));
  if (cursor && MV_TRY(holds(store, meta, id, session, key, previous, *cursor))) {
    if (cursor->pending.empty()) return Checkpointed{cursor->plan, cursor->head};
    return append(store, meta, id, session, *cursor);
  }
  cursor.reset();
  const Checkpointed done = MV_TRY(checkpoint_progress(store, meta, id, session, operation, slot, previous));
  if (!done.head.link) return done;
  cursor = MV_TRY(rebuild(store, meta, id, session, std::move(key), done));
  return done;
}

}  // namespace morvelin_core::derived
