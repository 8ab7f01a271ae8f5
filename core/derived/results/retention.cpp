/*
 * Keeps a committed derived result alive under additional owners, one small canonical JSON
 * document per retention id. Acquiring an owner checks the catalog row, the receipt digest and a
 * surviving owner, proves the manifest's objects are present, and only then writes the document.
 * Releasing rewrites the document as released instead of deleting it, so the id stays used up.
 * Both run under the same pair of locks, and collection learns of the held manifests through the
 * listing of unreleased documents.
 */
#include "core/derived/results/retention.hpp"

#include <algorithm>

#include "core/base/values/version.hpp"
#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/results/commit.hpp"
#include "core/derived/records/doc_files.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/records/sessions.hpp"

namespace morvelin_core::derived::retention {

namespace fs = std::filesystem;

namespace {

using err::Code;

constexpr std::string_view kLabel = "retained derived result";
// Upper bound in bytes for one document, applied when it is read and parsed.
constexpr std::size_t kCap = 4096;

fs::path directory(const fs::path& root) { return root / "roots" / "retained-derived"; }

err::Result<RetainedResult> decode(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("RetainedDerivedResult", value));
  RetainedResult r;
  if (const auto* m = f.opt("manifest")) r.manifest = MV_TRY(ids::ObjectRef::from_value("retained manifest", *m));
  if (const auto* v = f.opt("morvelin")) r.morvelin = std::string(MV_TRY(canon::as_str("RetainedResult", "morvelin", *v)));
  r.receipt_digest = MV_TRY(ids::prefixed("receipt", MV_TRY(f.req_str("receipt_digest"))));
  const bool* released = MV_TRY(f.req("released"))->if_bool();
  if (!released) return err::refuse(Code::WRONG_TYPE, "retained result release must be boolean");
  r.released = *released;
  r.retention_id = MV_TRY(ids::prefixed("retention", MV_TRY(f.req_str("retention_id"))));
  r.transaction_id = MV_TRY(ids::prefixed("transaction", MV_TRY(f.req_str("transaction_id"))));
  MV_TRY(f.done_written_by(r.morvelin));
  // A held record must name its manifest, which lets retain_result dereference it unchecked. A
  // released one may lack it, because an id can be released before it was ever held.
  if (!r.manifest && !r.released) return err::refuse(Code::MISSING_FIELD, "held result has no manifest");
  return r;
}

// The update every retention operation runs under: a writer registration
// (no collection meanwhile) and the catalog's write lock over the derived
// rows (no commit, disposal or other retention meanwhile). Ended without
// commit: the catalog does not change.
struct Locked {
  // Members are destroyed in reverse order, so the catalog lock is given up before the writer
  // registration, mirroring the order in which lock takes them.
  catalog::WriterGuard guard;
  meta::Txn txn;
};

err::Result<Locked> lock(const store::Store& store, const meta::Meta& meta) {
  auto guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  auto txn = MV_TRY(meta::txn(meta));
  return Locked{std::move(guard), std::move(txn)};
}

// Makes a repeated call with the same three ids harmless, while one retention id can never be
// moved to another transaction or receipt.
err::Result<void> same_result(const RetainedResult& present, const RetainedResult& asked) {
  if (present.transaction_id != asked.transaction_id || present.receipt_digest != asked.receipt_digest)
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "retention already names a different result");
  return {};
}

}  // namespace

// Keys are listed in alphabetical order and an absent optional is left out. read compares this
// encoding with the file byte for byte, so changing it makes existing documents unreadable.
canon::Value RetainedResult::to_value() const {
  std::vector<canon::Pair> pairs;
  if (manifest) pairs.push_back({"manifest", manifest->to_value()});
  if (morvelin) pairs.push_back({"morvelin", canon::Value::str(*morvelin)});
  pairs.push_back({"receipt_digest", canon::Value::str(receipt_digest)});
  pairs.push_back({"released", canon::Value::boolean(released)});
  pairs.push_back({"retention_id", canon::Value::str(retention_id)});
  pairs.push_back({"transaction_id", canon::Value::str(transaction_id)});
  return canon::Value::obj(std::move(pairs));
}

