/*
 * Turns one test case into the bytes of its logical tensor. The format bodies look up the case's
 * roles by name, then compute a binary32 value per element from the small-float decoders and the
 * scales, and narrow it with put_logical. Offsets go through checked arithmetic and bounded reads,
 * so a short role yields nothing instead of a partial tensor. The right and wrong variants share a
 * body and differ only in the flags or block size they pass, which keeps each wrong one exactly
 * one mistake away from the right one.
 */
#include "qor/conformance/decoders.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace qor::conform {

namespace {

using morvelin_core::dtype::Dtype;
using VectorCase = morvelin_core::vectors::Case;

// The pointer refers into the case, so it lives only as long as the case does. The first role of
// that name wins, and null means there is none.
const Bytes* role(const VectorCase& c, std::string_view name) {
  for (const auto& [n, r] : c.roles)
    if (n == name) return &r.bits;
  return nullptr;
}

// The byte at `i`, or nothing past the end: the bounds every decoder keeps.
std::optional<std::uint8_t> byte_at(const Bytes& b, std::uint64_t i) {
  if (i >= b.size()) return std::nullopt;
  return b[i];
}

// The little-endian binary32 at element `i`.
std::optional<float> float_at(const Bytes& b, std::uint64_t i) {
  // Dividing the size rather than multiplying the index keeps the test free of overflow, and it
  // leaves a trailing partial element unreadable: 7 bytes hold one float, so index 1 gives
  // nothing.
  if (i >= b.size() / 4) return std::nullopt;
  std::uint32_t u = 0;
  // Goes from the highest byte down, so the result does not depend on the host's byte order.
  for (int k = 3; k >= 0; --k) u = (u << 8) | b[i * 4 + static_cast<std::uint64_t>(k)];
  return std::bit_cast<float>(u);
}

// r × stride + offset, or nothing when it overflows.
std::optional<std::uint64_t> index(std::uint64_t r, std::uint64_t stride, std::uint64_t offset) {
  std::uint64_t at = 0;
  // Without the overflow checks a huge shape could wrap to a small offset that passes byte_at and
  // reads the wrong element. For row 2, stride 16 and offset 5 the result is 37.
  if (__builtin_mul_overflow(r, stride, &at) || __builtin_add_overflow(at, offset, &at)) return std::nullopt;
  return at;
}

// Rows and columns of a case whose logical rank is at least 2.
struct Grid {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};
std::optional<Grid> grid(const VectorCase& c) {
  if (c.logical_shape.size() < 2) return std::nullopt;
  // Dimensions past the second are ignored.
  return Grid{c.logical_shape[0], c.logical_shape[1]};
}

// The second dimension of a role's shape, 1 below rank 2.
std::uint64_t scale_columns(const VectorCase& c, std::string_view name) {
  // A missing role also gives 1, so callers check that the role is present first.
  for (const auto& [n, r] : c.roles)
    if (n == name) return r.shape.size() >= 2 ? r.shape[1] : 1;
  return 1;
}

// Rounds to the logical dtype and widens back: how a kernel that keeps its
// scale in the tensor's own precision sees it.
float round_to(Dtype logical, float x) {
  switch (logical) {
    // Widening bfloat16 is only a shift, because it is the upper half of a binary32.
    case Dtype::BF16: return std::bit_cast<float>(static_cast<std::uint32_t>(bf16_bits(x)) << 16);
    case Dtype::F16: return f16_value(f16_bits(x));
    default: return x;
  }
}

// The logical grid decoded element by element: `value(r, c)` gives the
// binary32 of one element or nothing when it would read out of bounds.
template <class F>
Decoded each_element(const VectorCase& c, const Grid& g, F value) {
  Bytes out;
  for (std::uint64_t r = 0; r < g.rows; ++r)
    for (std::uint64_t col = 0; col < g.cols; ++col) {
      const std::optional<float> v = value(r, col);
      // One unreadable element discards everything decoded so far, so a caller never sees a
      // truncated tensor.
      if (!v) return std::nullopt;
      put_logical(c.logical_dtype, out, *v);
    }
  return out;
}

}  // namespace

float e4m3fn(std::uint8_t b) {
  const float sign = (b & 0x80) != 0 ? -1.0f : 1.0f;
  if ((b & 0x7F) == 0x7F) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  const int e = (b >> 3) & 15;
  const int m = b & 7;
  // Byte 0x3C has exponent 7 and mantissa 4, giving 1.5 × 2^0 = 1.5. The top exponent 15 is an
  // ordinary one here, so 0x7E is 1.75 × 2^8 = 448.
  if (e > 0) return sign * std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
  // Exponent 0 has no implicit leading one: m / 8 × 2^-6 equals m × 2^-9. Multiplying by the sign
  // keeps 0x80 as negative zero.
  return sign * std::ldexp(static_cast<float>(m), -9);
}

float e8m0(std::uint8_t g) {
  if (g == 255) return std::numeric_limits<float>::quiet_NaN();
  // Code 0 gives 2^-127, which binary32 still holds exactly as a subnormal.
  return std::ldexp(1.0f, static_cast<int>(g) - 127);
}

