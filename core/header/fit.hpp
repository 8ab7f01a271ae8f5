// The requirement fit check: does a checkpoint hold what a model package
// will construct?
//
// A serving host knows, before any weights load, which tensors its package
// builds: per component the keys with their shapes and, where it cares,
// their logical dtypes (a census taken on a meta device, without bytes).
// `fit` compares that census with a VaskTensors header and answers with one
// verdict: the checkpoint fits, with a count of how each tensor will be
// served, or the first disagreement, named precisely. A disagreement is an
// answer, not a refusal; only a header that fails validation is refused.
// The requirements never become bytes or a digest.
//
// Routes: a tensor stored as plain/1 is served verbatim; one stored in
// another encoding and accepted as an encoded leaf goes to an encoded GEMM
// kernel. "decoded_float" belongs to the verdict's vocabulary; this check
// routes nothing to it.
//
// Plain values; pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding/capability.hpp"
#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::fit {

// Bounds of a census.
inline constexpr std::size_t kRowCap = 100'000;
inline constexpr std::size_t kComponentCap = 256;
inline constexpr std::size_t kComponentNameCap = 128;
inline constexpr std::size_t kKeyCap = 4096;

// One tensor the package constructs.
struct TensorRequirement {
  std::vector<std::uint64_t> dims;
  // Absent when the package accepts any logical dtype.
  std::optional<dtype::Dtype> dtype;
  bool operator==(const TensorRequirement&) const = default;
};

// One row of a census as the caller has it.
struct RequirementRow {
  std::string component;
  std::string key;
  std::vector<std::uint64_t> dims;
  std::optional<dtype::Dtype> dtype;
};

struct TensorRequirements {
  struct Component {
    std::string name;
    // Keys strictly increasing bytewise.
    std::vector<std::pair<std::string, TensorRequirement>> tensors;
    bool operator==(const Component&) const = default;
  };
  // Names strictly increasing bytewise; at least one, at most 256, with at
  // most 100,000 tensors in all.
  std::vector<Component> components;

  // The census of `rows`, in any order. The first refusal ends it:
  //   EMPTY_COMPONENTS "tensor requirements are empty"
  //   COUNT_CAP "tensor requirements exceed the tensor cap" above 100,000 rows
  //   per row in input order: KEY_GRAMMAR for a component (at most 128
  //     bytes, "TensorRequirement.component") or key (at most 4096 bytes,
  //     "TensorRequirement.key") outside the ASCII name grammar; RANK_CAP
  //     "{component}/{key}: rank over cap" above rank 32; the element
  //     count's refusals (ZERO_ELEMENT, COUNT_CAP, ARITH_OVERFLOW) under
  //     the key
  //   DUPLICATE_KEY "{component}/{key} appears twice in tensor requirements"
  //   COUNT_CAP "tensor requirements exceed the component cap" above 256
  static err::Result<TensorRequirements> create(std::vector<RequirementRow> rows);

  bool operator==(const TensorRequirements&) const = default;
};

// How a checkpoint is held: a canonical one must contain exactly what the
// package constructs; a local one may carry extra keys, reported as ignored.
class Custody {
 public:
  enum Value : std::uint8_t { Canonical, Local };

  constexpr Custody(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return v_; }

  // Exactly "canonical" or "local"; anything else is UNKNOWN_FIELD
  // "custody {word:?} is outside {canonical, local}".
  static err::Result<Custody> parse(std::string_view word);
  // "canonical" or "local".
  std::string_view word() const noexcept;

 private:
  Value v_;
};

// The verdict.
struct Fit {
  struct Ok {
    // "{component}/{key}" of stored keys skipped under local custody, sorted.
    std::vector<std::string> ignored;
    // The device the encoded leaves were qualified on, when one was named.
    std::optional<std::string> device;
    std::uint64_t verbatim = 0;
    std::uint64_t decoded_float = 0;
    std::uint64_t encoded_gemm = 0;
    bool operator==(const Ok&) const = default;
  };
  struct ComponentMissing {
    std::string component;
    std::vector<std::string> present;  // the header's components, in header order
    bool operator==(const ComponentMissing&) const = default;
  };
  struct TensorMissing {
    std::string component;
    std::string key;
    bool operator==(const TensorMissing&) const = default;
  };
  struct ShapeMismatch {
    std::string component;
    std::string key;
    std::vector<std::uint64_t> code;
    std::vector<std::uint64_t> checkpoint;
    bool operator==(const ShapeMismatch&) const = default;
  };
  struct DtypeMismatch {
    std::string component;
    std::string key;
    dtype::Dtype code;
    dtype::Dtype checkpoint;
    bool operator==(const DtypeMismatch&) const = default;
  };
  struct ExtraTensor {
    std::string component;
    std::string key;
    bool operator==(const ExtraTensor&) const = default;
  };
  struct EncodingUnsupported {
    std::string component;
    std::string key;
    std::string encoding;  // the tensor's encoding id
    bool operator==(const EncodingUnsupported&) const = default;
  };
  struct EncodingUnqualified {
    std::string encoding;  // encoding id
    std::string device;
    std::vector<std::string> qualified;  // sorted, unique
    bool operator==(const EncodingUnqualified&) const = default;
  };
  using Verdict = std::variant<Ok, ComponentMissing, TensorMissing, ShapeMismatch, DtypeMismatch,
                               ExtraTensor, EncodingUnsupported, EncodingUnqualified>;

  Verdict v;

  template <class V>
    requires std::is_constructible_v<Verdict, V>
  Fit(V v) : v(std::move(v)) {}  // NOLINT: a variant converts implicitly

  // "ok", "component_missing", "tensor_missing", "shape_mismatch",
  // "dtype_mismatch", "extra_tensor", "encoding_unsupported" or
  // "encoding_unqualified".
  std::string_view code() const noexcept;
  // The one-line human text; encodings are named by their seed alias.
  std::string text() const;

  bool operator==(const Fit&) const = default;
};

// Compares a census with a header. The header is validated first (its
// refusal is returned unchanged); every other outcome is a verdict, the
// first disagreement in this order: per required component (in census
// order) its presence, then per required key its presence, shape, dtype
// and route (an encoded tensor without `encoded_leaves` is unsupported),
// then the component's stored keys the package does not construct (extra
// under canonical custody, ignored under local). With a `device`, every
// encoding of an encoded leaf, in bytewise order, must be admitted on it by
// the compiled-in capability records widened with `observations`; without
// one, encodings are not checked and observations are not read.
err::Result<Fit> fit(const TensorRequirements& requirements, const header::Header& header,
                     Custody custody, bool encoded_leaves, std::optional<std::string_view> device,
                     const std::optional<capability::CapabilityRecords>& observations);

// "[16,32]", "[]" for rank 0.
std::string dims(std::span<const std::uint64_t> extents);

// The alias of the first seed whose encoding id is `spec_id`; the text itself
// when no seed has it.
std::string alias_of(std::string_view spec_id);

}  // namespace morvelin_core::fit
