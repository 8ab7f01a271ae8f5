/*
 * Checks how a stored tensor's shape and dtype are described relative to its logical ones. The
 * JSON side reads text through json(), builds a Dim, Relation or Carrier with from_value, and
 * compares the written form or the refusal exactly. The evaluation side takes a logical shape and
 * its element count through eval to get a stored shape, and invert goes the other way where the
 * relation allows it. Most tests are tables of rows run by one loop, and the tests share no
 * mutable state. Refusals are compared by code and by text, so rewording a message means changing
 * its row here.
 */
#include "core/encoding/relation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvelin_core::relation {
namespace {

using err::Code;
using Shape = std::vector<std::uint64_t>;

// A bad fixture is recorded as a nonfatal failure and replaced by a boolean false, so the caller
// goes on and fails on a wrong type. EXPECT is needed here because the ASSERT macros return void
// and cannot be used in a function that returns a value.
canon::Value json(std::string_view text) {
  auto v = canon::parse_with_depth(text, 1 << 20, 16);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : canon::Value::boolean(false);
}

// Starts from 1 so that a scalar, with its empty shape, counts as one element. For {4, 5} it gives
// 20. The product must fit 64 bits, because unsigned multiplication wraps silently.
std::uint64_t elements_of(const Shape& s) {
  std::uint64_t n = 1;
  for (std::uint64_t e : s) n *= e;
  return n;
}

// ---------------------------------------------------------------------------
// Reading and writing the canonical forms.

TEST(Relation, CanonicalFormsRoundTripByteForByte) {
  // Rows stand in order of their numeric code, because the loop uses the index as the expected
  // code(). Keys inside each text are in sorted order, since the writer's output must match byte
  // for byte.
  const char* dims[] = {
      R"({"axis":3,"t":"axis"})",
      R"({"axis":1,"by":2,"rem":"forbid","t":"div"})",
      R"({"axis":1,"by":32,"t":"ceil_div"})",
      R"({"axis":0,"block":32,"mul":4,"t":"ceil_block"})",
      R"({"by":16,"rem":"forbid","t":"elements_div"})",
      R"({"t":"lit","value":8})",
  };
  // A new dim kind has to be added at the index equal to its code, or the code check below fails
  // for every row after it.
  for (std::size_t code = 0; code < std::size(dims); ++code) {
    SCOPED_TRACE(dims[code]);
    auto dim = Dim::from_value(json(dims[code]));
    ASSERT_TRUE(dim.has_value()) << dim.error().text();
    EXPECT_EQ(dim->code(), code);
    EXPECT_EQ(canon::write(dim->to_value()), dims[code]);
    EXPECT_EQ(Dim::from_value(dim->to_value()), *dim);
  }

  // An empty dims list is its own form and must come back as written, not collapse into same.
  const char* relations[] = {
      R"({"t":"same"})",
      R"({"dims":[],"t":"dims"})",
      R"({"dims":[{"axis":0,"t":"axis"},{"axis":1,"by":32,"t":"ceil_div"}],"t":"dims"})",
  };
  for (const char* text : relations) {
    auto rel = Relation::from_value(json(text));
    ASSERT_TRUE(rel.has_value()) << text << ": " << rel.error().text();
    EXPECT_EQ(canon::write(rel->to_value()), text);
    EXPECT_EQ(Relation::from_value(rel->to_value()), *rel);
  }

  // Dtypes inside a set are ordered by name, so bf16 stands before f32.
  const char* carriers[] = {
      R"({"t":"same_as_logical"})",
      R"({"dtypes":["bf16","f32"],"t":"set"})",
      R"({"dtypes":["f8_e4m3fn"],"t":"set"})",
  };
  for (const char* text : carriers) {
    auto c = Carrier::from_value(json(text));
    ASSERT_TRUE(c.has_value()) << text << ": " << c.error().text();
    EXPECT_EQ(canon::write(c->to_value()), text);
    EXPECT_EQ(Carrier::from_value(c->to_value()), *c);
  }

  // A round trip alone would still pass if reader and writer made the same mistake, such as
  // exchanging axis and by. Comparing with values built in code pins the meaning of the parsed
  // fields.
  auto parsed = Relation::from_value(json(relations[2]));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, Relation::dims({Dim::Axis{0}, Dim::CeilDiv{1, 32}}));
  EXPECT_EQ(Carrier::from_value(json(carriers[1])).value(),
            Carrier::set({dtype::Dtype::BF16, dtype::Dtype::F32}));
}

