// Store-tree readers: the walks of a store root's `manifests` and `repos`
// trees, and the two JSON-lines inputs of collection (a blob inventory and
// a holds file).
//
// The readers are unforgiving: a file in a walked tree that does not sit
// exactly where its own content says it belongs stops the reading with a
// refusal naming it, so that a census built from them is complete and
// exact or not built at all. They take no lock, change nothing on disk and
// start no thread; a tree that changes while it is read may make them
// refuse.
//
// Failed system calls are classified (sys::classify_io) under the
// contexts "read_dir {path}", "read directory entry", "read {path}", "read
// manifest {path}" and "read repository {path}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/manifest.hpp"
#include "core/repository/documents/repository.hpp"

namespace morvelin_core::storage {

// A manifest of the store with its exact stored bytes.
struct StoredManifest {
  manifest::Manifest manifest;
  std::string bytes;
};
// Digest -> manifest, in digest order.
using ManifestMap = std::map<std::string, StoredManifest, std::less<>>;
// Repository documents with their exact bytes, ordered by org then name.
using RepositoryList = std::vector<std::pair<repository::Repository, std::string>>;
// Digest -> blob, in digest order.
using Inventory = std::map<std::string, InventoryEntry, std::less<>>;

// The labels under which a closure meets an object.
namespace label {
inline constexpr std::string_view kHeader = "header";
inline constexpr std::string_view kModelAsset = "model_asset";
inline constexpr std::string_view kPart = "part";
inline constexpr std::string_view kFile = "file";
}  // namespace label

// The working set of a closure: digest -> (label, reference), the label one
// of the static texts of `label`.
using RefMap = std::map<std::string, std::pair<std::string_view, ids::ObjectRef>, std::less<>>;

// The remaining names of `dir`, sorted bytewise; "." and ".." left out.
// Refused as "read directory entry".
err::Result<std::vector<std::string>> sorted_names(sys::DirStream& dir);

// Full paths of the entries of `dir` (files, directories and links alike),
// sorted by name. A missing directory is refused like any other failure,
// and so is a link at `dir` itself (ELOOP).
err::Result<std::vector<std::filesystem::path>> read_dir(const std::filesystem::path& dir);

// The cap of a holds file and of a blob inventory, which hold a line of
// about a hundred bytes per blob: some ten million blobs. Both are read
// line by line (sys::read_lines, whose refusals they share: SIZE_CAP past
// this cap or for a line past kLineCap, CAPACITY_EXHAUSTED naming the file
// when the entries cannot be held), so only the parsed entries are held.
inline constexpr std::size_t kListCap = 1'073'741'824;

// A holds file: HeldKey lines, blank lines skipped, keys strictly increasing
// (SORT_ORDER "holds must be strictly sorted by key"). A file a user names:
// a FIFO or pipe is read as `cat` reads it, to its writer's end.
err::Result<std::vector<HeldKey>> read_holds(const std::filesystem::path& file);
// A blob inventory: InventoryEntry lines, keys strictly increasing
// (SORT_ORDER "blob inventory must be strictly sorted by key"; CENSUS_INCOMPLETE
// "duplicate blob inventory digest"). `flags` are added to the open: none
// for a file a user names, read as `read_holds` reads it; O_NONBLOCK for a
// store's own inventory, so that a FIFO in its place reads as empty rather
// than holding collection up.
err::Result<Inventory> read_inventory(const std::filesystem::path& file, int flags = 0);

// Every manifest three levels under root/manifests, each at the fan-out path
// of its own digest (CENSUS_INCOMPLETE "manifest census contains a non-json
// file", MALFORMED_DIGEST under "manifest filename", PATH_DIGEST_MISMATCH
// "manifest fanout path is not canonical", OBJECT_ID_MISMATCH "manifest
// bytes disagree with filename", the manifest reader's refusals).
err::Result<ManifestMap> read_manifests(const std::filesystem::path& root);
// Every document under root/repos/<org>/<name>.json (CENSUS_INCOMPLETE
// "repos/ contains a non-directory org entry" / "repository census contains
// a non-json file", the document reader's refusals, PATH_DIGEST_MISMATCH
// "repository bytes disagree with path {path}").
err::Result<RepositoryList> read_repositories(const std::filesystem::path& root);

// A refusal about one file of a walked tree: the text, ": " and the file's
// path relative to the store root, quoted, so that an operator knows what
// to remove before the store can be counted again.
std::unexpected<err::Refusal> naming(err::Code code, std::string_view text, std::string_view rel);

// Adds `ref` under `label` unless its digest is there: at the same length
// the first label stays; at another, LENGTH_MISMATCH "sha256:{hex} appears
// at conflicting lengths".
err::Result<void> insert_ref(RefMap& map, std::string_view label, const ids::ObjectRef& ref);

}  // namespace morvelin_core::storage
