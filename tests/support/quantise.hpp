// Reference quantisers that produce the mined test-vector fixtures.
//
// Each fixture is made from a deterministic source tensor (SplitMix64 bits
// turned into exactly representable binary32 values), quantised the way a
// producer of the encoding quantises (row-wise and tensor-wide fp8 e4m3fn
// with an f32 scale, MX blocks of 32 with E8M0 scales, NVFP4 blocks of 16
// with e4m3fn block scales and an f32 global scale), then decoded with the
// reference decoding every conforming decoder must reproduce bit for bit:
// products in binary32, written in the logical dtype with round-to-nearest-
// even. The fixtures are committed under vectors/mined and compiled into the
// library; tests/core/encoding/registry_mined_test.cpp rebuilds them from here and
// fails on any drift, and tests/core_py/test_mined_vectors.py re-derives
// every byte with numpy.
//
// The producer arithmetic is binary32 throughout; a rounding to an 8- or
// 4-bit format is computed exactly in double from the binary32 value.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/format/dtype.hpp"
#include "core/encoding/vectors.hpp"

namespace mvtest::quantise {

using morvelin_core::dtype::Dtype;
using morvelin_core::vectors::Case;
using morvelin_core::vectors::EncodingVectors;
using morvelin_core::vectors::RoleBits;

inline std::uint64_t splitmix(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// ---- element formats -------------------------------------------------------

inline std::uint16_t bf16_bits(float x) {
  std::uint32_t u = std::bit_cast<std::uint32_t>(x);
  if (std::isnan(x)) return static_cast<std::uint16_t>(u >> 16);
  u += 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<std::uint16_t>(u >> 16);
}

inline float from_bf16(std::uint16_t b) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
}

inline std::uint16_t f16_bits(float x) {
  std::uint32_t u = std::bit_cast<std::uint32_t>(x);
  auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  if (std::isnan(x)) return sign | 0x7E00u;
  double a = std::fabs(static_cast<double>(x));
  // 65520 lies halfway between 65504 and 65536; the tie goes to the even
  // pattern, which is infinity.
  if (a >= 65520.0) return sign | 0x7C00u;
  if (a < 0x1p-14) {
    // Subnormal or zero: a count of 2^-24 steps; 1024 steps is 2^-14.
    auto q = static_cast<std::uint16_t>(std::nearbyint(a * 0x1p24));
    return sign | q;
  }
  std::uint32_t abs = u & 0x7FFFFFFFu;
  std::uint32_t exp = (abs >> 23) - 127u + 15u;
  std::uint32_t mant = abs & 0x7FFFFFu;
  std::uint32_t h = (exp << 10) | (mant >> 13);
  std::uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // a carry moves the exponent
  return static_cast<std::uint16_t>(sign | h);
}

inline float from_f16(std::uint16_t h) {
  float sign = (h & 0x8000u) ? -1.0f : 1.0f;
  int exp = (h >> 10) & 0x1F;
  int mant = h & 0x3FF;
  if (exp == 0x1F)
    return mant ? std::numeric_limits<float>::quiet_NaN() : sign * std::numeric_limits<float>::infinity();
  if (exp == 0) return sign * std::ldexp(static_cast<float>(mant), -24);
  return sign * std::ldexp(static_cast<float>(1024 + mant), exp - 25);
}

// The value as stored in `dtype` and widened back to binary32.
inline float round_to(Dtype dtype, float x) {
  switch (dtype) {
    case Dtype::BF16: return from_bf16(bf16_bits(x));
    case Dtype::F16: return from_f16(f16_bits(x));
    default: return x;
  }
}

inline float e4m3_value(std::uint8_t b) {
  if ((b & 0x7F) == 0x7F) return std::numeric_limits<float>::quiet_NaN();
  float sign = (b & 0x80) ? -1.0f : 1.0f;
  int e = (b >> 3) & 15;
  int m = b & 7;
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -9);
  return sign * std::ldexp(static_cast<float>(8 + m), e - 10);
}

