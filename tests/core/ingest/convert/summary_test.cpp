// Conversion plan summaries over plan values: declared bytes, the refusal
// of a plan that converts nothing, counts, the permutation profile,
// encoding rows, inherited objects; re-key arguments; carrier bytes.
#include <gtest/gtest.h>

#include "core/format/dtype.hpp"
#include "core/ingest/convert/summary.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace convert = morvelin_core::ingest::convert;
namespace fill = morvelin_core::fill;
namespace header = morvelin_core::header;
using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
using mvtest::expect_refusal;

Dtype f16() { return Dtype::F16; }

// Every op gets the shape {1} whatever shapes its roles have, so a byte total that comes out right
// was summed from the roles and not from the op. The default spec and alias put ops that don't
// override them under one encoding.
convert::Op op(std::string key, convert::OpKind kind, std::vector<convert::RolePlan> roles,
               std::string spec = "sha256:a", std::string alias = "plain/1") {
  return convert::Op{"c", std::move(key), std::move(alias), convert::SpecId::of(spec), {1}, std::move(roles), kind,
                     f16()};
}
// The source key "k" has no carrier behind it; these tests read plan values and open no file.
convert::RolePlan streamed(std::vector<std::uint64_t> shape, std::string role = "value") {
  return convert::RolePlan{std::move(role), std::move(shape), convert::Stream{"k", 0}, f16()};
}
convert::RolePlan permuted(fill::Xform xform) {
  return convert::RolePlan{"value", {1}, convert::Permute{"k", xform, 0}, f16()};
}
// Only the first character of each digest counts: "b" becomes 64 b's, which keeps ids short to
// write and easy to order. The fixed length of 100 doesn't agree with the shape {1}, so these
// parts serve for listing objects, not for execution.
convert::RolePlan inherited_segments(std::vector<std::string> digests) {
  header::Body::Segments segments;
  for (auto& d : digests) segments.refs.push_back(morvelin_core::ids::ObjectRef{std::string(64, d[0]), 100});
  return convert::RolePlan{"value", {1}, convert::Inherit{header::Part{f16(), {1}, header::Body{segments}}}, f16()};
}
convert::Plan summary_plan(convert::Ops ops) {
  convert::Plan p;
  p.converter = "conv/1";
  p.ops = std::move(ops);
  return p;
}

TEST(PlanSummaries, DeclaredBytesAndConvertingSomething) {
  using K = convert::OpKind;
  EXPECT_EQ(convert::declared_bytes(summary_plan({})).value(), 0u);
  // The wording after the count is shared by the empty plan and the plan of unchanged ops; only
  // the number differs.
  const std::string nothing = " tensors keep their key, encoding, geometry and objects \u2014 a bit-identical copy must "
                              "never stamp as a new encoding. The existing checkpoint already IS this result.";
  expect_refusal(convert::check_converts_something(summary_plan({})), Code::CONVERTS_NOTHING, "conv/1: all 0" + nothing);
  expect_refusal(convert::check_converts_something(summary_plan({op("a", K::Unchanged, {}), op("b", K::Unchanged, {})})),
                 Code::CONVERTS_NOTHING, "conv/1: all 2" + nothing);
  // One Rekey among two Unchanged ops is enough for the plan to count as converting something.
  const convert::Plan three = summary_plan({op("a", K::Unchanged, {streamed({4096, 4096})}), op("b", K::Rekey, {streamed({2})}),
                                       op("c", K::Unchanged, {streamed({3}), streamed({1}, "scale")})});
  EXPECT_TRUE(convert::check_converts_something(three));
  // Two bytes per f16 element: 4096 * 4096 * 2 = 33,554,432, then 4 for b, and 6 and 2 for the two
  // roles of c. Unchanged ops are counted too.
  EXPECT_EQ(convert::declared_bytes(three).value(), 33'554'432u + 4 + 6 + 2);
  // Index 3 finds the two Unchanged ops and index 1 the single Rekey. Index 9 matches no op and
  // yields 0 instead of a refusal.
  const std::vector<std::uint64_t> counts = {convert::count(three, 0), convert::count(three, 1),
                                             convert::count(three, 2), convert::count(three, 3),
                                             convert::count(three, 9)};
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 1, 0, 2, 0}));
  // A zero dimension is refused, not counted as 0 bytes, and the detail opens with the op's key.
  auto zero = convert::declared_bytes(summary_plan({op("w.zero", K::Recontain, {streamed({4, 0})})}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, Code::ZERO_ELEMENT);
  EXPECT_TRUE(zero.error().detail.starts_with("w.zero")) << zero.error().detail;
  // 8192 role plans of 2^48 eight-byte elements hold 2^64 bytes.
  const std::vector<convert::RolePlan> huge(
      8192, convert::RolePlan{"value", {std::uint64_t{1} << 48}, convert::Stream{"k", 0}, Dtype::F64});
  // Each role alone is 2^51 bytes and fits in 64 bits; 2^13 of them make 2^64, one more than the
  // largest value, so it is the running sum that must be checked.
  expect_refusal(convert::declared_bytes(summary_plan({op("x", K::Recontain, huge)})), Code::ARITH_OVERFLOW,
                 "conversion output byte count overflow");
}

