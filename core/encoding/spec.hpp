// Encodings: one exact way of storing a tensor.
//
// An EncodingSpec lists the logical dtypes it represents, the roles (stored
// parts) an encoded tensor consists of, each with its carrier and shape
// relation, and optionally the object reference of the test-vector fixture
// that pins its decoding down. An encoding has no name of its own: its
// identity is its encoding id, "sha256:" and the lowercase hex SHA-256 of its
// nested CBOR bytes (core/spec_cbor.hpp), so two encodings are the same
// exactly when their content is.
//
// Roles are exact: a role that may be present or absent does not exist; such
// a variation is a second encoding with its own id.
//
// Every encoding the system holds has passed `from_value` (the CBOR
// codec runs the same checks), so its invariants hold: dtypes sorted and
// unique, 1 to 16 roles sorted and unique by name, the rank present when a
// role uses dims. Plain values; pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format/canon.hpp"
#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/relation.hpp"

namespace morvelin_core::spec {

// Bounds of an encoding.
inline constexpr std::size_t kRoleCap = 16;
inline constexpr std::size_t kRoleNameCap = 128;

// One stored part of an encoded tensor.
struct Role {
  relation::Carrier carrier;
  relation::Relation shape;
  bool operator==(const Role&) const = default;
};

struct EncodingSpec {
  // Non-empty, sorted bytewise by name, no repeats.
  std::vector<dtype::Dtype> logical_dtypes;
  // 1..=32 when present; required when a role uses a dims relation.
  std::optional<std::uint64_t> logical_rank;
  // 1..=16 roles, sorted bytewise by name, names unique ASCII names of
  // 1..=128 bytes. This order is the order of a tensor's parts.
  std::vector<std::pair<std::string, Role>> roles;
  // The object reference of the canonical bytes of the test-vector fixture.
  std::optional<ids::ObjectRef> vectors;

  // Reads the canonical JSON form (owner names "EncodingSpec" and
  // "EncodingSpec.role"). Besides the field reader's refusals and those of
  // Carrier / Relation / ObjectRef::from_value:
  //   MISSING_FIELD "EncodingSpec.logical_dtypes is empty"
  //   DTYPE_UNKNOWN for an unknown dtype name
  //   SORT_ORDER "EncodingSpec.logical_dtypes must be sorted and unique"
  //   COUNT_CAP "EncodingSpec.roles count {n} out of bounds"
  //   KEY_GRAMMAR for a role name outside the ASCII name grammar
  //   DUPLICATE_KEY for a role name listed twice (only a value built in
  //     code can hold one; the JSON reader refuses duplicate keys itself)
  //   OPTIONAL_ROLE_FORBIDDEN for a role with an "optional" key
  //   MISSING_FIELD "EncodingSpec.logical_rank is required whenever a role
  //     uses a dims relation"
  //   RANK_CAP "EncodingSpec.logical_rank out of bounds"
  static err::Result<EncodingSpec> from_value(const canon::Value& value);
  // The canonical value; roles written sorted by name, "logical_rank" and
  // "vectors" left out when absent.
  canon::Value to_value() const;
  // The encoding id of the nested CBOR bytes of this encoding. Defined for
  // every encoding that passed `from_value`; one whose role name is
  // not text or whose vectors digest is not 64 hex digits cannot be encoded
  // at all, which is a programming error and stops the process.
  std::string object_id() const;
  // The reference (digest and length) of the same bytes. An encoding that
  // cannot be encoded is refused here rather than stopping the process.
  err::Result<ids::ObjectRef> object_ref() const;
  // The role of that exact name, if any.
  const Role* role(std::string_view name) const;
  // The reference of the test vectors that qualify this encoding for
  // execution. Without vectors an encoding can be stored and inspected
  // but never executed: such an encoding is refused VECTORS_REQUIRED as
  // vectorless, for store and inspection only.
  err::Result<ids::ObjectRef> require_executable() const;
  // Decodes a stand-alone nested encoding (cbor::decode_encoding).
  static err::Result<EncodingSpec> decode_nested(std::span<const std::uint8_t> bytes);

  bool operator==(const EncodingSpec&) const = default;
};

}  // namespace morvelin_core::spec