// Nearest e4m3fn value, ties to an even mantissa, saturating at 448 (the
// format has no infinity, and 0x7F is NaN).
inline std::uint8_t e4m3_code(float x) {
  std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  double a = std::fabs(static_cast<double>(x));
  if (a >= 448.0) return sign | 0x7E;
  if (a < 0x1p-6) {
    // Subnormal steps of 2^-9; eight steps is the smallest normal, whose
    // code is 0x08 as well.
    return sign | static_cast<std::uint8_t>(std::nearbyint(a * 512.0));
  }
  int e = 0;
  std::frexp(a, &e);
  int exponent = e - 1;  // a in [2^exponent, 2^(exponent+1))
  double q = std::nearbyint((a / std::ldexp(1.0, exponent) - 1.0) * 8.0);
  int code = ((exponent + 7) << 3) + static_cast<int>(q);  // q == 8 carries
  return static_cast<std::uint8_t>(sign | code);
}

inline float e8m0_value(std::uint8_t g) {
  if (g == 255) return std::numeric_limits<float>::quiet_NaN();
  return std::ldexp(1.0f, static_cast<int>(g) - 127);
}

inline constexpr float kE2M1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

inline float e2m1_value(std::uint8_t n) {
  float v = kE2M1[n & 7];
  return (n & 8) ? -v : v;
}

// Nearest e2m1 value, ties to the even code, saturating at 6.
inline std::uint8_t e2m1_code(float x) {
  double a = std::fabs(static_cast<double>(x));
  std::uint8_t best = 0;
  for (std::uint8_t i = 1; i < 8; ++i) {
    double d = std::fabs(a - kE2M1[i]);
    double b = std::fabs(a - kE2M1[best]);
    if (d < b || (d == b && (i & 1) == 0)) best = i;
  }
  return static_cast<std::uint8_t>((std::signbit(x) ? 8 : 0) | best);
}

// Appends x in the logical dtype, little-endian.
inline void put_logical(Dtype dtype, std::vector<std::uint8_t>& out, float x) {
  auto put = [&](std::uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  };
  switch (dtype) {
    case Dtype::F16: put(f16_bits(x), 2); break;
    case Dtype::BF16: put(bf16_bits(x), 2); break;
    default: put(std::bit_cast<std::uint32_t>(x), 4); break;
  }
}

inline std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> out;
  for (float v : values) put_logical(Dtype::F32, out, v);
  return out;
}

// ---- source tensors --------------------------------------------------------

// A rows x cols tensor, row-major: element (r, c) is a signed 24-bit
// SplitMix64 draw scaled by 2^(p - 23), p = ((3r + 5 (c / block)) mod 9) - 4,
// so magnitudes change from row to row and from block to block. Every value
// is exact in binary32; it is then stored in `dtype` (rounded to nearest
// even) as the producer's input would be.
inline std::vector<float> source(std::uint64_t seed, std::size_t rows, std::size_t cols,
                                 std::size_t block, Dtype dtype) {
  std::uint64_t state = seed;
  std::vector<float> out;
  out.reserve(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      auto draw = static_cast<std::int64_t>(splitmix(state) >> 40) - (std::int64_t{1} << 23);
      int p = static_cast<int>((3 * r + 5 * (c / block)) % 9) - 4;
      out.push_back(round_to(dtype, static_cast<float>(std::ldexp(static_cast<double>(draw), p - 23))));
    }
  return out;
}

inline float amax(const float* begin, std::size_t n) {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(begin[i]));
  return m;
}

inline Case make_case(std::string name, Dtype dtype, std::vector<std::uint64_t> shape,
                      std::vector<std::pair<std::string, RoleBits>> roles,
                      std::vector<std::uint8_t> expect) {
  Case c;
  c.name = std::move(name);
  c.logical_dtype = dtype;
  c.logical_shape = std::move(shape);
  c.roles = std::move(roles);
  c.expect_logical_bits = std::move(expect);
  return c;
}

// ---- encodings ---------------------------------------------------------------

