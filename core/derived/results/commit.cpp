/*
 * Carries a derived transaction to its end: from open to committed or abandoned, and a committed
 * result from pending to adopted or released. `commit` builds and syncs the target from a
 * snapshot, then opens a second catalog transaction and checks the row again before changing it.
 * The private root and the catalog row are separate records, so their order matters. A root is
 * written before the row that relies on it and removed only after the row has let it go. `lookup`
 * and repeated calls settle what a crash between the two leaves behind.
 */
#include "core/derived/results/commit.hpp"

#include <algorithm>
#include <span>

#include "core/base/values/sha256.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/target/companions.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/derived/target/target.hpp"
#include "core/repository/census/custody.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;

std::unexpected<err::Refusal> no_row(std::string_view id) {
  return err::refusef(Code::ROOT_ABSENT, "no derived transaction {}", id);
}

using canon::uint_value;

// The copy of the session's open row, snapshotted under the write lock.
err::Result<TransactionRow> snapshot(const meta::Meta& meta, std::string_view id, std::uint64_t session) {
  auto txn = MV_TRY(meta::txn_for(meta, id));
  // The row is copied out before the transaction ends uncommitted, so the long build that follows
  // does not hold the catalog.
  return *MV_TRY(open_row(txn.rows, id, session));
}

// `inherited` holds the object count first and the byte count second, the order in which `commit`
// stores them.
struct Target {
  ids::ObjectRef header;
  ids::ObjectRef manifest;
  std::vector<ids::ObjectRef> companions;  // declared file bytes stored
  std::pair<std::uint64_t, std::uint64_t> inherited;
};

// Steps that write the target: header, companions, manifest; then the proof
// that everything the manifest reaches is held.
err::Result<Target> build_target(const store::Store& writer, const TransactionRow& copy) {
  const Declaration d = MV_TRY(declaration(copy));
  // Loads and checks the sources afresh, since their state may have changed after the transaction
  // was opened.
  const auto sources = MV_TRY(load_sources(writer, d));
  const BuiltHeader built = MV_TRY(build_header(d, sources, copy.added_parts, copy.added_configs, false));
  MV_TRY(admit_registry(built.adoptions));
  Target t;
  const store::Put header = MV_TRY(checkpoint::put_doc(writer, built.header));
  t.header = ids::ObjectRef{header.sha256, header.length};
  manifest::Manifest one = MV_TRY(checkpoint::build_manifest(t.header));
  manifest::Entries entries = one.entries();
  for (const auto& [path, data] : d.files) {
    // The digest and length are worked out first because the put takes the reference its bytes
    // have to match.
    const ids::ObjectRef ref = ids::ObjectRef::of(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    store::BytesReader reader(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
    MV_TRY(writer.put_stream_held(reader, ref, store::Fault{}, std::nullopt));
    t.companions.push_back(ref);
  }
  for (auto& [path, entry] : MV_TRY(companion_files(d, sources))) entries.emplace_back(path, std::move(entry));
  // Companions were appended behind the header's entry, so the list has to be put back in path
  // order before it is sealed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  manifest::Manifest sealed = MV_TRY(manifest::Draft{std::move(entries)}.seal());
  const store::Put put = MV_TRY(writer.put_manifest_held(sealed, std::nullopt));
  t.manifest = ids::ObjectRef{put.sha256, put.length};
  // Reads the manifest back from the store, so the proof below covers what a later reader will
  // load and not the copy in memory.
  const manifest::Manifest stored = MV_TRY(writer.read_manifest(t.manifest));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(writer, stored));
  MV_TRY(walk.require_held(writer, MV_TRY(ingest::custody::live(writer.root()))));
  t.inherited = MV_TRY(inherit_observation(built.header.components, copy));
  return t;
}

DispositionResult with(ReceiptFacts receipt, Disposition disposition) {
  return DispositionResult{std::move(receipt), std::move(disposition)};
}

}  // namespace

// Carries the declaration as digest and length, not as text. `hashes` and `reads` are constant
// zeros and not counters, as inherited payloads are taken over by reference.
canon::Value ReceiptFacts::to_value() const {
  canon::Value::Arr added, facts;
  for (const auto& r : added_objects) added.push_back(r.to_value());
  for (const auto& f : sources) facts.push_back(f.to_value());
  return canon::Value::obj({
      {"added_objects", canon::Value::arr(std::move(added))},
      {"declaration_digest", canon::Value::str("sha256:" + sha256::hex_digest(declaration))},
      {"declaration_length", uint_value(declaration.size())},
      {"header", header.to_value()},
      {"inherit_observation", canon::Value::obj({{"bytes", uint_value(inherited_bytes)},
                                                 {"hashes", uint_value(0)},
                                                 {"objects", uint_value(inherited_objects)},
                                                 {"reads", uint_value(0)}})},
      {"manifest", manifest.to_value()},
      {"sources", canon::Value::arr(std::move(facts))},
      {"transaction_id", canon::Value::str(transaction_id)},
  });
}

canon::Value DispositionResult::to_value() const {
  return canon::Value::obj({{"disposition", disposition.to_value()}, {"receipt", receipt.to_value()}});
}

