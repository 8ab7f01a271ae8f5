// Encoding test vectors: the fixture that pins an encoding down bit for bit.
//
// Each case gives one small logical tensor (dtype, shape, exact bytes) and
// the exact stored bytes of every role of its encoded form. An encoding
// cites its fixture by the object reference of the fixture's canonical JSON
// bytes. `check` proves that every case is well formed for an encoding
// (dtypes, roles, shapes, byte counts, and identity encodings storing the
// logical bytes unchanged); decoding role bytes back to values is the
// business of a decoder under qualification, which reads the same cases.
//
// Plain values; pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format/canon.hpp"
#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/spec.hpp"

namespace morvelin_core::vectors {

// The largest fixture document, in bytes.
inline constexpr std::size_t kFixtureCap = 67'108'864;

// The stored bytes of one role of a case.
struct RoleBits {
  std::vector<std::uint8_t> bits;
  dtype::Dtype dtype;
  std::vector<std::uint64_t> shape;
  bool operator==(const RoleBits&) const = default;
};

struct Case {
  // Free printable-ASCII text; not required to be unique.
  std::string name;
  dtype::Dtype logical_dtype;
  // Rank 0 is a scalar.
  std::vector<std::uint64_t> logical_shape;
  // In document order, which for a fixture read from its document is
  // bytewise order of the role names.
  std::vector<std::pair<std::string, RoleBits>> roles;
  // The exact bytes of the logical tensor.
  std::vector<std::uint8_t> expect_logical_bits;
  bool operator==(const Case&) const = default;
};

struct EncodingVectors {
  // At least one when read from a document.
  std::vector<Case> cases;

  // Reads a fixture document: canonical JSON under a 64 MiB cap (the
  // canonical reader's refusals), fields read strictly with the owner names
  // "EncodingVectors", "case", "case.logical" and "case.role", Base64
  // payloads (BAD_BASE64), dtype names (DTYPE_UNKNOWN); an unknown
  // top-level key is reported after every case was read, then
  // MISSING_FIELD "EncodingVectors.cases is empty".
  static err::Result<EncodingVectors> parse_fixture(std::string_view bytes);
  // The document's canonical value; each case's roles written sorted by name.
  canon::Value to_value() const;
  // The canonical bytes of `to_value`.
  std::string fixture_bytes() const;
  // SHA-256 and length of `fixture_bytes`: what an encoding cites.
  ids::ObjectRef fixture_ref() const;
  // Checks every case against the given encoding, returning the number checked (0 for
  // no cases) or the first disagreement:
  //   DTYPE_MISMATCH "{case}: logical dtype outside the spec"
  //   the element count's refusals (RANK_CAP, ZERO_ELEMENT, COUNT_CAP,
  //     ARITH_OVERFLOW) under the case name
  //   ROLE_SET_MISMATCH "{case}: roles [..] != [..]" unless the role names
  //     equal the encoding's, position by position
  //   DTYPE_MISMATCH "{case}#{role}: carrier outside the role's set"
  //   the relation's refusals, then SHAPE_MISMATCH "{case}#{role}: [..] != [..]"
  //   BYTE_LENGTH_MISMATCH for role bits or expected logical bits whose
  //     length disagrees with shape and dtype, and for an identity encoding
  //     (one role, same-as-logical carrier, same relation) whose bits differ
  //     from the expected logical bits.
  err::Result<std::uint64_t> check(const spec::EncodingSpec& spec) const;

  bool operator==(const EncodingVectors&) const = default;
};

}  // namespace morvelin_core::vectors
