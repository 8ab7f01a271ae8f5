// Key-set fingerprints and the reviewed registry that authorizes them.
//
// A carrier is admitted by what its keys are, never by its file name. A
// fingerprint reduces a carrier header to its logical key set (encoding-role
// siblings and markers set apart) and two digests; the registry is the
// reviewed list of banked key sets, each naming the component it is, the
// dialect it arrives in and the converter that moves it, plus source
// profiles binding the members of a whole model source to components.
//
// Everything here is computation over values: no file, no lock, no shared
// state. A registry is an ordinary value; parsing refuses without leaving
// anything behind, and merging never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/dtype.hpp"
#include "core/ingest/carrier/carrier.hpp"

namespace morvelin_core::ingest::fingerprint {

// The largest registry document and its nesting: a registry with source
// profiles uses all eight levels.
inline constexpr std::size_t kRegistryCap = 67'108'864;
inline constexpr std::size_t kRegistryDepth = 8;
inline constexpr std::string_view kBuiltinLabel = "builtin:fingerprint-registry/1";

struct Provenance {
  std::string kind;  // "real" or "synthetic"
  std::string note;
  std::string source;
  std::optional<std::string> source_sha256;  // 64 lowercase hex; required when real
  bool operator==(const Provenance&) const = default;
};

// One reviewed key set. Its identity is (keyset_digest, component,
// tensor_schema_digest); (dialect, converter) is its verdict.
struct Banked {
  std::string component;
  std::string converter;
  std::string dialect;
  std::string keyset_digest;
  std::uint64_t logical_keys = 0;
  Provenance provenance;
  std::string tensor_schema_digest;
  bool operator==(const Banked&) const = default;
};

struct SourceProfileVariant {
  std::string keyset_digest;
  std::vector<std::string> construction_order;
  bool operator==(const SourceProfileVariant&) const = default;
};

struct SourceProfileComponent {
  std::string component;
  std::string target_encoding;
  std::vector<SourceProfileVariant> variants;  // sorted by keyset_digest
  std::optional<std::string> source_member;  // at most one of these two
  std::optional<std::string> source_member_prefix;
  bool operator==(const SourceProfileComponent&) const = default;
};

struct SourceProfile {
  std::string name;
  std::vector<SourceProfileComponent> components;  // document order
  bool auto_select = true;
  bool operator==(const SourceProfile&) const = default;
};

// The fingerprint of one carrier header taken as one component.
struct Fingerprint {
  std::string component;
  std::string keyset_digest;
  std::string tensor_schema_digest;
  // Tensors per element type over all keys, in dtype table order.
  std::vector<std::pair<dtype::Dtype, std::uint64_t>> dtypes;
  std::uint64_t logical_keys = 0;
  std::uint64_t role_keys = 0;
  std::uint64_t markers = 0;
};

struct Matched {
  Banked entry;
};
struct OtherComponents {
  std::vector<std::string> labels;
};
struct Ambiguous {
  std::vector<std::string> labels;
};
struct Unregistered {};
using Classification = std::variant<Matched, OtherComponents, Ambiguous, Unregistered>;

class FingerprintRegistry {
 public:
  // Sorted by identity, identities unique.
  std::vector<Banked> entries;
  // Sorted by name, names unique.
  std::vector<SourceProfile> source_profiles;

  // Reads a registry document; the first failing check decides and
  // nothing is kept. Every variant a profile cites must be banked in the
  // same document under the same component.
  static err::Result<FingerprintRegistry> parse(std::string_view bytes);
  // {"entries": [...], "source_profiles": [...]}, the profiles only when
  // there are some.
  canon::Value to_value() const;
  std::string to_bytes() const;

  // Replaces the entry of the same identity or adds this one; unchecked.
  void merge(Banked entry);
  // Replaces the profile of the same name or adds this one; unchecked.
  void merge_source_profile(SourceProfile profile);
  // Merges every entry, then every profile, of `other`: a later registry
  // overrides an earlier one and can never remove anything.
  void extend(FingerprintRegistry other);

  // What the registry knows of a fingerprint; never fails.
  Classification classify(const Fingerprint& fp) const;
  // The one reviewed entry for the fingerprint, else UNREGISTERED_FINGERPRINT
  // or AMBIGUOUS_CLASSIFICATION, each message led by `subject`.
  err::Result<Banked> authorize(std::string_view subject, const Fingerprint& fp) const;
};

canon::Value provenance_value(const Provenance& provenance);

// 1..1024 ASCII bytes, no leading "/", no backslash, no empty, "." or ".."
// segment; else KEY_GRAMMAR.
err::Result<void> validate_source_member(std::string_view member);
// Empty (any member), or a chain of safe segments each followed by "/".
err::Result<void> validate_source_member_prefix(std::string_view prefix);

// The registry compiled into the program: its exact bytes, which
// `parse` then `to_bytes` give back unchanged.
std::string_view builtin_registry() noexcept;

// An encoding-role sibling: the logical key it belongs to and its role.
struct Role {
  std::string_view logical;
  std::string_view role;
};
std::optional<Role> role_of(std::string_view key);

// The fingerprint of `header` as `component`. Refuses a carrier holding
// bitsandbytes quantisation state (UNREGISTERED_ENCODING) and one with no
// logical key (MISSING_FIELD).
err::Result<Fingerprint> fingerprint(std::string_view component, const carrier::SourceHeader& header);

}  // namespace morvelin_core::ingest::fingerprint
