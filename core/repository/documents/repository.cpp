// Reading, writing and validating repository documents.
#include "core/repository/documents/repository.hpp"

#include <algorithm>

#include "core/base/values/sha256.hpp"

namespace morvelin_core::repository {

using canon::Value;
using err::Code;

namespace {

// Converts repository documents between JSON values and records, and checks the rules a document
// must keep. Reading goes from the outside in: `from_value` reads the checkpoints and releases,
// each record is validated as it is built, and `Repository::validate` then checks order, cross
// references and total size. Fields that the readers do not name are carried in `extra` at each
// level and handed back when the value is written. The lookups at the end are binary searches, so
// they give right answers only on lists sorted the way validation demands.
constexpr std::size_t kTextMax = 128;

// Accepts a real JSON boolean and nothing else; a number or string is refused with its kind in the
// message, not converted.
err::Result<bool> read_bool(std::string_view path, const Value& value) {
  if (const bool* b = value.if_bool()) return *b;
  return err::refusef(Code::WRONG_TYPE, "{}: expected bool, got {}", path, value.kind_name());
}

err::Result<Checkpoint> checkpoint_from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Repository.checkpoint", value));
  Checkpoint c;
  c.manifest = MV_TRY(ids::ObjectRef::from_value("Repository.checkpoint.manifest", *MV_TRY(f.req("manifest"))));
  c.published = MV_TRY(read_bool("Repository.checkpoint.published", *MV_TRY(f.req("published"))));
  // An absent selection leaves the optional empty, and `to_value` omits the key in that case, so
  // reading and writing agree on how "none" looks.
  if (const Value* sel = f.opt("source_selection")) {
    const std::string_view text = MV_TRY(canon::as_str("Repository.checkpoint", "source_selection", *sel));
    c.source_selection = MV_TRY(ids::hex64("Repository.checkpoint.source_selection", text));
  }
  // Taken after the named fields have been read, so that it holds what is left over.
  c.extra = f.rest();
  MV_TRY(c.validate());
  return c;
}

err::Result<Release> release_from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Repository.release", value));
  Release r;
  const auto lanes = MV_TRY(canon::as_arr("Repository.release", "lanes", *MV_TRY(f.req("lanes"))));
  r.lanes.reserve(lanes.size());
  for (const Value& lane : lanes) r.lanes.push_back(MV_TRY(ReleaseLane::from_value(lane)));
  r.revision = MV_TRY(f.req_uint("revision"));
  r.version = std::string(MV_TRY(f.req_str("version")));
  r.yanked = MV_TRY(read_bool("Repository.release.yanked", *MV_TRY(f.req("yanked"))));
  r.extra = f.rest();
  // Checks the release by itself. Whether its lanes point to checkpoints the document holds can be
  // decided only once the whole document is built.
  MV_TRY(r.validate());
  return r;
}

}  // namespace

// ---- Records ----------------------------------------------------------------

err::Result<void> Checkpoint::validate() const {
  MV_TRY(ids::hex64("Checkpoint.manifest", manifest.sha256));
  // A zero length is refused with the digest still well formed, so a default or half-filled
  // reference does not pass as a checkpoint.
  if (manifest.length == 0) return err::refuse(Code::LENGTH_MISMATCH, "checkpoint manifest has zero length");
  if (source_selection) MV_TRY(ids::hex64("Checkpoint.source_selection", *source_selection));
  return {};
}

Value Checkpoint::to_value() const {
  std::vector<canon::Pair> pairs;
  pairs.push_back({"manifest", manifest.to_value()});
  pairs.push_back({"published", Value::boolean(published)});
  if (source_selection) pairs.push_back({"source_selection", Value::str(*source_selection)});
  return Value::obj_with(std::move(pairs), extra);
}

err::Result<void> ReleaseLane::validate() const {
  MV_TRY(ids::ascii_name("Release.lane", lane, kTextMax));
  MV_TRY(ids::hex64("Release.manifest", manifest.sha256));
  if (manifest.length == 0) return err::refuse(Code::LENGTH_MISMATCH, "release manifest has zero length");
  return {};
}

Value ReleaseLane::to_value() const {
  return Value::obj_with({{"lane", Value::str(lane)}, {"manifest", manifest.to_value()}}, extra);
}

