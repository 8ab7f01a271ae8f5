/*
 * Turns the accepted parts and configs of an open derived transaction into a chain of delta
 * documents, and replays such a chain back into a row. Writing goes from a row copied under the
 * catalog lock, through the difference against the replayed predecessor, to stored objects, a sync
 * and, under a second lock, the private root. Replaying folds the deltas one by one onto the work
 * context they all name, so additions grow and are never replaced. The plan, a digest of that
 * context, ties chain, row and root together. Sorted, unique additions are assumed by the searches
 * and enforced on every document read.
 */
#include "core/derived/checkpoints/progress.hpp"

#include <algorithm>
#include <tuple>

#include "core/base/values/sha256.hpp"
#include "core/checkpoint/predecessor.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/target/target.hpp"
#include "core/repository/census/journal.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;

constexpr std::string_view kWorkTag = "morvelin.derived.work/1";
// The limit covers the joined key with its slash, so an operation of 100 bytes leaves at most 27
// for the slot.
constexpr std::size_t kOperationMax = 128;
// Declarations deeper than this are refused by the declaration reader too.
constexpr std::size_t kDeclarationDepth = 16;

// The tuple holds references into the part and copies no strings, so it must not outlive the part
// it was made from.
auto part_name(const AddedPart& p) { return std::tie(p.component, p.key, p.role); }
bool part_before(const AddedPart& a, const AddedPart& b) { return part_name(a) < part_name(b); }
bool config_before(const AddedConfig& a, const AddedConfig& b) { return a.name < b.name; }

// Inserts `item` at its sorted place; a present equal name is refused with
// DUPLICATE_KEY when the entries are equal and TRANSACTION_CONFLICT when not.
template <class T, class Before>
err::Result<void> insert_new(std::vector<T>& list, T item, Before before, std::string_view message) {
  // The search yields the first entry not before `item`, so the names are equal exactly when
  // `item` is not before that entry either. With a and c present, b lands in front of c, while a
  // second c stops at the first one and is refused.
  auto at = std::lower_bound(list.begin(), list.end(), item, before);
  if (at != list.end() && !before(item, *at)) {
    return err::refuse(*at == item ? Code::DUPLICATE_KEY : Code::TRANSACTION_CONFLICT, message);
  }
  list.insert(at, std::move(item));
  return {};
}

template <class T, class Before>
bool strictly_sorted(const std::vector<T>& list, Before before) {
  // Looks for a neighbouring pair that does not strictly rise, so an equal pair fails as well: a,
  // b, b is rejected at its second pair. Empty and single-entry lists pass.
  return std::adjacent_find(list.begin(), list.end(), [&](const T& a, const T& b) { return !before(a, b); }) ==
         list.end();
}

// One "DerivedProgress" document, read strictly.
err::Result<progress::Delta> read_delta(const store::Store& store, const ids::ObjectRef& ref) {
  const std::string bytes = MV_TRY(durability::read_document(store, ref, kDocumentCap));
  const canon::Value value = MV_TRY(canon::parse_canonical(bytes, kDocumentCap));
  auto f = MV_TRY(canon::Fields::open("DerivedProgress", value));
  progress::Delta d;
  for (const auto& v : MV_TRY(canon::as_arr("DerivedProgress", "added_configs", *MV_TRY(f.req("added_configs")))))
    d.configs.push_back(MV_TRY(AddedConfig::from_value(v)));
  for (const auto& v : MV_TRY(canon::as_arr("DerivedProgress", "added_parts", *MV_TRY(f.req("added_parts")))))
    d.parts.push_back(MV_TRY(AddedPart::from_value(v)));
  d.work = MV_TRY(ids::ObjectRef::from_value("derived progress work", *MV_TRY(f.req("work"))));
  MV_TRY(f.done());
  // Merging would catch a repeated name by itself but would silently repair a wrong order.
  // Checking here holds every document to the order `between` and `accepted` produce.
  if (!strictly_sorted(d.parts, part_before) || !strictly_sorted(d.configs, config_before)) {
    return err::refuse(Code::SORT_ORDER, "derived progress additions must be sorted and unique");
  }
  return d;
}

