// Derived sources and writer sessions: what every operation on a derived
// transaction shares.
//
// - Sources are loaded and checked without reading or hashing a payload
//   byte: a source object is trusted only through its current verification
//   record (`require_payload_record`), or because a live ingest session
//   holds it for publication (custody).
// - Writer sessions fence writers: the highest session that ever opened a
//   row is its durable fence and only the row's current session may write
//   (`planned_row`, `open_row`).
// - A writer's store defers every per-object fsync to one epoch that commit
//   or `finish_writer` syncs (`writer_store`).
//
// Pure functions and catalog reads; safe on any thread. Nothing here keeps
// state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/rows.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

// (component, tensor key, role): the name of one part of a target tensor.
using PartKey = std::tuple<std::string, std::string, std::string>;

// "sha256:" + 64 lowercase hex, checked as "ArtifactTransactionId".
err::Result<std::string> transaction_id(std::string_view text);

// The row a new or resuming writer plans: a new open row, or a copy of the
// open row with the session taken over. TRANSACTION_CLOSED for a committed
// or abandoned row, TRANSACTION_CONFLICT for another declaration or other
// source facts, WRITER_FENCED for a session behind the fence.
err::Result<TransactionRow> planned_row(const std::optional<TransactionRow>& existing, std::string_view id,
                                        std::uint64_t session, std::string_view canonical,
                                        std::vector<SourceFact> facts);
// The open row of `id` whose current session is `session`. ROOT_ABSENT,
// WRITER_FENCED or TRANSACTION_CLOSED otherwise.
err::Result<const TransactionRow*> open_row(std::span<const TransactionRow> rows, std::string_view id,
                                            std::uint64_t session);
// `open_row` over the catalog's row of `id` (read without a write lock).
err::Result<void> check_writer(const meta::Meta& meta, std::string_view id, std::uint64_t session);
// The accepted parts (triples) and configs (names) of the writer's row, in
// row order; the id is looked up exactly as given.
err::Result<std::pair<std::vector<PartKey>, std::vector<std::string>>> completed(const meta::Meta& meta,
                                                                                std::string_view id,
                                                                                std::uint64_t session);

// Every part the declaration names, grafted or not, by its key.
class Additions {
 public:
  static Additions of(const Declaration& declaration);
  // MISSING_FIELD "{}/{}#{} is not a declared addition"; TRANSACTION_CONFLICT
  // "grafted part cannot receive byte writes".
  err::Result<const PartDeclaration*> get(std::string_view component, std::string_view key,
                                          std::string_view role) const;

 private:
  struct Hash {
    std::size_t operator()(const PartKey& k) const noexcept;
  };
  std::unordered_map<PartKey, PartDeclaration, Hash> parts_;
};

// The objects a row adds to the store: the segments of its accepted parts
// and, once committed, its companion files; sorted by digest then length,
// each once.
std::vector<ids::ObjectRef> added_objects(const TransactionRow& row);

// A copy of `store` whose admissions defer their fsync to one epoch with
// no byte threshold, whose helper syncs behind the writer every 128 MiB
// admitted; where the filesystem class starts no epoch the copy syncs as
// usual. `finish_writer` syncs what the epoch noted (files, then
// directories) and retires its marker; nothing without an epoch.
err::Result<store::Store> writer_store(const store::Store& store);
err::Result<void> finish_writer(const store::Store& writer);

// Makes every object a durable record is about to name durable, with each
// directory between it and the store root: first what the writer's epoch
// noted (its batch, through the epoch), then each named object itself. The
// epoch holds only what this session admitted: segments accepted by a
// session that died, and objects a put found already present from another
// writer that has not synced them, may still sit in the page cache, and a
// commit's row or a checkpoint's private root must never name bytes a power
// cut can take. Nothing more where the filesystem class skips syncs.
err::Result<void> make_durable(const store::Store& writer, std::span<const ids::ObjectRef> blobs,
                               std::span<const ids::ObjectRef> manifests);

// OBJECT_CORRUPT unless the object has a current verification record that
// agrees with its file; LENGTH_MISMATCH when the record's length differs.
// Never rehashes.
err::Result<void> require_payload_record(const store::Store& store, const ids::ObjectRef& object,
                                         std::string_view kind);

// The given manifests (in order) that nothing retains. Collection answers
// it (`gc::unretained_manifests`); it lives in a layer above this one, so
// callers hand it in.
using Unretained =
    std::function<err::Result<std::vector<ids::ObjectRef>>(const store::Store&, std::span<const ids::ObjectRef>)>;
// ROOT_ABSENT "source {} has no exact retained filesystem root" for the
// first declared source manifest that nothing retains.
err::Result<void> require_source_roots(const store::Store& store, const Declaration& declaration,
                                       const Unretained& unretained);

// One loaded source, in the declaration's source order.
struct SourceData {
  std::string alias;
  ids::ObjectRef manifest_ref;
  manifest::Manifest manifest;
  ids::ObjectRef header_ref;
  header::Header header;
  std::vector<std::string> components;  // selected_components

  SourceFact fact() const { return SourceFact{alias, manifest_ref, header_ref, components}; }
};

// What a writer sees of a source: no object references.
struct SourceView {
  SourceFact fact;
  std::vector<header::Config> configs;
  std::vector<header::NamedAsset> assets;
  std::vector<spec::EncodingSpec> encodings;
  std::vector<header::Component> components;
  std::vector<std::string> configs_used;  // selected_configs of the source

  static SourceView of(const SourceData& source, const Declaration& declaration);
};

// Reads, decodes and validates every declared source and proves each of
// its objects resident (or custodied) and, for parts and configs not in
// custody, current in the verification records. The custody set is read
// once per call.
err::Result<std::vector<SourceData>> load_sources(const store::Store& store, const Declaration& declaration);

}  // namespace morvelin_core::derived
