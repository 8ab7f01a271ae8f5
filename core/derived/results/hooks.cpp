/*
 * Gathers the objects that derived outputs keep from collection, and adds to that set when a
 * checkpoint object is restored. The two listing functions read retained results and private roots
 * straight from the store, while the restore path rewrites one root under the catalog transaction
 * for its id. An object registered by a restore lands in that root's blobs, which is where the
 * next full listing finds it.
 */
#include "core/derived/results/hooks.hpp"

#include <algorithm>

#include "core/checkpoint/durability.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/results/retention.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/records/sessions.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;

// The flag picks the storage key and the kind together, so the two cannot disagree.
err::Result<storage::HeldKey> held(const ids::ObjectRef& r, bool manifest) {
  std::string key = MV_TRY(manifest ? storage::manifest_key(r.sha256) : storage::blob_key(r.sha256));
  return storage::HeldKey{std::move(key), manifest ? "manifest" : "blob", r.sha256, r.length};
}

}  // namespace

err::Result<std::vector<storage::HeldKey>> retained_objects(const store::Store& store) {
  std::vector<storage::HeldKey> out = MV_TRY(retention::held_objects(store));
  for (const auto& r : MV_TRY(roots::journaled(store))) out.push_back(MV_TRY(held(r, false)));
  for (const auto& root : MV_TRY(roots::all(store))) {
    // Copies, since the chain's objects are appended before everything is turned into keys.
    std::vector<ids::ObjectRef> blobs = root.blobs;
    std::vector<ids::ObjectRef> manifests = root.sources;
    if (root.manifest) manifests.push_back(*root.manifest);
    if (root.checkpoint) {
      const durability::Link link = MV_TRY(durability::local_link(store, *root.checkpoint));
      const durability::Set chain = MV_TRY(durability::local_chain(store, *root.checkpoint, link.plan));
      blobs.insert(blobs.end(), chain.blobs.begin(), chain.blobs.end());
      // Link documents only (progress documents are among the chain's
      // blobs already).
      std::optional<ids::ObjectRef> at = root.checkpoint;
      // Starts at the root's own checkpoint and follows prev until a link has none: a checkpoint
      // C3 over C2 over C1 adds three documents.
      while (at) {
        blobs.push_back(*at);
        at = MV_TRY(durability::local_link(store, *at)).prev;
      }
      manifests.insert(manifests.end(), chain.manifests.begin(), chain.manifests.end());
    }
    for (const auto& r : blobs) out.push_back(MV_TRY(held(r, false)));
    for (const auto& r : manifests) out.push_back(MV_TRY(held(r, true)));
  }
  return out;
}

err::Result<std::vector<ids::ObjectRef>> rooted_manifests(const store::Store& store) {
  std::vector<ids::ObjectRef> out;
  for (const auto& k : MV_TRY(retention::held_objects(store))) out.push_back(ids::ObjectRef{k.sha256, k.length});
  for (const auto& root : MV_TRY(roots::all(store))) {
    out.insert(out.end(), root.sources.begin(), root.sources.end());
    if (root.manifest) out.push_back(*root.manifest);
  }
  return out;
}

err::Result<void> retain_restore(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                 std::uint64_t epoch, const std::optional<ids::ObjectRef>& object) {
  MV_TRY(transaction_id(id));
  if (epoch == 0 || epoch > kSessionMax)
    return err::refuse(Code::NUMBER_RANGE, "restore writer epoch is outside the canonical range");
  if (object) MV_TRY(require_payload_record(store, *object, "restored checkpoint object"));
  // Held to the end: the root is written under the same lock that orders
  // begin, commit, fence, abandonment and disposal of this transaction.
  const auto txn = MV_TRY(meta::txn_for(meta, id));
  // Stays false for an id without a catalog row, which is accepted and leaves its trace in the
  // private root alone.
  bool live = false;
  if (!txn.rows.empty()) {
    const TransactionRow& row = txn.rows.front();
    const auto fenced = [] { return err::refuse(Code::WRITER_FENCED, "restored object is behind the writer fence"); };
    if (!row.state.open()) return err::refuse(Code::TRANSACTION_CLOSED, "restored transaction is already closed");
    // With highest_session 5, epoch 4 is refused and epoch 5 passes only while session 5 is
    // current. Epoch 6 passes as not live when no session is current, and gets STORE_BUSY while
    // session 5 still is.
    if (epoch < row.highest_session) return fenced();
    if (epoch == row.highest_session) {
      if (row.current_session != epoch) return fenced();
      live = true;
    } else if (row.current_session) {
      if (*row.current_session != epoch)
        return err::refuse(Code::STORE_BUSY, "prior writer must be fenced before restoration");
      live = true;
    }
  }
  roots::Root root = MV_TRY(roots::read(store, id)).value_or(roots::Root{std::string(id), {}, {}, {}, {}, {}, {}, {}});
  // An equal epoch passes, so registering twice at one epoch, first without and then with the
  // object, works.
  if (root.restore_epoch && *root.restore_epoch > epoch)
    return err::refuse(Code::WRITER_FENCED, "restored object is behind the retained restore epoch");
  if (!live) root.restore_epoch = epoch;
  if (object) {
    // Matched by digest alone, so a known digest with another length is refused instead of
    // becoming a second blob. A repeat with the same length adds nothing.
    auto same = std::find_if(root.blobs.begin(), root.blobs.end(),
                             [&](const ids::ObjectRef& b) { return b.sha256 == object->sha256; });
    if (same == root.blobs.end()) {
      root.blobs.push_back(*object);
    } else if (same->length != object->length) {
      return err::refuse(Code::LENGTH_MISMATCH, "restore hold changed object length");
    }
    // Ordered by digest, so the stored list does not depend on the order of restores.
    std::sort(root.blobs.begin(), root.blobs.end(),
              [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 < b.sha256; });
  }
  return roots::write(store, root);
}

}  // namespace morvelin_core::derived
