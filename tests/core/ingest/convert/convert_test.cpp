// The reviewed converter table, targets, rejections, the reviewed rename and
// geometry rules, construction order, normalization and golden checks.
#include "core/ingest/convert/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/ingest/source/golden.hpp"
#include "tests/support/refusals.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace err = morvelin_core::err;
namespace carrier = morvelin_core::ingest::carrier;
namespace convert = morvelin_core::ingest::convert;
namespace source = morvelin_core::ingest::source;
namespace fill = morvelin_core::fill;
using mvtest::expect_refusal;

TEST(Converters, LookupIsExactAndTheRefusalNamesTheSet) {
  ASSERT_EQ(convert::converters().size(), 8u);
  auto id = convert::converter("identity/1");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->source_dialect, "safetensors");
  EXPECT_EQ(convert::movement_name((*id)->movement), "identity");
  const std::string set =
      "[\"diffusers.identity/1\", \"single_file.identity/1\", \"vasktensors.inherit/1\", \"h3.lora/2\", "
      "\"h3.native/2\", \"identity/1\", \"sdxl.single_file/1-diffusers0.40.0-transformers5.16.1\", "
      "\"anima.single_file/1-diffusers0.40.0-transformers5.16.1\"]";
  for (const char* bad : {"identity/1 ", "Identity/1"})
    expect_refusal(convert::converter(bad), Code::UNKNOWN_FIELD,
                   fmt::format("converter {} is not one of the reviewed set {}", morvelin_core::err::quote(bad), set));
  // Only the two route-table converters carry a lane.
  for (const convert::Converter& c : convert::converters())
    EXPECT_EQ(c.stored_dtype.has_value(), c.name.starts_with("sdxl.") || c.name.starts_with("anima.")) << c.name;
}

TEST(Targets, ParseAndAllowed) {
  auto t = convert::Target::parse("unet=plain/1,,unet=fp8-rowwise/1,");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->pairs.size(), 2u);
  EXPECT_EQ(t->allowed("unet")->text(), "[\"plain/1\", \"fp8-rowwise/1\"]");
  auto twice = convert::Target::parse("vae=plain/1,vae=plain/1");
  EXPECT_EQ(twice->allowed("vae")->text(), "plain/1");
  auto eqs = convert::Target::parse("a=b=c, x=y");
  EXPECT_EQ(eqs->allowed("a")->text(), "b=c");
  expect_refusal(eqs->allowed("x"), Code::MISSING_FIELD,
                 "the target names no encoding for component \"x\" \u2014 targets are component-granular and a "
                 "missing component is never defaulted");
  EXPECT_EQ(eqs->allowed(" x")->text(), "y");
  for (const char* empty : {"", ","}) expect_refusal(convert::Target::parse(empty), Code::MISSING_FIELD, "target names no component");
  expect_refusal(convert::Target::parse("vae=plain/1,unet"), Code::MISSING_FIELD,
                 "target \"unet\": expected component=encoding_alias");
}

TEST(Rejects, CodeForAndTexts) {
  using R = convert::Reject;
  struct Case {
    std::vector<R> rejects;
    Code code;
  };
  const std::vector<Case> cases = {
      {{R{R::Roles{{}, {"scale"}}}}, Code::MISSING_COMPANION_ROLE},
      {{R{R::Roles{{"scale"}, {}}}}, Code::DOUBLE_ENCODE},
      {{R{R::Roles{{"scale", "x"}, {"scale"}}}}, Code::DOUBLE_ENCODE},
      {{R{R::Roles{{"x"}, {"scale"}}}, R{R::NoRole{".a"}}}, Code::MISSING_COMPANION_ROLE},
      {{R{R::NoRole{".weight_scale_inv"}}, R{R::Shape{"scale", {1}, {2}}}}, Code::DOUBLE_ENCODE},
      {{R{R::Shape{"scale", {1}, {2}}}, R{R::Rank{2, 3}}}, Code::SHAPE_MISMATCH},
      {{R{R::Rank{2, 3}}}, Code::DTYPE_MISMATCH},
      {{}, Code::DOUBLE_ENCODE},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::pair<std::string, R>> pairs;
    for (const R& r : cases[i].rejects) pairs.emplace_back("a", r);
    EXPECT_EQ(convert::code_for(pairs), cases[i].code) << i;
  }
  EXPECT_EQ((R{R::Rank{2, 3}}.text()), "logical rank 3 != the spec's 2");
  EXPECT_EQ((R{R::Roles{{"scale"}, {"input_scale", "weight_scale"}}}.text()),
            "declares roles [\"input_scale\", \"weight_scale\"], carrier supplies [\"scale\"]");
  EXPECT_EQ((R{R::Shape{"scale", {7168}, {7168, 1}}}.text()),
            "role scale: carrier shape [7168] != the spec's relation [7168, 1]");
  EXPECT_EQ((R{R::CarrierDtype{"data", Dtype::BF16}}.text()), "role data: carrier dtype bf16 outside the spec's set");
}

