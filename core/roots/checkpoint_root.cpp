/*
 * Keeps one document per owner under roots/checkpoints, naming the checkpoint manifest that the
 * owner retains. retain and release both build a proposed root with identity, take the catalog
 * writer guard and then the owner's lock, and only then read the stored document and compare it
 * with the proposal. A root goes from retained to released and not back: release leaves a released
 * document in place, and retain refuses it from then on. held_objects turns the unreleased roots
 * into held keys, the form in which a reclaim plan takes its holds.
 */
#include "core/roots/checkpoint_root.hpp"

#include <cerrno>

#include "core/base/values/version.hpp"
#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/manifest.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/roots/file.hpp"

namespace morvelin_core::checkpoint_root {

namespace fs = std::filesystem;
using canon::Value;
using err::Code;
using ids::ObjectRef;

namespace {

constexpr std::string_view kPrefix = "checkpoint root: ";
constexpr std::uint64_t kMaxLength = static_cast<std::uint64_t>(canon::kMaxInt);

fs::path checkpoints_dir(const fs::path& root) { return root / "roots" / "checkpoints"; }

// The upper bound is the largest canonical integer. A length above it gets the same refusal as
// zero.
err::Result<void> manifest_length(const ObjectRef& manifest) {
  if (manifest.length == 0 || manifest.length > kMaxLength)
    return err::refuse(Code::LENGTH_MISMATCH, "checkpoint root manifest is empty");
  return {};
}

}  // namespace

err::Result<CheckpointRoot> CheckpointRoot::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("CheckpointRoot", value));
  const std::string owner = MV_TRY(ids::prefixed("checkpoint root owner", MV_TRY(f.req_str("owner"))));
  CheckpointRoot r(owner, MV_TRY(checkpoint_root::repository(MV_TRY(f.req_str("repository")))));
  r.manifest = MV_TRY(ObjectRef::from_value("checkpoint root manifest", *MV_TRY(f.req("manifest"))));
  // The field is required: a document without it is refused rather than read as unreleased.
  const Value* released = MV_TRY(f.req("released"));
  if (!released->if_bool()) return err::refuse(Code::WRONG_TYPE, "checkpoint root release must be boolean");
  r.released = *released->if_bool();
  if (const Value* v = f.opt("morvelin")) r.morvelin = std::string(MV_TRY(canon::as_str("CheckpointRoot", "morvelin", *v)));
  // Runs after the optional stamp has been read, because it takes that stamp as its argument.
  MV_TRY(f.done_written_by(r.morvelin));
  MV_TRY(manifest_length(r.manifest));
  return r;
}

Value CheckpointRoot::to_value() const {
  std::vector<canon::Pair> pairs;
  pairs.push_back({"manifest", manifest.to_value()});
  if (morvelin) pairs.push_back({"morvelin", Value::str(*morvelin)});
  pairs.push_back({"owner", Value::str(owner)});
  pairs.push_back({"released", Value::boolean(released)});
  pairs.push_back({"repository", Value::str(repository.display())});
  return Value::obj(std::move(pairs));
}

err::Result<repository::RepositoryName> repository(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return err::refuse(Code::KEY_GRAMMAR, "checkpoint source repository must be org/name");
  // Splits at the first slash only, so "a/b/c" reaches make as org "a" and name "b/c", and "a/" as
  // an empty name; make decides whether they are acceptable.
  return repository::RepositoryName::make(text.substr(0, slash), text.substr(slash + 1));
}

// Leaves out the release flag and the version stamp, so a root written by another version, or
// already released, still matches its subject.
bool same_subject(const CheckpointRoot& a, const CheckpointRoot& b) {
  return a.repository == b.repository && a.manifest == b.manifest;
}