TEST(PlanSummaries, PermutationProfile) {
  using K = convert::OpKind;
  EXPECT_FALSE(convert::permutes(summary_plan({op("a", K::Recontain, {streamed({2})})})));
  struct Case {
    std::string name;
    std::vector<fill::Xform> xforms;
    convert::Permutes expected;
  };
  // Each swap contributes two runs of its half length. In the last case the total is 12000 + 2000
  // = 14000 over 4 runs, a mean of 3500, and the whole plan is then called a gather although one
  // of its ops has long runs.
  const std::vector<Case> cases = {
      {"long halves", {fill::Xform::SwapHalves{6000}}, {1, 12000, 2, 6000, "long-run"}},
      {"short halves", {fill::Xform::SwapHalves{2000}}, {1, 4000, 2, 2000, "gather"}},
      {"one short among long", {fill::Xform::SwapHalves{6000}, fill::Xform::SwapHalves{1000}},
       {2, 14000, 4, 3500, "gather"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    convert::Ops ops;
    // One op per transform, so the profile's first number equals the number of transforms in the
    // case.
    for (const auto& x : c.xforms) ops.push_back(op("p", K::Permute, {permuted(x)}));
    auto p = convert::permutes(summary_plan(ops));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.expected);
  }
}

TEST(PlanSummaries, EncodingsAndInheritance) {
  using K = convert::OpKind;
  const convert::Plan p = summary_plan({
      op("a", K::Recontain, {streamed({2}, "data"), streamed({1}, "scale")}, "sha256:e", "fp8/1"),
      op("b", K::Recontain, {streamed({2}, "other")}, "sha256:e", "alias-2"),
      op("c", K::Unchanged, {inherited_segments({"b", "a"})}),
      op("d", K::Unchanged, {inherited_segments({"a"}), streamed({1})}),
      op("e", K::Unchanged, {}),
  });
  const auto rows = convert::encodings(p);
  ASSERT_EQ(rows.size(), 2u);
  // Ops a and b share a spec, so they form one row despite their different aliases. The row keeps
  // the alias and role names of a, the first of them; "alias-2" and "other" don't show up.
  EXPECT_EQ(rows[0], (convert::EncodingRow{"fp8/1", "sha256:e", {"data", "scale"}, 2}));
  EXPECT_EQ(rows[1].ops, 3u);
  // Op d is left out because one of its two roles is streamed.
  EXPECT_EQ(convert::inherited(p), 2u);  // c, and e without role plans
  const auto objects = convert::inherited_objects(p);
  // Digest a is named by both c and d but listed once, and the result is ordered by digest
  // although c names b first.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(objects[1].sha256, std::string(64, 'b'));
}

TEST(RekeyArguments, SplitAtTheFirstEqualsThenTheFirstColon) {
  struct Case {
    std::string text;
    std::optional<convert::Rekey> expected;
  };
  // Empty fields are accepted, as "=:" shows, and later separators stay in the last field. In
  // "unet:a=b" the colon comes before the equals sign, so the remainder "b" has none to split at
  // and the text is refused.
  const std::vector<Case> cases = {
      {"unet=a.b:c.d", convert::Rekey{"unet", "a.b", "c.d"}},
      {"unet=a:b:c", convert::Rekey{"unet", "a", "b:c"}},
      {"=:", convert::Rekey{"", "", ""}},
      {"u=a:b=c", convert::Rekey{"u", "a", "b=c"}},
      {"unet:a=b", std::nullopt},
      {"unet", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = convert::parse_rekey(c.text);
    if (c.expected) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->component, c.expected->component);
      EXPECT_EQ(r->from, c.expected->from);
      EXPECT_EQ(r->to, c.expected->to);
    } else {
      expect_refusal(r, Code::MISSING_FIELD, fmt::format("rekey \"{}\": expected component=from:to", c.text));
    }
  }
}

TEST(CarrierBytes, SumOfTheRuns) {
  morvelin_core::ingest::carrier::SourceHeader h;
  // The runs are 4 - 0 = 4 and 10 - 4 = 6 bytes, matching 2 and 3 f16 elements.
  h.tensors = {{"a", f16(), {2}, 0, 4}, {"b", f16(), {3}, 4, 10}};
  EXPECT_EQ(morvelin_core::ingest::carrier::declared_bytes(h), 10u);
}

}  // namespace