TEST(Relation, ThirtyTwoDimsAreTheCap) {
  // Builds a relation with n equal literals, putting a comma before each entry but the first; n =
  // 2 gives two lit objects inside one array. Here "t" comes before "dims", which is fine because
  // only the canonical writer's output is held to sorted keys.
  auto dims_json = [](std::size_t n) {
    std::string out = R"({"t":"dims","dims":[)";
    for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"t":"lit","value":1})";
    return out + "]}";
  };
  auto ok = Relation::from_value(json(dims_json(32)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<Relation::Dims>(ok->form).dims.size(), 32u);
  // One entry past the cap is refused as a whole, although each literal in it is valid by itself.
  auto over = Relation::from_value(json(dims_json(33)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (err::Refusal{Code::COUNT_CAP, "relation over the node cap"}));
}

// One malformed text with the exact refusal it must give. The kind selects which from_value reads
// it. The text must still be well-formed JSON, because json() reports a parse failure before the
// reader under test is reached.
struct BadRelation {
  enum Kind { DimK, RelationK, CarrierK } kind;
  const char* json;
  Code code;
  const char* message;
};

TEST(Relation, RefusalsNameTheFieldAndTheRule) {
  // Some rows also fix the order of checks. With block and mul both zero the message names block,
  // so block is tested first. The dtype rows show both halves of the ordering rule: f32 before
  // bf16 is out of name order, and f16 twice is a duplicate, yet both give the same refusal.
  const BadRelation cases[] = {
      {BadRelation::DimK, R"([])", Code::WRONG_TYPE, "relation.dim: expected object, got array"},
      {BadRelation::DimK, R"({"axis":0})", Code::MISSING_FIELD, R"(relation.dim: missing "t")"},
      {BadRelation::DimK, R"({"t":4})", Code::WRONG_TYPE, "relation.dim.t: expected string, got int"},
      {BadRelation::DimK, R"({"t":"axes","axis":0})", Code::UNKNOWN_RELATION,
       R"(dim tag "axes" is outside the closed grammar)"},
      {BadRelation::DimK, R"({"t":"a\"b"})", Code::UNKNOWN_RELATION,
       R"(dim tag "a\"b" is outside the closed grammar)"},
      {BadRelation::DimK, R"({"t":"axis","axis":0,"by":2})", Code::UNKNOWN_FIELD,
       R"(relation.dim: unknown field "by")"},
      {BadRelation::DimK, R"({"t":"axis","axis":-1})", Code::WRONG_TYPE,
       "relation.dim.axis: expected non-negative integer, got int"},
      {BadRelation::DimK, R"({"t":"div","by":2,"rem":"forbid"})", Code::MISSING_FIELD,
       R"(relation.dim: missing "axis")"},
      {BadRelation::DimK, R"({"t":"div","axis":1,"by":2})", Code::MISSING_FIELD,
       R"(relation.dim: missing "rem")"},
      {BadRelation::DimK, R"({"t":"div","axis":1,"by":2,"rem":"allow"})", Code::UNKNOWN_RELATION,
       R"(div.rem "allow": only "forbid" is defined)"},
      {BadRelation::DimK, R"({"t":"elements_div","by":2,"rem":"round"})", Code::UNKNOWN_RELATION,
       R"(elements_div.rem "round": only "forbid" is defined)"},
      {BadRelation::DimK, R"({"t":"div","axis":1,"by":0,"rem":"forbid"})", Code::UNKNOWN_RELATION,
       "divisor must be positive"},
      {BadRelation::DimK, R"({"t":"ceil_div","axis":1,"by":0})", Code::UNKNOWN_RELATION,
       "divisor must be positive"},
      {BadRelation::DimK, R"({"t":"elements_div","by":0,"rem":"forbid"})", Code::UNKNOWN_RELATION,
       "divisor must be positive"},
      {BadRelation::DimK, R"({"t":"ceil_block","axis":0,"block":0,"mul":0})", Code::UNKNOWN_RELATION,
       "block must be positive"},
      {BadRelation::DimK, R"({"t":"ceil_block","axis":0,"block":4,"mul":0})", Code::UNKNOWN_RELATION,
       "mul must be positive"},
      {BadRelation::DimK, R"({"t":"lit","value":0})", Code::UNKNOWN_RELATION, "literal must be positive"},
      // The unlisted key is found before the constants are checked.
      {BadRelation::DimK, R"({"t":"lit","value":0,"x":1})", Code::UNKNOWN_FIELD,
       R"(relation.dim: unknown field "x")"},

      {BadRelation::RelationK, R"("same")", Code::WRONG_TYPE, "relation: expected object, got string"},
      {BadRelation::RelationK, R"({"t":"permute"})", Code::UNKNOWN_RELATION,
       R"(relation tag "permute" is outside the closed grammar)"},
      {BadRelation::RelationK, R"({"t":"same","dims":[]})", Code::UNKNOWN_FIELD,
       R"(relation: unknown field "dims")"},
      {BadRelation::RelationK, R"({"t":"dims"})", Code::MISSING_FIELD, R"(relation: missing "dims")"},
      {BadRelation::RelationK, R"({"t":"dims","dims":{}})", Code::WRONG_TYPE,
       "relation.dims: expected array, got object"},
      {BadRelation::RelationK, R"({"t":"dims","dims":[{"t":"lit","value":0}]})", Code::UNKNOWN_RELATION,
       "literal must be positive"},

      {BadRelation::CarrierK, R"({"t":"logical"})", Code::UNKNOWN_RELATION,
       R"(carrier tag "logical" is outside the closed grammar)"},
      {BadRelation::CarrierK, R"({"t":"set"})", Code::MISSING_FIELD, R"(carrier: missing "dtypes")"},
      {BadRelation::CarrierK, R"({"t":"set","dtypes":"f32"})", Code::WRONG_TYPE,
       "carrier.dtypes: expected array, got string"},
      {BadRelation::CarrierK, R"({"t":"set","dtypes":[]})", Code::MISSING_FIELD,
       "carrier.dtypes is empty"},
      {BadRelation::CarrierK, R"({"t":"set","dtypes":[true]})", Code::WRONG_TYPE,
       "carrier.dtypes: expected string, got bool"},
      {BadRelation::CarrierK, R"({"t":"set","dtypes":["f17"]})", Code::DTYPE_UNKNOWN,
       R"("f17" is outside the closed dtype enum)"},
      {BadRelation::CarrierK, R"({"t":"set","dtypes":["f32","bf16"]})", Code::SORT_ORDER,
       "carrier.dtypes must be sorted and unique"},
      {BadRelation::CarrierK, R"({"t":"set","dtypes":["f16","f16"]})", Code::SORT_ORDER,
       "carrier.dtypes must be sorted and unique"},
      {BadRelation::CarrierK, R"({"t":"same_as_logical","dtypes":["f16"]})", Code::UNKNOWN_FIELD,
       R"(carrier: unknown field "dtypes")"},
  };
  for (const BadRelation& c : cases) {
    SCOPED_TRACE(c.json);
    canon::Value v = json(c.json);
    // Stays empty when the reader accepts the text, so a bad input that gets through is caught by
    // the ASSERT after the switch.
    std::optional<err::Refusal> got;
    // The three readers return different result types, so each branch copies out just the refusal
    // they have in common. A refusal from a nested dim arrives unchanged: a zero literal inside a
    // dims list still reads "literal must be positive".
    switch (c.kind) {
      case BadRelation::DimK:
        if (auto r = Dim::from_value(v); !r) got = r.error();
        break;
      case BadRelation::RelationK:
        if (auto r = Relation::from_value(v); !r) got = r.error();
        break;
      case BadRelation::CarrierK:
        if (auto r = Carrier::from_value(v); !r) got = r.error();
        break;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (err::Refusal{c.code, c.message}));
  }
}

