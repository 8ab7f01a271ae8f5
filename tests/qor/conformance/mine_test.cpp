/*
 * Checks how conformance cases are mined from loose text: keyword lines open a case, fill it or
 * are refused, and other lines are passed over. Most tests hand a string to the miner and compare
 * the cases, or the refusal's code and detail, with values written out by hand. The rest cover the
 * shape parser, the rule for fixture names and the default vectors directory.
 */
#include "qor/conformance/mine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::conform {
namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
using morvelin_core::vectors::Case;
using morvelin_core::vectors::RoleBits;

TEST(Mine, KeywordLinesBuildCases) {
  const std::string text =
      "notes before any case\n"
      "role early u8 Kg==\n"                          // before the first case: ignored
      "  case first extra words\r\n"                   // indented, CRLF, words after the name ignored
      "\tlogical bf16 16,x,+32 ignored\n"
      "role weight u8 1,2 AAE=\n"
      "role data f32 AACAPw==\n"                      // four words: a scalar
      "expect AAAA\n"
      "expect AACAPw== later\n"                        // replaces the earlier one
      "say case never\n"                               // not a keyword at the start
      "\n"
      "case first\n"                                   // a repeated name is a second case
      "logical u8";                                    // last line without a line feed
  auto cases = mine_cases(text);
  ASSERT_TRUE(cases) << cases.error().text();
  // Keyword lines apply to the latest case, so the second "first" starts empty instead of merging
  // into the earlier one.
  ASSERT_EQ(cases->size(), 2u);
  const Case& a = (*cases)[0];
  EXPECT_EQ(a.name, "first");
  EXPECT_EQ(a.logical_dtype, Dtype::BF16);
  EXPECT_EQ(a.logical_shape, (std::vector<std::uint64_t>{16, 32}));
  ASSERT_EQ(a.roles.size(), 2u);
  EXPECT_EQ(a.roles[0].first, "weight");  // input order; sorting is the word's
  // Payloads are base64 of the raw bytes: AAE= gives 00 01, two u8 elements for shape 1,2, and
  // AACAPw== gives 00 00 80 3F, the little-endian f32 1.0.
  EXPECT_EQ(a.roles[0].second, (RoleBits{{0x00, 0x01}, Dtype::U8, {1, 2}}));
  EXPECT_EQ(a.roles[1].second, (RoleBits{{0x00, 0x00, 0x80, 0x3F}, Dtype::F32, {}}));
  EXPECT_EQ(a.expect_logical_bits, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  const Case& b = (*cases)[1];
  EXPECT_EQ(b.name, "first");
  EXPECT_EQ(b.logical_dtype, Dtype::U8);
  EXPECT_TRUE(b.logical_shape.empty());
  EXPECT_TRUE(b.roles.empty());

  // A case without a logical line is f32 of shape [].
  auto bare = mine_cases("case plain\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[0].logical_dtype, Dtype::F32);
  EXPECT_TRUE((*bare)[0].logical_shape.empty());
  EXPECT_TRUE(mine_cases("no keywords at all\n")->empty());
}

TEST(Mine, Shapes) {
  struct Row {
    std::string text;
    std::vector<std::uint64_t> shape;
  };
  // A piece that is no unsigned 64-bit number is dropped and the rest kept, so -1,2 gives {2}. The
  // largest 64-bit value stays, while one more overflows and leaves an empty shape.
  const Row rows[] = {
      {"16,32", {16, 32}},   {"16,x,32", {16, 32}}, {"+4,,5", {4, 5}}, {"-1,2", {2}},
      {"18446744073709551615", {UINT64_MAX}},       {"18446744073709551616", {}}, {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(mine_shape(r.text), r.shape) << r.text;
}

TEST(Mine, RefusesBadDtypesPayloadsAndShortKeywordLines) {
  struct Row {
    std::string text;
    Code code;
    std::string detail;  // empty: only the code is checked
  };
  const Row rows[] = {
      {"case c\nlogical f12\n", Code::DTYPE_UNKNOWN, ""},
      {"case c\nrole data f9 AA==\n", Code::DTYPE_UNKNOWN, ""},
      {"case c\nrole data u8 4 AA=\n", Code::BAD_BASE64, ""},
      {"case c\nexpect A\n", Code::BAD_BASE64, ""},
      {"case\n", Code::MISSING_FIELD, R"(line 1: "case" needs a name)"},
      {"case c\n logical\n", Code::MISSING_FIELD, R"(line 2: "logical" needs a dtype)"},
      {"case c\nrole data u8\n", Code::MISSING_FIELD, R"(line 2: "role" needs a name, a dtype and bits)"},
      {"case c\r\n\r\nexpect\r\n", Code::MISSING_FIELD, R"(line 3: "expect" needs bits)"},
  };
  for (const Row& r : rows) {
    auto got = mine_cases(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().code, r.code) << r.text;
    if (!r.detail.empty()) {
      EXPECT_EQ(got.error().detail, r.detail);
    }
  }
}

TEST(Mine, FixtureNamesAreOnePlainFileName) {
  // Only the exact names . and .. are refused, so ..a passes; a slash refuses the name even at the
  // end.
  for (const char* good : {"mxfp8", "a.b", "..a", "with space", "-x"}) EXPECT_TRUE(fixture_name(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "../up", "x/"}) {
    auto r = fixture_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Code::KEY_GRAMMAR);
  }
}

TEST(Mine, DefaultsToTheSourceTreesVectors) {
  EXPECT_EQ(default_vectors_dir(), std::filesystem::path(MV_SOURCE_DIR) / "vectors");
}

}  // namespace
}  // namespace qor::conform