// The work context a chain's first document names, checked against the
// transaction it is read for.
err::Result<TransactionRow> read_context(const store::Store& store, const durability::Set& chain,
                                         const ids::ObjectRef& work, std::string_view id,
                                         std::string_view declaration, std::span<const SourceFact> facts,
                                         std::string_view plan) {
  // `checkpoint_progress` lists the work document among the objects of the chain, so a reference
  // found outside the chain's blobs was not written along with it.
  const bool inside = std::any_of(chain.blobs.begin(), chain.blobs.end(), [&](const ids::ObjectRef& r) { return r == work; });
  if (!inside) return err::refuse(Code::JOURNAL_STALE, "derived work context is outside its checkpoint closure");
  const std::string bytes = MV_TRY(durability::read_document(store, work, kDocumentCap));
  TransactionRow row = MV_TRY(TransactionRow::from_value(MV_TRY(canon::parse_canonical(bytes, kDocumentCap))));
  // The context must be bare: additions may enter only through the deltas, where each is checked
  // for repeats, and session state must not travel with a checkpoint. The source facts have to
  // agree in number and order, and a row without a declaration matches no text.
  const bool same = row.id == id && row.declaration == declaration &&
                    std::equal(row.source_facts.begin(), row.source_facts.end(), facts.begin(), facts.end()) &&
                    row.state.open() && !row.current_session && row.highest_session == 0 && row.added_parts.empty() &&
                    row.added_configs.empty();
  if (!same) {
    return err::refuse(Code::TRANSACTION_CONFLICT,
                       "derived work context differs from current work or imports writer authority");
  }
  // The plan is recomputed from the decoded row instead of being taken from the link, which binds
  // the link to the content of the context.
  if (progress_plan(row) != plan) return err::refuse(Code::JOURNAL_STALE, "derived checkpoint plan differs from current work");
  return row;
}

}  // namespace

namespace progress {

// Everything not cleared here, such as the id, declaration, source facts and state, feeds the
// plan. A change to any of it makes existing chains belong to other work.
TransactionRow context(const TransactionRow& row) {
  TransactionRow out = row;
  out.current_session.reset();
  out.highest_session = 0;
  out.added_parts.clear();
  out.added_configs.clear();
  return out;
}

std::string work_document(const TransactionRow& row) { return canon::write(context(row).to_value()); }

// Starts from all current additions and strikes out each one the base holds; what is left is the
// delta. Current a, b, c against base a, c leaves b. The current parts must be sorted, as they are
// found by binary search, and erasing keeps that order for the next round.
err::Result<Delta> Delta::between(const TransactionRow& current, const std::optional<TransactionRow>& base,
                                  const ids::ObjectRef& work) {
  Delta d{work, current.added_parts, current.added_configs};
  if (!base) return d;
  for (const AddedPart& p : base->added_parts) {
    auto at = std::lower_bound(d.parts.begin(), d.parts.end(), p, part_before);
    // A search that stops at a later name means the part is absent, just as reaching the end does.
    if (at == d.parts.end() || part_before(p, *at))
      return err::refuse(Code::TRANSACTION_CONFLICT, "checkpoint lost accepted part");
    if (!(*at == p)) return err::refuse(Code::TRANSACTION_CONFLICT, "checkpoint changed accepted part");
    d.parts.erase(at);
  }
  for (const AddedConfig& c : base->added_configs) {
    auto at = std::find_if(d.configs.begin(), d.configs.end(), [&](const AddedConfig& x) { return x.name == c.name; });
    if (at == d.configs.end()) return err::refuse(Code::TRANSACTION_CONFLICT, "checkpoint lost accepted config");
    if (at->canonical_json != c.canonical_json)
      return err::refuse(Code::TRANSACTION_CONFLICT, "checkpoint changed accepted config");
    d.configs.erase(at);
  }
  return d;
}

// The cursor hands parts over in acceptance order, while `read_delta` accepts only sorted ones.
// Names must be distinct: sorting keeps duplicates, and a document holding them is refused when
// read.
Delta Delta::accepted(const ids::ObjectRef& work, std::vector<AddedPart> parts) {
  std::stable_sort(parts.begin(), parts.end(), part_before);
  return Delta{work, std::move(parts), {}};
}

canon::Value Delta::to_value() const {
  canon::Value::Arr p, c;
  for (const auto& x : parts) p.push_back(x.to_value());
  for (const auto& x : configs) c.push_back(x.to_value());
  return canon::Value::obj({{"added_configs", canon::Value::arr(std::move(c))},
                            {"added_parts", canon::Value::arr(std::move(p))},
                            {"work", work.to_value()}});
}

err::Result<TransactionRow> read(const store::Store& store, const ids::ObjectRef& head, std::string_view id,
                                 std::string_view declaration, std::span<const SourceFact> facts) {
  // The plan comes from the head's own link, as the caller passes none; `read_context` then
  // compares it with the plan of the context row.
  const durability::Link link = MV_TRY(durability::local_link(store, head));
  const durability::Set chain = MV_TRY(durability::local_chain(store, head, link.plan));
  if (chain.progress.empty()) return err::refuse(Code::MISSING_FIELD, "derived checkpoint has no progress document");
  std::optional<TransactionRow> acc;
  ids::ObjectRef work;
  // Deltas are applied in chain order. If the first document adds a and c and the second adds b,
  // the row holds a, b, c; a second document naming a again is refused even when its content is
  // equal.
  for (const ids::ObjectRef& ref : chain.progress) {
    Delta d = MV_TRY(read_delta(store, ref));
    // Only the first document opens and checks the context. Later ones need just the same
    // reference, since equal references name the same bytes.
    if (!acc) {
      acc = MV_TRY(read_context(store, chain, d.work, id, declaration, facts, link.plan));
      work = d.work;
    } else if (!(d.work == work)) {
      return err::refuse(Code::TRANSACTION_CONFLICT, "derived checkpoint changes its immutable work context");
    }
    for (AddedPart& p : d.parts)
      MV_TRY(insert_new(acc->added_parts, std::move(p), part_before, "derived progress repeats or changes accepted part"));
    for (AddedConfig& c : d.configs)
      MV_TRY(insert_new(acc->added_configs, std::move(c), config_before,
                        "derived progress repeats or changes accepted config"));
  }
  MV_TRY(validate_additions(*acc));
  return std::move(*acc);
}

}  // namespace progress

