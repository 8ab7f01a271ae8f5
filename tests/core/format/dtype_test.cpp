/*
 * Pins the closed set of element types and the checked arithmetic that turns a shape into an
 * element count and then a byte count. One table drives lookups by name and by code, and a second
 * list holds names that must be refused with exact messages. The shape tests go from accepted
 * shapes on the 2^48 element cap, through refusals where several faults compete, to byte counts
 * that build on the same element count.
 */
#include "core/format/dtype.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvelin_core::dtype {
namespace {

using err::Code;

struct Row {
  const char* name;
  std::uint8_t code;
  std::uint64_t size;
};

// Codes are stored in binary documents, so they are pinned here and a
// reordering must fail. Sizes come from the machine's own types where it has
// one (bf16 is the upper half of an f32, an f8 one byte), not from a copy of
// the table.
constexpr Row kExpected[] = {
    {"f64", 0, sizeof(double)},        {"f32", 1, sizeof(float)},
    {"f16", 2, sizeof(_Float16)},      {"bf16", 3, sizeof(float) / 2},
    {"f8_e4m3fn", 4, 1},               {"f8_e5m2", 5, 1},
    {"i64", 6, sizeof(std::int64_t)},  {"i32", 7, sizeof(std::int32_t)},
    {"i16", 8, sizeof(std::int16_t)},  {"i8", 9, sizeof(std::int8_t)},
    {"u8", 10, sizeof(std::uint8_t)},  {"bool", 11, sizeof(bool)},
};

TEST(Dtype, TableOfNamesCodesAndSizes) {
  // A new dtype stops the build here until the table gains a row, so the table cannot fall behind
  // the count.
  static_assert(std::size(kExpected) == Dtype::kCount);
  for (const Row& row : kExpected) {
    SCOPED_TRACE(row.name);
    auto parsed = Dtype::parse(row.name);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->code(), row.code);
    EXPECT_EQ(parsed->name(), row.name);
    EXPECT_EQ(parsed->size(), row.size);
    // Looking up the stored code must give the same value that parsing the name gave, which ties
    // both lookups to one entry.
    auto by_code = Dtype::from_code(row.code);
    ASSERT_TRUE(by_code.has_value());
    EXPECT_EQ(*by_code, *parsed);
    EXPECT_EQ(fmt::format("{}", *parsed), row.name);
  }
  // Codes 0 to 11 are taken, so 12 is the first one outside the set; a thirteenth dtype has to
  // change this line too.
  EXPECT_EQ(Dtype::from_code(12), std::nullopt);
  EXPECT_EQ(Dtype::from_code(~std::uint64_t{0}), std::nullopt);
  // A default-constructed value is a real dtype, the one with code 0, and not an empty state.
  EXPECT_EQ(Dtype{}.name(), "f64");
  EXPECT_EQ(Dtype(Dtype::F8E5M2).name(), "f8_e5m2");
}

TEST(Dtype, ParseRefusesEverythingOutsideTheTable) {
  // Matching is exact: another case, a trailing space or a shortened name is enough for refusal.
  // The explicit length 3 keeps the zero byte in the "u8" row; built from the bare literal, the
  // string would end at "u8" and parse. The raw strings show that the message escapes quotes,
  // backslashes, newlines and zero bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"F16", R"("F16" is outside the closed dtype enum)"},
      {"float16", R"("float16" is outside the closed dtype enum)"},
      {"bf16 ", R"("bf16 " is outside the closed dtype enum)"},
      {"", R"("" is outside the closed dtype enum)"},
      {"f8_e4m3", R"("f8_e4m3" is outside the closed dtype enum)"},
      {std::string("u8\0", 3), R"("u8\0" is outside the closed dtype enum)"},
      {"a\"b\\\n", R"("a\"b\\\n" is outside the closed dtype enum)"},
  };
  for (const auto& [text, message] : cases) {
    auto r = Dtype::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().code, Code::DTYPE_UNKNOWN);
    EXPECT_EQ(r.error().detail, message);
  }
}

