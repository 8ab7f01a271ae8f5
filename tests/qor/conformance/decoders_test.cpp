#include "qor/conformance/decoders.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qor::conform {
namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::vectors::Case;
using morvelin_core::vectors::RoleBits;

Bytes f32s(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) put_logical(Dtype::F32, out, v);
  return out;
}

Bytes logical(Dtype dt, std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) put_logical(dt, out, v);
  return out;
}

Case make_case(Dtype dt, std::vector<std::uint64_t> shape,
               std::vector<std::pair<std::string, RoleBits>> roles) {
  Case c;
  c.name = "hand";
  c.logical_dtype = dt;
  c.logical_shape = std::move(shape);
  c.roles = std::move(roles);
  return c;
}

RoleBits bits(Bytes b, Dtype dt, std::vector<std::uint64_t> shape) { return RoleBits{std::move(b), dt, std::move(shape)}; }

constexpr std::uint8_t kOne = 0x38;  // E4M3FN 1.0

TEST(ConformElements, E4m3fnE8m0E2m1) {
  EXPECT_EQ(e4m3fn(kOne), 1.0f);
  EXPECT_EQ(e4m3fn(0x01), std::ldexp(1.0f, -9));  // smallest subnormal
  EXPECT_EQ(e4m3fn(0x7E), 448.0f);
  EXPECT_EQ(e4m3fn(0xB9), -1.125f);
  EXPECT_TRUE(std::signbit(e4m3fn(0x80)) && e4m3fn(0x80) == 0.0f);
  EXPECT_TRUE(std::isnan(e4m3fn(0x7F)) && !std::signbit(e4m3fn(0x7F)));
  EXPECT_TRUE(std::isnan(e4m3fn(0xFF)) && std::signbit(e4m3fn(0xFF)));

  EXPECT_EQ(e8m0(127), 1.0f);
  EXPECT_EQ(e8m0(0), std::ldexp(1.0f, -127));  // subnormal in binary32
  EXPECT_EQ(e8m0(254), std::ldexp(1.0f, 127));
  EXPECT_TRUE(std::isnan(e8m0(255)));

  EXPECT_EQ(e2m1(7), 6.0f);
  EXPECT_EQ(e2m1(15), -6.0f);
  EXPECT_EQ(e2m1(3), 1.5f);
  EXPECT_TRUE(std::signbit(e2m1(8)) && e2m1(8) == 0.0f);  // nibble 8 is negative zero
}

TEST(ConformPutLogical, F16RoundsToNearestEvenAndSaturatesToInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float x;
    std::uint16_t bits;
  };
  const Row rows[] = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},  // below the midpoint to the next step
      {65520.0f, 0x7C00},  // rounds past 65504
      {65536.0f, 0x7C00},
      {-1e9f, 0xFC00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {nan, 0x7E00},
      {-nan, 0xFE00},
      {std::ldexp(1.0f, -14), 0x0400},             // smallest normal
      {std::ldexp(1023.0f, -24), 0x03FF},          // largest subnormal
      {std::ldexp(2047.0f, -25), 0x0400},          // rounds up into the normals
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},             // tie to even: zero
      {std::ldexp(3.0f, -25), 0x0002},             // tie to even: two
      {std::ldexp(3.0f, -26), 0x0001},             // above the midpoint
      {-std::ldexp(1.0f, -26), 0x8000},            // a signed zero
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // tie to even, down
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},      // tie to even, up
  };
  for (const Row& r : rows) {
    Bytes out;
    put_logical(Dtype::F16, out, r.x);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0] | (out[1] << 8), r.bits) << r.x;
  }
  // Every finite half survives the way there and back.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00) continue;
    EXPECT_EQ(f16_bits(f16_value(static_cast<std::uint16_t>(h))), h);
  }
}

TEST(ConformPutLogical, Bf16AndF32AndNaNBytes) {
  EXPECT_EQ(logical(Dtype::BF16, {1.0f}), (Bytes{0x80, 0x3F}));
  EXPECT_EQ(bf16_bits(1.0f + std::ldexp(1.0f, -8)), 0x3F80);        // tie to even, down
  EXPECT_EQ(bf16_bits(1.0f + std::ldexp(3.0f, -8)), 0x3F82);        // tie to even, up
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(0x7FC1FFFFu)), 0x7FC1);  // a NaN is cut, not rounded
  EXPECT_EQ(logical(Dtype::F32, {-2.0f}), (Bytes{0x00, 0x00, 0x00, 0xC0}));
  // E4M3FN NaN bytes keep their sign through every narrowing.
  EXPECT_EQ(logical(Dtype::F16, {e4m3fn(0x7F), e4m3fn(0xFF)}), (Bytes{0x00, 0x7E, 0x00, 0xFE}));
  EXPECT_EQ(logical(Dtype::BF16, {e4m3fn(0x7F), e4m3fn(0xFF)}), (Bytes{0xC0, 0x7F, 0xC0, 0xFF}));
}

