/*
 * Exercises the test vectors that go with an encoding: their stored JSON fixture and their
 * agreement with a spec. A Case pairs the bytes stored for each role with the logical bytes
 * expected from them. The helpers build matching specs and cases, and the tests then spoil one
 * thing at a time. parse_fixture judges only the form of the document, while check compares the
 * cases with a spec by dtype, shape, role names, carrier and byte length, and by content for
 * identity encodings.
 */
#include "core/encoding/vectors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/format/b64.hpp"

namespace morvelin_core::vectors {
namespace {

using dtype::Dtype;
using err::Code;
using relation::Carrier;
using relation::Dim;
using relation::Relation;
using spec::EncodingSpec;
using Bytes = std::vector<std::uint8_t>;

EncodingSpec plain_spec() {
  std::vector<Dtype> all;
  // Walks the codes from 0 up to kCount, so a dtype added to the enum joins this spec by itself.
  // The dereference relies on from_code knowing each code in that range.
  for (std::uint8_t c = 0; c < Dtype::kCount; ++c) all.push_back(*Dtype::from_code(c));
  // The codes do not follow the names, and a spec lists its dtypes in name order, so the list is
  // sorted by name.
  std::sort(all.begin(), all.end(), [](Dtype a, Dtype b) { return a.name() < b.name(); });
  // A single same_as_logical role with a same relation makes this an identity encoding, for which
  // check also compares the stored bytes with the logical ones.
  return EncodingSpec{all, std::nullopt, {{"value", {Carrier::same_as_logical(), Relation::same()}}},
                      std::nullopt};
}

// Uses the same dtype, shape and bytes for the stored role and for the expected logical result, as
// an identity encoding demands.
Case identity_case(std::string name, Dtype dt, std::vector<std::uint64_t> shape, Bytes bytes) {
  return Case{std::move(name), dt, shape, {{"value", RoleBits{bytes, dt, shape}}}, bytes};
}

// The three cases of the plain encoding's built-in vectors.
EncodingVectors plain_vectors() {
  // The byte counts follow from the shapes: 2x3 elements of 2 bytes are 12, 1x2 elements of 4
  // bytes are 8, and an empty shape is one element, here 1 byte.
  return EncodingVectors{{
      identity_case("bf16-specials-2x3", Dtype::BF16, {2, 3},
                    {0x80, 0x3f, 0x00, 0x80, 0x80, 0x7f, 0x80, 0xff, 0xc1, 0x7f, 0x00, 0x00}),
      identity_case("f32-le-1x2", Dtype::F32, {1, 2}, {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}),
      identity_case("u8-rank0-scalar", Dtype::U8, {}, {0x2a}),
  }};
}

// Row-wise fp8: data of the logical shape, one f32 scale per row; the
// keep-dim variant stores the scales as a column.
EncodingSpec rowwise_spec(bool keepdim) {
  // For a logical shape of [16, 32], Axis{0} alone gives a stored scale of [16], and adding Lit{1}
  // makes it [16, 1]. Both hold 16 elements, so only the shape comparison can tell them apart.
  std::vector<Dim> scale = {Dim::Axis{0}};
  if (keepdim) scale.push_back(Dim::Lit{1});
  // The rank of 2 has to be given because the scale role uses a dims relation.
  return EncodingSpec{{Dtype::BF16, Dtype::F16, Dtype::F32},
                      2,
                      {{"data", {Carrier::set({Dtype::F8E4M3FN}), Relation::same()}},
                       {"scale", {Carrier::set({Dtype::F32}), Relation::dims(scale)}}},
                      std::nullopt};
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  // The cast keeps the low 8 bits, so the bytes wrap: with seed 1, index 37 gives 1 + 259 = 260,
  // stored as 4. The values stand for no real tensor, as check looks only at their number for
  // these specs.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// All lengths fit 16x32 elements: 512 bytes of fp8 data, 16 scales of 4 bytes making 64, and 512
// times the logical size, which is 2048 bytes for F32 and 1024 for BF16. A new shape has to be
// changed in each of these places.
Case rowwise_case(Dtype logical) {
  return Case{"rowwise-16x32",
              logical,
              {16, 32},
              {{"data", RoleBits{pattern(512, 1), Dtype::F8E4M3FN, {16, 32}}},
               {"scale", RoleBits{pattern(64, 2), Dtype::F32, {16}}}},
              pattern(16 * 32 * logical.size(), 3)};
}

// The reference is taken over the exact fixture bytes, so parsing and writing again must not alter
// one of them.
TEST(EncodingVectors, FixtureBytesRoundTripAndNameTheFixture) {
  for (const EncodingVectors& v : {plain_vectors(), EncodingVectors{{rowwise_case(Dtype::F32),
                                                                     rowwise_case(Dtype::BF16)}}}) {
    std::string bytes = v.fixture_bytes();
    auto back = EncodingVectors::parse_fixture(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(back->fixture_bytes(), bytes);
    EXPECT_EQ(back->fixture_ref(), ids::ObjectRef::of(bytes));
    EXPECT_EQ(v.fixture_ref().length, bytes.size());
  }

  // The document's exact form, for the smallest case.
  EncodingVectors scalar{{identity_case("u8-rank0-scalar", Dtype::U8, {}, {0x2a})}};
  // The single byte 0x2a is 001010 10 in bits. Padded with zeros to 001010 100000 it gives indexes
  // 10 and 32, 'K' and 'g', followed by two padding characters. Keys appear in name order, and a
  // scalar's shape is written as an empty array.
  EXPECT_EQ(scalar.fixture_bytes(),
            R"({"cases":[{"expect_logical_bits":"Kg==","logical":{"dtype":"u8","shape":[]},)"
            R"("name":"u8-rank0-scalar","roles":{"value":{"bits":"Kg==","dtype":"u8","shape":[]}}}]})");
}

TEST(EncodingVectors, WritesRolesInNameOrder) {
  Case c = rowwise_case(Dtype::F32);
  // Puts scale before data in memory. The parsed copy then has another role order than v, which is
  // why the bytes are compared at the end and not the structs.
  std::swap(c.roles[0], c.roles[1]);
  EncodingVectors v{{c}};
  auto back = EncodingVectors::parse_fixture(v.fixture_bytes()).value();
  EXPECT_EQ(back.cases[0].roles[0].first, "data");
  EXPECT_EQ(back.cases[0].roles[1].first, "scale");
  EXPECT_EQ(back.fixture_bytes(), v.fixture_bytes());
}

// One refused fixture. The what member only labels the trace, while code and message are compared
// exactly.
struct Bad {
  const char* what;
  std::string doc;
  Code code;
  std::string message;
};

// A one-case document with the given members in place of the case's.
std::string one_case(std::string_view case_members) {
  // The members are joined by commas with none at the end, and are given in key order without
  // spaces, because parse_fixture refuses text that is not canonical, as the row with one extra
  // space shows.
  return fmt::format(R"({{"cases":[{{{}}}]}})", case_members);
}

// A shape of [1] with dtype u8 is one byte, which agrees with the "Kg==" used for the role and for
// the expected bits.
const std::string kLogical = R"("logical":{"dtype":"u8","shape":[1]})";
const std::string kRoles = R"("roles":{"value":{"bits":"Kg==","dtype":"u8","shape":[1]}})";

TEST(EncodingVectors, ParseRefusesMalformedFixtures) {
  // Kept as separate members so that a row can drop or replace just one and leave the others
  // valid.
  const std::string kBits = R"("expect_logical_bits":"Kg==")";
  const std::string kName = R"("name":"c")";
  // The rows also settle the order of the checks. A bad case is reported before an unknown
  // top-level key, but that key is reported before an empty case list. Refusals from the base64
  // and dtype readers come through in their own words, without a field path.
  const Bad cases[] = {
      {"empty cases", R"({"cases":[]})", Code::MISSING_FIELD, "EncodingVectors.cases is empty"},
      {"extra key beside empty cases", R"({"cases":[],"x":1})", Code::UNKNOWN_FIELD,
       R"(EncodingVectors: unknown field "x")"},
      {"no cases", R"({})", Code::MISSING_FIELD, R"(EncodingVectors: missing "cases")"},
      {"cases an object", R"({"cases":{}})", Code::WRONG_TYPE,
       "EncodingVectors.cases: expected array, got object"},
      {"not canonical", R"({"cases": []})", Code::NONCANONICAL_ENCODING,
       "stored bytes are not the canonical encoding of their own content"},
      {"case not an object", R"({"cases":[1]})", Code::WRONG_TYPE, "case: expected object, got int"},
      {"no name", one_case(kBits + "," + kLogical + "," + kRoles), Code::MISSING_FIELD,
       R"(case: missing "name")"},
      {"bad base64", one_case(R"("expect_logical_bits":"Kg=",)" + kLogical + "," + kName + "," + kRoles),
       Code::BAD_BASE64, "length 3 not a multiple of 4"},
      {"logical extra key",
       one_case(kBits + R"(,"logical":{"dtype":"u8","rank":1,"shape":[1]},)" + kName + "," + kRoles),
       Code::UNKNOWN_FIELD, R"(case.logical: unknown field "rank")"},
      {"logical dtype unknown",
       one_case(kBits + R"(,"logical":{"dtype":"u4","shape":[1]},)" + kName + "," + kRoles),
       Code::DTYPE_UNKNOWN, R"("u4" is outside the closed dtype enum)"},
      {"negative extent",
       one_case(kBits + R"(,"logical":{"dtype":"u8","shape":[-1]},)" + kName + "," + kRoles),
       Code::WRONG_TYPE, "case.logical.shape: expected non-negative integer, got int"},
      {"roles an array", one_case(kBits + "," + kLogical + "," + kName + R"(,"roles":[])"),
       Code::WRONG_TYPE, "case.roles: expected object, got array"},
      {"role without bits",
       one_case(kBits + "," + kLogical + "," + kName + R"(,"roles":{"value":{"dtype":"u8","shape":[1]}})"),
       Code::MISSING_FIELD, R"(case.role: missing "bits")"},
      {"role shape a string",
       one_case(kBits + "," + kLogical + "," + kName +
                R"(,"roles":{"value":{"bits":"Kg==","dtype":"u8","shape":"1"}})"),
       Code::WRONG_TYPE, "case.role.shape: expected array, got string"},
      {"role extra key",
       one_case(kBits + "," + kLogical + "," + kName +
                R"(,"roles":{"value":{"bits":"Kg==","dtype":"u8","note":"","shape":[1]}})"),
       Code::UNKNOWN_FIELD, R"(case.role: unknown field "note")"},
      {"case extra key", one_case(kBits + "," + kLogical + "," + kName + "," + kRoles + R"(,"z":0)"),
       Code::UNKNOWN_FIELD, R"(case: unknown field "z")"},
      // An unknown top-level key is reported after the cases were read.
      {"bad case before a top-level key", R"({"cases":[1],"x":1})", Code::WRONG_TYPE,
       "case: expected object, got int"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = EncodingVectors::parse_fixture(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (err::Refusal{c.code, c.message}));
  }
}

TEST(EncodingVectors, ChecksPassForMatchingSpecifications) {
  // On success check returns how many cases it went through.
  EXPECT_EQ(plain_vectors().check(plain_spec()).value(), 3u);
  EncodingVectors rows{{rowwise_case(Dtype::F32), rowwise_case(Dtype::BF16)}};
  EXPECT_EQ(rows.check(rowwise_spec(false)).value(), 2u);
  // An empty set built in code passes with a count of 0, although the parser refuses an empty
  // "cases" array. A caller that needs evidence has to look at the count.
  EXPECT_EQ(EncodingVectors{}.check(rowwise_spec(false)).value(), 0u);
}

// One way to spoil a good case. The change is applied to a fresh F32 row-wise case, and keepdim
// chooses the spec it is checked against.
struct CheckCase {
  const char* what;
  std::function<void(Case&)> change;
  Code code;
  std::string message;
  bool keepdim = false;
};

TEST(EncodingVectors, CheckNamesTheFirstDisagreement) {
  // Several edits break more than one rule, so the expected message shows which check comes first.
  // F64 would also need 4096 logical bytes, not 2048, yet the dtype is reported; the extent of 0
  // also disagrees with the data role, yet the empty shape is. F8E5M2 keeps one byte per element,
  // so only the carrier check can object to it.
  const CheckCase cases[] = {
      {"logical dtype", [](Case& c) { c.logical_dtype = Dtype::F64; }, Code::DTYPE_MISMATCH,
       "rowwise-16x32: logical dtype outside the spec"},
      {"zero extent", [](Case& c) { c.logical_shape = {16, 0}; }, Code::ZERO_ELEMENT,
       "rowwise-16x32: zero-element shape [16, 0]"},
      {"rank over the cap", [](Case& c) { c.logical_shape.assign(33, 1); }, Code::RANK_CAP,
       "rowwise-16x32: rank 33 over cap 32"},
      {"a role missing", [](Case& c) { c.roles.pop_back(); }, Code::ROLE_SET_MISMATCH,
       R"(rowwise-16x32: roles ["data"] != ["data", "scale"])"},
      {"roles in another order", [](Case& c) { std::swap(c.roles[0], c.roles[1]); },
       Code::ROLE_SET_MISMATCH, R"(rowwise-16x32: roles ["scale", "data"] != ["data", "scale"])"},
      {"a role renamed", [](Case& c) { c.roles[1].first = "scales"; }, Code::ROLE_SET_MISMATCH,
       R"(rowwise-16x32: roles ["data", "scales"] != ["data", "scale"])"},
      {"carrier", [](Case& c) { c.roles[0].second.dtype = Dtype::F8E5M2; }, Code::DTYPE_MISMATCH,
       "rowwise-16x32#data: carrier outside the role's set"},
      {"stored shape", [](Case& c) { c.roles[1].second.shape = {16, 1}; }, Code::SHAPE_MISMATCH,
       "rowwise-16x32#scale: [16, 1] != [16]"},
      {"stored shape against keep-dim", [](Case&) {}, Code::SHAPE_MISMATCH,
       "rowwise-16x32#scale: [16] != [16, 1]", true},
      {"role bytes", [](Case& c) { c.roles[1].second.bits.resize(60); }, Code::BYTE_LENGTH_MISMATCH,
       "rowwise-16x32#scale: 60 raw bytes, geometry wants 64"},
      {"logical bytes", [](Case& c) { c.expect_logical_bits.pop_back(); },
       Code::BYTE_LENGTH_MISMATCH, "rowwise-16x32: expected logical bytes 2047 != 2048"},
      {"logical rank differs", [](Case& c) { c.logical_shape = {16}; }, Code::SHAPE_MISMATCH,
       "rowwise-16x32#data: [16, 32] != [16]"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    Case bad = rowwise_case(Dtype::F32);
    c.change(bad);
    // A good case ahead of the bad one is checked first and passes.
    EncodingVectors v{{rowwise_case(Dtype::BF16), bad}};
    // In the keep-dim row both cases store the scale as [16] where the spec wants [16, 1], so the
    // refusal comes from the first. The message is the same either way, because the two cases
    // share one name.
    auto r = v.check(rowwise_spec(c.keepdim));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (err::Refusal{c.code, c.message}));
  }

  // A relation's own refusal passes through unchanged.
  EncodingSpec halves = rowwise_spec(false);
  // Axis 0 gives 16, but 32 divided by 3 leaves 2, so the stored shape cannot be worked out at
  // all. The message therefore carries no case or role name.
  halves.roles[1].second.shape = Relation::dims({Dim::Axis{0}, Dim::Div{1, 3}});
  auto r = EncodingVectors{{rowwise_case(Dtype::F32)}}.check(halves);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (err::Refusal{Code::DIVISION_REMAINDER, "32 is not divisible by 3"}));
}

TEST(EncodingVectors, ScalarRolesHoldOneElement) {
  EncodingSpec scaled{{Dtype::F32},
                      2,
                      {{"data", {Carrier::set({Dtype::F8E4M3FN}), Relation::same()}},
                       {"weight_scale", {Carrier::set({Dtype::F32}), Relation::dims({})}}},
                      std::nullopt};
  // The logical shape [2, 2] needs 4 fp8 bytes and 16 logical bytes. The scale's empty dims give
  // rank 0, which is one f32 of 4 bytes and not zero elements.
  Case c{"scalar", Dtype::F32, {2, 2},
         {{"data", RoleBits{pattern(4, 0), Dtype::F8E4M3FN, {2, 2}}},
          {"weight_scale", RoleBits{pattern(4, 9), Dtype::F32, {}}}},
         pattern(16, 1)};
  EXPECT_EQ(EncodingVectors{{c}}.check(scaled).value(), 1u);
  c.roles[1].second.bits.resize(8);
  EXPECT_EQ(EncodingVectors{{c}}.check(scaled).error().detail,
            "scalar#weight_scale: 8 raw bytes, geometry wants 4");
}

TEST(EncodingVectors, IdentityEncodingsMustStoreTheLogicalBits) {
  EncodingVectors v = plain_vectors();
  // Flips one bit and leaves the length alone, so only the comparison of contents can notice. The
  // refusal still has the code BYTE_LENGTH_MISMATCH, and its message is what sets it apart from a
  // real length error.
  v.cases[1].roles[0].second.bits[3] ^= 0x01;
  auto r = v.check(plain_spec());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (err::Refusal{Code::BYTE_LENGTH_MISMATCH,
                                     "f32-le-1x2: identity carrier bits differ from the expected "
                                     "logical bits"}));

  // Not an identity encoding: one role whose carrier differs from the
  // logical dtype may hold other bits.
  EncodingSpec widened{{Dtype::F16}, std::nullopt,
                       {{"value", {Carrier::set({Dtype::F16}), Relation::same()}}}, std::nullopt};
  // The stored and expected bytes differ on purpose. Both dtypes are F16, so what keeps this from
  // being treated as an identity encoding is the carrier, given as an explicit set and not as
  // same_as_logical.
  EncodingVectors w{{Case{"w", Dtype::F16, {2}, {{"value", RoleBits{{1, 2, 3, 4}, Dtype::F16, {2}}}},
                          {4, 3, 2, 1}}}};
  EXPECT_EQ(w.check(widened).value(), 1u);
}

}  // namespace
}  // namespace morvelin_core::vectors
