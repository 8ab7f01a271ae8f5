/*
 * Narrows f32 or bf16 elements to f16 codes in bulk, choosing once per process between a vector
 * loop of eight lanes and a scalar loop. Both widen bf16 to f32 bits first, and f16_of defines the
 * result the two must agree on. The vector loop falls back to the scalar one for awkward blocks
 * and for the tail, so overflow is detected in one place and reported as the index of the first
 * affected element.
 */
#include "core/ingest/execute/narrow.hpp"

#include <immintrin.h>

namespace morvelin_core::ingest::narrow {

std::uint16_t f16_of(std::uint32_t x) noexcept {
  const auto s = static_cast<std::uint16_t>((x >> 16) & 0x8000);
  const std::uint32_t e = (x >> 23) & 0xFF;
  const std::uint32_t m = x & 0x7FFFFF;
  if (e == 255 && m != 0) {
    const auto top = static_cast<std::uint16_t>(m >> 13);
    return static_cast<std::uint16_t>(s | 0x7C00 | (top ? top : 1));
  }
  if (e >= 143) return static_cast<std::uint16_t>(s | 0x7C00);
  if (e >= 113) {
    // A carry out of the mantissa moves into the exponent, up to infinity.
    std::uint32_t half = ((e - 112) << 10) | (m >> 13);
    const std::uint32_t rest = m & 0x1FFF;
    // Ties go to the even code: 65520 has bits 0x477FF000, so half is 0x7BFF with rest 0x1000, and
    // the odd code rounds up to 0x7C00, infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
    return static_cast<std::uint16_t>(s | half);
  }
  // Subnormal results need the implicit leading 1 written out before the shift. At e = 102 the
  // shift is 24: exactly 2^-25 ties to zero, and a larger value with that exponent rounds to code
  // 1.
  if (e >= 102) {
    const std::uint32_t mant = m | 0x800000;
    const unsigned shift = 126 - e;  // 14..24
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t tie = 1u << (shift - 1);
    if (rest > tie || (rest == tie && (half & 1))) ++half;
    return static_cast<std::uint16_t>(s | half);
  }
  return s;
}

bool overflows(std::uint32_t x) noexcept {
  // An infinite source also yields 0x7C00, so exponent 255 is ruled out first.
  return ((x >> 23) & 0xFF) != 255 && (f16_of(x) & 0x7FFF) == 0x7C00;
}

namespace {

std::uint32_t load_bits(const std::byte* in, std::size_t i, bool bf16) noexcept {
  if (bf16) {
    std::uint16_t b;
    std::memcpy(&b, in + 2 * i, 2);
    return std::uint32_t{b} << 16;
  }
  std::uint32_t b;
  std::memcpy(&b, in + 4 * i, 4);
  return b;
}

std::optional<std::size_t> convert_scalar(const std::byte* in, std::size_t from, std::size_t to, bool bf16,
                                          std::uint16_t* out) noexcept {
  std::optional<std::size_t> first;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint32_t x = load_bits(in, i, bf16);
    out[i] = f16_of(x);
    // Conversion goes on past an overflow, so out is filled for the whole range while first keeps
    // the earliest index.
    if (!first && ((x >> 23) & 0xFF) != 255 && (out[i] & 0x7FFF) == 0x7C00) first = i;
  }
  return first;
}

// The processor's own narrowing rounds exactly like f16_of for every
// finite value that stays finite; lanes whose result has the all-ones
// exponent (NaN, infinity, overflow) are redone by the rule above, which
// keeps NaN payloads and records overflows.
__attribute__((target("avx2,f16c"))) std::optional<std::size_t> convert_f16c(const std::byte* in, std::size_t n,
                                                                             bool bf16, std::uint16_t* out) noexcept {
  std::optional<std::size_t> first;
  const __m128i exp_mask = _mm_set1_epi16(0x7C00);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v;
    if (bf16) {
      __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
      v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    } else {
      v = _mm256_loadu_ps(reinterpret_cast<const float*>(in + 4 * i));
    }
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m128i special = _mm_cmpeq_epi16(_mm_and_si128(h, exp_mask), exp_mask);
    if (_mm_movemask_epi8(special) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    } else {
      // One special lane redoes the whole block. Indices are absolute, so f needs no offset.
      auto f = convert_scalar(in, i, i + 8, bf16, out);
      if (f && !first) first = f;
    }
  }
  auto f = convert_scalar(in, i, n, bf16, out);
  if (f && !first) first = f;
  return first;
}

bool has_f16c() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return yes;
}

}  // namespace

std::optional<std::size_t> convert(const std::byte* in, std::size_t n, bool bf16, std::uint16_t* out) noexcept {
  if (has_f16c()) return convert_f16c(in, n, bf16, out);
  return convert_scalar(in, 0, n, bf16, out);
}

}  // namespace morvelin_core::ingest::narrow