err::Result<ReleaseLane> ReleaseLane::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Repository.release.lane", value));
  ReleaseLane l;
  l.lane = std::string(MV_TRY(f.req_str("lane")));
  l.manifest = MV_TRY(ids::ObjectRef::from_value("Repository.release.lane.manifest", *MV_TRY(f.req("manifest"))));
  l.extra = f.rest();
  MV_TRY(l.validate());
  return l;
}

err::Result<void> Release::validate() const {
  MV_TRY(ids::ascii_name("Release.version", version, kTextMax));
  // Zero is the placeholder `update_release` gives a new release before raising it to 1, and also
  // the number a caller sends to mean "not there yet", so a finished document must not contain it.
  if (revision == 0) return err::refuse(Code::NUMBER_RANGE, "release revision starts at one");
  if (lanes.size() > kListMax) return err::refuse(Code::REPOSITORY_FULL, "release exceeds 4,096 lanes");
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    MV_TRY(lanes[i].validate());
    // One strict comparison of neighbours covers both rules: b before a fails, and so does a
    // before a.
    if (i > 0 && !(lanes[i - 1].lane < lanes[i].lane))
      return err::refuse(Code::SORT_ORDER, "release lanes must be sorted and unique by name");
  }
  return {};
}

Value Release::to_value() const {
  Value::Arr items;
  items.reserve(lanes.size());
  for (const ReleaseLane& l : lanes) items.push_back(l.to_value());
  // The cast to a signed integer keeps the value for revisions made by `raised`, which refuses to
  // go past `canon::kMaxInt`.
  return Value::obj_with({{"lanes", Value::arr(std::move(items))},
                          {"revision", Value::integer(static_cast<std::int64_t>(revision))},
                          {"version", Value::str(version)},
                          {"yanked", Value::boolean(yanked)}},
                         extra);
}

// ---- The document -------------------------------------------------------------

err::Result<Repository> Repository::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Repository", value));
  const auto cps = MV_TRY(canon::as_arr("Repository", "checkpoints", *MV_TRY(f.req("checkpoints"))));
  // The count is checked before space is reserved and before any element is read, so an oversized
  // list is refused without that work.
  if (cps.size() > kListMax) return err::refuse(Code::REPOSITORY_FULL, "repository exceeds 4,096 checkpoints");
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(cps.size());
  for (const Value& c : cps) checkpoints.push_back(MV_TRY(checkpoint_from_value(c)));
  const auto rels = MV_TRY(canon::as_arr("Repository", "releases", *MV_TRY(f.req("releases"))));
  if (rels.size() > kListMax) return err::refuse(Code::REPOSITORY_FULL, "repository exceeds 4,096 releases");
  std::vector<Release> releases;
  releases.reserve(rels.size());
  for (const Value& r : rels) releases.push_back(MV_TRY(release_from_value(r)));
  // The document object is created this late because its constructor takes the name; the lists
  // wait in locals until then.
  Repository doc(MV_TRY(RepositoryName::from_value("Repository.repo", *MV_TRY(f.req("repo")))));
  doc.checkpoints = std::move(checkpoints);
  doc.releases = std::move(releases);
  doc.extra = f.rest();
  MV_TRY(doc.validate());
  return doc;
}

Value Repository::to_value() const {
  Value::Arr cps, rels;
  cps.reserve(checkpoints.size());
  for (const Checkpoint& c : checkpoints) cps.push_back(c.to_value());
  rels.reserve(releases.size());
  for (const Release& r : releases) rels.push_back(r.to_value());
  return Value::obj_with({{"checkpoints", Value::arr(std::move(cps))},
                          {"releases", Value::arr(std::move(rels))},
                          {"repo", repo.to_value()}},
                         extra);
}