// Sessions and additions are stripped on the way, so a row may be passed as it stands. The result
// is 71 characters long: 7 of prefix and 64 hex digits.
std::string progress_plan(const TransactionRow& row) {
  std::string input(kWorkTag);
  input.push_back('\0');
  input += progress::work_document(row);
  return "sha256:" + sha256::hex_digest(input);
}

err::Result<std::string> checkpoint_key(std::string_view operation, std::string_view slot) {
  std::string key = fmt::format("{}/{}", operation, slot);
  MV_TRY(ids::ascii_name("checkpoint operation", key, kOperationMax));
  return key;
}

// A part is matched by component, then tensor key, then role, and one fitting declaration is
// enough. A declared shape of 4 by 8 does not admit 8 by 4.
err::Result<void> validate_additions(const TransactionRow& row) {
  const Declaration d = MV_TRY(declaration(row));
  for (const auto& a : row.added_parts) {
    bool declared = false;
    for (const auto& c : d.components) {
      if (c.name != a.component) continue;
      for (const auto& t : c.add) {
        if (t.key != a.key) continue;
        for (const auto& p : t.parts) {
          declared = declared || (p.role == a.role && !p.source && p.dtype == a.part.dtype && p.shape == a.part.shape);
        }
      }
    }
    if (!declared) return err::refuse(Code::TRANSACTION_CONFLICT, "progress contains an undeclared or changed tensor part");
  }
  for (const auto& a : row.added_configs) {
    const bool declared = std::any_of(d.configs.begin(), d.configs.end(), [&](const ConfigDeclaration& c) {
      // Copy configs do not count as declared here, so a name declared only as a copy is refused
      // among the additions.
      return c.name == a.name && c.kind != ConfigDeclaration::Kind::Copy;
    });
    if (!declared) return err::refuse(Code::TRANSACTION_CONFLICT, "progress contains an undeclared config");
  }
  return {};
}