// fp8-rowwise 2x2: ones scaled 2 on row 0 and 3 on row 1.
Case rowwise(std::vector<std::uint64_t> shape, Bytes data, Bytes scale) {
  return make_case(Dtype::F32, shape,
                   {{"data", bits(std::move(data), Dtype::F8E4M3FN, shape)}, {"scale", bits(std::move(scale), Dtype::F32, {2})}});
}

TEST(ConformDecoders, RowwiseArmsDifferOnlyWithTwoRows) {
  const Case two = rowwise({2, 2}, Bytes(4, kOne), f32s({2.0f, 3.0f}));
  EXPECT_EQ(fp8_rowwise(two), f32s({2, 2, 3, 3}));
  EXPECT_EQ(fp8_wrong_axis(two), f32s({2, 3, 2, 3}));
  EXPECT_EQ(fp8_no_scale(two), f32s({1, 1, 1, 1}));
  // One row: column c takes scale[c mod 1], the same as the row's scale.
  const Case one = rowwise({1, 2}, Bytes(2, kOne), f32s({2.0f}));
  EXPECT_EQ(fp8_wrong_axis(one), fp8_rowwise(one));
  EXPECT_EQ(fp8_rowwise(one), f32s({2, 2}));
}

TEST(ConformDecoders, ScalarArmsAndTheBinary32Scale) {
  // 1 + 3·2^-9 is exact in binary32; bf16 keeps 1 + 2^-7 of it.
  const float k = 1.0f + std::ldexp(3.0f, -9);
  const float k_bf16 = 1.0f + std::ldexp(1.0f, -7);
  auto scalar = [&](Dtype dt, bool with_input) {
    std::vector<std::pair<std::string, RoleBits>> roles = {
        {"data", bits({kOne, 0x3C}, Dtype::F8E4M3FN, {1, 2})},  // 1.0, 1.5
        {"weight_scale", bits(f32s({k}), Dtype::F32, {})}};
    if (with_input) roles.push_back({"input_scale", bits(f32s({4.0f}), Dtype::F32, {})});
    return make_case(dt, {1, 2}, roles);
  };
  const Case f32 = scalar(Dtype::F32, true);
  EXPECT_EQ(fp8_scaled_scalar(f32), f32s({k, 1.5f * k}));
  EXPECT_EQ(fp8_scaled_f32_math(f32), fp8_scaled_scalar(f32));  // f32 cannot tell them apart
  EXPECT_EQ(fp8_scaled_input_folded(f32), f32s({4 * k, 6 * k}));
  EXPECT_EQ(fp8_scaled_no_scale(f32), f32s({1, 1.5f}));

  // Rounding the scale first and rounding only the product differ on 1.5.
  const Case bf16 = scalar(Dtype::BF16, false);
  EXPECT_EQ(fp8_scaled_scalar(bf16), logical(Dtype::BF16, {k_bf16, 1.5f * k_bf16}));
  EXPECT_EQ(fp8_scaled_f32_math(bf16), logical(Dtype::BF16, {k, 1.5f * k}));
  EXPECT_NE(fp8_scaled_f32_math(bf16), fp8_scaled_scalar(bf16));
  EXPECT_EQ(fp8_scaled_input_folded(bf16), std::nullopt);  // needs the input scale

  // The shape does not matter to them: rank 1 decodes every data byte.
  Case rank1 = f32;
  rank1.logical_shape = {2};
  EXPECT_EQ(fp8_scaled_scalar(rank1), fp8_scaled_scalar(f32));
}

Case mx(std::uint64_t cols, Bytes scale, std::uint64_t scale_cols) {
  return make_case(Dtype::F32, {1, cols},
                   {{"data", bits(Bytes(cols, kOne), Dtype::F8E4M3FN, {1, cols})},
                    {"scale", bits(std::move(scale), Dtype::U8, {1, scale_cols})}});
}

