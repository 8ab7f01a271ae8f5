// Mutation documents, `apply` and the four document changes behind it.
#include "core/repository/documents/mutation.hpp"

#include <algorithm>
#include <limits>

namespace morvelin_core::repository {

using canon::Value;
using err::Code;

namespace {

// Turns the JSON form of a repository change into a `Mutation` and computes the document that
// change produces. `apply` parses the observed bytes, confirms they belong to the mutation's
// repository, settles which changes a local or an absent repository accepts, and hands four of the
// six kinds to the `Repository` methods at the end. Those methods are const: they edit a copy,
// validate it and return it, so a refusal leaves the source document as it was. They find and
// insert by binary search, which relies on checkpoints, releases and lanes being sorted.
constexpr std::string_view kCtx = "RepositoryMutation";

// Joins one lambda per alternative into a single visitor, so `std::visit` picks the body by type.
// An alternative that no lambda accepts stops the build instead of falling through at run time.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

err::Result<RepositoryName> read_repo(canon::Fields& f) {
  return RepositoryName::from_value("Repository.repo", *MV_TRY(f.req("repo")));
}

err::Result<ids::ObjectRef> read_manifest(canon::Fields& f) {
  return ids::ObjectRef::from_value("RepositoryMutation.manifest", *MV_TRY(f.req("manifest")));
}

// Callers pass the expected revision after matching it to the stored one, or 0 for a release being
// created: 0 gives 1, 7 gives 8.
err::Result<std::uint64_t> raised(std::uint64_t revision) {
  // A document is read back only with integers up to 2^53 - 1: a revision
  // past that would be written and then refused by every reader.
  if (revision >= static_cast<std::uint64_t>(canon::kMaxInt))
    return err::refuse(Code::ARITH_OVERFLOW, "release revision overflow");
  return revision + 1;
}

// Returning the bare `std::unexpected` lets update and yank share one refusal, since it converts
// to the result type of the method that returns it.
std::unexpected<err::Refusal> stale_revision(const Release& r, std::uint64_t expected) {
  return err::refusef(Code::RELEASE_CONFLICT, "release {} is revision {}, not expected {}", err::quote(r.version),
                      r.revision, expected);
}

Repository empty_document(const RepositoryName& repo) { return Repository(repo); }

}  // namespace

// ---- Mutations --------------------------------------------------------------

const RepositoryName& Mutation::repo() const noexcept {
  // One generic lambda serves because every alternative has a member named `repo`; a new
  // alternative needs one too. The reference points into this mutation and lives no longer than
  // it.
  return std::visit([](const auto& m) -> const RepositoryName& { return m.repo; }, v);
}

// These strings must stay equal to the ones `parse` compares against, or a mutation would be
// reported under a name that cannot be read back.
std::string_view Mutation::action() const noexcept {
  return std::visit(Overload{[](const PutCheckpoint&) { return std::string_view("put_checkpoint"); },
                             [](const RemoveCheckpoint&) { return std::string_view("remove_checkpoint"); },
                             [](const UpdateRelease&) { return std::string_view("update_release"); },
                             [](const YankRelease&) { return std::string_view("yank_release"); },
                             [](const ReplaceLocal&) { return std::string_view("replace_local"); },
                             [](const DeleteRepository&) { return std::string_view("delete_repository"); }},
                    v);
}

err::Result<Mutation> Mutation::parse(std::string_view bytes) {
  const Value value = MV_TRY(canon::parse_canonical(bytes, kDocumentCap));
  canon::Fields f = MV_TRY(canon::Fields::open(kCtx, value));
  const std::string action(MV_TRY(f.req_str("action")));
  // Stays empty until a branch fills it. An unknown action returns before the dereference at the
  // end, so that dereference finds a value.
  std::optional<Mutation> m;
  if (action == "yank_release") {
    const std::uint64_t expected = MV_TRY(f.req_uint("expected_revision"));
    RepositoryName repo = MV_TRY(read_repo(f));
    m.emplace(YankRelease{std::move(repo), std::string(MV_TRY(f.req_str("version"))), expected});
  } else if (action == "replace_local") {
    ids::ObjectRef manifest = MV_TRY(read_manifest(f));
    RepositoryName repo = MV_TRY(read_repo(f));
    m.emplace(ReplaceLocal{std::move(repo), std::move(manifest), std::string(MV_TRY(f.req_str("version")))});
  } else if (action == "put_checkpoint") {
    ids::ObjectRef manifest = MV_TRY(read_manifest(f));
    m.emplace(PutCheckpoint{MV_TRY(read_repo(f)), std::move(manifest)});
  } else if (action == "update_release") {
    const std::uint64_t expected = MV_TRY(f.req_uint("expected_revision"));
    RepositoryName repo = MV_TRY(read_repo(f));
    std::vector<std::string> remove;
    for (const Value& item : MV_TRY(canon::as_arr(kCtx, "remove", *MV_TRY(f.req("remove")))))
      remove.emplace_back(MV_TRY(canon::as_str(kCtx, "remove", item)));
    std::vector<ReleaseLane> set;
    for (const Value& item : MV_TRY(canon::as_arr(kCtx, "set", *MV_TRY(f.req("set")))))
      set.push_back(MV_TRY(ReleaseLane::from_value(item)));
    m.emplace(UpdateRelease{std::move(repo), std::string(MV_TRY(f.req_str("version"))), expected, std::move(set),
                        std::move(remove)});
  } else if (action == "remove_checkpoint") {
    std::string digest = MV_TRY(ids::hex64("RepositoryMutation.checkpoint", MV_TRY(f.req_str("checkpoint"))));
    m.emplace(RemoveCheckpoint{MV_TRY(read_repo(f)), std::move(digest)});
  } else if (action == "delete_repository") {
    m.emplace(DeleteRepository{MV_TRY(read_repo(f))});
  } else {
    return err::refusef(Code::UNKNOWN_FIELD, "unknown repository action {}", err::quote(action));
  }
  // Runs after the branch has read its own keys, so a key that belongs to another action, such as
  // "set" in a yank_release, is refused instead of ignored.
  MV_TRY(f.done());
  return std::move(*m);
}

// ---- Apply --------------------------------------------------------------------

err::Result<std::optional<Repository>> apply(std::optional<std::string_view> observed, const Mutation& mutation) {
  std::optional<Repository> doc;
  if (observed) {
    doc = MV_TRY(Repository::parse_stored(*observed, mutation.repo()));
    // Bytes of another repository are refused here, before any change is computed, so a mutation
    // cannot be applied to a document it does not name.
    if (!(doc->repo == mutation.repo()))
      return err::refuse(Code::REPOSITORY_CONFLICT, "mutation repository differs from observed bytes");
  }
  // A local repository accepts just two changes, replace_local and delete_repository. The other
  // four test this flag before they look at the document, so the refusal is the same whether or
  // not the document exists.
  const bool local = mutation.repo().is_local();
  using Out = err::Result<std::optional<Repository>>;
  return std::visit(
      Overload{
          [&](const PutCheckpoint& m) -> Out {
            if (local) return err::refuse(Code::KEY_GRAMMAR, "local repositories require replace_local");
            const Repository base = doc ? *doc : empty_document(m.repo);
            return MV_TRY(base.put_checkpoint(Checkpoint{m.manifest, false, std::nullopt, {}}));
          },
          [&](const RemoveCheckpoint& m) -> Out {
            if (local) return err::refuse(Code::KEY_GRAMMAR, "local aliases are removed as a complete repository");
            if (!doc)
              return err::refuse(Code::REPOSITORY_ABSENT, "cannot remove a checkpoint from an absent repository");
            return MV_TRY(doc->remove_checkpoint(m.checkpoint));
          },
          [&](const UpdateRelease& m) -> Out {
            if (local) return err::refuse(Code::KEY_GRAMMAR, "local repositories have no public releases");
            // On an absent document this still ends in a refusal: a nonzero expected revision or
            // an empty `set` gives RELEASE_ABSENT, and any lane that gets further names a
            // checkpoint the empty document lacks, giving CHECKPOINT_ABSENT.
            const Repository base = doc ? *doc : empty_document(m.repo);
            return MV_TRY(base.update_release(m.version, m.expected_revision, m.set, m.remove));
          },
          [&](const YankRelease& m) -> Out {
            if (local) return err::refuse(Code::KEY_GRAMMAR, "local aliases are removed as a complete repository");
            if (!doc) return err::refuse(Code::REPOSITORY_ABSENT, "cannot remove a release from an absent repository");
            return MV_TRY(doc->yank_release(m.version, m.expected_revision));
          },
          [&](const ReplaceLocal& m) -> Out {
            if (!local) return err::refuse(Code::KEY_GRAMMAR, "replace_local requires org local");
            std::string selection = MV_TRY(ids::hex64("local source selection", m.version));
            // Starts from an empty document even when one was observed, so the previous checkpoint
            // and any extra fields are dropped. The result has one unpublished checkpoint with a
            // source selection and no releases, which is the shape `local_checkpoint` demands.
            Repository fresh = empty_document(m.repo);
            fresh.checkpoints.push_back(Checkpoint{m.manifest, false, std::move(selection), {}});
            MV_TRY(fresh.validate());
            return fresh;
          },
          [&](const DeleteRepository&) -> Out {
            if (!doc) return err::refuse(Code::REPOSITORY_ABSENT, "repository is already absent");
            // A successful result holding an empty optional tells the caller to delete the
            // document; it is not a refusal.
            return std::optional<Repository>();
          }},
      mutation.v);
}

// ---- Document changes ---------------------------------------------------------

err::Result<Repository> Repository::put_checkpoint(Checkpoint checkpoint) const {
  MV_TRY(checkpoint.validate());
  // The first checkpoint whose digest is not less than the new one is either the same checkpoint
  // or the place where the new one keeps the list sorted.
  const auto it = std::lower_bound(
      checkpoints.begin(), checkpoints.end(), checkpoint.manifest.sha256,
      [](const Checkpoint& c, const std::string& d) { return c.manifest.sha256 < d; });
  if (it != checkpoints.end() && it->manifest.sha256 == checkpoint.manifest.sha256) {
    // Extra fields are not facts of the checkpoint: the stored one keeps its own.
    if (it->manifest.length == checkpoint.manifest.length && it->published == checkpoint.published &&
        it->source_selection == checkpoint.source_selection)
      return *this;
    return err::refusef(Code::CHECKPOINT_CONFLICT, "checkpoint sha256:{} already exists with other immutable facts",
                        checkpoint.manifest.sha256);
  }
  Repository next = *this;
  // `it` belongs to this document's vector, so it is turned into an offset before it is used on
  // the copy. With digests starting 1a and 3c, a new 2b gets offset 1 and lands between them.
  next.checkpoints.insert(next.checkpoints.begin() + (it - checkpoints.begin()), std::move(checkpoint));
  MV_TRY(next.validate());
  return next;
}

err::Result<Repository> Repository::remove_checkpoint(std::string_view digest) const {
  MV_TRY(ids::hex64("Checkpoint.manifest", digest));
  // Scans every lane, those of yanked releases included. Validation requires a referenced
  // checkpoint to be published, so the later published test would refuse these as well; testing
  // here first lets the message name the lane as the reason.
  for (const Release& r : releases)
    for (const ReleaseLane& l : r.lanes)
      if (l.manifest.sha256 == digest)
        return err::refusef(Code::CHECKPOINT_REFERENCED, "checkpoint sha256:{} is referenced by a release lane", digest);
  const auto at = find_checkpoint(digest);
  if (!at) return err::refusef(Code::CHECKPOINT_ABSENT, "checkpoint sha256:{} does not exist", digest);
  // `update_release` sets this flag and does not clear it when a lane moves on, so a checkpoint
  // that was once released stays even after no lane points to it.
  if (checkpoints[*at].published)
    return err::refusef(Code::CHECKPOINT_REFERENCED, "checkpoint sha256:{} was public and must remain pinnable",
                        digest);
  Repository next = *this;
  next.checkpoints.erase(next.checkpoints.begin() + static_cast<std::ptrdiff_t>(*at));
  MV_TRY(next.validate());
  return next;
}

// Checks the arguments first, then the revision, then merges lanes into a copy, and raises the
// revision only if the lanes changed. The yanked flag is not touched, so updating a yanked release
// leaves it yanked.
err::Result<Repository> Repository::update_release(std::string_view version, std::uint64_t expected_revision,
                                                   std::vector<ReleaseLane> set,
                                                   std::vector<std::string> remove) const {
  MV_TRY(ids::ascii_name("Release.version", version, 128));
  if (set.size() > kListMax || remove.size() > kListMax)
    return err::refuse(Code::REPOSITORY_FULL, "release update exceeds 4,096 lanes");
  // Equal lanes are refused below whichever comes first.
  std::sort(set.begin(), set.end(), [](const ReleaseLane& a, const ReleaseLane& b) { return a.lane < b.lane; });
  // Sorting serves two later steps: `adjacent_find` sees only neighbours, so a, b, a must become
  // a, a, b for the repeat to show, and `removed` does a binary search on this list.
  std::sort(remove.begin(), remove.end());
  const auto same_lane = [](const ReleaseLane& a, const ReleaseLane& b) { return a.lane == b.lane; };
  if (std::adjacent_find(set.begin(), set.end(), same_lane) != set.end() ||
      std::adjacent_find(remove.begin(), remove.end()) != remove.end())
    return err::refuse(Code::SORT_ORDER, "release update names must be unique");
  const auto removed = [&remove](std::string_view lane) {
    return std::binary_search(remove.begin(), remove.end(), lane, std::less<>());
  };
  for (const ReleaseLane& l : set) {
    MV_TRY(l.validate());
    // With overlap ruled out, setting lanes before erasing the removed ones cannot discard a lane
    // that was just set.
    if (removed(l.lane))
      return err::refusef(Code::RELEASE_CONFLICT, "release update both sets and removes lane {}", err::quote(l.lane));
  }

  Repository next = *this;
  std::size_t at;
  if (const auto found = find_release(version)) {
    at = *found;
    // The index found in this document is equally valid in `next`, which is still an identical
    // copy. A caller expecting revision 3 of a release now at 4 is refused and has to look again.
    if (releases[at].revision != expected_revision) return stale_revision(releases[at], expected_revision);
  } else {
    // A nonzero expectation means the caller saw a release that is not here now, so it must not be
    // created afresh.
    if (expected_revision != 0)
      return err::refusef(Code::RELEASE_ABSENT, "release {} does not exist", err::quote(version));
    if (set.empty()) return err::refuse(Code::RELEASE_ABSENT, "cannot create an empty release");
    const auto it = std::lower_bound(next.releases.begin(), next.releases.end(), version,
                                     [](const Release& r, std::string_view v) { return r.version < v; });
    // The index is taken before `insert`, which may reallocate and invalidate `it`. The reference
    // to the release is likewise formed only after the insertion.
    at = static_cast<std::size_t>(it - next.releases.begin());
    // Revision 0 only until the update below raises it to 1.
    next.releases.insert(it, Release{{}, std::string(version), {}, 0, false});
  }
  Release& release = next.releases[at];
  const std::vector<ReleaseLane> before = release.lanes;

  // Merges by lane name. With a at X and b at Y stored, setting b to Z and c to W gives a at X, b
  // at Z, c at W, still sorted. A lane set to the manifest it already has is left alone and so
  // keeps its stored extra fields.
  for (ReleaseLane& l : set) {
    const auto it = std::lower_bound(release.lanes.begin(), release.lanes.end(), l.lane,
                                     [](const ReleaseLane& a, const std::string& name) { return a.lane < name; });
    if (it == release.lanes.end() || it->lane != l.lane) release.lanes.insert(it, std::move(l));
    else if (!(it->manifest == l.manifest)) *it = std::move(l);
  }
  // Removing a lane the release does not have is not an error; it simply changes nothing.
  std::erase_if(release.lanes, [&](const ReleaseLane& l) { return removed(l.lane); });
  if (release.lanes.empty())
    return err::refuse(Code::RELEASE_CONFLICT, "a release must retain one lane; yank the release to hide it");
  // Returning the original keeps the revision for an update without effect. A release being
  // created does not stop here: `before` is empty while its lanes are not.
  if (release.lanes == before) return *this;
  release.revision = MV_TRY(raised(expected_revision));
  // Must run before `validate`, which refuses a lane whose checkpoint is not marked published. The
  // lookup goes by digest alone; validation then compares the manifest lengths.
  for (const ReleaseLane& l : release.lanes) {
    const auto cp = next.find_checkpoint(l.manifest.sha256);
    if (!cp)
      return err::refusef(Code::CHECKPOINT_ABSENT, "release points to absent checkpoint sha256:{}", l.manifest.sha256);
    next.checkpoints[*cp].published = true;
  }
  MV_TRY(next.validate());
  return next;
}

err::Result<Repository> Repository::yank_release(std::string_view version, std::uint64_t expected_revision) const {
  const auto at = find_release(version);
  if (!at) return err::refusef(Code::RELEASE_ABSENT, "release {} does not exist", err::quote(version));
  if (releases[*at].revision != expected_revision) return stale_revision(releases[*at], expected_revision);
  // The revision test comes first, so a repeat succeeds only with the current number. After a yank
  // at revision 2 raises it to 3, a retry with 2 is refused as stale, while a retry with 3 returns
  // the document unchanged.
  if (releases[*at].yanked) return *this;
  Repository next = *this;
  // The lanes stay in place, so their checkpoints remain referenced and cannot be removed.
  next.releases[*at].yanked = true;
  next.releases[*at].revision = MV_TRY(raised(expected_revision));
  MV_TRY(next.validate());
  return next;
}

}  // namespace morvelin_core::repository
