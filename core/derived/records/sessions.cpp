/*
 * Decides which writer session may touch an open transaction, loads the sources a target is built
 * from, and gets a writer's objects onto disk before a record names them. The writer checks end in
 * `open_row`, fed either by a catalog read here or by rows the caller holds. A pass from
 * `check_writer` or `completed` proves only the moment of that read, so a later change to the row
 * needs its own check. A writer takes its store from `writer_store`, admits objects through it,
 * calls `make_durable` ahead of each naming record, and ends with `finish_writer`.
 */
#include "core/derived/records/sessions.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/checkpoint/checkpoint.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/repository/census/custody.hpp"
#include "core/store/handle/paths.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;
using err::quote;

std::string current_text(const std::optional<std::uint64_t>& s) { return err::debug_option(s); }

}  // namespace

err::Result<std::string> transaction_id(std::string_view text) { return ids::prefixed("ArtifactTransactionId", text); }

// Only computes the row; nothing is stored here. A finished state is tested first, then the
// declaration, then the session, so a closed row answers TRANSACTION_CLOSED whatever session asks.
err::Result<TransactionRow> planned_row(const std::optional<TransactionRow>& existing, std::string_view id,
                                        std::uint64_t session, std::string_view canonical,
                                        std::vector<SourceFact> facts) {
  if (!existing) {
    TransactionRow r;
    r.id = std::string(id);
    r.state.v = TransactionState::Open{};
    r.current_session = session;
    r.highest_session = session;
    r.declaration = std::string(canonical);
    r.source_facts = std::move(facts);
    return r;
  }
  if (existing->state.committed()) {
    return err::refusef(Code::TRANSACTION_CLOSED, "{} is committed; recover it with derived_lookup", id);
  }
  if (existing->state.abandoned()) {
    return err::refusef(Code::TRANSACTION_CLOSED, "{} was durably abandoned and cannot reopen", id);
  }
  // The facts are compared as well as the text, and in order. A row without a declaration compares
  // unequal to any text, so it conflicts too.
  if (existing->declaration != canonical || existing->source_facts != facts) {
    return err::refusef(Code::TRANSACTION_CONFLICT, "{} is already locked to a different declaration", id);
  }
  const std::uint64_t fence = existing->highest_session;
  // With a fence of 7, session 7 resumes only while it is still the current one. Once
  // `current_session` is cleared, 7 is refused just like 6, and 8 takes over.
  const bool resumes = session == fence && existing->current_session == session;
  if (session <= fence && !resumes) {
    return err::refusef(Code::WRITER_FENCED, "WriterSessionId {} is behind the durable fence {}", session, fence);
  }
  // The copy keeps the parts and configs already accepted, so a new session goes on from them
  // instead of starting again.
  TransactionRow r = *existing;
  r.highest_session = std::max(fence, session);
  r.current_session = session;
  return r;
}

// The returned pointer aims into the caller's rows and is good only while those rows stay alive
// and in place.
err::Result<const TransactionRow*> open_row(std::span<const TransactionRow> rows, std::string_view id,
                                            std::uint64_t session) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const TransactionRow& r) { return r.id == id; });
  if (it == rows.end()) return err::refusef(Code::ROOT_ABSENT, "no derived transaction {}", id);
  if (it->state.open()) {
    // A fenced row has no current session, and an empty optional equals no number, so every
    // session is refused until a new one takes over.
    if (it->current_session == session) return &*it;
    return err::refusef(Code::WRITER_FENCED, "WriterSessionId {} is not current for {}; current={}, fence={}", session,
                        id, current_text(it->current_session), it->highest_session);
  }
  return err::refusef(Code::TRANSACTION_CLOSED, "{} is {}", id, it->state.committed() ? "committed" : "abandoned");
}

namespace {

// `rows` is filled for the caller because the returned pointer aims into it; a local vector would
// leave that pointer dangling. An unknown id adds no row, and `open_row` then answers ROOT_ABSENT.
err::Result<const TransactionRow*> writer_row(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                              std::vector<TransactionRow>& rows) {
  auto conn = MV_TRY(catalog::connect(meta.catalog_path()));
  if (auto row = MV_TRY(meta::read_derived_row(conn, id))) rows.push_back(std::move(*row));
  return open_row(rows, id, session);
}

}  // namespace