// Does not look at the row's state; callers pass committed rows. The parsed declaration is
// dropped, as only its refusal matters here.
err::Result<ReceiptFacts> receipt_from(const TransactionRow& row) {
  MV_TRY(declaration(row));
  if (!row.header) return err::refusef(Code::ARTIFACT_INCOMPLETE, "committed transaction {} has no header", row.id);
  if (!row.manifest) return err::refusef(Code::ARTIFACT_INCOMPLETE, "committed transaction {} has no manifest", row.id);
  return ReceiptFacts{row.id,         *row.declaration,  row.source_facts,
                      *row.header,    *row.manifest,     added_objects(row),
                      row.inherited_payload_objects, row.inherited_payload_bytes};
}

// The session is checked twice, once for the snapshot and once before the row changes, because it
// can be fenced while the target is being built.
err::Result<ReceiptFacts> commit(const store::Store& writer, const meta::Meta& meta, std::string_view id,
                                 std::uint64_t session) {
  MV_TRY(transaction_id(id));
  const TransactionRow copy = MV_TRY(snapshot(meta, id, session));
  const Target t = MV_TRY(build_target(writer, copy));
  // Every object the committed row relies on.
  std::vector<ids::ObjectRef> blobs = added_objects(copy);
  // The copy is still open, so `added_objects` returned segments only; the new header and the
  // companions have to be added by hand.
  blobs.push_back(t.header);
  blobs.insert(blobs.end(), t.companions.begin(), t.companions.end());
  // Syncing comes before the second transaction, so the row cannot name bytes that are not yet on
  // disk, and the catalog is not held during slow writes.
  MV_TRY(make_durable(writer, blobs, std::span(&t.manifest, 1)));

  auto txn = MV_TRY(meta::txn_for(meta, id));
  const TransactionRow* current = MV_TRY(open_row(txn.rows, id, session));
  // A part or config accepted during the build would be in the row but not in the target. Refusing
  // here lets a retry build from the full set.
  if (current->added_parts != copy.added_parts || current->added_configs != copy.added_configs) {
    return err::refuse(Code::TRANSACTION_CONFLICT,
                       "the addition set changed while commit constructed the target; retry commit");
  }
  // Written ahead of the row. If a crash follows, the row is still open, and a later commit or
  // abandonment deals with the root.
  MV_TRY(roots::pending(writer, id, t.manifest));
  TransactionRow& row = txn.rows.front();
  row.state.v = TransactionState::Committed{Disposition{Disposition::Pending{}}};
  // Ends the session's right to write; `highest_session` is left as it was.
  row.current_session.reset();
  row.header = t.header;
  row.manifest = t.manifest;
  row.inherited_payload_objects = t.inherited.first;
  row.inherited_payload_bytes = t.inherited.second;
  // Committing consumes the transaction together with its rows, so the receipt needs its own copy.
  TransactionRow committed = row;
  MV_TRY(std::move(txn).commit());
  return receipt_from(committed);
}

err::Result<bool> fence(const meta::Meta& meta, std::string_view id, std::uint64_t session) {
  MV_TRY(transaction_id(id));
  auto txn = MV_TRY(meta::txn_for(meta, id));
  if (txn.rows.empty()) return no_row(id);
  TransactionRow& row = txn.rows.front();
  // Another session's row, or one no longer open, is left alone and reported as false, not as a
  // refusal.
  if (!row.state.open() || row.current_session != session) return false;
  // The durable fence stays. A row with current 7 and fence 7 becomes none and 7, so the next
  // writer needs 8 or more.
  row.current_session.reset();
  MV_TRY(std::move(txn).commit());
  return true;
}

// An empty result means the transaction is abandoned. A receipt means it had already committed,
// and nothing was changed.
err::Result<std::optional<ReceiptFacts>> abandon(const store::Store& store, const meta::Meta& meta,
                                                 std::string_view id) {
  MV_TRY(transaction_id(id));
  auto txn = MV_TRY(meta::txn_for(meta, id));
  if (txn.rows.empty()) {
    // An unknown id gets an abandoned row of its own, so a writer that turns up later with this id
    // is refused by `planned_row`.
    TransactionRow row;
    row.id = std::string(id);
    row.state.v = TransactionState::Abandoned{};
    txn.rows.push_back(std::move(row));
  } else {
    TransactionRow& row = txn.rows.front();
    if (row.state.committed()) return receipt_from(row);
    if (row.state.open()) {
      if (row.current_session) {
        return err::refusef(Code::STORE_BUSY, "{} still has active WriterSessionId Some({}); fence it before abandonment",
                            id, *row.current_session);
      }
      row.state.v = TransactionState::Abandoned{};
      // Clearing these stops the row from naming the segments it had accepted.
      row.added_parts.clear();
      row.added_configs.clear();
    }
  }
  MV_TRY(std::move(txn).commit());
  // Also reached when the row was abandoned before, so calling again finishes a removal that a
  // crash cut off.
  MV_TRY(roots::remove(store, id));
  return std::nullopt;
}

