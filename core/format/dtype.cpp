/*
 * Answers questions about an element type from one constexpr table indexed by its code: name and
 * size are direct lookups, and parsing is a linear search for the matching row. The shape
 * arithmetic multiplies extents into a running product and checks it at each step. The byte count
 * builds on that bounded result, so its own multiplication needs no overflow check.
 */
#include "core/format/dtype.hpp"

#include <array>

namespace morvelin_core::dtype {

namespace {

struct Row {
  std::string_view name;
  std::uint64_t size;
};

// Indexed by code; the order is part of every stored binary document.
constexpr std::array<Row, Dtype::kCount> kTable = {{
    {"f64", 8},
    {"f32", 4},
    {"f16", 2},
    {"bf16", 2},
    {"f8_e4m3fn", 1},
    {"f8_e5m2", 1},
    {"i64", 8},
    {"i32", 4},
    {"i16", 2},
    {"i8", 1},
    {"u8", 1},
    {"bool", 1},
}};

// A missing row would leave the last one value-initialised with an empty name, so row 11 would no
// longer read "bool" and the build stops here.
static_assert(kTable[Dtype::BF16].name == "bf16" && kTable[Dtype::Bool].name == "bool");

std::string shape_text(std::span<const std::uint64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace

// The index is unchecked: v_ must be below kCount, which parse and from_code ensure for the values
// they return.
std::string_view Dtype::name() const noexcept { return kTable[v_].name; }

std::uint64_t Dtype::size() const noexcept { return kTable[v_].size; }

err::Result<Dtype> Dtype::parse(std::string_view text) {
  for (std::size_t code = 0; code < kCount; ++code)
    if (kTable[code].name == text) return Dtype(static_cast<Value>(code));
  return err::refusef(err::Code::DTYPE_UNKNOWN, "{} is outside the closed dtype enum",
                      err::quote(text));
}

err::Result<std::uint64_t> checked_elements(std::string_view what,
                                            std::span<const std::uint64_t> dims) {
  if (dims.size() > kRankCap)
    return err::refusef(err::Code::RANK_CAP, "{}: rank {} over cap {}", what, dims.size(),
                        kRankCap);
  std::uint64_t product = 1;
  for (std::uint64_t extent : dims) {
    // A zero would hold the product at 0 through the rest of the loop, so no later extent could
    // trip either limit.
    if (extent == 0)
      return err::refusef(err::Code::ZERO_ELEMENT, "{}: zero-element shape {}", what,
                          shape_text(dims));
    // The product is at most 2^48 on entry, so only an extent of 2^16 or more can overflow. {2^40,
    // 2^30} is refused here; {2^40, 2^9} gives 2^49, which fits 64 bits and meets the cap test
    // instead.
    if (__builtin_mul_overflow(product, extent, &product))
      return err::refusef(err::Code::ARITH_OVERFLOW, "{}: element count overflow in {}", what,
                          shape_text(dims));
    // Tested after every step so that no later extent can hide a passed cap.
    if (product > kElementCap)
      return err::refusef(err::Code::COUNT_CAP, "{}: element count over cap in {}", what,
                          shape_text(dims));
  }
  return product;
}

err::Result<std::uint64_t> checked_bytes(std::string_view what,
                                         std::span<const std::uint64_t> dims, Dtype dtype) {
  std::uint64_t elements = MV_TRY(checked_elements(what, dims));
  // At most 2^48 elements of at most 8 bytes: never above 2^51.
  return elements * dtype.size();
}

}  // namespace morvelin_core::dtype