err::Result<void> Repository::validate() const {
  MV_TRY(repo.validate());
  if (checkpoints.size() > kListMax) return err::refuse(Code::REPOSITORY_FULL, "repository exceeds 4,096 checkpoints");
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    MV_TRY(checkpoints[i].validate());
    // This order must be settled before the releases are looked at, because `find_checkpoint`
    // below searches the same list by halves and could miss an entry in an unsorted one.
    if (i > 0 && !(checkpoints[i - 1].manifest.sha256 < checkpoints[i].manifest.sha256))
      return err::refuse(Code::SORT_ORDER, "repository checkpoints must be sorted and unique by manifest digest");
  }
  if (releases.size() > kListMax) return err::refuse(Code::REPOSITORY_FULL, "repository exceeds 4,096 releases");
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const Release& r = releases[i];
    MV_TRY(r.validate());
    for (const ReleaseLane& l : r.lanes) {
      const auto at = find_checkpoint(l.manifest.sha256);
      // The digest alone is not enough: a lane that states length 10 for a checkpoint held with
      // length 12 is refused just like one whose checkpoint is missing.
      if (!at || checkpoints[*at].manifest.length != l.manifest.length)
        return err::refusef(Code::CHECKPOINT_ABSENT, "release ({},{}) references unretained checkpoint sha256:{}",
                            r.version, l.lane, l.manifest.sha256);
      // Keeps the flag in step with the lanes, which is why `update_release` marks checkpoints
      // before it validates.
      if (!checkpoints[*at].published)
        return err::refusef(Code::RELEASE_CONFLICT,
                            "release ({},{}) references checkpoint sha256:{} without its published fact", r.version,
                            l.lane, l.manifest.sha256);
    }
    if (i > 0 && !(releases[i - 1].version < r.version))
      return err::refuse(Code::SORT_ORDER, "repository releases must be sorted and unique by version");
  }
  // The count limits do not bound the size: 4,096 releases of 4,096 lanes would be 16,777,216
  // lanes, more than 8,388,608 bytes even at one byte each. It comes last because it needs the
  // whole document serialised.
  if (canonical_bytes().size() > kDocumentCap) return err::refuse(Code::REPOSITORY_FULL, "repository exceeds 8 MiB");
  return {};
}

// Puts the repository's name in front of the message and leaves the error code alone, so callers
// that branch on the code see the same one `parse` gave.
err::Result<Repository> Repository::parse_stored(std::string_view bytes, std::string_view shown) {
  auto doc = parse(bytes);
  if (!doc) doc.error().detail = fmt::format("repository {}: {}", err::lossy(shown), doc.error().detail);
  return doc;
}

// Hashes the canonical form of the current contents, so the digest follows changes made to the
// record after it was read.
std::string Repository::document_sha256() const { return sha256::hex_digest(canonical_bytes()); }

// The shape test comes first, which makes reading element 0 valid afterwards. The pointer refers
// into this document's own list, so it must not outlive the document or a change to its
// checkpoints.
err::Result<const Checkpoint*> Repository::local_checkpoint() const {
  if (!repo.is_local() || !releases.empty() || checkpoints.size() != 1)
    return err::refuse(Code::ATTACHMENT_CARDINALITY,
                       "a local alias must be org local with exactly one checkpoint and no release");
  if (!checkpoints[0].source_selection)
    return err::refuse(Code::MISSING_FIELD, "a local alias needs one source selection");
  return &checkpoints[0];
}

// Gathers the object references found in extra fields at all four levels: document, checkpoint,
// release and lane. Manifests held in named fields are not added, and a reference that occurs
// twice is listed twice.
std::vector<ids::ObjectRef> Repository::unread_refs() const {
  std::vector<ids::ObjectRef> out = extra.refs();
  const auto add = [&out](const canon::Extra& e) {
    if (e.empty()) return;
    auto refs = e.refs();
    // `refs` is a local list about to be dropped, so its elements are moved, not copied.
    out.insert(out.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
  };
  for (const Checkpoint& c : checkpoints) add(c.extra);
  for (const Release& r : releases) {
    add(r.extra);
    for (const ReleaseLane& l : r.lanes) add(l.extra);
  }
  return out;
}

// Returns an index instead of a pointer, so a caller can look up in one document and edit the same
// position in a copy, as `remove_checkpoint` does. An empty list gives none.
std::optional<std::size_t> Repository::find_checkpoint(std::string_view digest) const {
  const auto it = std::lower_bound(checkpoints.begin(), checkpoints.end(), digest,
                                   [](const Checkpoint& c, std::string_view d) { return c.manifest.sha256 < d; });
  if (it == checkpoints.end() || it->manifest.sha256 != digest) return std::nullopt;
  return static_cast<std::size_t>(it - checkpoints.begin());
}

// Versions are ordered as plain text, not as numbers: "1.10" sorts before "1.9". Insertion in
// `update_release` and the order check in `validate` use the same comparison, and all three must
// change together.
std::optional<std::size_t> Repository::find_release(std::string_view version) const {
  const auto it = std::lower_bound(releases.begin(), releases.end(), version,
                                   [](const Release& r, std::string_view v) { return r.version < v; });
  if (it == releases.end() || it->version != version) return std::nullopt;
  return static_cast<std::size_t>(it - releases.begin());
}

}  // namespace morvelin_core::repository