// ---------------------------------------------------------------------------
// Evaluation.

struct EvalCase {
  const char* what;
  Relation rel;
  Shape logical;
  std::optional<Shape> stored;  // nullopt: refused with the code and message below
  // Accepted rows leave this and the message at their defaults, which the loop reads only when
  // stored is nullopt.
  Code code = Code::NONCANONICAL_ENCODING;
  const char* message = "";
};

TEST(Relation, EvaluatesStoredShapes) {
  // All 64 bits set, which is 2^64 - 1. Half of it, rounded down, is 9223372036854775807: times 2
  // gives kMax - 1 and still fits, while times 3 overflows. The two ceil block rows at the limit
  // rest on this.
  const std::uint64_t kMax = ~std::uint64_t{0};
  // Ceil forms round up and div forms refuse a remainder. An extent of 65 with by 32 gives 3, and
  // CeilBlock{1, 32, 2} then multiplies by 2 to get 6. ElementsDiv works on the whole element
  // count, so {4, 8} is 32 elements and gives 2. Dims are evaluated in order, so in the row with
  // two bad dims the remainder of 3 by 2 is reported before the missing axis 5.
  const EvalCase cases[] = {
      {"empty dims on a scalar", Relation::dims({}), {}, Shape{}},
      {"empty dims on a matrix", Relation::dims({}), {4, 5}, Shape{}},
      {"same on a scalar", Relation::same(), {}, Shape{}},
      {"same on a matrix", Relation::same(), {3, 4}, Shape{3, 4}},
      {"mx scale", Relation::dims({Dim::Axis{0}, Dim::CeilDiv{1, 32}}), {4, 64}, Shape{4, 2}},
      {"mx scale, ragged", Relation::dims({Dim::Axis{0}, Dim::CeilDiv{1, 32}}), {4, 65}, Shape{4, 3}},
      {"packed nibbles", Relation::dims({Dim::Axis{0}, Dim::Div{1, 2}}), {16, 64}, Shape{16, 32}},
      {"packed nibbles, odd", Relation::dims({Dim::Axis{0}, Dim::Div{1, 2}}), {16, 63}, std::nullopt,
       Code::DIVISION_REMAINDER, "63 is not divisible by 2"},
      {"lit first", Relation::dims({Dim::Lit{32}, Dim::Axis{1}}), {3072, 3072}, Shape{32, 3072}},
      {"keepdim", Relation::dims({Dim::Axis{0}, Dim::Lit{1}}), {16, 32}, Shape{16, 1}},
      {"elements, exact", Relation::dims({Dim::ElementsDiv{16}}), {4, 8}, Shape{2}},
      {"elements, remainder", Relation::dims({Dim::ElementsDiv{16}}), {4, 5}, std::nullopt,
       Code::DIVISION_REMAINDER, "20 is not divisible by 16"},
      {"ceil block", Relation::dims({Dim::CeilBlock{1, 32, 2}}), {4, 65}, Shape{6}},
      {"ceil block, exact", Relation::dims({Dim::CeilBlock{0, 4, 3}}), {8}, Shape{6}},
      {"ceil block overflow", Relation::dims({Dim::CeilBlock{0, 1, kMax / 2}}), {3}, std::nullopt,
       Code::ARITH_OVERFLOW, "3 \u00d7 9223372036854775807 overflows"},
      {"ceil block at the edge", Relation::dims({Dim::CeilBlock{0, 1, kMax / 2}}), {2},
       Shape{kMax - 1}},
      {"axis past the rank", Relation::dims({Dim::Axis{2}}), {4, 4}, std::nullopt,
       Code::SHAPE_MISMATCH, "relation names axis 2 but the logical shape has rank 2"},
      {"div past the rank on a scalar", Relation::dims({Dim::Div{0, 2}}), {}, std::nullopt,
       Code::SHAPE_MISMATCH, "relation names axis 0 but the logical shape has rank 0"},
      {"first refusal wins", Relation::dims({Dim::Div{1, 2}, Dim::Axis{5}}), {4, 3}, std::nullopt,
       Code::DIVISION_REMAINDER, "3 is not divisible by 2"},
      {"lit on a scalar", Relation::dims({Dim::Lit{7}}), {}, Shape{7}},
      {"microscale wscale",
       Relation::dims({Dim::Div{0, 128}, Dim::Div{1, 64}, Dim::Lit{1}, Dim::Lit{8}, Dim::Lit{4},
                       Dim::Lit{4}, Dim::Lit{4}}),
       {3072, 3072},
       Shape{24, 48, 1, 8, 4, 4, 4}},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The element count is passed beside the shape and has to agree with it, since it is the
    // number an ElementsDiv divides and names in its refusal, such as 20 for {4, 5}.
    auto r = c.rel.eval(c.logical, elements_of(c.logical));
    if (c.stored) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.stored);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (err::Refusal{c.code, c.message}));
    }
  }
}