err::Result<RetainedResult> identity(std::string_view transaction_id, std::string_view receipt_digest,
                                     std::string_view retention_id) {
  RetainedResult r;
  r.retention_id = MV_TRY(ids::prefixed("retention", retention_id));
  r.transaction_id = MV_TRY(ids::prefixed("transaction", transaction_id));
  r.receipt_digest = MV_TRY(ids::prefixed("receipt", receipt_digest));
  r.morvelin = std::string(kVersion);
  return r;
}

err::Result<fs::path> path(const fs::path& root, std::string_view retention_id) {
  const std::string id = MV_TRY(ids::prefixed("retention", retention_id));
  // Drops the seven characters of "sha256:" so the file name is the bare digest; all puts the
  // prefix back.
  return directory(root) / (id.substr(7) + ".json");
}

err::Result<std::optional<RetainedResult>> read(const fs::path& root, std::string_view retention_id) {
  const fs::path p = MV_TRY(path(root, retention_id));
  auto fd = MV_TRY(doc_files::open_regular(kLabel, p));
  if (!fd) return std::optional<RetainedResult>();
  std::string bytes;
  // Reads up to 4097 bytes, one over the cap, so an oversized file is seen as such and not
  // mistaken for a document that ends at the cap.
  if (!sys::read_to_end(fd->get(), bytes, kCap + 1)) return doc_files::io_last(kLabel);
  RetainedResult r = MV_TRY(decode(MV_TRY(canon::parse_canonical(bytes, kCap))));
  // Encoding the decoded record again must reproduce the file, so content that decode did not
  // carry into the struct is refused here.
  if (canon::write(r.to_value()) != bytes) return err::refuse(Code::NONCANONICAL_ENCODING, "plain value is not canonical");
  // Ties the content to its file name: a document copied or renamed to another id's path is not
  // accepted as that id's retention.
  if (r.retention_id != retention_id) return err::refuse(Code::CROSS_SUBJECT_REPLAY, "retention path names another owner");
  return std::optional<RetainedResult>(std::move(r));
}

err::Result<void> write(const fs::path& root, const RetainedResult& result) {
  RetainedResult copy = result;
  // The stored document carries the version that wrote it last, whatever the caller's record says.
  copy.morvelin = std::string(kVersion);
  const fs::path target = MV_TRY(path(root, copy.retention_id));
  const owned::Owner owner = owned::of(root);
  if (auto made = owned::make_dirs(directory(root), owner); !made) return doc_files::io(kLabel, made.error());
  // The temporary name does not end in ".json", so a file left behind by a crash is skipped by
  // all.
  const fs::path temp =
      directory(root) / fmt::format("{}.tmp-{}", copy.retention_id.substr(7), meta::now_nanos_unique());
  // Synced on every filesystem class: a lost release would let its id hold
  // again, a lost acquisition would let collection take a held result.
  MV_TRY(doc_files::replace_file(kLabel, temp, target, canon::write(copy.to_value()), true, owner));
  // Synced from the inside out, because make_dirs may have just created these directories and each
  // one's entry lives in its parent.
  MV_TRY(doc_files::sync_dir(kLabel, directory(root)));
  MV_TRY(doc_files::sync_dir(kLabel, root / "roots"));
  return doc_files::sync_dir(kLabel, root);
}

err::Result<std::vector<RetainedResult>> all(const fs::path& root) {
  std::vector<RetainedResult> out;
  for (const auto& name : MV_TRY(doc_files::entries(kLabel, directory(root)))) {
    const std::string text = err::lossy(name);
    if (!text.ends_with(".json")) continue;
    // One unreadable or mismatched document fails the whole listing, so a held result is not
    // silently dropped from it. A file that is gone by the time it is opened is passed over.
    if (auto r = MV_TRY(read(root, "sha256:" + text.substr(0, text.size() - 5)))) out.push_back(std::move(*r));
  }
  return out;
}

err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store) {
  std::vector<storage::HeldKey> out;
  for (const auto& r : MV_TRY(all(store.root()))) {
    if (r.released || !r.manifest) continue;
    out.push_back(storage::HeldKey{MV_TRY(storage::manifest_key(r.manifest->sha256)), "manifest", r.manifest->sha256,
                                   r.manifest->length});
  }
  return out;
}