err::Result<DispositionResult> adopt(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                     std::string_view scratch_root_id) {
  MV_TRY(transaction_id(id));
  MV_TRY(ids::ascii_name("private scratch root", scratch_root_id, kNameMax));
  // Takes the transaction over all rows, not just this one, because the scratch root name must be
  // compared with every other transaction's.
  auto txn = MV_TRY(meta::txn(meta));
  auto it = std::find_if(txn.rows.begin(), txn.rows.end(), [&](const TransactionRow& r) { return r.id == id; });
  if (it == txn.rows.end()) return no_row(id);
  auto* committed = std::get_if<TransactionState::Committed>(&it->state.v);
  if (!committed) return err::refuse(Code::TRANSACTION_CLOSED, "only a committed result can be adopted");
  const Disposition adopted{Disposition::Adopted{std::string(scratch_root_id)}};
  if (std::holds_alternative<Disposition::Pending>(committed->disposition.v)) {
    // Only a result now adopted under the same name blocks it. A released one no longer carries
    // the name, so the name can be used again.
    const bool taken = std::any_of(txn.rows.begin(), txn.rows.end(), [&](const TransactionRow& r) {
      const auto* c = std::get_if<TransactionState::Committed>(&r.state.v);
      return r.id != id && c && c->disposition == adopted;
    });
    if (taken) return err::refuse(Code::DISPOSITION_CONFLICT, "private scratch root already names another transaction");
    if (!it->manifest) return err::refuse(Code::ARTIFACT_INCOMPLETE, "committed transaction has no manifest");
    // The root goes first: a crash before the row commits leaves the row pending, and `lookup`
    // then answers from the root.
    MV_TRY(roots::adopt(store, id, *it->manifest, scratch_root_id));
    committed->disposition = adopted;
    ReceiptFacts receipt = MV_TRY(receipt_from(*it));
    MV_TRY(std::move(txn).commit());
    return with(std::move(receipt), adopted);
  }
  if (committed->disposition == adopted && it->manifest) {
    // Idempotent, and repairs a root that a crash left behind.
    MV_TRY(roots::adopt(store, id, *it->manifest, scratch_root_id));
    return with(MV_TRY(receipt_from(*it)), adopted);
  }
  return err::refuse(Code::DISPOSITION_CONFLICT, "derived result was adopted under another name or already released");
}

err::Result<DispositionResult> dispose(const store::Store& store, const meta::Meta& meta, std::string_view id) {
  MV_TRY(transaction_id(id));
  auto txn = MV_TRY(meta::txn_for(meta, id));
  if (txn.rows.empty()) return no_row(id);
  TransactionRow& row = txn.rows.front();
  auto* committed = std::get_if<TransactionState::Committed>(&row.state.v);
  if (!committed || !row.manifest) return err::refusef(Code::TRANSACTION_CLOSED, "{} is not committed", id);
  const Disposition released{Disposition::Released{}};
  // Built before the row changes, so an incomplete row is refused with its disposition and its
  // root untouched.
  ReceiptFacts receipt = MV_TRY(receipt_from(row));
  // A second call skips the catalog write but still goes on to remove the root, in case the first
  // call stopped in between.
  if (!(committed->disposition == released)) {
    committed->disposition = released;
    MV_TRY(std::move(txn).commit());
  }
  MV_TRY(roots::remove(store, id));
  return with(std::move(receipt), released);
}

err::Result<Lookup> lookup(const store::Store& store, const meta::Meta& meta, std::string_view id) {
  MV_TRY(transaction_id(id));
  const auto row = MV_TRY(meta::derived_row(meta, id));
  if (!row) return Lookup{Lookup::Absent{}};
  if (row->state.open()) return Lookup{Lookup::Open{row->current_session}};
  if (row->state.abandoned()) return Lookup{Lookup::Abandoned{}};
  const Disposition& disposition = std::get<TransactionState::Committed>(row->state.v).disposition;
  ReceiptFacts receipt = MV_TRY(receipt_from(*row));
  // The root is not consulted for a released result, because it may be gone or still waiting to be
  // removed.
  if (std::holds_alternative<Disposition::Released>(disposition.v)) return Lookup{with(std::move(receipt), disposition)};
  const auto root = MV_TRY(roots::read(store, id));
  if (!root) {
    // An adopted row had its root written first, so a missing root cannot be passed off as
    // adopted. A pending row is still reported without one.
    if (std::holds_alternative<Disposition::Adopted>(disposition.v))
      return err::refuse(Code::DURABILITY_UNPROVEN, "adopted private root is absent");
    return Lookup{with(std::move(receipt), disposition)};
  }
  if (root->manifest != row->manifest)
    return err::refuse(Code::DISPOSITION_CONFLICT, "private root differs from its committed receipt");
  // The root is written before the row: a crash between them reads back as
  // what the root says.
  Disposition seen{Disposition::Pending{}};
  // If the row says pending and the root names "r1", the answer is adopted as "r1".
  if (root->scratch_root_id) seen.v = Disposition::Adopted{*root->scratch_root_id};
  return Lookup{with(std::move(receipt), std::move(seen))};
}

}  // namespace morvelin_core::derived
