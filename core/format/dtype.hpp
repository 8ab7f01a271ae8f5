// Element types and shape arithmetic.
//
// Dtype is the closed set of twelve element types a stored tensor may have.
// Its code (position in the table) is what binary documents store; its name
// is what JSON documents and the Python face use. checked_elements and
// checked_bytes are the only way the system turns a shape into a count, so
// the tensor size limits they enforce hold everywhere: rank at most 32, no
// zero extent, at most 2^48 elements (hence at most 2^51 bytes).
//
// Everything here is a pure function over immutable static data and may be
// called from any thread; only a refusal's message allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/base/values/err.hpp"

namespace morvelin_core::dtype {

class Dtype {
 public:
  // Enumerators in code order: the enumerator's value is the code.
  enum Value : std::uint8_t {
    F64 = 0,
    F32 = 1,
    F16 = 2,
    BF16 = 3,
    F8E4M3FN = 4,
    F8E5M2 = 5,
    I64 = 6,
    I32 = 7,
    I16 = 8,
    I8 = 9,
    U8 = 10,
    Bool = 11,
  };
  static constexpr std::size_t kCount = 12;

  // Value-initialised like an enumeration: code 0, "f64".
  constexpr Dtype() noexcept = default;
  constexpr Dtype(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  // Lets a Dtype be the subject of a switch over its enumerators.
  constexpr operator Value() const noexcept { return v_; }

  constexpr std::uint8_t code() const noexcept { return v_; }
  // The name from the table, e.g. "bf16"; static text.
  std::string_view name() const noexcept;
  // Bytes per element; "bool" occupies one byte.
  std::uint64_t size() const noexcept;

  // Exact, case-sensitive match of the whole text against the twelve
  // names; anything else is DTYPE_UNKNOWN.
  static err::Result<Dtype> parse(std::string_view text);
  // The dtype whose code is `code`, if it is below kCount.
  static constexpr std::optional<Dtype> from_code(std::uint64_t code) noexcept {
    if (code >= kCount) return std::nullopt;
    return Dtype(static_cast<Value>(code));
  }

 private:
  Value v_ = F64;
};

inline constexpr std::size_t kRankCap = 32;
inline constexpr std::uint64_t kElementCap = std::uint64_t{1} << 48;

// The element count of a tensor of shape `dims`: 1 for rank 0. Refuses
// RANK_CAP above rank 32, ZERO_ELEMENT for an extent of 0, ARITH_OVERFLOW
// when one multiplication leaves 64 bits and COUNT_CAP once the running
// product passes 2^48; extents are examined in order and the first failing
// one decides. `what` (the caller's field path or tensor name) opens every
// message.
err::Result<std::uint64_t> checked_elements(std::string_view what,
                                            std::span<const std::uint64_t> dims);

// The byte count of a tensor of shape `dims` and element type `dtype`:
// checked_elements (whose refusal is returned unchanged) times the size,
// which cannot overflow under the element cap.
err::Result<std::uint64_t> checked_bytes(std::string_view what,
                                         std::span<const std::uint64_t> dims, Dtype dtype);

}  // namespace morvelin_core::dtype

template <>
struct fmt::formatter<morvelin_core::dtype::Dtype> : fmt::formatter<std::string_view> {
  auto format(morvelin_core::dtype::Dtype d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.name(), ctx);
  }
};