err::Result<void> merge_progress(const store::Store& store, TransactionRow& row,
                                 const std::optional<TransactionRow>& restored) {
  MV_TRY(validate_additions(row));
  const auto stands = [&](const AddedPart& p) { return ingest::journal::segments_still_stand(store, p.part); };
  // Stale parts go before the restored ones are compared, so a standing restored part can take the
  // place of one whose segments are gone instead of conflicting with it. From here on a refusal
  // leaves `row` partly changed.
  std::erase_if(row.added_parts, [&](const AddedPart& p) { return !stands(p); });
  if (restored) {
    MV_TRY(validate_additions(*restored));
    for (const AddedPart& p : restored->added_parts) {
      if (!stands(p)) continue;
      // A linear search is needed because parts are appended below, out of order; `normalize`
      // sorts the row again once the merge is done.
      auto at = std::find_if(row.added_parts.begin(), row.added_parts.end(),
                             [&](const AddedPart& x) { return part_name(x) == part_name(p); });
      if (at == row.added_parts.end()) {
        row.added_parts.push_back(p);
      } else if (!(at->part == p.part)) {
        return err::refuse(Code::TRANSACTION_CONFLICT, "accepted tensor part conflicts with restored progress");
      }
    }
    for (const AddedConfig& c : restored->added_configs) {
      auto at = std::find_if(row.added_configs.begin(), row.added_configs.end(),
                             [&](const AddedConfig& x) { return x.name == c.name; });
      if (at == row.added_configs.end()) {
        row.added_configs.push_back(c);
      } else if (at->canonical_json != c.canonical_json) {
        return err::refuse(Code::TRANSACTION_CONFLICT, "accepted config conflicts with restored progress");
      }
    }
  }
  row.normalize();
  return {};
}

// The old root is read, decided on and replaced in separate steps, so the caller must keep other
// root writers out meanwhile; `checkpoint_progress` does this by holding the catalog's write lock.
err::Result<void> retain_progress(const store::Store& store, const TransactionRow& row,
                                  const std::optional<ids::ObjectRef>& head) {
  auto old = MV_TRY(roots::read(store, row.id));
  const std::optional<ids::ObjectRef> recorded = old ? old->checkpoint : std::nullopt;
  roots::Root root;
  root.transaction_id = row.id;
  for (const auto& f : row.source_facts) root.sources.push_back(f.manifest);
  root.checkpoint = recorded;
  if (head) {
    const durability::Link link = MV_TRY(durability::local_link(store, *head));
    const std::string plan = progress_plan(row);
    // The operation is read from the head's link but the plan from the row, so a head made for
    // other work does not fit the scope.
    const durability::CheckpointScope scope{link.operation, std::nullopt, plan};
    root.checkpoint = MV_TRY(durability::checkpoint_predecessor(store, scope, head, recorded));
  }
  return roots::write(store, root);
}

