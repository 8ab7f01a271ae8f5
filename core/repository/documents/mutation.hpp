// Repository mutations: the six changes a repository document can undergo,
// and `apply`, which computes the outcome of one of them on the bytes a
// caller observed.
//
// `apply` never touches a store: re-reading the file, comparing it with
// what the caller saw, checking that named manifests are held, writing the
// document and its catalog rows are the store's repository commit
// (core/repository/documents/commit.hpp), which applies the mutations of one commit
// in turn, each to the canonical bytes of the previous result.
//
// Releases follow an optimistic revision rule: every change of a release
// names the revision its caller last saw (0 for a release to be created),
// is refused when that is no longer current, and leaves the release one
// revision higher; a change that changes nothing keeps the revision.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/repository/documents/repository.hpp"

namespace morvelin_core::repository {

struct PutCheckpoint {
  RepositoryName repo;
  ids::ObjectRef manifest;
};
struct RemoveCheckpoint {
  RepositoryName repo;
  std::string checkpoint;  // manifest digest, 64 lowercase hex
};
struct UpdateRelease {
  RepositoryName repo;
  std::string version;
  std::uint64_t expected_revision = 0;
  std::vector<ReleaseLane> set;
  std::vector<std::string> remove;
};
struct YankRelease {
  RepositoryName repo;
  std::string version;
  std::uint64_t expected_revision = 0;
};
struct ReplaceLocal {
  RepositoryName repo;
  ids::ObjectRef manifest;
  std::string version;  // the alias's source selection digest
};
struct DeleteRepository {
  RepositoryName repo;
};

struct Mutation {
  std::variant<PutCheckpoint, RemoveCheckpoint, UpdateRelease, YankRelease, ReplaceLocal, DeleteRepository> v;

  const RepositoryName& repo() const noexcept;
  // "put_checkpoint", "remove_checkpoint", "update_release", "yank_release",
  // "replace_local" or "delete_repository".
  std::string_view action() const noexcept;

  // A mutation document: canonical JSON of at most 8 MiB, one object of
  // "action" plus exactly that action's keys. UNKNOWN_FIELD "unknown
  // repository action {action:?}" / "RepositoryMutation: unknown field
  // {key:?}"; the field readers' refusals under "RepositoryMutation"; the
  // "repo" object read as a document's; MALFORMED_DIGEST for "checkpoint"
  // and "manifest"; the lane reader's refusals for "set".
  static err::Result<Mutation> parse(std::string_view bytes);
};

// The outcome of one mutation on the observed document (none: no document
// was observed): the replacement document, or none when the document is to
// be deleted; or the refusal of the change's rules.
err::Result<std::optional<Repository>> apply(std::optional<std::string_view> observed, const Mutation& mutation);

}  // namespace morvelin_core::repository