// fp8-rowwise: one f32 scale per row (amax / 448), data = e4m3fn(x / scale).
// `keepdim` stores the scale as [rows, 1] instead of [rows].
inline Case fp8_rowwise(std::string name, std::uint64_t seed, Dtype dtype, bool keepdim) {
  constexpr std::size_t R = 16, C = 32;
  std::vector<float> x = source(seed, R, C, C, dtype);
  std::vector<float> scale(R);
  std::vector<std::uint8_t> data(R * C), expect;
  for (std::size_t r = 0; r < R; ++r) {
    float m = amax(&x[r * C], C);
    scale[r] = m > 0.0f ? m / 448.0f : 1.0f;
    for (std::size_t c = 0; c < C; ++c) data[r * C + c] = e4m3_code(x[r * C + c] / scale[r]);
  }
  for (std::size_t i = 0; i < R * C; ++i) put_logical(dtype, expect, e4m3_value(data[i]) * scale[i / C]);
  std::vector<std::uint64_t> scale_shape = keepdim ? std::vector<std::uint64_t>{R, 1}
                                                   : std::vector<std::uint64_t>{R};
  return make_case(std::move(name), dtype, {R, C},
                   {{"data", RoleBits{data, Dtype::F8E4M3FN, {R, C}}},
                    {"scale", RoleBits{f32_bytes(scale), Dtype::F32, scale_shape}}},
                   std::move(expect));
}

// fp8-scaled-scalar: one tensor-wide weight scale (amax / 448) and, unless
// `weight_only`, a calibrated activation scale that decoding never applies
// to the weight. The scale is applied after rounding it to the logical
// dtype, as a kernel working in that dtype does.
inline Case fp8_scaled_scalar(std::string name, std::uint64_t seed, Dtype dtype, bool weight_only) {
  constexpr std::size_t R = 16, C = 32;
  std::vector<float> x = source(seed, R, C, C, dtype);
  float weight_scale = amax(x.data(), x.size()) / 448.0f;
  std::vector<std::uint8_t> data(R * C), expect;
  for (std::size_t i = 0; i < R * C; ++i) data[i] = e4m3_code(x[i] / weight_scale);
  float k = round_to(dtype, weight_scale);
  for (std::uint8_t b : data) put_logical(dtype, expect, e4m3_value(b) * k);
  std::vector<std::pair<std::string, RoleBits>> roles;
  roles.push_back({"data", RoleBits{data, Dtype::F8E4M3FN, {R, C}}});
  if (!weight_only) {
    // The activation calibration: an amax in [4, 8) from its own draw.
    std::uint64_t state = seed ^ 0xAC71u;
    auto draw = static_cast<double>(splitmix(state) >> 41) + 0x1p23;
    float act_amax = static_cast<float>(std::ldexp(draw, -21));
    roles.push_back({"input_scale", RoleBits{f32_bytes({act_amax / 448.0f}), Dtype::F32, {}}});
  }
  roles.push_back({"weight_scale", RoleBits{f32_bytes({weight_scale}), Dtype::F32, {}}});
  return make_case(std::move(name), dtype, {R, C}, std::move(roles), std::move(expect));
}

// mxfp8: blocks of 32 along a row share an E8M0 scale 2^(floor(log2 amax) - 8)
// (8 being the largest e4m3fn exponent); data = e4m3fn(x / scale).
inline Case mxfp8(std::string name, std::uint64_t seed, Dtype dtype) {
  constexpr std::size_t R = 4, C = 64, B = 32, S = C / B;
  std::vector<float> x = source(seed, R, C, B, dtype);
  std::vector<std::uint8_t> data(R * C), scale(R * S), expect;
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t s = 0; s < S; ++s) {
      float m = amax(&x[r * C + s * B], B);
      int e = 0;
      if (m > 0.0f) {
        std::frexp(m, &e);
        e = e - 1 - 8;
      }
      int biased = std::clamp(e + 127, 0, 254);
      scale[r * S + s] = static_cast<std::uint8_t>(biased);
      float inv = std::ldexp(1.0f, 127 - biased);
      for (std::size_t c = s * B; c < (s + 1) * B; ++c) data[r * C + c] = e4m3_code(x[r * C + c] * inv);
    }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C; ++c)
      put_logical(dtype, expect, e8m0_value(scale[r * S + c / B]) * e4m3_value(data[r * C + c]));
  return make_case(std::move(name), dtype, {R, C},
                   {{"data", RoleBits{data, Dtype::F8E4M3FN, {R, C}}},
                    {"scale", RoleBits{scale, Dtype::U8, {R, S}}}},
                   std::move(expect));
}