err::Result<void> check_writer(const meta::Meta& meta, std::string_view id, std::uint64_t session) {
  MV_TRY(transaction_id(id));
  std::vector<TransactionRow> rows;
  MV_TRY(writer_row(meta, id, session, rows));
  return {};
}

err::Result<std::pair<std::vector<PartKey>, std::vector<std::string>>> completed(const meta::Meta& meta,
                                                                                std::string_view id,
                                                                                std::uint64_t session) {
  std::vector<TransactionRow> rows;
  const TransactionRow* row = MV_TRY(writer_row(meta, id, session, rows));
  std::pair<std::vector<PartKey>, std::vector<std::string>> out;
  for (const auto& p : row->added_parts) out.first.emplace_back(p.component, p.key, p.role);
  for (const auto& c : row->added_configs) out.second.push_back(c.name);
  return out;
}

// The shifts of the running seed make position count, so swapping component and key normally
// changes the hash. A collision costs only time, since the map still compares the whole tuple.
std::size_t Additions::Hash::operator()(const PartKey& k) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(std::get<0>(k));
  seed ^= h(std::get<1>(k)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(std::get<2>(k)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

Additions Additions::of(const Declaration& declaration) {
  Additions a;
  for (const auto& c : declaration.components) {
    for (const auto& t : c.add) {
      // If the same component, key and role occur twice, the later declaration replaces the
      // earlier one.
      for (const auto& p : t.parts) a.parts_.insert_or_assign(PartKey{c.name, t.key, p.role}, p);
    }
  }
  return a;
}

// The pointer belongs to this object's map and must not outlive it.
err::Result<const PartDeclaration*> Additions::get(std::string_view component, std::string_view key,
                                                   std::string_view role) const {
  auto it = parts_.find(PartKey{std::string(component), std::string(key), std::string(role)});
  if (it == parts_.end()) {
    return err::refusef(Code::MISSING_FIELD, "{}/{}#{} is not a declared addition", component, key, role);
  }
  // A part with a `source` is in the map so that this refusal can be told apart from an undeclared
  // name.
  if (it->second.source) return err::refuse(Code::TRANSACTION_CONFLICT, "grafted part cannot receive byte writes");
  return &it->second;
}

std::vector<ids::ObjectRef> added_objects(const TransactionRow& row) {
  std::vector<ids::ObjectRef> out;
  for (const auto& p : row.added_parts) {
    if (const auto* segs = p.part.body.if_segments()) out.insert(out.end(), segs->refs.begin(), segs->refs.end());
  }
  // An open row yields its segments only. `commit` calls this on such a row and therefore adds the
  // companion files itself.
  if (row.state.committed() && row.declaration) {
    if (auto decl = Declaration::parse_text(*row.declaration)) {
      for (const auto& [path, data] : decl->files) out.push_back(ids::ObjectRef::of(data));
    }
  }
  std::sort(out.begin(), out.end());  // digest text, then length
  // `unique` drops only neighbours that are equal, so it depends on the sort just above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

err::Result<store::Store> writer_store(const store::Store& store) {
  auto epoch = MV_TRY(unsynced::Epoch::begin_every(store, UINT64_MAX));
  if (!epoch) return store;
  // Segments reach the disk while the producer goes on, so that a
  // checkpoint or the commit waits for the last stretch only. Syncing a
  // gigabyte at once at each checkpoint ran at about half the disk's rate.
  epoch->sync_behind(unsynced::kBackgroundStretch);
  return store.syncing(std::move(epoch));
}

err::Result<void> finish_writer(const store::Store& writer) {
  if (!writer.epoch()) return {};
  MV_TRY(writer.epoch()->finish());
  return {};
}

// Order matters: the epoch's batch, then the named files, then their directories, then the root.
// Names must not become durable ahead of the bytes they lead to.
err::Result<void> make_durable(const store::Store& writer, std::span<const ids::ObjectRef> blobs,
                               std::span<const ids::ObjectRef> manifests) {
  // Runs ahead of the skip test, so an epoch's batch is handed over whatever the filesystem class
  // says.
  if (writer.epoch()) MV_TRY(writer.epoch()->sync_batch(true));
  if (store::sync_rule(writer.fs_class(), false) == store::SyncAction::Skip) return {};
  std::vector<std::filesystem::path> files;
  std::set<std::filesystem::path> dirs;
  const auto note = [&](std::filesystem::path path) {
    // Climbs from the object towards the root: with root /s, the file /s/a/b/x notes /s/a/b and
    // /s/a. The second test ends the climb at the top of the filesystem if the path never meets
    // the root.
    for (auto dir = path.parent_path(); dir != writer.root() && dir.has_relative_path(); dir = dir.parent_path())
      dirs.insert(dir);
    files.push_back(std::move(path));
  };
  for (const auto& b : blobs) note(writer.object_path(b.sha256));
  for (const auto& m : manifests) note(store::manifest_path(writer.root(), m.sha256));
  // The climb stops short of the root, so it is added here, once for all files.
  dirs.insert(writer.root());
  MV_TRY(unsynced::sync_files(files));
  // Paths sort a parent before its children, so reading the set backwards gives /s/a/b, /s/a, /s.
  const std::vector<std::filesystem::path> dir_list(dirs.rbegin(), dirs.rend());  // deepest first
  return unsynced::sync_files(dir_list);
}

err::Result<void> require_payload_record(const store::Store& store, const ids::ObjectRef& object,
                                         std::string_view kind) {
  auto record = store.record_valid(object.sha256);
  if (!record) {
    return err::refusef(Code::OBJECT_CORRUPT,
                        "{}: {} has no current exact verification record ({}); inherited payloads are carried by "
                        "reference and never silently re-hashed: {}",
                        kind, object.id(), record.error(), store::Store::kRecordRemedy);
  }
  // The record is found by digest alone, so the length in the reference is a separate claim that
  // must be checked against it.
  if (record->length != object.length) {
    return err::refusef(Code::LENGTH_MISMATCH, "{}: {} is {} bytes in its verification record, reference says {}",
                        kind, object.id(), record->length, object.length);
  }
  return {};
}

err::Result<void> require_source_roots(const store::Store& store, const Declaration& declaration,
                                       const Unretained& unretained) {
  std::vector<ids::ObjectRef> manifests;
  for (const auto& s : declaration.sources) manifests.push_back(s.manifest);
  auto left = MV_TRY(unretained(store, manifests));
  // Only the first leftover is reported. It follows the declaration's order because the manifests
  // were passed in that order.
  if (!left.empty()) {
    return err::refusef(Code::ROOT_ABSENT, "source {} has no exact retained filesystem root", left.front().id());
  }
  return {};
}

SourceView SourceView::of(const SourceData& source, const Declaration& declaration) {
  return SourceView{source.fact(),
                    source.header.configs,
                    source.header.assets,
                    source.header.encodings,
                    source.header.components,
                    derived::selected_configs(declaration, source.alias)};
}

// The first source that fails ends the whole load, so a caller never gets a partial list.
err::Result<std::vector<SourceData>> load_sources(const store::Store& store, const Declaration& declaration) {
  const auto custody = MV_TRY(ingest::custody::live(store.root()));
  std::vector<SourceData> out;
  for (const auto& s : declaration.sources) {
    auto manifest = MV_TRY(store.read_manifest(s.manifest));
    if (manifest.manifest_id() != s.manifest.id()) {
      return err::refusef(Code::OBJECT_ID_MISMATCH, "source alias {}: manifest identity does not equal {}",
                          quote(s.alias), s.manifest.id());
    }
    auto header_ref = manifest.header();
    if (!header_ref) {
      return err::refusef(Code::ATTACHMENT_CARDINALITY, "source {} carries no VaskTensors header", s.manifest.id());
    }
    auto header = MV_TRY(checkpoint::load_header(store, *header_ref));
    MV_TRY(header.validate());
    auto walk = MV_TRY(checkpoint::walk_vasktensors(store, manifest));
    // Presence is settled for everything the walk reached; the loop below then asks more of the
    // parts alone.
    MV_TRY(walk.require_held(store, custody));
    for (const auto& r : walk.reached) {
      if (r.role != checkpoint::role::kPart) continue;
      // A live ingest holds this object, so it is not asked for a current record yet.
      if (custody.contains(r.object.sha256)) continue;
      MV_TRY(require_payload_record(store, r.object, r.role));
    }
    out.push_back(SourceData{s.alias, s.manifest, std::move(manifest), *header_ref, std::move(header),
                             selected_components(declaration, s.alias)});
  }
  return out;
}

}  // namespace morvelin_core::derived
