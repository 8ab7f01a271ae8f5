/*
 * Puts a checked ingest candidate's manifest into a repository document and then retires the
 * candidate. The receipt, the checkpoint walk and the session are checked before the document is
 * read, and that single read, `current`, is what both install paths start from. A local alias
 * takes one replacement; an ordinary repository takes up to two commits, the checkpoint and then
 * the release that names it. The candidate directory and its operation are cleared only after
 * those commits succeed.
 */
#include "core/ingest/candidate/install.hpp"

#include <fcntl.h>

#include <algorithm>

#include "core/base/os/sys.hpp"
#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/documents/mutation.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::ingest::transaction {

namespace fs = std::filesystem;
using err::Code;

namespace {

// Keeps "no document" apart from an empty one. The view borrows from `bytes`, so the string must
// outlive the call it is passed to.
std::optional<std::string_view> view(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string_view(*bytes);
}

err::Result<void> install_local(const store::Store& store, const InstallRequest& request,
                                const repository::Mutation& mutation, const std::optional<std::string>& current) {
  if (!request.observed)
    return err::refuse(Code::MISSING_FIELD, "local ingest install requires --observed <sha256:...|absent>");
  const std::string& observed = *request.observed;
  if (observed == "absent") {
    if (current) return err::refuse(Code::REPOSITORY_CONFLICT, "local alias exists but the caller observed absence");
  } else {
    if (!current)
      return err::refuse(Code::REPOSITORY_CONFLICT, "local alias is absent but the caller observed repository bytes");
    MV_TRY(ids::prefixed("observed repository", observed));
    const repository::Repository alias = MV_TRY(repository::Repository::parse_stored(*current, request.repo));
    // The value is dropped: the stored alias only has to yield its local checkpoint before it may
    // be replaced.
    MV_TRY(alias.local_checkpoint());
    const std::string identity = "sha256:" + alias.document_sha256();
    if (identity != observed)
      return err::refusef(Code::REPOSITORY_CONFLICT, "observed local repository {}, current is {}", observed, identity);
  }
  // Hands over the very bytes checked above, so a document changed since that read is refused
  // instead of overwritten.
  MV_TRY(store::apply_repository(store, view(current), mutation, request.fault));
  return {};
}

err::Result<void> install_release(const store::Store& store, const InstallRequest& request,
                                  const ids::ObjectRef& manifest, const std::optional<std::string>& current) {
  std::optional<repository::Repository> recorded;
  if (current) {
    // A checkpoint a release already names is recorded as published, and
    // recording it again as unpublished would be refused as a conflict of
    // facts: a second lane for the same manifest goes straight to the
    // release.
    repository::Repository doc = MV_TRY(repository::Repository::parse_stored(*current, request.repo));
    if (std::ranges::any_of(doc.checkpoints, [&](const auto& c) { return c.manifest == manifest; }))
      recorded = std::move(doc);
  }
  if (!recorded) {
    // The locked commit runs under this guard, which is released at the end of the block, before
    // the release update.
    const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
    const repository::Mutation put{repository::PutCheckpoint{request.repo, manifest}};
    recorded = MV_TRY(store::apply_repository_locked(store, view(current), std::span(&put, 1), {}, false));
  }
  if (!recorded) return err::refuse(Code::REPOSITORY_CONFLICT, "the checkpoint commit left no repository");
  // A version not yet in the document expects revision 0; one present at revision 3 expects 3.
  std::uint64_t expected = 0;
  for (const repository::Release& r : recorded->releases)
    if (r.version == request.version) expected = r.revision;
  const repository::Mutation release{repository::UpdateRelease{
      request.repo, request.version, expected, {repository::ReleaseLane{request.lane, manifest, {}}}, {}}};
  // `current` may predate the checkpoint commit, so the update is compared with the document that
  // already holds the checkpoint.
  const std::string bytes = recorded->canonical_bytes();
  MV_TRY(store::apply_repository(store, std::string_view(bytes), release, request.fault));
  return {};
}

}  // namespace

err::Result<std::string> install(const store::Store& store, const InstallRequest& request) {
  MV_TRY(request.receipt.binds(request.subject, request.manifest, request.header, request.stamp));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, request.manifest));
  MV_TRY(walk.require_resident(store));
  const std::string id = request.manifest.manifest_id();
  // The id carries a 7-character `sha256:` prefix; the reference takes the bare hex and the length
  // of the canonical bytes.
  const ids::ObjectRef manifest{id.substr(std::string_view("sha256:").size()),
                                request.manifest.canonical_bytes().size()};
  // Only success matters: an unreadable session stops the install before any repository change.
  MV_TRY(read_session(store.root(), request.session));

  // Built before the document is read, so a wrong lane or source selection is refused first.
  std::optional<repository::Mutation> local;
  if (request.repo.is_local()) {
    if (request.lane != "local") return err::refuse(Code::KEY_GRAMMAR, "local ingest requires lane local");
    MV_TRY(ids::hex64("local source selection", request.version));
    local = repository::Mutation{repository::ReplaceLocal{request.repo, manifest, request.version}};
  }
  const std::optional<std::string> current =
      MV_TRY(store::read_document(store.repository_path(request.repo), "read repository before ingest install"));
  if (local) MV_TRY(install_local(store, request, *local, current));
  else MV_TRY(install_release(store, request, manifest, current));

  // Removed while the operation's row is still this writer's: a writer
  // opening the same session meanwhile is refused as busy instead of
  // resuming a candidate that is about to go. A directory left behind is
  // only litter, which reap removes; so is a row left by a crash between
  // the two.
  (void)sys::remove_tree_at(AT_FDCWD, candidate_dir(store.root(), request.session).c_str());
  // The repository commit has already landed, so a refusal here does not undo the install.
  MV_TRY(MV_TRY(catalog::Catalog::open(store.root())).complete_operation(request.session));
  return id;
}

}  // namespace morvelin_core::ingest::transaction