// nvfp4-w4a4: a global f32 scale G = amax / (448 * 6); blocks of 16 along
// a row get an e4m3fn scale of (block amax / 6) / G; each value becomes an
// e2m1 nibble of x / (block scale * G), two per byte, the even column in the
// low nibble.
inline Case nvfp4(std::string name, std::uint64_t seed, Dtype dtype) {
  constexpr std::size_t R = 16, C = 64, B = 16, S = C / B;
  std::vector<float> x = source(seed, R, C, B, dtype);
  float global = amax(x.data(), x.size()) / (448.0f * 6.0f);
  std::vector<std::uint8_t> weight(R * C / 2, 0), block_scale(R * S), expect;
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t s = 0; s < S; ++s) {
      float m = amax(&x[r * C + s * B], B);
      block_scale[r * S + s] = e4m3_code(m / 6.0f / global);
      float den = e4m3_value(block_scale[r * S + s]) * global;
      for (std::size_t c = s * B; c < (s + 1) * B; ++c) {
        std::uint8_t n = den != 0.0f ? e2m1_code(x[r * C + c] / den) : 0;
        weight[(r * C + c) / 2] |= static_cast<std::uint8_t>(c % 2 ? n << 4 : n);
      }
    }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C; ++c) {
      std::uint8_t byte = weight[r * (C / 2) + c / 2];
      std::uint8_t n = c % 2 ? byte >> 4 : byte & 0x0F;
      float v = (e4m3_value(block_scale[r * S + c / B]) * e2m1_value(n)) * global;
      put_logical(dtype, expect, v);
    }
  return make_case(std::move(name), dtype, {R, C},
                   {{"weight", RoleBits{weight, Dtype::U8, {R, C / 2}}},
                    {"weight_scale", RoleBits{block_scale, Dtype::F8E4M3FN, {R, S}}},
                    {"weight_scale_2", RoleBits{f32_bytes({global}), Dtype::F32, {}}}},
                   std::move(expect));
}

// ---- the six fixtures --------------------------------------------------------

struct Fixture {
  std::string name;
  EncodingVectors vectors;
};

inline std::vector<Fixture> mined_fixtures() {
  std::vector<Fixture> out;
  out.push_back({"fp8-rowwise",
                 {{fp8_rowwise("fp8-rowwise-16x32-f32", 101, Dtype::F32, false),
                   fp8_rowwise("fp8-rowwise-16x32-bf16", 101, Dtype::BF16, false)}}});
  out.push_back({"fp8-rowwise-keepdim",
                 {{fp8_rowwise("fp8-rowwise-keepdim-16x32-f32", 102, Dtype::F32, true),
                   fp8_rowwise("fp8-rowwise-keepdim-16x32-bf16", 102, Dtype::BF16, true)}}});
  out.push_back({"fp8-scaled-scalar",
                 {{fp8_scaled_scalar("fp8-scaled-scalar-16x32-f32", 103, Dtype::F32, false),
                   fp8_scaled_scalar("fp8-scaled-scalar-16x32-bf16", 103, Dtype::BF16, false),
                   fp8_scaled_scalar("fp8-scaled-scalar-16x32-f16", 103, Dtype::F16, false)}}});
  out.push_back({"fp8-scaled-scalar-weight-only",
                 {{fp8_scaled_scalar("fp8-scaled-scalar-wonly-16x32-f32", 104, Dtype::F32, true),
                   fp8_scaled_scalar("fp8-scaled-scalar-wonly-16x32-bf16", 104, Dtype::BF16, true),
                   fp8_scaled_scalar("fp8-scaled-scalar-wonly-16x32-f16", 104, Dtype::F16, true)}}});
  out.push_back({"mxfp8",
                 {{mxfp8("mxfp8-4x64-f32", 105, Dtype::F32),
                   mxfp8("mxfp8-4x64-bf16", 105, Dtype::BF16)}}});
  out.push_back({"nvfp4-w4a4",
                 {{nvfp4("nvfp4-w4a4-16x64-bf16", 106, Dtype::BF16),
                   nvfp4("nvfp4-w4a4-16x64-f16", 106, Dtype::F16)}}});
  return out;
}

}  // namespace mvtest::quantise
