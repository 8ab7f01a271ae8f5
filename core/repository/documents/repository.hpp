// Repository documents: the whole state of one repository of a store, the
// checkpoints recorded for it and its releases, as one canonical JSON
// document stored at `repos/<org>/<name>.json`.
//
// A checkpoint names a manifest of the store; a release is a version whose
// lanes point at checkpoints of the same document, which are then
// published and can never be removed. A local alias (org "local") holds
// exactly one checkpoint carrying a source selection and no release.
//
// Documents are forward compatible: fields this version does not read, at
// the top level and in every checkpoint, release and lane, are kept as
// extra fields, carried through every change and written back unchanged;
// object references inside them stay alive for collection (`unread_refs`).
//
// Plain values: every operation reads its arguments and returns new
// values; nothing touches a store, nothing is shared between threads. The
// changes of a document are in core/repository/documents/mutation.hpp; the store
// writes documents only through its repository commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/repository_name.hpp"

namespace morvelin_core::repository {

// Most checkpoints, releases, and lanes per release.
inline constexpr std::size_t kListMax = 4096;
// Largest canonical encoding of a document (exactly this is allowed).
inline constexpr std::size_t kDocumentCap = 8'388'608;

struct Checkpoint {
  ids::ObjectRef manifest;
  // Set by a release update for every checkpoint its lanes name; never
  // cleared.
  bool published = false;
  // 64 lowercase hex digits; a local alias's hidden version.
  std::optional<std::string> source_selection;
  canon::Extra extra;

  // In order: MALFORMED_DIGEST "Checkpoint.manifest: ...", LENGTH_MISMATCH
  // "checkpoint manifest has zero length", MALFORMED_DIGEST
  // "Checkpoint.source_selection: ...".
  err::Result<void> validate() const;
  canon::Value to_value() const;
  bool operator==(const Checkpoint&) const = default;
};

struct ReleaseLane {
  std::string lane;
  ids::ObjectRef manifest;
  canon::Extra extra;

  // KEY_GRAMMAR under "Release.lane" (ASCII name grammar, at most 128),
  // MALFORMED_DIGEST "Release.manifest: ...", LENGTH_MISMATCH "release
  // manifest has zero length".
  err::Result<void> validate() const;
  canon::Value to_value() const;
  // An object under "Repository.release.lane": "lane" (string), "manifest"
  // (object reference under "Repository.release.lane.manifest"), the rest
  // kept as extra fields; then `validate`.
  static err::Result<ReleaseLane> from_value(const canon::Value& value);
  // Equal names, manifests and extra fields (pairwise, in order).
  bool operator==(const ReleaseLane&) const = default;
};

struct Release {
  std::vector<ReleaseLane> lanes;  // strictly ascending by lane name
  std::string version;
  canon::Extra extra;
  std::uint64_t revision = 1;  // from 1, raised by every change
  bool yanked = false;

  // KEY_GRAMMAR under "Release.version", NUMBER_RANGE "release revision
  // starts at one", REPOSITORY_FULL "release exceeds 4,096 lanes", then per
  // lane its rules and SORT_ORDER "release lanes must be sorted and unique
  // by name".
  err::Result<void> validate() const;
  canon::Value to_value() const;
  bool operator==(const Release&) const = default;
};

class Repository : public ids::Doc<Repository> {
 public:
  static constexpr std::size_t kByteCap = kDocumentCap;

  explicit Repository(RepositoryName name) : repo(std::move(name)) {}

  std::vector<Checkpoint> checkpoints;  // strictly ascending by manifest digest
  std::vector<Release> releases;        // strictly ascending by version
  RepositoryName repo;
  canon::Extra extra;

  // The strict reader; refusals in the order the document is read
  // ("checkpoints", each checkpoint, "releases", each release, "repo", then
  // `validate`). REPOSITORY_FULL for more than 4,096 checkpoints or
  // releases before any element is read.
  static err::Result<Repository> from_value(const canon::Value& value);
  canon::Value to_value() const;
  // `parse` of a document read from a store, whose refusal says which one
  // it was: the same code with "repository {shown}: " before the detail
  // (`shown` is "{org}/{name}" as the store's path spells them), since a
  // bare "expected a key at offset 1" leaves an operator to guess among
  // every document of the store.
  static err::Result<Repository> parse_stored(std::string_view bytes, std::string_view shown);
  static err::Result<Repository> parse_stored(std::string_view bytes, const RepositoryName& name) {
    return parse_stored(bytes, name.display());
  }

  // The name rules; the checkpoint rules and digest order; the release
  // rules, each lane naming a published checkpoint of equal digest and
  // length (CHECKPOINT_ABSENT "release ({},{}) references unretained
  // checkpoint sha256:{}", RELEASE_CONFLICT "release ({},{}) references
  // checkpoint sha256:{} without its published fact") and version order;
  // REPOSITORY_FULL "repository exceeds 8 MiB".
  err::Result<void> validate() const;

  // SHA-256 of the canonical bytes, 64 lowercase hex digits: the digest by
  // which documents are reported and compared.
  std::string document_sha256() const;
  // The one checkpoint of a local alias: ATTACHMENT_CARDINALITY "a local
  // alias must be org local with exactly one checkpoint and no release";
  // MISSING_FIELD "a local alias needs one source selection". The pointer
  // borrows this document.
  err::Result<const Checkpoint*> local_checkpoint() const;
  // Object references inside extra fields: the document's, then each
  // checkpoint's, then each release's followed by its lanes'; duplicates
  // kept.
  std::vector<ids::ObjectRef> unread_refs() const;

  // Position of the checkpoint with this manifest digest (bisection), or
  // none.
  std::optional<std::size_t> find_checkpoint(std::string_view digest) const;
  // Position of the release of this version (bisection), or none.
  std::optional<std::size_t> find_release(std::string_view version) const;

  // The document changes of core/repository/documents/mutation.cpp: each returns the
  // new document (this one unchanged when nothing changes) or a refusal.
  err::Result<Repository> put_checkpoint(Checkpoint checkpoint) const;
  err::Result<Repository> remove_checkpoint(std::string_view digest) const;
  err::Result<Repository> update_release(std::string_view version, std::uint64_t expected_revision,
                                         std::vector<ReleaseLane> set, std::vector<std::string> remove) const;
  err::Result<Repository> yank_release(std::string_view version, std::uint64_t expected_revision) const;

};

}  // namespace morvelin_core::repository