float e2m1(std::uint8_t nibble) {
  static constexpr float kMagnitude[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float m = kMagnitude[nibble & 7];
  return (nibble & 8) != 0 ? -m : m;
}

std::uint16_t f16_bits(float x) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(x);
  // The sign is set aside so that the range tests below work on the magnitude's bits, which order
  // the same way as the magnitudes themselves.
  const auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000);
  const std::uint32_t a = u & 0x7FFFFFFF;
  if (a > 0x7F800000) return sign | 0x7E00;
  // Infinity, and everything from 65536 on.
  if (a >= 0x47800000) return sign | 0x7C00;
  // Rounds the kept bits to nearest even on the `shift` bits shifted out.
  auto rne = [](std::uint32_t bits, int shift) {
    const std::uint32_t kept = bits >> shift;
    const std::uint32_t rest = bits & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    // A tie goes up only when the kept value is odd, which leaves the result even.
    return kept + ((rest > half || (rest == half && (kept & 1) != 0)) ? 1u : 0u);
  };
  if (a >= 0x38800000) {
    // Normal: rebias the exponent; a carry out of the mantissa lands in the
    // exponent, and past 65504 on the infinity pattern.
    const std::uint32_t rebased = a - (static_cast<std::uint32_t>(127 - 15) << 23);
    // 1.0 is 0x3F800000, rebased to 0x07800000 and shifted to 0x3C00. 65520 ties between 0x7BFF
    // and the next pattern, and since 0x7BFF is odd it rounds to 0x7C00, infinity.
    return static_cast<std::uint16_t>(sign | rne(rebased, 13));
  }
  // Below 2^-25 everything rounds to a signed zero. 2^-25 itself passes this test but is a tie
  // against an even 0, so it becomes zero as well.
  if (a >= 0x33000000) {
    // Subnormal: the significand in units of 2^-24.
    const int e = static_cast<int>(a >> 23);
    // The implicit one is made explicit before shifting. The shift runs from 14 for the largest
    // subnormals to 24 at 2^-25; 2^-24 has exponent field 103, shifts by 23 and gives 1.
    return static_cast<std::uint16_t>(sign | rne((a & 0x7FFFFF) | 0x800000, 126 - e));
  }
  return sign;
}

float f16_value(std::uint16_t h) {
  const float sign = (h & 0x8000) != 0 ? -1.0f : 1.0f;
  const int e = (h >> 10) & 31;
  const int m = h & 1023;
  if (e == 31) return m == 0 ? sign * std::numeric_limits<float>::infinity()
                             : std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  // The implicit one is worth 1024 in these integer units, so 0x3C00 gives 1024 × 2^-10 = 1.
  return sign * std::ldexp(static_cast<float>(1024 + m), e - 25);
}

std::uint16_t bf16_bits(float x) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(x);
  // NaN must leave before the rounding sum, where a carry could destroy it: 0x7FFFFFFF would come
  // out as 0x8000, negative zero.
  if (std::isnan(x)) return static_cast<std::uint16_t>(u >> 16);
  // Adding the lowest kept bit breaks ties to even: 0x3F808000 stays at 0x3F80, while 0x3F818000
  // goes up to 0x3F82.
  return static_cast<std::uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}

void put_logical(Dtype logical, Bytes& out, float x) {
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  switch (logical) {
    case Dtype::F16: put(f16_bits(x), 2); return;
    case Dtype::BF16: put(bf16_bits(x), 2); return;
    default: put(std::bit_cast<std::uint32_t>(x), 4); return;
  }
}

Decoded fp8_inner(const VectorCase& c, bool scale_by_column, bool ignore_scale) {
  const Bytes* data = role(c, "data");
  const Bytes* scale = role(c, "scale");
  const std::optional<Grid> g = grid(c);
  // The scale role is required even when ignore_scale is set, so the variants accept the same set
  // of roles.
  if (data == nullptr || scale == nullptr || !g) return std::nullopt;
  return each_element(c, *g, [&](std::uint64_t r, std::uint64_t col) -> std::optional<float> {
    const auto at = index(r, g->cols, col);
    const auto b = at ? byte_at(*data, *at) : std::nullopt;
    if (!b) return std::nullopt;
    const float d = e4m3fn(*b);
    if (ignore_scale) return d;
    // The remainder is never taken by zero, since each_element calls this only when there is at
    // least one row. With 2 rows, column 3 takes scale 1.
    const auto s = float_at(*scale, scale_by_column ? col % g->rows : r);
    if (!s) return std::nullopt;
    return d * *s;
  });
}