// Checks the arguments without touching the store, so retain and release refuse malformed input
// before they take any lock.
err::Result<CheckpointRoot> identity(std::string_view owner, std::string_view repo, const ObjectRef& manifest) {
  MV_TRY(ids::hex64("checkpoint root manifest", manifest.sha256));
  MV_TRY(manifest_length(manifest));
  const std::string id = MV_TRY(ids::prefixed("checkpoint root owner", owner));
  CheckpointRoot r(id, MV_TRY(checkpoint_root::repository(repo)));
  r.manifest = manifest;
  r.morvelin = std::string(kVersion);
  return r;
}

err::Result<fs::path> path(const fs::path& store_root, std::string_view owner) {
  const std::string id = MV_TRY(ids::prefixed("checkpoint root owner", owner));
  // Drops the seven characters of "sha256:", so the owner "sha256:ab..." is stored as
  // "ab....json". held_objects reverses this to get from file name to owner, so the two must
  // change together.
  return checkpoints_dir(store_root) / (id.substr(7) + ".json");
}

err::Result<std::optional<CheckpointRoot>> read(const store::Store& store, std::string_view owner) {
  const fs::path file = MV_TRY(path(store.root(), owner));
  std::optional<std::string> bytes = MV_TRY(root_file::read(file, kRootCap, kPrefix));
  if (!bytes) return std::optional<CheckpointRoot>{};
  CheckpointRoot r = MV_TRY(CheckpointRoot::parse(*bytes));
  // A document copied to another owner's path would still parse; comparing the owner inside it
  // with the one asked for catches that.
  if (r.owner != owner) return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint root path names another owner");
  return std::optional<CheckpointRoot>(std::move(r));
}

err::Result<void> write(const store::Store& store, const CheckpointRoot& root) {
  // The stamp goes on a copy, so the file names the version that wrote it last while the caller's
  // root stays as it was.
  CheckpointRoot stamped = root;
  stamped.morvelin = std::string(kVersion);
  const fs::path file = MV_TRY(path(store.root(), root.owner));
  return root_file::write(store.root(), file, stamped.canonical_bytes(), kPrefix, root_file::Temp::Remove);
}

err::Result<sys::Fd> lock(const fs::path& store_root, std::string_view owner) {
  const fs::path file = MV_TRY(path(store_root, owner));
  MV_TRY(root_file::make_dir(store_root, file.parent_path(), kPrefix));
  // The lock name comes from the same digest as the document, so each owner has a separate lock.
  // retain and release hold the returned descriptor until they return.
  return root_file::lock(store_root, fmt::format("checkpoint-{}.lock", file.stem().native()), kPrefix);
}

// Accepts a closure on its records: after the residency check, every distinct object needs a
// current record of the expected length. A missing record refuses here and does not start a
// verification.
err::Result<void> verify(const store::Store& store, const ObjectRef& manifest) {
  const manifest::Manifest m = MV_TRY(store.read_manifest(manifest));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk_vasktensors(store, m));
  MV_TRY(walk.require_resident(store));
  for (const ObjectRef* o : MV_TRY(walk.distinct())) {
    const auto record = store.record_valid(o->sha256);
    if (!record)
      return err::refusef(Code::OBJECT_CORRUPT, "checkpoint root closure has no current verification record: {}; {}",
                          record.error(), store::Store::kRecordRemedy);
    if (record->length != o->length)
      return err::refuse(Code::LENGTH_MISMATCH, "checkpoint root closure record changed length");
  }
  return {};
}

err::Result<void> verify_source(const store::Store& store, const repository::RepositoryName& repo,
                                const ObjectRef& manifest) {
  const fs::path doc = store.repository_path(repo);
  std::optional<std::string> bytes = MV_TRY(root_file::read(doc, kRepositoryRead - 1, kPrefix));
  if (!bytes)
    return err::refusef(Code::REPOSITORY_ABSENT, "checkpoint source repository {} is absent", repo.display());
  const repository::Repository parsed = MV_TRY(repository::Repository::parse_stored(*bytes, repo));
  bool listed = false;
  // Matches the whole reference, so an entry with the same digest but another length does not
  // count as membership.
  for (const auto& c : parsed.checkpoints) listed = listed || c.manifest == manifest;
  if (parsed.repo != repo || !listed)
    return err::refuse(Code::ROOT_ABSENT, "checkpoint has no exact source repository membership");
  return verify(store, manifest);
}