TEST(CheckedElements, Counts) {
  // No dims means a scalar, whose empty product is 1. Rank 32 is still accepted, and so is a count
  // equal to the cap.
  const std::pair<std::vector<std::uint64_t>, std::uint64_t> cases[] = {
      {{}, 1},
      {{7}, 7},
      {{2, 3, 4}, 24},
      {std::vector<std::uint64_t>(32, 1), 1},
      {{16777216, 16777216}, 281474976710656ULL},          // exactly 2^48
      {{281474976710656ULL}, 281474976710656ULL},
      {{1, 1, 281474976710656ULL, 1}, 281474976710656ULL},
  };
  for (const auto& [dims, count] : cases) {
    auto r = checked_elements("t", dims);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, count);
  }
}

TEST(CheckedElements, RefusalsNameTheWholeShape) {
  // This shape breaks two rules at once; expecting RANK_CAP shows that the rank is judged before
  // any extent.
  std::vector<std::uint64_t> rank33_with_zero(33, 1);
  rank33_with_zero[5] = 0;
  struct Case {
    std::vector<std::uint64_t> dims;
    Code code;
    std::string message;
  };
  // Extents are judged from left to right on a running product, so the first fault decides. 2^24 *
  // 2^24 sits on the cap, and the next 2 makes 2^49, which fits in 64 bits and is COUNT_CAP. 2^32
  // * 2^32 = 2^64 does not fit and is ARITH_OVERFLOW.
  const Case cases[] = {
      {rank33_with_zero, Code::RANK_CAP, "w.x: rank 33 over cap 32"},
      {std::vector<std::uint64_t>(1000, 2), Code::RANK_CAP, "w.x: rank 1000 over cap 32"},
      {{3, 0, 5}, Code::ZERO_ELEMENT, "w.x: zero-element shape [3, 0, 5]"},
      {{0}, Code::ZERO_ELEMENT, "w.x: zero-element shape [0]"},
      {{4096, 0, 3}, Code::ZERO_ELEMENT, "w.x: zero-element shape [4096, 0, 3]"},
      {{16777216, 16777216, 2}, Code::COUNT_CAP,
       "w.x: element count over cap in [16777216, 16777216, 2]"},
      {{281474976710656ULL, 2}, Code::COUNT_CAP,
       "w.x: element count over cap in [281474976710656, 2]"},
      {{281474976710657ULL}, Code::COUNT_CAP, "w.x: element count over cap in [281474976710657]"},
      // 2^48 * 2^17 leaves 64 bits in one step: overflow, not the cap.
      {{281474976710656ULL, 131072}, Code::ARITH_OVERFLOW,
       "w.x: element count overflow in [281474976710656, 131072]"},
      {{4294967296ULL, 4294967296ULL}, Code::ARITH_OVERFLOW,
       "w.x: element count overflow in [4294967296, 4294967296]"},
      // The cap fires at the first extent; the zero after it is never seen.
      {{562949953421312ULL, 0}, Code::COUNT_CAP,
       "w.x: element count over cap in [562949953421312, 0]"},
      // A zero ahead of an overflow decides.
      {{2, 0, 18446744073709551615ULL, 18446744073709551615ULL}, Code::ZERO_ELEMENT,
       "w.x: zero-element shape [2, 0, 18446744073709551615, 18446744073709551615]"},
  };
  for (const Case& c : cases) {
    auto r = checked_elements("w.x", c.dims);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_EQ(r.error().detail, c.message);
  }
}

TEST(CheckedBytes, MultipliesByTheElementSize) {
  const std::vector<std::uint64_t> two_by_three = {2, 3};
  EXPECT_EQ(checked_bytes("t", two_by_three, Dtype::BF16), 12u);
  EXPECT_EQ(checked_bytes("t", two_by_three, Dtype::Bool), 6u);
  EXPECT_EQ(checked_bytes("t", two_by_three, Dtype::F64), 48u);
  EXPECT_EQ(checked_bytes("t", {}, Dtype::F64), 8u);
  const std::vector<std::uint64_t> at_cap = {16777216, 16777216};
  // The cap limits elements, not bytes: 2^48 elements of 8 bytes pass as 2^51.
  EXPECT_EQ(checked_bytes("t", at_cap, Dtype::I64), std::uint64_t{1} << 51);

  const std::vector<std::uint64_t> zero = {3, 0};
  auto r = checked_bytes("part", zero, Dtype::F32);
  ASSERT_FALSE(r.has_value());
  // The refusal from the element count comes through unchanged, with the caller's label in front.
  EXPECT_EQ(r.error(), (err::Refusal{Code::ZERO_ELEMENT, "part: zero-element shape [3, 0]"}));
}

}  // namespace
}  // namespace morvelin_core::dtype
