// Storage keys: where an object or a repository document lives under a
// store root, as "/"-separated text relative to the root, and the strict
// readers that turn a key back into its digest. A blob key repeats the
// first four digits of its digest in its fan-out directories, so a key
// carries its digest twice and the readers refuse any key whose two
// copies disagree.
//
// Also the two one-line records built on keys: a blob inventory entry
// {"key","length"} and a held key {"key","kind","length"}, each exactly one
// canonical JSON object of at most 16 KiB. The catalog's exact holds and
// collection read them through the same reader.
//
// Pure functions over values; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::storage {

// The byte cap of one JSON-lines input line.
inline constexpr std::size_t kLineCap = 16'384;

// "blobs/{aa}/{bb}/{hex}"; MALFORMED_DIGEST under "blob key" unless the
// digest is 64 lowercase hex.
err::Result<std::string> blob_key(std::string_view digest);
// "manifests/{aa}/{bb}/{hex}.json"; MALFORMED_DIGEST under "manifest key".
err::Result<std::string> manifest_key(std::string_view digest);
// "repos/{org}/{name}.json" of a valid repository name (its refusal).
err::Result<std::string> repo_key(std::string_view org, std::string_view name);

// The digest of a blob key, compared byte for byte: KEY_GRAMMAR "invalid
// blob key {key:?}" unless four "/"-pieces beginning "blobs";
// MALFORMED_DIGEST under "blob key"; PATH_DIGEST_MISMATCH "blob key fanout
// disagrees with digest".
err::Result<std::string> digest_from_blob_key(std::string_view key);
// As above for "manifests" keys, plus KEY_GRAMMAR "manifest key must end in
// .json".
err::Result<std::string> digest_from_manifest_key(std::string_view key);

// One blob of a blob inventory.
struct InventoryEntry {
  std::string key;     // the blob key
  std::string digest;  // 64 lowercase hex, taken from the key
  std::uint64_t length = 0;

  // {"key":...,"length":N}, no line terminator.
  std::string line() const;
  // The canonical reader (16 KiB); WRONG_TYPE "InventoryEntry: expected
  // object, got {kind}"; the field reader's refusals under
  // "InventoryEntry"; UNKNOWN_FIELD for a further member; the blob key
  // reader's refusals.
  static err::Result<InventoryEntry> parse_line(std::string_view bytes);

  bool operator==(const InventoryEntry&) const = default;
};

// One object kept by an outside holder: kind "blob" with a blob key, or
// "manifest" / "vasktensors" with a manifest key ("vasktensors" keeps only
// the manifest's runtime closure).
struct HeldKey {
  std::string key;
  std::string kind;
  std::string sha256;  // taken from the key
  std::uint64_t length = 0;

  // {"key":...,"kind":...,"length":N}, no line terminator.
  std::string line() const;
  // The canonical reader (16 KiB); WRONG_TYPE "HeldKey: expected object,
  // got {kind}"; the field reader's refusals under "HeldKey" ("key",
  // "kind", "length", nothing else); the key readers' refusals; UNKNOWN_FIELD
  // "hold kind must be blob, manifest or vasktensors".
  static err::Result<HeldKey> parse_line(std::string_view bytes);

  bool operator==(const HeldKey&) const = default;
};

}  // namespace morvelin_core::storage
