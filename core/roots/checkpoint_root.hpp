// Checkpoint roots: one document per owner under `roots/checkpoints` that
// holds one checkpoint of a repository recorded in this store (its
// manifest, files and everything its VaskTensors header reaches) against
// collection, even after the repository stops listing it.
//
// A first retain proves, under the writer registration, that the manifest
// is a checkpoint of the named repository and that every object its header
// reaches is present with a current verification record; nothing is
// rehashed. A release is final: once released, an owner never retains a
// checkpoint again. Changes take the store writer registration and then the
// owner's lock file `<hex>.lock` (waited for); reads take no lock. Files are
// never opened through a link at their own name. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/repository_name.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::checkpoint_root {

inline constexpr std::size_t kRootCap = 4096;
// Bytes of a repository document read at most (its cap and one more).
inline constexpr std::size_t kRepositoryRead = 8'388'609;

struct CheckpointRoot : ids::Plain<CheckpointRoot> {
  static constexpr std::size_t kByteCap = kRootCap;

  CheckpointRoot(std::string owner_id, repository::RepositoryName repo)
      : owner(std::move(owner_id)), repository(std::move(repo)) {}

  std::string owner;  // "sha256:" + 64 lowercase hex
  repository::RepositoryName repository;
  ids::ObjectRef manifest;  // length 1 to 2^53-1
  bool released = false;
  std::optional<std::string> morvelin;

  // Reads owner ("checkpoint root owner"), repository, manifest
  // ("checkpoint root manifest"), released (WRONG_TYPE "checkpoint root
  // release must be boolean"), "morvelin", the leftover check naming the
  // stored writer, then LENGTH_MISMATCH "checkpoint root manifest is empty".
  static err::Result<CheckpointRoot> from_value(const canon::Value& value);
  canon::Value to_value() const;
  bool operator==(const CheckpointRoot& o) const {
    return std::tie(owner, repository, manifest, released, morvelin) == std::tie(o.owner, o.repository, o.manifest, o.released, o.morvelin);
  }
};

// "org/name" split at its first "/"; KEY_GRAMMAR "checkpoint source
// repository must be org/name" without one, then the name rules.
err::Result<repository::RepositoryName> repository(std::string_view text);
// Same repository and manifest (the owner is not part of the subject).
bool same_subject(const CheckpointRoot& a, const CheckpointRoot& b);
// The root a retain or release proposes, checked in the order manifest
// digest, manifest length, owner, repository.
err::Result<CheckpointRoot> identity(std::string_view owner, std::string_view repository, const ids::ObjectRef& manifest);

err::Result<std::filesystem::path> path(const std::filesystem::path& store_root, std::string_view owner);
// The owner's root or none; SIZE_CAP over 4 KiB, the canonical reader's
// refusals, CROSS_SUBJECT_REPLAY "checkpoint root path names another owner",
// IO_FAILED "checkpoint root: ...".
err::Result<std::optional<CheckpointRoot>> read(const store::Store& store, std::string_view owner);
// Stamps this build's version; the caller holds the writer registration
// and the owner's lock.
err::Result<void> write(const store::Store& store, const CheckpointRoot& root);
err::Result<sys::Fd> lock(const std::filesystem::path& store_root, std::string_view owner);

// The closure of the manifest's header is resident with current records.
err::Result<void> verify(const store::Store& store, const ids::ObjectRef& manifest);
// The repository document lists the manifest, then `verify`. No document
// under that name: REPOSITORY_ABSENT "checkpoint source repository {org/name}
// is absent" (a local alias is the repository local/{alias}).
err::Result<void> verify_source(const store::Store& store, const repository::RepositoryName& repo,
                                const ids::ObjectRef& manifest);

err::Result<CheckpointRoot> retain(const store::Store& store, std::string_view owner, std::string_view repository,
                                   const ids::ObjectRef& manifest);
err::Result<CheckpointRoot> release(const store::Store& store, std::string_view owner, std::string_view repository,
                                    const ids::ObjectRef& manifest);
// The checks of a first retain under the writer registration; writes nothing.
err::Result<void> check_source(const store::Store& store, std::string_view repository, const ids::ObjectRef& manifest);
// One "vasktensors" key per unreleased root; fails as a whole.
err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store);

}  // namespace morvelin_core::checkpoint_root
