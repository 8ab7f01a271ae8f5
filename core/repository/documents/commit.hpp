// The store's repository commit: the one way a repository document
// `repos/<org>/<name>.json` is created, replaced or deleted.
//
// A caller hands the store the exact bytes of the document as it saw them
// (none: it saw no document) and the mutations of one repository. The store
// reads the document, checks it against what the caller saw, checks that
// every checkpoint the mutations name is held and complete, applies the
// mutations, and commits: inside one SQLite "BEGIN IMMEDIATE" transaction
// on the catalog it reads the document a second time, rewrites the
// repository's rows of `morvelin_released_manifests` from the new state,
// and moves the new document into place as the last step before COMMIT.
// SQLite's write lock is what serialises commits across processes.
//
// A reported failure never leaves a changed document behind: a failed
// directory sync or COMMIT puts the previous document back. A process that
// dies between the replacement and COMMIT leaves the new document with the
// rows of the previous commit, which the next commit of that repository
// rewrites. Nothing outside the committed repository is read, so an
// unreadable file elsewhere in the store blocks no commit.
//
// The cached mode serves pulls that record a document received from
// elsewhere: it only adds checkpoints and lanes, replays its additions on a
// document that changed meanwhile, and marks documents it wrote with a
// cache-root provenance record while nobody else has changed them.
//
// These are members of the store's repository commit; they take the store
// handle first. Every call may run on any thread; the writer registration
// and the catalog's write lock do the exclusion.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/repository/documents/mutation.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::store {

// One mutation under a writer registration of its own (held for the whole
// call; its refusal is returned unchanged). The committed document, or none
// when the commit deleted it.
err::Result<std::optional<repository::Repository>> apply_repository(const Store& store,
                                                                    std::optional<std::string_view> observed,
                                                                    const repository::Mutation& mutation,
                                                                    const Fault& fault);
// The cached mode of a list of mutations, under a registration of its own.
err::Result<std::optional<repository::Repository>> apply_cached_repository(
    const Store& store, std::optional<std::string_view> observed, std::span<const repository::Mutation> mutations,
    const Fault& fault);
// The whole application, for a caller that holds a writer registration.
// REPOSITORY_CONFLICT "repository commit has no mutations" / "repository
// commit spans repositories" before the catalog is opened; "repository
// bytes changed since the caller observed them" (not cached) before the
// transaction and "repository changed while acquiring SQLite coordination"
// under it; the checkpoint validation's, `repository::apply`'s and the
// manifest reads' refusals; the classified steps "read {path}", "read
// repository under coordination", "create repository temp", "write
// repository", "fsync repository", "keep previous repository", "rename
// repository", "delete repository", "fsync dir {dir}" and the catalog's.
// Fault points "repo-before-replace" (nothing written yet) and
// "repo-after-replace" (the new document in place, COMMIT not yet run).
err::Result<std::optional<repository::Repository>> apply_repository_locked(
    const Store& store, std::optional<std::string_view> observed, std::span<const repository::Mutation> mutations,
    const Fault& fault, bool cached);

// A cached commit replayed on the document as it now stands: the document
// wins for everything the commit does not add. REPOSITORY_CONFLICT
// "repository was removed during pull", "cache commits only add checkpoints
// and lanes", "requested release lane changed during pull".
err::Result<std::optional<repository::Repository>> merge_cached_repository(
    std::optional<std::string_view> observed, const std::optional<repository::Repository>& current,
    std::span<const repository::Mutation> mutations);

// Whether `repo` already holds what `mutation` would add (a checkpoint, or
// the lanes of a release that is not yanked); false for a local alias and
// for every mutation of another kind or repository.
bool cached_repository_satisfies(const repository::Repository& repo, const repository::Mutation& mutation);

// Deletes a document that still equals what a cache wrote (its provenance
// record matches `observed`), through the commit with `observed`, so that
// a document changed in between survives. REPOSITORY_CONFLICT "cache root
// ownership changed". The caller (collection) holds the recovery lock.
err::Result<void> remove_cached_repository(const Store& store, std::string_view observed,
                                           const repository::RepositoryName& name);

// The repository document at `path` read whole, or none when nothing is at
// that name. A file past the document cap is refused by its size, SIZE_CAP
// "read {path}: {n} bytes exceeds cap 8388608", before it fills memory;
// any other failure is classified under `step`.
err::Result<std::optional<std::string>> read_document(const std::filesystem::path& path, std::string_view step);

// The stored document of `name`, read whole as `read_document` reads it. A
// name that leads to no regular file means there is no document:
// REPOSITORY_ABSENT "read {path}: {os error}"; a file past the cap is
// SIZE_CAP "read {path}: {n} bytes exceeds cap 8388608"; any other failure
// is IO_FAILED "read {path}: {os error}".
err::Result<std::string> read_repository(const Store& store, const repository::RepositoryName& name);

// Succeeds when the manifest and everything it names are held and verify:
// each entry opened verified at its stated length (LENGTH_MISMATCH
// "sha256:{hex} length differs from manifest"), and for a model checkpoint
// the header read, decoded and walked with every reached object resident.
// With `runtime` (a cached commit recording a runtime pull, which fetched
// a model's header closure alone) an ordinary-file entry that is absent
// passes as holding nothing; the header's closure stays strict.
err::Result<void> validate_repository_checkpoint(const Store& store, const ids::ObjectRef& manifest,
                                                 bool runtime = false);

}  // namespace morvelin_core::store