// Needs no grid: each data byte gives one output element in stored order, all multiplied by one
// factor k.
Decoded fp8_scalar_inner(const VectorCase& c, bool fold_input_scale, bool ignore_scale, bool round_scale) {
  const Bytes* data = role(c, "data");
  const Bytes* weight_scale = role(c, "weight_scale");
  if (data == nullptr || weight_scale == nullptr) return std::nullopt;
  float k = 1.0f;
  if (!ignore_scale) {
    const auto w = float_at(*weight_scale, 0);
    if (!w) return std::nullopt;
    k = *w;
  }
  if (fold_input_scale) {
    const Bytes* input_scale = role(c, "input_scale");
    const auto i = input_scale == nullptr ? std::nullopt : float_at(*input_scale, 0);
    if (!i) return std::nullopt;
    k *= *i;
  }
  // Rounds the finished factor once, after any input scale is folded in. A scale of 0.1 becomes
  // 0.10009765625 in bf16, which can move the products even though put_logical narrows them
  // afterwards.
  if (round_scale) k = round_to(c.logical_dtype, k);
  Bytes out;
  for (std::uint8_t b : *data) put_logical(c.logical_dtype, out, e4m3fn(b) * k);
  return out;
}

Decoded mxfp8_inner(const VectorCase& c, std::uint64_t block) {
  const Bytes* data = role(c, "data");
  const Bytes* scale = role(c, "scale");
  const std::optional<Grid> g = grid(c);
  if (data == nullptr || scale == nullptr || !g) return std::nullopt;
  const std::uint64_t s = scale_columns(c, "scale");
  return each_element(c, *g, [&](std::uint64_t r, std::uint64_t col) -> std::optional<float> {
    // The block index is clamped to the last scale column.
    const auto at_scale = index(r, s, std::min(s - 1, col / block));
    const auto at_data = index(r, g->cols, col);
    const auto sb = at_scale ? byte_at(*scale, *at_scale) : std::nullopt;
    const auto db = at_data ? byte_at(*data, *at_data) : std::nullopt;
    if (!sb || !db) return std::nullopt;
    return e8m0(*sb) * e4m3fn(*db);
  });
}

Decoded nvfp4_inner(const VectorCase& c, bool swap_nibbles, bool ignore_global) {
  const Bytes* weight = role(c, "weight");
  const Bytes* weight_scale = role(c, "weight_scale");
  const Bytes* global = role(c, "weight_scale_2");
  const std::optional<Grid> g = grid(c);
  if (weight == nullptr || weight_scale == nullptr || global == nullptr || !g) return std::nullopt;
  float gs = 1.0f;
  if (!ignore_global) {
    const auto v = float_at(*global, 0);
    if (!v) return std::nullopt;
    gs = *v;
  }
  const std::uint64_t s = scale_columns(c, "weight_scale");
  // Two columns share a byte, so a row of 32 columns takes 16 bytes.
  const std::uint64_t row_bytes = g->cols / 2;
  return each_element(c, *g, [&](std::uint64_t r, std::uint64_t col) -> std::optional<float> {
    const auto at_packed = index(r, row_bytes, col / 2);
    const auto at_scale = index(r, s, std::min(s - 1, col / 16));
    const auto packed = at_packed ? byte_at(*weight, *at_packed) : std::nullopt;
    const auto sb = at_scale ? byte_at(*weight_scale, *at_scale) : std::nullopt;
    if (!packed || !sb) return std::nullopt;
    // Comparing with swap_nibbles flips the choice for every column. Byte 0x2A normally gives -1
    // for the even column (nibble 10) and 1 for the odd one (nibble 2).
    const bool high = (col % 2 == 1) != swap_nibbles;
    const auto nibble = static_cast<std::uint8_t>(high ? *packed >> 4 : *packed & 15);
    // The first product is exact in binary32, having at most six significant bits, so only the
    // multiplication by the global scale can round before put_logical.
    return (e4m3fn(*sb) * e2m1(nibble)) * gs;
  });
}

Decoded plain(const VectorCase& c) {
  const Bytes* value = role(c, "value");
  if (value == nullptr) return std::nullopt;
  return *value;
}

Decoded fp8_rowwise(const VectorCase& c) { return fp8_inner(c, false, false); }
Decoded fp8_wrong_axis(const VectorCase& c) { return fp8_inner(c, true, false); }
Decoded fp8_no_scale(const VectorCase& c) { return fp8_inner(c, false, true); }
Decoded fp8_scaled_scalar(const VectorCase& c) { return fp8_scalar_inner(c, false, false, true); }
Decoded fp8_scaled_input_folded(const VectorCase& c) { return fp8_scalar_inner(c, true, false, true); }
Decoded fp8_scaled_no_scale(const VectorCase& c) { return fp8_scalar_inner(c, false, true, true); }
Decoded fp8_scaled_f32_math(const VectorCase& c) { return fp8_scalar_inner(c, false, false, false); }
Decoded mxfp8(const VectorCase& c) { return mxfp8_inner(c, 32); }
Decoded mxfp8_wrong_block(const VectorCase& c) { return mxfp8_inner(c, 16); }
Decoded nvfp4(const VectorCase& c) { return nvfp4_inner(c, false, false); }
Decoded nvfp4_swapped_nibble(const VectorCase& c) { return nvfp4_inner(c, true, false); }
Decoded nvfp4_no_global(const VectorCase& c) { return nvfp4_inner(c, false, true); }

}  // namespace qor::conform