TEST(ConformDecoders, Mxfp8BlockSizeShowsOnlyPastSixteenColumns) {
  // At most 16 columns: block 16 and block 32 both take scale column 0.
  const Case narrow = mx(16, {128}, 1);
  EXPECT_EQ(mxfp8(narrow), f32s(std::initializer_list<float>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(mxfp8_wrong_block(narrow), mxfp8(narrow));
  // 64 columns, two scale columns: columns 16..31 are where they part.
  const Case wide = mx(64, {127, 128}, 2);
  const Bytes right = *mxfp8(wide);
  const Bytes wrong = *mxfp8_wrong_block(wide);
  for (std::size_t col = 0; col < 64; ++col) {
    const float r = std::bit_cast<float>(right[col * 4] | right[col * 4 + 1] << 8 | right[col * 4 + 2] << 16 |
                                         static_cast<std::uint32_t>(right[col * 4 + 3]) << 24);
    const float w = std::bit_cast<float>(wrong[col * 4] | wrong[col * 4 + 1] << 8 | wrong[col * 4 + 2] << 16 |
                                         static_cast<std::uint32_t>(wrong[col * 4 + 3]) << 24);
    EXPECT_EQ(r, col < 32 ? 1.0f : 2.0f) << col;
    EXPECT_EQ(w, col < 16 ? 1.0f : 2.0f) << col;  // block index clamped to the last scale column
  }
}

Case nv(Bytes weight, float global, Dtype dt = Dtype::F16) {
  const std::uint64_t cols = weight.size() * 2;
  return make_case(dt, {1, cols},
                   {{"weight", bits(std::move(weight), Dtype::U8, {1, cols / 2})},
                    {"weight_scale", bits({kOne}, Dtype::F8E4M3FN, {1, 1})},
                    {"weight_scale_2", bits(f32s({global}), Dtype::F32, {})}});
}

TEST(ConformDecoders, Nvfp4NibbleOrderAndGlobalScale) {
  // 0x21: low nibble 1 (0.5) is column 0, high nibble 2 (1.0) column 1;
  // 0x88 holds two negative zeros.
  const Case c = nv({0x21, 0x88}, 2.0f);
  EXPECT_EQ(nvfp4(c), logical(Dtype::F16, {1.0f, 2.0f, -0.0f, -0.0f}));
  EXPECT_EQ(*nvfp4(c), (Bytes{0x00, 0x3C, 0x00, 0x40, 0x00, 0x80, 0x00, 0x80}));
  EXPECT_EQ(nvfp4_swapped_nibble(c), logical(Dtype::F16, {2.0f, 1.0f, -0.0f, -0.0f}));
  EXPECT_EQ(nvfp4_no_global(c), logical(Dtype::F16, {0.5f, 1.0f, -0.0f, -0.0f}));
  // Equal nibbles and a global scale of 1 hide both mistakes.
  const Case blind = nv({0x33}, 1.0f);
  EXPECT_EQ(nvfp4_swapped_nibble(blind), nvfp4(blind));
  EXPECT_EQ(nvfp4_no_global(blind), nvfp4(blind));
  // A tiny product lands in the f16 subnormals: 0.5 × 2^-20.
  EXPECT_EQ(*nvfp4(nv({0x01}, std::ldexp(1.0f, -20))), (Bytes{0x08, 0x00, 0x00, 0x00}));
}

TEST(ConformDecoders, NothingWithoutARoleOrBelowRankTwoOrPastARole) {
  const Case rw = rowwise({2, 2}, Bytes(4, kOne), f32s({2.0f, 3.0f}));
  const Case sc = make_case(Dtype::F32, {1, 2},
                            {{"data", bits({kOne, kOne}, Dtype::F8E4M3FN, {1, 2})},
                             {"input_scale", bits(f32s({1}), Dtype::F32, {})},
                             {"weight_scale", bits(f32s({1}), Dtype::F32, {})}});
  const Case m = mx(64, {127, 128}, 2);
  const Case n = nv({0x21, 0x88}, 2.0f);
  const Case p = make_case(Dtype::U8, {}, {{"value", bits({42}, Dtype::U8, {})}});
  struct Row {
    const Case* c;
    std::vector<Decoder> decoders;
  };
  const Row rows[] = {
      {&rw, {fp8_rowwise, fp8_wrong_axis, fp8_no_scale}},
      {&sc, {fp8_scaled_scalar, fp8_scaled_input_folded, fp8_scaled_no_scale, fp8_scaled_f32_math}},
      {&m, {mxfp8, mxfp8_wrong_block}},
      {&n, {nvfp4, nvfp4_swapped_nibble, nvfp4_no_global}},
      {&p, {plain}},
  };
  for (const Row& r : rows) {
    for (std::size_t d = 0; d < r.decoders.size(); ++d) {
      ASSERT_TRUE(r.decoders[d](*r.c).has_value()) << r.c->roles[0].first << " decoder " << d;
      // Each role a decoder reads, taken away, leaves it with nothing (the
      // scalar arms other than the folding one do not read input_scale).
      for (std::size_t gone = 0; gone < r.c->roles.size(); ++gone) {
        Case less = *r.c;
        const std::string name = less.roles[gone].first;
        less.roles.erase(less.roles.begin() + static_cast<std::ptrdiff_t>(gone));
        const bool read = name != "input_scale" || r.decoders[d] == fp8_scaled_input_folded;
        EXPECT_EQ(r.decoders[d](less).has_value(), !read) << name << " decoder " << d;
      }
      // Every role cut to its first byte: never a read past it (the
      // sanitizer build watches), and nothing from the grid decoders.
      Case cut = *r.c;
      for (auto& role : cut.roles) role.second.bits.resize(std::min<std::size_t>(1, role.second.bits.size()));
      const Decoded from_cut = r.decoders[d](cut);
      const bool grid = r.c == &rw || r.c == &m || r.c == &n;
      if (grid) {
        EXPECT_FALSE(from_cut.has_value()) << " decoder " << d;
      }
      // Rank 1: the grid decoders have no rows and columns to work on.
      Case flat = *r.c;
      if (grid) {
        flat.logical_shape = {flat.logical_shape[0] * flat.logical_shape[1]};
        EXPECT_FALSE(r.decoders[d](flat).has_value()) << " decoder " << d;
      }
    }
  }
  EXPECT_EQ(plain(p), (Bytes{42}));
}

}  // namespace
}  // namespace qor::conform
