// Keyed roots: an imported ordinary-file tree held against collection under
// a name the caller chooses, (space, key), in `roots/keyed/<space>/<key>.json`.
// A present root never changes; dropping the name removes the document and
// leaves the objects to collection.
//
// A put holds the store writer registration for its whole run (so nothing
// it imports can be collected before the root that holds it is written)
// and locks the space directory, so puts in one space run one after the
// other in any processes. Reads and listings take no lock. Documents are
// never opened through a link at their own name. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/manifest.hpp"
#include "core/roots/source_artifact.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::keyed_roots {

inline constexpr std::size_t kRootCap = 4096;

struct KeyedRoot : ids::Plain<KeyedRoot> {
  static constexpr std::size_t kByteCap = kRootCap;

  std::string space;
  std::string key;
  ids::ObjectRef manifest;
  std::uint64_t bytes = 0;            // distinct member lengths plus the manifest's
  std::uint64_t created_unix_ms = 0;
  std::optional<std::string> morvelin;

  static err::Result<KeyedRoot> from_value(const canon::Value& value);
  canon::Value to_value() const;
  bool operator==(const KeyedRoot& o) const {
    return std::tie(space, key, manifest, bytes, created_unix_ms, morvelin) == std::tie(o.space, o.key, o.manifest, o.bytes, o.created_unix_ms, o.morvelin);
  }
};

// `roots/keyed/<space>`; KEY_GRAMMAR "keyed root space {space:?} must match
// [a-z0-9][a-z0-9._-]{0,63}".
err::Result<std::filesystem::path> space_dir(const std::filesystem::path& store_root, std::string_view space);
// The key (MALFORMED_DIGEST under "keyed root key") is checked before the space.
err::Result<std::filesystem::path> path(const std::filesystem::path& store_root, std::string_view space,
                                        std::string_view key);

// The root or none; CROSS_SUBJECT_REPLAY "keyed root path names another key".
err::Result<std::optional<KeyedRoot>> get(const store::Store& store, std::string_view space, std::string_view key);
// Imports the tree and writes its root, or returns the present root of the
// same manifest unchanged; TRANSACTION_CONFLICT "keyed root already names
// another tree".
err::Result<KeyedRoot> put(const store::Store& store, std::string_view space, std::string_view key,
                           const manifest::Manifest& manifest, const source_artifact::ImportFiles& files);
// Oldest first, equal times by key.
err::Result<std::vector<KeyedRoot>> list(const store::Store& store, std::string_view space);
// True when a root file was removed.
err::Result<bool> remove(const store::Store& store, std::string_view space, std::string_view key);
// One "manifest" key per root of every space; fails as a whole.
err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store);

}  // namespace morvelin_core::keyed_roots