// ---------------------------------------------------------------------------
// Inversion.

TEST(Relation, InvertsPermutationsOfKeptOrDividedAxes) {
  // The first stored extent is axis 1 halved and the second is axis 0 unchanged. Inverting {32,
  // 16} therefore puts 32 × 2 = 64 at axis 1 and 16 at axis 0, giving {16, 64}.
  Relation packed_t = Relation::dims({Dim::Div{1, 2}, Dim::Axis{0}});
  EXPECT_TRUE(packed_t.invertible());
  auto inv = packed_t.invert(Shape{32, 16});
  // The result has two layers: the outer one tells a refusal from an answer, and the inner
  // optional tells whether a logical shape exists. Both must be checked before the double
  // dereference further down.
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(*inv, std::optional<Shape>(Shape{16, 64}));
  // Inverting and evaluating again gives the stored shape back.
  EXPECT_EQ(packed_t.eval(**inv, 16 * 64).value(), (Shape{32, 16}));

  EXPECT_TRUE(Relation::same().invertible());
  EXPECT_EQ(Relation::same().invert(Shape{3, 5}).value(), std::optional<Shape>(Shape{3, 5}));
  // With no dims and no stored extents the answer is the scalar shape, an engaged optional holding
  // an empty vector rather than nullopt.
  EXPECT_EQ(Relation::dims({}).invert(Shape{}).value(), std::optional<Shape>(Shape{}));

  // To invert, the dims must name each axis from 0 to n - 1 exactly once, through Axis or Div. The
  // other forms lose information: with by 2, extents 63 and 64 both round to 32, and an element
  // count does not say how it was split among axes. A literal takes up a place without naming an
  // axis.
  const std::pair<const char*, Relation> not_invertible[] = {
      {"axis twice", Relation::dims({Dim::Axis{0}, Dim::Axis{0}})},
      {"axis with lit", Relation::dims({Dim::Axis{0}, Dim::Lit{1}})},
      {"axis beyond the dims", Relation::dims({Dim::Axis{2}, Dim::Axis{0}})},
      {"ceil div", Relation::dims({Dim::CeilDiv{0, 2}})},
      {"elements div", Relation::dims({Dim::ElementsDiv{2}})},
      {"ceil block", Relation::dims({Dim::CeilBlock{0, 2, 1}})},
      {"div twice on one axis", Relation::dims({Dim::Div{0, 2}, Dim::Div{0, 2}})},
  };
  for (const auto& [what, rel] : not_invertible) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(rel.invertible());
    auto r = rel.invert(Shape{4, 4});
    // Having no inverse is an ordinary answer, so the call succeeds and holds nullopt instead of
    // refusing.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::nullopt);
  }

  // Invertible, but the stored rank is not the dim count: no answer, no refusal.
  auto wrong_rank = packed_t.invert(Shape{2, 2, 2});
  ASSERT_TRUE(wrong_rank.has_value());
  EXPECT_EQ(*wrong_rank, std::nullopt);

  // Undoing a div multiplies the stored extent by the divisor. 2^30 × 2^40 is 2^70, past 64 bits,
  // so an invertible relation can still be refused for its numbers.
  auto overflow = Relation::dims({Dim::Div{0, 1ULL << 40}}).invert(Shape{1ULL << 30});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(),
            (err::Refusal{Code::ARITH_OVERFLOW, "1073741824 \u00d7 1099511627776 overflows"}));
}