err::Result<Checkpointed> checkpoint_progress(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                              std::uint64_t session, std::string_view operation,
                                              std::string_view slot, const std::optional<ids::ObjectRef>& previous) {
  TransactionRow copy;
  {
    auto txn = MV_TRY(meta::txn_for(meta, id));
    // The row is copied while `txn` is alive, because the pointer leads into its rows. The slow
    // store work below then runs on the copy without the lock.
    copy = *MV_TRY(open_row(txn.rows, id, session));
  }
  copy.current_session.reset();
  copy.highest_session = 0;
  const std::string plan = progress_plan(copy);
  const std::string key = MV_TRY(checkpoint_key(operation, slot));
  const auto root = MV_TRY(roots::read(store, id));
  const durability::CheckpointScope scope{key, std::nullopt, plan};
  const auto predecessor =
      MV_TRY(durability::checkpoint_predecessor(store, scope, previous, root ? root->checkpoint : std::nullopt));

  const std::string work_bytes = progress::work_document(copy);
  const ids::ObjectRef work = ids::ObjectRef::of(work_bytes);
  std::optional<TransactionRow> restored;
  if (predecessor) restored = MV_TRY(progress::read(store, *predecessor, id, *copy.declaration, copy.source_facts));
  const progress::Delta delta = MV_TRY(progress::Delta::between(copy, restored, work));
  // Without a predecessor even an empty delta is written, since there is no head to return yet. If
  // the row holds a and b and the predecessor covers both, the existing chain's head comes back
  // with its link and byte totals.
  if (predecessor && delta.empty()) {
    const durability::Set chain = MV_TRY(durability::local_chain(store, *predecessor, plan));
    return Checkpointed{plan, durability::Head{predecessor, chain.links, chain.bytes}};
  }

  // The work document is stored before the chain is extended, because the delta names it and a
  // later `read` has to load it.
  store::BytesReader reader(work_bytes);
  MV_TRY(store.put_stream_held(reader, work, store::Fault{}, std::nullopt));
  // Objects of all additions are listed, not just those of the delta, so parts that an earlier
  // checkpoint covered are synced as well.
  std::vector<ids::ObjectRef> objects = added_objects(copy);
  objects.push_back(work);
  const auto exported =
      MV_TRY(durability::checkpoint_bytes(store, scope, predecessor, canon::write(delta.to_value()), objects, std::nullopt));
  // The root must never name a chain whose objects a power cut could take,
  // the segments of sessions before this one included.
  objects.insert(objects.end(), exported.documents.begin(), exported.documents.end());
  MV_TRY(make_durable(store, objects, {}));
  {
    auto txn = MV_TRY(meta::txn_for(meta, id));
    // The session may have ended while the lock was free, so the row is fetched anew. Parts
    // accepted in between do no harm: the root takes only the id, source manifests and plan from
    // this row, and the next checkpoint picks those parts up.
    const TransactionRow* row = MV_TRY(open_row(txn.rows, id, session));
    MV_TRY(retain_progress(store, *row, exported.head.link));
  }
  return Checkpointed{plan, exported.head};
}

err::Result<void> validate_checkpoint(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                      std::string_view declaration, const ids::ObjectRef& head,
                                      std::string_view operation, std::string_view slot, std::string_view plan,
                                      const Unretained& unretained) {
  auto hold = MV_TRY(meta.acquire_hold("derived-checkpoint-inspect"));
  // The checks run inside a lambda so that an early refusal returns only from it, and the hold is
  // still released explicitly below.
  auto checked = [&]() -> err::Result<void> {
    MV_TRY(transaction_id(id));
    const canon::Value value = MV_TRY(canon::parse_with_depth(declaration, kWorkCap, kDeclarationDepth));
    Declaration d = MV_TRY(Declaration::from_value(value));
    const std::string canonical = MV_TRY(d.canonical_work_bytes());
    if (canonical != declaration) {
      return err::refuse(Code::NONCANONICAL_ENCODING, "derived declaration differs from its canonical bytes");
    }
    const durability::Link link = MV_TRY(durability::local_link(store, head));
    if (link.operation != fmt::format("{}/{}", operation, slot) || link.plan != plan) {
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "derived checkpoint differs from current operation, slot or plan");
    }
    MV_TRY(require_source_roots(store, d, unretained));
    const auto sources = MV_TRY(load_sources(store, d));
    // The facts are taken from the sources as loaded now, so a chain whose context recorded
    // different ones is refused by `progress::read`.
    std::vector<SourceFact> facts;
    for (const auto& s : sources) facts.push_back(s.fact());
    const TransactionRow restored = MV_TRY(progress::read(store, head, id, canonical, facts));
    MV_TRY(validate_additions(restored));
    // Built only for its refusals; the header itself is discarded.
    MV_TRY(build_header(d, sources, restored.added_parts, restored.added_configs, true));
    const durability::Set chain = MV_TRY(durability::local_chain(store, head, plan));
    for (const auto& r : chain.blobs) MV_TRY(require_payload_record(store, r, "restored derived checkpoint"));
    for (const auto& r : added_objects(restored)) MV_TRY(require_payload_record(store, r, "restored derived checkpoint"));
    return {};
  }();
  auto released = std::move(hold).release();
  // A refusal of the checks takes precedence, and a failed release is reported only when they
  // passed.
  if (!checked) return checked;
  return released;
}

}  // namespace morvelin_core::derived