TEST(ReviewedRules, Rekey) {
  struct Case {
    std::string_view converter, key, want;
  };
  const Case cases[] = {
      {"h3.native/2", "final_layer.norm.weight", "norm_out.norm.weight"},
      {"h3.native/2", "blocks.7.attn.q_norm.weight", "transformer_blocks.7.attn.norm_q.weight"},
      {"h3.native/2", "blocks.3.attn.out_proj.weight", "transformer_blocks.3.attn.to_out.0.weight"},
      {"h3.native/2", "token_refiner.blocks.1.mlp.fc2.weight", "token_refiner.refiner_blocks.1.ff.net.2.weight"},
      {"h3.native/2", "blocksX.mlp.fc2.weight", "blocksX.ff.net.2.weight"},
      {"single_file.identity/1", "first_stage_model.decoder.conv_in.weight", "decoder.conv_in.weight"},
      {"single_file.identity/1", "cond.x", "cond.x"},
      {"diffusers.identity/1", "first_stage_model.decoder.conv_in.weight", "first_stage_model.decoder.conv_in.weight"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert::rekey(c.converter, c.key), c.want) << c.key;
  for (const char* fused : {"a.attn.qkv_proj.weight", "a.attn.to_qkv.bias", "a.attn.qkv.weight"})
    EXPECT_TRUE(convert::is_fused_attention(fused)) << fused;
  EXPECT_FALSE(convert::is_fused_attention("a.attn.qkv_proj.scale_inv"));
}

carrier::SourceHeader tensors(std::vector<std::pair<std::string, std::vector<std::uint64_t>>> list) {
  carrier::SourceHeader h;
  std::uint64_t at = 0;
  for (auto& [key, shape] : list) {
    std::uint64_t n = 2;
    for (auto d : shape) n *= d;
    h.tensors.push_back(carrier::SourceTensor{key, Dtype::BF16, shape, at, at + n});
    at += n;
  }
  return h;
}

TEST(ReviewedRules, H3GeometryReadsTheHeadDimFromTheNorm) {
  const auto h = tensors({{"b.attn.q_norm.weight", {128}}, {"r.attn.q_norm.weight", {}}});
  auto g = convert::h3_geometry(h, "b.attn.qkv_proj.weight", "b.attn.q_norm.weight", 21504, 5376 * 2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->groups, 56u);
  EXPECT_EQ(g->unit, 128u * 5376 * 2);
  expect_refusal(convert::h3_geometry(h, "k", "b.attn.q_norm.weight", 21500, 2), Code::DIVISION_REMAINDER,
                 "k: 21500 rows do not divide into 3 x 128");
  expect_refusal(convert::h3_geometry(h, "k", "r.attn.q_norm.weight", 21504, 2), Code::SHAPE_MISMATCH,
                 "r.attn.q_norm.weight: rank-0 norm carries no head dim");
  expect_refusal(convert::h3_geometry(h, "k", "none", 21504, 2), Code::MISSING_COMPANION_ROLE,
                 "k: no none to read the head dim from. The head count is never a constant here \u2014 a hardcoded 56 "
                 "would silently mis-fuse any future geometry, which is a ~90% numerical error that does not crash.");
}

TEST(ReviewedRules, H3SwigluChecksFc1AgainstFc2) {
  const auto good = tensors({{"m.fc1.weight", {28672, 5376}}, {"m.fc2.weight", {5376, 14336}}, {"m.fc1.bias", {28672}}});
  auto half = convert::h3_swiglu(good, *good.get("m.fc1.weight"));
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, 28672u * 5376);  // half of the bf16 run
  EXPECT_EQ(convert::h3_swiglu(good, *good.get("m.fc1.bias")).value(), 28672u);
  const auto bad = tensors({{"m.fc1.weight", {28672, 5376}}, {"m.fc2.weight", {5376, 14335}}});
  expect_refusal(convert::h3_swiglu(bad, *bad.get("m.fc1.weight")), Code::SHAPE_MISMATCH,
                 "m.fc1.weight: fused MLP must contain equal gate/value row halves matching fc2");
  const auto lone = tensors({{"m.fc1.weight", {4, 2}}});
  expect_refusal(convert::h3_swiglu(lone, *lone.get("m.fc1.weight")), Code::MISSING_COMPANION_ROLE,
                 "m.fc1.weight: output MLP projection is absent");
}

TEST(PlanModel, PermuteSizeBound) {
  EXPECT_TRUE(convert::check_permute_size("k", 536'870'912));
  expect_refusal(convert::check_permute_size("k", 536'870'913), Code::CONVERT_SIZE_CAP,
                 "k: permutation source is 536870913 B, over the declared 536870912 B converter input bound");
}

convert::Plan plan_of(std::vector<convert::Step> steps) {
  convert::Plan p;
  for (auto& [component, key] : steps) {
    convert::Op op;
    op.component = component;
    op.key = key;
    p.ops.push_back(op);
  }
  return p;
}