TEST(Relation, DebugTextAndCarrierAdmission) {
  EXPECT_EQ(Relation::same().debug(), "Same");
  EXPECT_EQ(Relation::dims({}).debug(), "Dims([])");
  // The adjacent literals join into one expected string, with one dim of each kind, so field
  // names, their order and the separators are all pinned.
  EXPECT_EQ(Relation::dims({Dim::Axis{0}, Dim::Div{1, 2}, Dim::CeilDiv{1, 32},
                            Dim::CeilBlock{0, 16, 2}, Dim::ElementsDiv{4}, Dim::Lit{1}})
                .debug(),
            "Dims([Axis { axis: 0 }, Div { axis: 1, by: 2 }, CeilDiv { axis: 1, by: 32 }, "
            "CeilBlock { axis: 0, block: 16, mul: 2 }, ElementsDiv { by: 4 }, Lit { value: 1 }])");

  using dtype::Dtype;
  // Without a set, the two dtypes must be equal.
  Carrier logical = Carrier::same_as_logical();
  EXPECT_TRUE(logical.admits(Dtype::BF16, Dtype::BF16));
  EXPECT_FALSE(logical.admits(Dtype::F16, Dtype::BF16));
  // With a set, only the first argument is looked up. F32 is admitted although the second argument
  // F16 is not a member, and F16 is refused even though both arguments agree.
  Carrier set = Carrier::set({Dtype::BF16, Dtype::F32});
  EXPECT_TRUE(set.admits(Dtype::F32, Dtype::F16));
  EXPECT_FALSE(set.admits(Dtype::F16, Dtype::F16));
}

}  // namespace
}  // namespace morvelin_core::relation
