// Shape relations, dimensions and carriers: how one stored role of an
// encoded tensor relates to the tensor's logical form.
//
// A `Relation` derives a role's stored shape from the logical shape (and
// from the logical element count, which the caller computes once with
// dtype::checked_elements and passes in); a `Carrier` names the element
// types the role's stored bytes may use. Both are closed grammars with a
// canonical JSON form read through canon::Fields, and a nested CBOR form
// (core/spec_cbor.hpp) whose variant codes are the alternative indices of
// the variants below.
//
// Everything here is a plain value (copied by copy, compared field by
// field) and every function is pure: safe on any thread, nothing kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/format/canon.hpp"
#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::relation {

// The most dims a relation may list.
inline constexpr std::size_t kDimCap = 32;

// One extent of a stored shape, computed from the logical shape L and the
// logical element count E. Every dim the system holds has `by`, `block`,
// `mul` and `value` of at least 1 (checked when read); `axis` is checked
// against the logical rank only when evaluated.
struct Dim {
  struct Axis {  // L[axis]
    std::uint64_t axis;
    bool operator==(const Axis&) const = default;
  };
  struct Div {  // L[axis] / by, which must divide exactly
    std::uint64_t axis;
    std::uint64_t by;
    bool operator==(const Div&) const = default;
  };
  struct CeilDiv {  // L[axis] / by, rounded up
    std::uint64_t axis;
    std::uint64_t by;
    bool operator==(const CeilDiv&) const = default;
  };
  struct CeilBlock {  // (L[axis] / block, rounded up) * mul
    std::uint64_t axis;
    std::uint64_t block;
    std::uint64_t mul;
    bool operator==(const CeilBlock&) const = default;
  };
  struct ElementsDiv {  // E / by, which must divide exactly
    std::uint64_t by;
    bool operator==(const ElementsDiv&) const = default;
  };
  struct Lit {  // a constant
    std::uint64_t value;
    bool operator==(const Lit&) const = default;
  };
  // The alternative index is the variant code stored in nested CBOR (0..5).
  using Form = std::variant<Axis, Div, CeilDiv, CeilBlock, ElementsDiv, Lit>;

  Form form;

  Dim() = default;
  template <class V>
    requires std::is_constructible_v<Form, V>
  Dim(V v) : form(std::move(v)) {}  // NOLINT: a variant converts implicitly

  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(form.index()); }

  // Reads one dim object (owner name "relation.dim"): "t" picks the variant
  // and its required fields; "rem" of div and elements_div must be
  // "forbid"; nothing else may be present; then `check_constants`.
  // Refusals: WRONG_TYPE / MISSING_FIELD / UNKNOWN_FIELD of the field
  // reader, UNKNOWN_RELATION for an unknown tag, another "rem" or a zero
  // constant.
  static err::Result<Dim> from_value(const canon::Value& value);
  // UNKNOWN_RELATION "{name} must be positive" for a zero `by` ("divisor"),
  // `block` ("block"), `mul` ("mul") or `value` ("literal").
  err::Result<void> check_constants() const;
  // The canonical object, "rem": "forbid" included for div and elements_div.
  canon::Value to_value() const;
  // One stored extent. SHAPE_MISMATCH for an axis not below the logical
  // rank, DIVISION_REMAINDER for an inexact div or elements_div,
  // ARITH_OVERFLOW when a ceil_block product passes 64 bits.
  err::Result<std::uint64_t> eval(std::span<const std::uint64_t> logical,
                                  std::uint64_t elements) const;
  // "Axis { axis: 0 }", "CeilBlock { axis: 1, block: 32, mul: 2 }", ...
  std::string debug() const;

  bool operator==(const Dim&) const = default;
};

// How a role's stored shape follows from the logical shape.
struct Relation {
  // The stored shape is the logical shape.
  struct Same {
    bool operator==(const Same&) const = default;
  };
  // One stored extent per dim, in order; no dims is a scalar stored shape.
  struct Dims {
    std::vector<Dim> dims;
    bool operator==(const Dims&) const = default;
  };
  // The alternative index is the variant code stored in nested CBOR.
  using Form = std::variant<Same, Dims>;

  Form form;

  Relation() = default;
  Relation(Same s) : form(s) {}             // NOLINT: implicit by design
  Relation(Dims d) : form(std::move(d)) {}  // NOLINT: implicit by design
  static Relation same() { return Relation(Same{}); }
  static Relation dims(std::vector<Dim> dims) { return Relation(Dims{std::move(dims)}); }

  bool is_dims() const noexcept { return std::holds_alternative<Dims>(form); }

  // Reads the relation object (owner name "relation"). Refusals: those of
  // the field reader and of Dim::from_value, UNKNOWN_RELATION for an
  // unknown tag, COUNT_CAP "relation over the node cap" above 32 dims.
  static err::Result<Relation> from_value(const canon::Value& value);
  canon::Value to_value() const;
  // The stored shape; the first refusing dim ends the evaluation.
  err::Result<std::vector<std::uint64_t>> eval(std::span<const std::uint64_t> logical,
                                               std::uint64_t elements) const;
  // Same, or dims that are a permutation of the logical axes, each either
  // kept or divided exactly.
  bool invertible() const;
  // The logical shape a stored shape came from; nullopt when the relation
  // is not invertible or the stored rank is not the dim count. Refuses
  // ARITH_OVERFLOW "{extent} × {by} overflows" when undoing a div passes
  // 64 bits.
  err::Result<std::optional<std::vector<std::uint64_t>>> invert(
      std::span<const std::uint64_t> stored) const;
  // "Same" or "Dims([Axis { axis: 0 }, Lit { value: 1 }])"; diagnostics only.
  std::string debug() const;

  bool operator==(const Relation&) const = default;
};

// The element types a role's stored bytes may use.
struct Carrier {
  // The tensor's logical dtype.
  struct SameAsLogical {
    bool operator==(const SameAsLogical&) const = default;
  };
  // Any dtype of a non-empty list, sorted bytewise by name, no repeats.
  struct Set {
    std::vector<dtype::Dtype> dtypes;
    bool operator==(const Set&) const = default;
  };
  // The alternative index is the variant code stored in nested CBOR.
  using Form = std::variant<SameAsLogical, Set>;

  Form form;

  Carrier() = default;
  Carrier(SameAsLogical s) : form(s) {}  // NOLINT: implicit by design
  Carrier(Set s) : form(std::move(s)) {}  // NOLINT: implicit by design
  static Carrier same_as_logical() { return Carrier(SameAsLogical{}); }
  static Carrier set(std::vector<dtype::Dtype> dtypes) { return Carrier(Set{std::move(dtypes)}); }

  // Reads the carrier object (owner name "carrier"). Refusals: those of
  // the field reader, UNKNOWN_RELATION for an unknown tag, MISSING_FIELD
  // "carrier.dtypes is empty", DTYPE_UNKNOWN, SORT_ORDER "carrier.dtypes
  // must be sorted and unique".
  static err::Result<Carrier> from_value(const canon::Value& value);
  canon::Value to_value() const;
  // Whether a role of this carrier may be stored as `stored` in a tensor
  // whose logical dtype is `logical`.
  bool admits(dtype::Dtype stored, dtype::Dtype logical) const;

  bool operator==(const Carrier&) const = default;
};

// Whether the dtypes' names are strictly increasing bytewise (sorted, no
// repeats): the rule every dtype list of an encoding keeps.
bool sorted_unique(std::span<const dtype::Dtype> dtypes);

}  // namespace morvelin_core::relation