err::Result<CheckpointRoot> retain(const store::Store& store, std::string_view owner, std::string_view repo,
                                   const ObjectRef& manifest) {
  CheckpointRoot proposed = MV_TRY(identity(owner, repo, manifest));
  // release takes the guard and the owner lock in this same order; reversing it in one of them
  // could deadlock the two.
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  const sys::Fd held = MV_TRY(checkpoint_root::lock(store.root(), proposed.owner));
  // Read only once both locks are held, so that the decision below and the write rest on the same
  // state.
  std::optional<CheckpointRoot> present = MV_TRY(read(store, proposed.owner));
  if (!present) {
    MV_TRY(verify_source(store, proposed.repository, proposed.manifest));
    MV_TRY(write(store, proposed));
    return proposed;
  }
  if (!same_subject(*present, proposed))
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint root already names another subject");
  if (present->released) return err::refuse(Code::TRANSACTION_CLOSED, "checkpoint root was permanently released");
  // A repeated retain checks the closure again but not the source repository, so it still succeeds
  // after that repository has stopped listing the checkpoint. Nothing is written, and the stored
  // root is returned with its original stamp.
  MV_TRY(verify(store, present->manifest));
  return std::move(*present);
}

err::Result<CheckpointRoot> release(const store::Store& store, std::string_view owner, std::string_view repo,
                                    const ObjectRef& manifest) {
  CheckpointRoot proposed = MV_TRY(identity(owner, repo, manifest));
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  const sys::Fd held = MV_TRY(checkpoint_root::lock(store.root(), proposed.owner));
  std::optional<CheckpointRoot> present = MV_TRY(read(store, proposed.owner));
  if (present) {
    if (!same_subject(*present, proposed))
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint root already names another subject");
    // Releasing twice succeeds and leaves the file untouched.
    if (present->released) return std::move(*present);
  }
  // Also reached when the owner has no root yet: a released document is written all the same,
  // which makes a later retain for that owner fail. The closure is not verified, so a damaged
  // checkpoint can still be released.
  proposed.released = true;
  MV_TRY(write(store, proposed));
  return proposed;
}

err::Result<void> check_source(const store::Store& store, std::string_view repo, const ObjectRef& manifest) {
  const repository::RepositoryName name = MV_TRY(checkpoint_root::repository(repo));
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  return verify_source(store, name, manifest);
}

err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store) {
  std::optional<std::vector<std::string>> names = MV_TRY(root_file::names(checkpoints_dir(store.root()), kPrefix));
  std::vector<storage::HeldKey> out;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const std::string shown = err::lossy(name);
    if (!shown.ends_with(".json")) continue;
    // Takes off the five characters of ".json" and restores the prefix. A .json file whose name is
    // not a valid digest makes read refuse, and the whole listing fails with it.
    const std::string owner = "sha256:" + shown.substr(0, shown.size() - 5);
    std::optional<CheckpointRoot> root = MV_TRY(read(store, owner));
    // Skipping a vanished root would silently leave its manifest out of the holds, so the listing
    // is refused instead.
    if (!root) return err::refuse(Code::ROOT_ABSENT, "checkpoint root disappeared during census");
    if (root->released) continue;
    // Only the manifest itself is listed; the objects it leads to are not added here.
    out.push_back({.key = MV_TRY(storage::manifest_key(root->manifest.sha256)),
                   .kind = "vasktensors",
                   .sha256 = root->manifest.sha256,
                   .length = root->manifest.length});
  }
  return out;
}

}  // namespace morvelin_core::checkpoint_root
