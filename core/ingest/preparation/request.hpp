// The model-source preparation request: an operation id, the exact
// selection it belongs to, the profiles to prepare (one per slot), the
// verified files of the source with their pinned bounded headers, the ones
// already on local disk, the checkpoint heads the caller holds and
// optionally a predecessor whose progress is adopted. Validation reads only
// the request, the registry and the landed files' first bytes and metadata;
// it writes nothing. A landed file's identity is pinned by a fence, checked
// again before anything planned from it is trusted.
//
// Also here: the store's bound fingerprint registry (a reviewed registry
// kept in the store root) and the effective registry a call plans against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::source {

inline constexpr std::string_view kAsIs = "as-is/1";
inline constexpr std::size_t kProfileCap = 16;
inline constexpr std::size_t kRosterCap = 4096;
// 16 MiB of JSON plus the 8-byte length prefix.
inline constexpr std::uint64_t kPinnedHeaderCap = 16'777'224;
inline constexpr std::string_view kBoundRegistry = "fingerprint-registry.json";

struct ModelSourceProfile {
  std::string slot;
  std::string profile;
  bool operator==(const ModelSourceProfile&) const = default;
};

struct VerifiedModelSourceFile {
  std::string member;
  std::string object_id;  // "sha256:<hex>"
  std::uint64_t length = 0;
  std::filesystem::path path;  // absolute
  std::string header;          // prefix and JSON, or a whole shard index
  bool operator==(const VerifiedModelSourceFile&) const = default;
};

struct PrepareModelSource {
  std::string operation_id;
  std::string source_selection_digest;
  std::vector<ModelSourceProfile> profiles;
  std::vector<VerifiedModelSourceFile> roster;
  std::vector<std::string> landed;
  std::vector<std::pair<std::string, ids::ObjectRef>> checkpoints;
  std::optional<std::string> adopt_from_operation_id;
};

// The identity of a landed file as captured, taken without following links.
struct FileFence {
  std::filesystem::path path;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
  bool operator==(const FileFence&) const = default;

  // KEY_GRAMMAR "verified source path is not absolute"; the member and id
  // checks; LENGTH_MISMATCH "verified source file has zero length";
  // IO_FAILED "stat {path}: {os}"; KEY_GRAMMAR "verified source path is not
  // a regular non-symlink file"; LENGTH_MISMATCH "{member} is {n} bytes,
  // expected {length}".
  static err::Result<FileFence> capture(const VerifiedModelSourceFile& file);
  // IO_FAILED "restat {path}: {os}"; OBJECT_ID_MISMATCH "verified source
  // file changed during preparation" for another file or another time.
  err::Result<void> check() const;
};

struct Validated {
  std::set<std::filesystem::path> landed;  // landed local paths
  std::vector<FileFence> fences;           // in `landed` order
};

// Sorted and de-duplicated lists; DUPLICATE_KEY for one key with two values.
err::Result<PrepareModelSource> normalized(PrepareModelSource request);

// The checks of a preparation request, in order, the first failing one
// deciding; only landed files are opened.
err::Result<Validated> validate_request(const PrepareModelSource& request,
                                        const fingerprint::FingerprintRegistry& registry);

// Binds the store to a reviewed registry (bytes) or clears the binding
// (none). Binding parses first (its refusal leaves the old binding), then
// writes a synced temporary in `tmp`, renames it into the root and syncs
// the root, so that a bind reported done survives a power loss. IO_FAILED
// "bind registry: {os}" / "clear registry binding: {os}".
err::Result<void> bind_registry(const store::Store& store, const std::optional<std::string>& bytes);

struct EffectiveRegistry {
  std::string label;  // "builtin:fingerprint-registry/1" [+store] [+supplied]
  std::string bytes;  // canonical JSON
};
// The compiled-in registry, extended by a readable, parsable bound file of
// at most 64 MiB (anything else is passed over) and then by `supplied`.
err::Result<EffectiveRegistry> effective_registry(const store::Store& store, const std::optional<std::string>& supplied);

// The reviewed converters a source profile binds, sorted by name: just
// "identity/1" for "as-is/1"; UNREGISTERED_FINGERPRINT "reviewed source
// profile {name} is absent" / "source profile {name} binds no reviewed
// converter".
err::Result<std::vector<const convert::Converter*>> profile_converters(std::string_view registry_bytes,
                                                                       std::string_view profile);

}  // namespace morvelin_core::ingest::source