TEST(PlanModel, ApplyOrder) {
  const std::vector<convert::Step> ops = {{"unet", "a"}, {"unet", "b"}, {"vae", "c"}, {"vae", "d"}, {"te", "e"}};
  auto p = plan_of(ops);
  const std::vector<convert::Step> order = {{"te", "e"}, {"vae", "d"}, {"unet", "a"}, {"vae", "c"}, {"unet", "b"}};
  ASSERT_TRUE(p.apply_order(order));
  EXPECT_TRUE(p.ordered);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(p.ops[i].key, order[i].second);

  struct Case {
    std::vector<convert::Step> ops, order;
    Code code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ops, {}, Code::CONSTRUCTION_ORDER_REQUIRED, "artifact production requires a non-empty construction traversal"},
      {ops, {{"unet", "a"}, {"unet", "a"}}, Code::TRAVERSAL_INCOMPLETE, "construction traversal repeats or invents unet/a"},
      {ops, {{"unet", "z"}}, Code::TRAVERSAL_INCOMPLETE, "construction traversal repeats or invents unet/z"},
      {ops, {{"unet", "b"}}, Code::TRAVERSAL_INCOMPLETE,
       "construction traversal omits 4 tensor(s), first [\"te/e\", \"unet/a\", \"vae/c\"]"},
      {{{"unet", "a"}, {"unet", "a"}}, {{"unet", "a"}}, Code::DUPLICATE_KEY, "converter produced unet/a twice"},
  };
  for (const Case& c : cases) {
    auto q = plan_of(c.ops);
    expect_refusal(q.apply_order(c.order), c.code, c.text);
    EXPECT_FALSE(q.ordered);
  }
}

TEST(Normalization, ConfigsOfTheNormalizingRows) {
  auto raw = convert::normalization_config("identity/1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->first, "normalization");
  EXPECT_EQ(raw->second, R"({"converter":"identity/1","dialect":"safetensors","state":"raw"})");
  auto sdxl = convert::normalization_config("sdxl.single_file/1-diffusers0.40.0-transformers5.16.1");
  ASSERT_TRUE(sdxl);
  EXPECT_EQ(sdxl->second,
            R"({"converter":"sdxl.single_file/1-diffusers0.40.0-transformers5.16.1","dialect":"diffusers",)"
            R"("reference":"hf://stabilityai/stable-diffusion-xl-base-1.0@462165984030d82259a11f4367a4eed129e94a7b",)"
            R"("state":"normalized"})");
  EXPECT_FALSE(convert::normalization_config("h3.native/2"));
  EXPECT_FALSE(convert::normalization_config("nope"));
}

TEST(Golden, CasesBytesAndSuite) {
  EXPECT_TRUE(convert::golden_cases(**convert::converter("diffusers.identity/1")).empty());
  const auto native = convert::golden_cases(**convert::converter("h3.native/2"));
  ASSERT_EQ(native.size(), 4u);
  EXPECT_EQ(native[1].name, "h3-dit-qkv 56 groups x 128 x bf16");
  EXPECT_EQ(convert::in_bytes(native[1].xform), 43'008u);
  EXPECT_EQ(native[1].xform.out_bytes(), 14'336u);

  const auto sixteen = source::golden_bytes("seed", 16);
  const auto eight = source::golden_bytes("seed", 8);
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_TRUE(std::equal(eight.begin(), eight.end(), sixteen.begin()));
  EXPECT_NE(source::golden_bytes("other", 16), sixteen);
  EXPECT_TRUE(source::golden_bytes("seed", 0).empty());

  std::uint64_t total = 0;
  for (const convert::Converter& c : convert::converters()) {
    auto n = source::golden_suite(c);
    ASSERT_TRUE(n) << c.name << ": " << n.error().text();
    total += *n;
  }
  EXPECT_EQ(total, 8u);
}

// The suite stops at the first case that does not reassemble, naming it,
// and never judges the cases after it; a check's own refusal is returned.
TEST(Golden, TheSuiteStopsAtTheFirstCaseThatDoesNotReassemble) {
  const auto cases = convert::golden_cases(**convert::converter("h3.native/2"));
  std::vector<std::string> judged;
  auto judge = [&](bool second_holds, std::optional<err::Refusal> refusal) {
    return [&judged, second_holds, refusal](const convert::GoldenCase& c,
                                            std::span<const std::uint8_t> bytes) -> err::Result<bool> {
      judged.emplace_back(c.name);
      EXPECT_TRUE(std::ranges::equal(bytes, source::golden_bytes(c.name, convert::in_bytes(c.xform))));
      if (judged.size() < 2) return c.xform.reassembles(bytes);
      if (refusal) return std::unexpected(*refusal);
      return second_holds;
    };
  };
  auto n = source::golden_suite("h3.native/2", cases, judge(false, std::nullopt));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), (err::Refusal{err::Code::GOLDEN_MISMATCH,
                                     "h3.native/2: golden case h3-dit-qkv 56 groups x 128 x bf16 does not reassemble"}));
  EXPECT_EQ(judged, (std::vector<std::string>{std::string(cases[0].name), std::string(cases[1].name)}));

  judged.clear();
  const err::Refusal refused{err::Code::BYTE_LENGTH_MISMATCH, "short"};
  EXPECT_EQ(source::golden_suite("h3.native/2", cases, judge(true, refused)).error(), refused);
  EXPECT_EQ(judged.size(), 2u);
}

}  // namespace