// Proves more than the manifest's own presence: what the walk reaches must be resident, and each
// part must also have its payload verification record.
err::Result<void> verify_manifest(const store::Store& store, const ids::ObjectRef& manifest) {
  const manifest::Manifest m = MV_TRY(store.read_manifest(manifest));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk_vasktensors(store, m));
  MV_TRY(walk.require_resident(store));
  for (const auto& r : walk.reached) {
    if (r.role == checkpoint::role::kPart) MV_TRY(require_payload_record(store, r.object, "retained derived result"));
  }
  return {};
}

err::Result<RetainedResult> retain_result(const store::Store& store, const meta::Meta& meta,
                                          std::string_view transaction_id, std::string_view receipt_digest,
                                          std::string_view retention_id) {
  RetainedResult candidate = MV_TRY(identity(transaction_id, receipt_digest, retention_id));
  // Kept to the end of the call, so the ownership found below still stands when the new document
  // is written.
  const Locked locked = MV_TRY(lock(store, meta));
  // An existing record settles the call without consulting the catalog row. A held one is verified
  // again and returned unchanged, a released one is refused for good.
  if (auto present = MV_TRY(read(store.root(), candidate.retention_id))) {
    MV_TRY(same_result(*present, candidate));
    if (present->released) return err::refuse(Code::TRANSACTION_CLOSED, "retention was permanently released");
    MV_TRY(verify_manifest(store, *present->manifest));
    return std::move(*present);
  }
  const auto& rows = locked.txn.rows;
  auto row = std::find_if(rows.begin(), rows.end(), [&](const TransactionRow& r) { return r.id == candidate.transaction_id; });
  if (row == rows.end()) return err::refuse(Code::ROOT_ABSENT, "derived result is absent");
  const auto* committed = std::get_if<TransactionState::Committed>(&row->state.v);
  if (!committed)
    return err::refuse(Code::TRANSACTION_CLOSED, "only a retained committed result can acquire another owner");
  const ReceiptFacts receipt = MV_TRY(receipt_from(*row));
  // The receipt is rebuilt from the row and hashed in canonical form, so the caller must name
  // exactly the computation that was committed.
  if (ids::object_id(canon::write(receipt.to_value())) != candidate.receipt_digest)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "retained result receipt differs from committed computation");
  const bool released = std::holds_alternative<Disposition::Released>(committed->disposition.v);
  const auto root = MV_TRY(roots::read(store, candidate.transaction_id));
  // The original owner counts while the disposition is not released and the private root still
  // names this same manifest.
  bool owned = !released && root && root->manifest == receipt.manifest;
  // Another unreleased retention of the same result can vouch for it. After disposal, retention B
  // can still be acquired while A holds the result; once A is released too, B is refused with
  // TRANSACTION_CLOSED.
  if (!owned) {
    for (const auto& other : MV_TRY(all(store.root()))) {
      owned = owned || (!other.released && other.transaction_id == candidate.transaction_id &&
                        other.receipt_digest == candidate.receipt_digest && other.manifest == receipt.manifest);
    }
  }
  if (!owned) {
    return err::refuse(released ? Code::TRANSACTION_CLOSED : Code::DURABILITY_UNPROVEN,
                       "result has no original or independent retained owner");
  }
  // Checked before the write, so no document is created for a result whose objects are incomplete.
  MV_TRY(verify_manifest(store, receipt.manifest));
  candidate.manifest = receipt.manifest;
  MV_TRY(write(store.root(), candidate));
  return candidate;
}

err::Result<RetainedResult> release_retention(const store::Store& store, const meta::Meta& meta,
                                              std::string_view transaction_id, std::string_view receipt_digest,
                                              std::string_view retention_id) {
  RetainedResult candidate = MV_TRY(identity(transaction_id, receipt_digest, retention_id));
  const Locked locked = MV_TRY(lock(store, meta));
  // Without a document the candidate itself is used, and writing it as released, with no manifest,
  // blocks any later acquisition under this id.
  RetainedResult present = MV_TRY(read(store.root(), candidate.retention_id)).value_or(candidate);
  MV_TRY(same_result(present, candidate));
  if (!present.released) {
    present.released = true;
    MV_TRY(write(store.root(), present));
    // write stamps the version on its own copy, so it is repeated here to make the returned record
    // match the stored one.
    present.morvelin = std::string(kVersion);
  }
  return present;
}

}  // namespace morvelin_core::derived::retention
