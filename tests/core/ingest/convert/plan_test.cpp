// Carrier and component planning over headers at real geometry, against
// the compiled-in encoding specs: plain storage, sibling folding under each
// carrier-role map, ambiguity, torn and scale-free sources, fused seams, H3
// rules and LoRA spellings, inheritance from a stored checkpoint; the
// written header priced from a plan against the header built from it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/registry.hpp"
#include "core/header/header_cbor.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/convert/written.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
namespace convert = morvelin_core::ingest::convert;
namespace registry = morvelin_core::registry;
namespace fill = morvelin_core::fill;
using mvtest::expect_refusal;

struct T {
  std::string key;
  Dtype dtype;
  std::vector<std::uint64_t> shape;
};

// A header as the carrier reader gives it: runs back to back in key order
// (a zero extent, which the reader would refuse, holds no bytes).
carrier::SourceHeader plan_header(std::vector<T> list, std::uint64_t header_len = 1000) {
  std::sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.key < b.key; });
  carrier::SourceHeader h;
  std::uint64_t at = 0;
  for (T& t : list) {
    const std::uint64_t n = morvelin_core::dtype::checked_bytes(t.key, t.shape, t.dtype).value_or(0);
    h.tensors.push_back(carrier::SourceTensor{std::move(t.key), t.dtype, std::move(t.shape), at, at + n});
    at += n;
  }
  h.header_len = header_len;
  h.data_start = header_len + 8;
  h.data_end = h.data_start + at;
  return h;
}

// Every compiled-in seed under its alias, in registry order.
std::vector<convert::Encoding> plan_platform() {
  std::vector<convert::Encoding> out;
  for (auto& s : registry::seeds()) out.push_back({std::string(s.alias), s.spec});
  return out;
}

std::string id_of(std::string_view alias, std::size_t variant = 0) {
  for (auto& s : registry::seeds())
    if (s.alias == alias && variant-- == 0) return s.spec.object_id();
  return {};
}

morvelin_core::err::Result<convert::Plan> plan_one(std::string_view converter, const carrier::SourceHeader& h,
                                                   std::string_view target,
                                                   const std::vector<convert::Encoding>& encodings = plan_platform()) {
  const convert::Converter& row = **convert::converter(converter);
  const std::vector<convert::Source> sources = {convert::CarrierSource{"unet", &h, 3}};
  auto t = convert::Target::parse(target);
  if (!t) return std::unexpected(t.error());
  return convert::plan(row, sources, *t, encodings, {});
}

convert::Op expect_op(const convert::Plan& p, std::string_view key) {
  for (const convert::Op& op : p.ops)
    if (op.key == key) return op;
  ADD_FAILURE() << "no op " << key;
  return {};
}

TEST(PlanCarrier, PlainStorageDropsMarkersAndStreamsEveryTensor) {
  const auto h = plan_header({{"a.weight", Dtype::BF16, {5376, 5376}},
                         {"a.comfy_quant", Dtype::U8, {16}},
                         {"b.bias", Dtype::F32, {5376}}});
  auto p = plan_one("diffusers.identity/1", h, "unet=plain/1");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->movement, "identity");
  EXPECT_EQ(p->dropped, std::vector<std::string>{"a.comfy_quant"});
  EXPECT_EQ(p->header_bytes, 1000u);
  ASSERT_EQ(p->ops.size(), 2u);
  const convert::Op& op = p->ops[0];
  EXPECT_EQ(op.encoding, "plain/1");
  EXPECT_EQ(op.spec, id_of("plain/1"));
  EXPECT_EQ(op.kind, convert::OpKind::Recontain);
  EXPECT_EQ(op.roles, (std::vector<convert::RolePlan>{
                          {"value", {5376, 5376}, convert::Stream{"a.weight", 3}, Dtype::BF16}}));
}

TEST(PlanCarrier, SiblingsFoldUnderEachCarrierRoleMap) {
  struct Case {
    std::string alias;
    std::size_t variant;
    std::vector<T> siblings;
    std::vector<std::string> roles;  // the op's parts, in spec role order
  };
  const std::vector<Case> cases = {
      {"fp8-rowwise/1", 0, {{"m.weight_scale", Dtype::F32, {7168}}}, {"data", "scale"}},
      {"fp8-scaled-scalar/1", 0,
       {{"m.weight_scale", Dtype::F32, {}}, {"m.input_scale", Dtype::F32, {}}},
       {"data", "input_scale", "weight_scale"}},
      {"mxfp8/1", 0, {{"m.weight_scale", Dtype::U8, {7168, 168}}}, {"data", "scale"}},
      {"nvfp4-w4a4/1", 0,
       {{"m.weight_scale", Dtype::F8E4M3FN, {7168, 336}}, {"m.weight_scale_2", Dtype::F32, {}}},
       {"weight", "weight_scale", "weight_scale_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    const bool nvfp4 = c.alias == "nvfp4-w4a4/1";
    std::vector<T> list = {{"m.weight", nvfp4 ? Dtype::U8 : Dtype::F8E4M3FN, {7168, nvfp4 ? 2688u : 5376u}},
                           {"n.weight", Dtype::BF16, {5376}}};
    list.insert(list.end(), c.siblings.begin(), c.siblings.end());
    const auto h = plan_header(list);
    auto p = plan_one("diffusers.identity/1", h, "unet=" + c.alias);
    ASSERT_TRUE(p) << p.error().text();
    const convert::Op op = expect_op(*p, "m.weight");
    EXPECT_EQ(op.encoding, c.alias);
    EXPECT_EQ(op.spec, id_of(c.alias, c.variant));
    EXPECT_EQ(op.shape, (std::vector<std::uint64_t>{7168, 5376}));
    EXPECT_EQ(op.dtype, Dtype::BF16);  // the base float, read from the unencoded tensor
    std::vector<std::string> roles;
    for (const auto& r : op.roles) roles.push_back(r.role);
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(p->folded.size(), c.siblings.size());
    EXPECT_EQ(expect_op(*p, "n.weight").encoding, "plain/1");
  }
}

TEST(PlanCarrier, OpsOutliveTheHeaderTheirPlanAndEveryMoveOfIt) {
  struct Case {
    std::string converter;
    std::string target;
    std::vector<T> tensors;
    std::string key;                  // the op looked at
    std::vector<std::uint64_t> shape;  // its logical shape
    std::vector<std::string> sources;  // its roles' carrier keys
  };
  const std::vector<Case> cases = {
      {"diffusers.identity/1", "unet=fp8-rowwise/1",
       {{"transformer.blocks.0.proj.weight", Dtype::F8E4M3FN, {8, 4}},
        {"transformer.blocks.0.proj.weight_scale", Dtype::F32, {8}},
        {"transformer.blocks.0.norm.weight", Dtype::BF16, {4}}},
       "transformer.blocks.0.proj.weight",
       {8, 4},
       {"transformer.blocks.0.proj.weight", "transformer.blocks.0.proj.weight_scale"}},
      {"diffusers.identity/1", "unet=fp8-rowwise/1",
       {{"transformer.blocks.0.proj.weight", Dtype::F8E4M3FN, {8, 4}},
        {"transformer.blocks.0.proj.weight_scale", Dtype::F32, {8}},
        {"transformer.blocks.0.norm.weight", Dtype::BF16, {4}}},
       "transformer.blocks.0.norm.weight",
       {4},
       {"transformer.blocks.0.norm.weight"}},
      {"h3.native/2", "unet=plain/1",
       {{"blocks.0.attn.out_proj.weight", Dtype::BF16, {4, 4, 2, 2, 3, 2}}},
       "transformer_blocks.0.attn.to_out.0.weight",
       {4, 4, 2, 2, 3, 2},
       {"blocks.0.attn.out_proj.weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    convert::Op kept;
    {
      std::optional<convert::Plan> moved;
      {
        const auto h = std::make_unique<carrier::SourceHeader>(plan_header(c.tensors));
        auto p = plan_one(c.converter, *h, c.target);
        ASSERT_TRUE(p) << p.error().text();
        convert::Plan first = std::move(*p);
        moved.emplace(std::move(first));
      }  // the header, the planning result and the first owner are gone
      kept = expect_op(*moved, c.key);
    }  // and so is the last owner of the plan
    EXPECT_EQ(kept.key.view(), c.key);
    EXPECT_EQ(kept.shape, c.shape);
    std::vector<std::string> sources;
    for (const convert::RolePlan& r : kept.roles) sources.push_back(std::get<convert::Stream>(r.bytes).key.str());
    EXPECT_EQ(sources, c.sources);
  }
}

TEST(PlanCarrier, RefusalsOfTheEncodingFit) {
  const auto scaled = plan_header({{"m.weight", Dtype::F8E4M3FN, {7168, 5376}},
                              {"m.weight_scale", Dtype::F32, {7168}},
                              {"n.weight", Dtype::BF16, {5376}}});
  const auto inv = plan_header({{"m.weight", Dtype::F8E4M3FN, {7168, 5376}}, {"m.weight_scale_inv", Dtype::F32, {7168}}});
  const auto torn = plan_header({{"m.weight", Dtype::F8E4M3FN, {7168, 5376}},
                            {"m.weight_scale", Dtype::F32, {7168}},
                            {"o.weight", Dtype::F8E4M3FN, {7168, 5376}},
                            {"n.weight", Dtype::BF16, {5376}}});
  const auto scale_free = plan_header({{"o.weight", Dtype::F8E4M3FN, {7168, 5376}}, {"n.weight", Dtype::BF16, {5376}}});
  const auto all_plain = plan_header({{"a.weight", Dtype::BF16, {4, 4}}, {"b.weight", Dtype::BF16, {4}}});
  const auto tie = plan_header({{"m.weight", Dtype::F8E4M3FN, {8, 4}},
                           {"m.weight_scale", Dtype::F32, {8}},
                           {"a.weight", Dtype::BF16, {4}},
                           {"b.weight", Dtype::F16, {4}}});
  const auto orphan = plan_header({{"m.weight_scale", Dtype::F32, {8}}});
  const std::string tail =
      " Selection is per TENSOR and reads the siblings PRESENT \u2014 a partial role set is a TORN source and a "
      "surplus one is an encoding fact the target has no room for; neither is guessed past, and the remedy derives "
      "from the target's contract, never from what happened to be observed.";
  struct Case {
    const char* name;
    const carrier::SourceHeader* h;
    std::string target;
    Code code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain target, scaled weight", &scaled, "unet=plain/1", Code::DOUBLE_ENCODE,
       "m.weight: the carrier supplies roles [\".weight_scale\"] for this tensor and no candidate of target plain/1 "
       "takes exactly those. Tried: nothing \u2014 plain/1 declares no encoded variant." + tail},
      {"unmapped sibling", &inv, "unet=fp8-rowwise/1", Code::DOUBLE_ENCODE,
       "m.weight: the carrier supplies roles [\".weight_scale_inv\"] for this tensor and no candidate of target "
       "fp8-rowwise/1 takes exactly those. Tried: fp8-rowwise/1 (no role for a .weight_scale_inv sibling); "
       "fp8-rowwise/1 (no role for a .weight_scale_inv sibling)." + tail},
      {"torn", &torn, "unet=fp8-rowwise/1", Code::MISSING_COMPANION_ROLE,
       "o.weight: an encoded f8_e4m3fn weight with no [\"scale\"] sibling, in a component where other tensors have "
       "theirs. That is a TORN source, not scale-free storage \u2014 the bytes exist and their scale does not."},
      {"scale-free", &scale_free, "unet=fp8-rowwise/1", Code::REMEDY_FROM_TARGET,
       "o.weight: scale-free f8_e4m3fn storage offered under target fp8-rowwise/1, which requires [\"scale\"]. The "
       "absence of scales is the identity, not an omission \u2014 producing them is the priced PRODUCIBLE quantize "
       "job."},
      {"nothing encoded", &all_plain, "unet=fp8-rowwise/1", Code::REMEDY_FROM_TARGET,
       "unet: target fp8-rowwise/1 requires roles [\"scale\"] and not one of the 2 tensors in this component carries "
       "them. Nothing here is convertible INTO fp8-rowwise/1 \u2014 that is a quantization, and it runs as the priced "
       "PRODUCIBLE job over the plain source. A border cast would give every name, dtype and shape correct and every "
       "number wrong, with nothing raised."},
      {"no base float", &tie, "unet=fp8-rowwise/1", Code::DTYPE_UNKNOWN,
       "m.weight: target fp8-rowwise/1 stores f8_e4m3fn carrier bytes, so the logical dtype is                          "
       "not in the file \u2014 and this carrier holds no unencoded float weight                          to read it "
       "from. The logical type is homeless; an explicit profile                          must state it."},
      {"sibling without base", &orphan, "unet=plain/1", Code::MISSING_COMPANION_ROLE,
       "m.weight_scale: a weight_scale role whose base tensor \"m\".weight is absent"},
      {"alias outside the platform", &all_plain, "unet=plain/1,unet=int4/1", Code::UNKNOWN_ENCODING,
       "unet: target encoding \"int4/1\" is not a platform alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(plan_one("diffusers.identity/1", *c.h, c.target), c.code, c.text);
  }
}

TEST(PlanCarrier, TwoSpecsAdmittingTheSameBytesAreAmbiguous) {
  // A platform listing one encoding twice under two aliases, physically
  // distinct only by a vectors reference: a registry defect.
  auto encodings = plan_platform();
  convert::Encoding twin = encodings[1];
  twin.alias = "mxfp8/1";
  twin.spec.vectors.reset();
  encodings.push_back(twin);
  const auto h = plan_header({{"m.weight", Dtype::F8E4M3FN, {7168, 5376}},
                         {"m.weight_scale", Dtype::F32, {7168}},
                         {"n.weight", Dtype::BF16, {5376}}});
  expect_refusal(plan_one("diffusers.identity/1", h, "unet=fp8-rowwise/1,unet=mxfp8/1", encodings),
                 Code::AMBIGUOUS_CLASSIFICATION,
                 fmt::format("m.weight: roles [\".weight_scale\"] fit 2 physically distinct specs of [\"fp8-rowwise/1\", "
                             "\"mxfp8/1\"] \u2014 [\"{}\", \"{}\"]. Two specs that admit the same bytes is a REGISTRY "
                             "defect, not a tiebreak.",
                             encodings[1].spec.object_id().substr(7, 12), twin.spec.object_id().substr(7, 12)));
}

TEST(PlanCarrier, H3NativeCutsTheFusedProjectionOnHeadGroups) {
  const auto h = plan_header({{"blocks.7.attn.qkv_proj.weight", Dtype::BF16, {21504, 5376}},
                         {"blocks.7.attn.q_norm.weight", Dtype::BF16, {128}},
                         {"blocks.7.mlp.fc1.weight", Dtype::BF16, {28672, 5376}},
                         {"blocks.7.mlp.fc2.weight", Dtype::BF16, {5376, 14336}},
                         {"final_layer.norm.weight", Dtype::BF16, {5376}}});
  auto p = plan_one("h3.native/2", h, "unet=plain/1");
  ASSERT_TRUE(p) << p.error().text();
  const char* members[] = {"to_q", "to_k", "to_v"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    const convert::Op op = expect_op(*p, fmt::format("transformer_blocks.7.attn.{}.weight", members[i]));
    EXPECT_EQ(op.kind, convert::OpKind::Permute);
    EXPECT_EQ(op.shape, (std::vector<std::uint64_t>{7168, 5376}));
    EXPECT_EQ(op.roles.at(0).bytes,
              (convert::Bytes{convert::Permute{"blocks.7.attn.qkv_proj.weight",
                                               fill::Xform::Split{i, 56, {1, 1, 1}, 128u * 5376 * 2}, 3}}));
  }
  const convert::Op fc1 = expect_op(*p, "transformer_blocks.7.ff.net.0.proj.weight");
  EXPECT_EQ(fc1.kind, convert::OpKind::Permute);
  EXPECT_EQ(fc1.roles.at(0).bytes,
            (convert::Bytes{convert::Permute{"blocks.7.mlp.fc1.weight", fill::Xform::SwapHalves{28672u * 5376}, 3}}));
  EXPECT_EQ(expect_op(*p, "norm_out.norm.weight").kind, convert::OpKind::Rekey);
  EXPECT_EQ(expect_op(*p, "transformer_blocks.7.attn.norm_q.weight").kind, convert::OpKind::Rekey);

  const auto bias = plan_header({{"blocks.7.attn.qkv_proj.bias", Dtype::BF16, {21504}}});
  expect_refusal(plan_one("h3.native/2", bias, "unet=plain/1"), Code::SEAM_UNBANKED,
                 "blocks.7.attn.qkv_proj.bias: a fused attention projection, and h3.native/2 banks no seam for it. Its "
                 "reviewed seams are [\".attn.qkv_proj.weight\"]. A permutation converter does not carry a fused key "
                 "through \u2014 the head geometry of THIS module family has never been measured, and guessing it is "
                 "the ~90% numerical error that does not crash.");
  const auto scaled = plan_header({{"blocks.7.attn.qkv_proj.weight", Dtype::F8E4M3FN, {21504, 5376}},
                              {"blocks.7.attn.qkv_proj.weight_scale", Dtype::F32, {21504}}});
  expect_refusal(plan_one("h3.native/2", scaled, "unet=fp8-rowwise/1"), Code::SEAM_UNBANKED,
                 "blocks.7.attn.qkv_proj.weight: a fused attention key carrying encoding roles [\".weight_scale\"]. "
                 "The banked seam cuts the DATA role on whole head groups; where the same cut lands on a companion "
                 "scale is banked for no artifact that exists, and splitting a weight while leaving its scale whole is "
                 "the silent-wrong-numbers class exactly. The remedy derives from the target: the priced job over the "
                 "plain source.");
  // An identity converter stores a fused key as it is.
  const auto fused = plan_header({{"x.attn.to_qkv.weight", Dtype::BF16, {96, 32}}});
  auto id = plan_one("diffusers.identity/1", fused, "unet=plain/1");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->ops.at(0).key, "x.attn.to_qkv.weight");
  EXPECT_EQ(id->ops.at(0).kind, convert::OpKind::Recontain);
}

// Trainer and Kohya spellings of block 7's fused attention factors.
std::vector<T> lora(bool kohya, std::string block = "7") {
  const std::string stem = kohya ? "lora_unet_blocks_" + block + "_attn_qkv_proj" : "diffusion_model.blocks." + block + ".attn.qkv_proj";
  return {{stem + (kohya ? ".lora_down.weight" : ".lora_A.weight"), Dtype::BF16, {16, 5376}},
          {stem + (kohya ? ".lora_up.weight" : ".lora_B.weight"), Dtype::BF16, {21504, 16}},
          {stem + ".alpha", Dtype::BF16, {}}};
}

TEST(PlanLora, TrainerAndKohyaKeysPlanAlike) {
  for (bool kohya : {false, true}) {
    SCOPED_TRACE(kohya ? "kohya" : "trainer");
    const auto h = plan_header(lora(kohya));
    auto p = plan_one("h3.lora/2", h, "unet=plain/1");
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->ops.size(), 9u);
    const char* members[] = {"to_q", "to_k", "to_v"};
    for (std::uint8_t i = 0; i < 3; ++i) {
      const std::string path = fmt::format("transformer_blocks.7.attn.{}", members[i]);
      EXPECT_EQ(p->ops[3 * i].key, path + ".lora_A.weight");
      EXPECT_EQ(p->ops[3 * i].kind, convert::OpKind::Rekey);
      const convert::Op& b = p->ops[3 * i + 1];
      EXPECT_EQ(b.key, path + ".lora_B.weight");
      EXPECT_EQ(b.shape, (std::vector<std::uint64_t>{7168, 16}));
      const auto* permute = std::get_if<convert::Permute>(&b.roles.at(0).bytes);
      ASSERT_TRUE(permute);
      EXPECT_EQ(permute->xform, (fill::Xform{fill::Xform::Split{i, 1, {1, 1, 1}, 7168u * 16 * 2}}));
      EXPECT_EQ(p->ops[3 * i + 2].key, path + ".alpha");
      EXPECT_TRUE(p->ops[3 * i + 2].shape.empty());
    }
  }
  auto both = lora(false);
  auto kohya = lora(true);
  both.push_back(kohya[0]);
  const auto h = plan_header(both);
  expect_refusal(plan_one("h3.lora/2", h, "unet=plain/1"), Code::DUPLICATE_KEY,
                 "duplicate H3 LoRA factor for lora_unet_blocks_7_attn_qkv_proj.lora_down.weight");
}

TEST(PlanLora, GeometryRefusals) {
  struct Case {
    std::vector<T> tensors;
    Code code;
    std::string text;
  };
  auto with = [](std::string block) { return lora(false, block); };
  auto a_b = [](std::uint64_t rank, Dtype b_dtype) {
    return std::vector<T>{{"diffusion_model.blocks.3.mlp.fc2.lora_A.weight", Dtype::BF16, {rank, 14336}},
                          {"diffusion_model.blocks.3.mlp.fc2.lora_B.weight", b_dtype, {5376, rank}}};
  };
  auto alpha = a_b(4, Dtype::BF16);
  alpha.push_back({"diffusion_model.blocks.3.mlp.fc2.alpha", Dtype::BF16, {1}});
  const std::vector<Case> cases = {
      {with("50"), Code::SHAPE_MISMATCH, "H3 block outside the reviewed geometry: blocks.50.attn.qkv_proj"},
      {with("07"), Code::SHAPE_MISMATCH, "H3 block outside the reviewed geometry: blocks.07.attn.qkv_proj"},
      {with("+7"), Code::SHAPE_MISMATCH, "H3 block outside the reviewed geometry: blocks.+7.attn.qkv_proj"},
      {a_b(0, Dtype::BF16), Code::SHAPE_MISMATCH,
       "blocks.3.mlp.fc2: LoRA A/B must be [rank,14336] and [5376,rank] in one dtype"},
      {a_b(4, Dtype::F16), Code::SHAPE_MISMATCH,
       "blocks.3.mlp.fc2: LoRA A/B must be [rank,14336] and [5376,rank] in one dtype"},
      {alpha, Code::SHAPE_MISMATCH, "blocks.3.mlp.fc2: alpha must be a scalar"},
      {{{"diffusion_model.blocks.3.mlp.fc2.lora_A.weight", Dtype::F64, {4, 14336}}}, Code::DTYPE_MISMATCH,
       "diffusion_model.blocks.3.mlp.fc2.lora_A.weight: H3 LoRA factors must be floating point"},
      {{{"diffusion_model.blocks.3.mlp.fc2.lora_A.weight", Dtype::BF16, {4, 14336}}}, Code::MISSING_COMPANION_ROLE,
       "blocks.3.mlp.fc2: both LoRA A and B are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto h = plan_header(c.tensors);
    expect_refusal(plan_one("h3.lora/2", h, "unet=plain/1"), c.code, c.text);
  }
  for (const char* ok : {"49"}) {
    const auto h = plan_header(with(ok));
    EXPECT_TRUE(plan_one("h3.lora/2", h, "unet=plain/1"));
  }
  const auto refiner = plan_header({{"diffusion_model.token_refiner.blocks.1.mlp.fc1.lora_A.weight", Dtype::BF16, {4, 5376}},
                               {"diffusion_model.token_refiner.blocks.1.mlp.fc1.lora_B.weight", Dtype::BF16, {28672, 4}}});
  auto r = plan_one("h3.lora/2", refiner, "unet=plain/1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ops.at(1).key, "token_refiner.refiner_blocks.1.ff.net.0.proj.lora_B.weight");
  EXPECT_EQ(std::get<convert::Permute>(r->ops.at(1).roles.at(0).bytes).xform,
            (fill::Xform{fill::Xform::SwapHalves{28672u * 4}}));
}

TEST(PlanComponents, DriverRefusalsComeInTheirOrder) {
  const auto h = plan_header({{"a.weight", Dtype::BF16, {4}}});
  convert::Converter value = **convert::converter("identity/1");
  value.movement = convert::Movement::Value;
  const std::vector<convert::Source> one = {convert::CarrierSource{"unet", &h, 0}};
  const auto target = *convert::Target::parse("unet=plain/1");
  expect_refusal(convert::plan(value, one, target, {}, {}), Code::PLACEMENT_UNFIT,
                 "identity/1: value-moving converters do not run at the ingest border. The priced PRODUCIBLE job "
                 "surface owns quantization and encoder truncation \u2014 one job surface at both sites, never an "
                 "ingest-only scheduler.");
  const convert::Converter& id = **convert::converter("identity/1");
  auto no_plain = plan_platform();
  no_plain.erase(no_plain.begin());
  expect_refusal(convert::plan(id, {}, target, no_plain, {}), Code::UNKNOWN_ENCODING,
                 "plain/1 must be in the resolved spec set: a real component is mixed, and its unencoded tensors are "
                 "plain storage");
  expect_refusal(convert::plan(id, {}, target, plan_platform(), {}), Code::MISSING_TENSOR, "the plan produces no tensor");
  expect_refusal(convert::plan(id, one, *convert::Target::parse("vae=plain/1"), plan_platform(), {}), Code::MISSING_FIELD,
                 "the target names no encoding for component \"unet\" \u2014 targets are component-granular and a "
                 "missing component is never defaulted");
  expect_refusal(convert::plan(id, one, *convert::Target::parse("unet=fp8-rowwise/1"), plan_platform(), {}),
                 Code::UNKNOWN_ENCODING, "identity/1 stores an unrecognized source in plain/1 only");
}

TEST(PlanComponents, SingleFileComponentsByLongestPrefix) {
  const auto h = plan_header({{"model.diffusion_model.a.weight", Dtype::F16, {4}},
                         {"first_stage_model.b.weight", Dtype::F16, {4}},
                         {"conditioner.embedders.0.transformer.c.weight", Dtype::F16, {4}},
                         {"other.d", Dtype::F16, {4}}});
  const convert::Converter& sf = **convert::converter("single_file.identity/1");
  auto unet = convert::single_file_component(sf, "unet", h);
  ASSERT_TRUE(unet) << unet.error().text();
  ASSERT_EQ(unet->tensors.size(), 1u);
  EXPECT_EQ(unet->tensors[0].key, "model.diffusion_model.a.weight");
  EXPECT_EQ(unet->unclaimed, 24u);
  EXPECT_EQ(unet->header_len, h.header_len);
  auto p = plan_one("single_file.identity/1", *unet, "unet=plain/1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ops.at(0).key, "a.weight");
  EXPECT_EQ(p->ops.at(0).kind, convert::OpKind::Rekey);
  expect_refusal(convert::single_file_component(sf, "text_encoder_2", h), Code::MISSING_TENSOR,
                 "single-file carrier contains no \"text_encoder_2\" tensors under \"conditioner.embedders.1.model.\"");
  expect_refusal(convert::single_file_component(sf, "transformer", h), Code::MISSING_TENSOR,
                 "single_file.identity/1 defines no reviewed component \"transformer\"");
}

TEST(PlanComponents, InheritsAStoredCheckpointByReference) {
  mvtest::Scratch dir;
  auto store = morvelin_core::store::Store::init(dir / "store");
  ASSERT_TRUE(store) << store.error().text();
  const mvtest::Built built = mvtest::build_checkpoint(*store, false);
  auto stored = morvelin_core::checkpoint::load_header(*store, built.header_ref);
  ASSERT_TRUE(stored) << stored.error().text();
  const convert::Converter& inherit = **convert::converter("vasktensors.inherit/1");
  const std::vector<convert::Source> sources = {convert::StoredSource{"unet", &*stored}};
  const std::vector<convert::Rekey> rekeys = {{"vae", "ed", "x"}, {"unet", "ov", "und"}, {"unet", "o", "z"}};
  // The checkpoint's plain encoding is the platform's here.
  const std::vector<convert::Encoding> encodings = {{"plain/1", mvtest::plain_spec()}};
  auto p = convert::plan(inherit, sources, *convert::Target::parse("unet=plain/1"), encodings, rekeys);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->ops.size(), 3u);
  EXPECT_EQ(p->header_bytes, 0u);
  const auto& tensors = stored->components.at(0).tensors;
  for (std::size_t i = 0; i < 3; ++i) {
    const convert::Op& op = p->ops[i];
    const std::string& key = tensors[i].key;
    EXPECT_EQ(op.key, key == "over" ? "under" : key);
    EXPECT_EQ(op.kind, key == "over" ? convert::OpKind::Rekey : convert::OpKind::Unchanged);
    EXPECT_EQ(op.spec, mvtest::plain_spec().object_id());
    EXPECT_EQ(op.roles.at(0).bytes, (convert::Bytes{convert::Inherit{tensors[i].tensor.parts.at(0).part}}));
  }
}

TEST(PlanComponents, AnEncodedStoredTensorIsNotReencodedAtTheBorder) {
  morvelin_core::header::Header stored;
  morvelin_core::header::Component unet;
  unet.name = "unet";
  morvelin_core::header::KeyedTensor kt;
  kt.key = "m.weight";
  kt.tensor.dtype = Dtype::BF16;
  kt.tensor.shape = {4, 4};
  kt.tensor.encoding = id_of("fp8-rowwise/1");
  // The parts a stored header holds for it (a plan is refused a header it could not write).
  using morvelin_core::header::Body;
  kt.tensor.parts = {{"data", {Dtype::F8E4M3FN, {4, 4}, Body{Body::Inline{std::vector<std::uint8_t>(16)}}}},
                     {"scale", {Dtype::F32, {4}, Body{Body::Inline{std::vector<std::uint8_t>(16)}}}}};
  unet.tensors.push_back(kt);
  stored.components.push_back(unet);
  const std::vector<convert::Source> sources = {convert::StoredSource{"unet", &stored}};
  const convert::Converter& inherit = **convert::converter("vasktensors.inherit/1");
  expect_refusal(convert::plan(inherit, sources, *convert::Target::parse("unet=plain/1"), plan_platform(), {}),
                 Code::DOUBLE_ENCODE,
                 fmt::format("unet/m.weight: already encoded under {} and the target asks for plain/1 ([\"{}\"]) \u2014 "
                             "re-encoding already-encoded bytes needs the priced job, not the border",
                             id_of("fp8-rowwise/1"), id_of("plain/1").substr(7, 12)));
  auto p = convert::plan(inherit, sources, *convert::Target::parse("unet=fp8-rowwise/1"), plan_platform(), {});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->ops.at(0).encoding, "fp8-rowwise/1");
  EXPECT_EQ(p->ops.at(0).kind, convert::OpKind::Unchanged);
}


// The header a run of the plan writes, built as planning builds it when the
// count cannot vouch for a plan: stand-in parts, the run's assembler, the
// header's encoder.
std::uint64_t built_header_size(const convert::Plan& p, std::span<const morvelin_core::spec::EncodingSpec> specs,
                                std::span<const morvelin_core::header::Config> configs) {
  const convert::PartsOf stand_ins =
      [](const convert::Op& op) -> morvelin_core::err::Result<std::vector<morvelin_core::header::RolePart>> {
    std::vector<morvelin_core::header::RolePart> parts;
    for (const convert::RolePlan& role : op.roles) parts.push_back({role.role, MV_TRY(convert::stand_in(op, role))});
    return parts;
  };
  auto assembled = convert::assemble(p, specs, configs, stand_ins);
  if (!assembled) return ADD_FAILURE() << assembled.error().text(), 0;
  // Every model here meets every rule, so the count must vouch for it.
  if (auto valid = assembled->header.validate(); !valid) return ADD_FAILURE() << valid.error().text(), 0;
  auto bytes = morvelin_core::cbor::encode_header_unvalidated(assembled->header);
  if (!bytes) return ADD_FAILURE() << bytes.error().text(), 0;
  return bytes->size();
}

std::string key_of(std::size_t length, char fill) { return std::string(length - 1, fill) + "k"; }

TEST(PlanPricing, TheCountedHeaderSizeIsTheBuiltHeadersSize) {
  using morvelin_core::header::Body;
  constexpr std::uint64_t MiB64 = 64 << 20;
  // A stored checkpoint to inherit from: an encoded tensor of inline parts
  // and a plain one of two segments, the second shorter.
  morvelin_core::header::Header stored;
  {
    morvelin_core::header::Component te{"te", {}};
    morvelin_core::header::KeyedTensor m{"m.weight", {Dtype::BF16, {4, 4}, id_of("fp8-rowwise/1"), {}}};
    m.tensor.parts = {{"data", {Dtype::F8E4M3FN, {4, 4}, Body{Body::Inline{std::vector<std::uint8_t>(16)}}}},
                      {"scale", {Dtype::F32, {4}, Body{Body::Inline{std::vector<std::uint8_t>(16)}}}}};
    morvelin_core::header::KeyedTensor p{"p.weight", {Dtype::U8, {MiB64 + 300}, id_of("plain/1"), {}}};
    p.tensor.parts = {{"value", {Dtype::U8, {MiB64 + 300}, Body{Body::Segments{{{std::string(64, 'a'), MiB64},
                                                                                 {std::string(64, 'b'), 300}}}}}}};
    te.tensors = {m, p};
    stored.components.push_back(te);
  }
  // Texts and extents at each width of their heads (1, 2, 3, 5 bytes),
  // inline parts to the inline limit and segmented ones past it, the last
  // segment shorter, components of 1, 30 and 300 tensors.
  const auto edges = plan_header({{key_of(23, 'a'), Dtype::U8, {256}},
                                  {key_of(24, 'b'), Dtype::U8, {257}},
                                  {key_of(255, 'c'), Dtype::U8, {MiB64 + 1}},
                                  {key_of(256, 'd'), Dtype::F32, {1u << 20, 1u << 12}},
                                  {key_of(2000, 'e'), Dtype::BF16, {23, 24, 255, 256}},
                                  {"f.weight", Dtype::U8, {65'535, 65'536}},
                                  {"g.weight", Dtype::U8, {std::uint64_t{1} << 32}},
                                  {"h.weight", Dtype::Bool, {3}}});
  std::vector<T> thirty, three_hundred;
  for (int i = 0; i < 30; ++i) thirty.push_back({fmt::format("t{:02}.weight", i), Dtype::F16, {64, 64}});
  for (int i = 0; i < 300; ++i) three_hundred.push_back({fmt::format("s{:03}.bias", i), Dtype::F32, {1}});
  // An encoded tensor (two parts, a second encoding cited) among plain ones.
  thirty.push_back({"m.weight", Dtype::F8E4M3FN, {7168, 5376}});
  thirty.push_back({"m.weight_scale", Dtype::F32, {7168}});
  const auto encoded = plan_header(thirty);
  const auto many = plan_header(three_hundred);
  const auto one = plan_header({{"a", Dtype::U8, {1}}});

  const std::vector<morvelin_core::header::Config> none;
  const std::vector<morvelin_core::header::Config> given = {{"model", R"({"a":1,"b":[true,null]})"},
                                                            {"zz", R"({"pipe":"x"})"}};
  struct Case {
    std::string name;
    std::string converter;
    std::vector<convert::Source> sources;
    std::string target;
    const std::vector<morvelin_core::header::Config>* configs;
  };
  const std::vector<Case> cases = {
      {"one inline byte, the normalization config", "identity/1", {convert::CarrierSource{"unet", &one, 0}},
       "unet=plain/1", &none},
      {"with the run's configs besides", "identity/1", {convert::CarrierSource{"unet", &one, 0}}, "unet=plain/1",
       &given},
      {"every head width", "diffusers.identity/1", {convert::CarrierSource{"unet", &edges, 0}}, "unet=plain/1", &none},
      {"two encodings, three components", "diffusers.identity/1",
       {convert::CarrierSource{"unet", &encoded, 0}, convert::CarrierSource{"vae", &many, 1},
        convert::CarrierSource{key_of(128, 'n'), &one, 2}},
       "unet=fp8-rowwise/1,vae=plain/1," + key_of(128, 'n') + "=plain/1", &given},
      {"inherited parts", "vasktensors.inherit/1", {convert::StoredSource{"te", &stored}}, "te=fp8-rowwise/1", &none},
  };
  const std::vector<convert::Encoding> platform = plan_platform();
  std::vector<morvelin_core::spec::EncodingSpec> specs;
  for (const convert::Encoding& e : platform) specs.push_back(e.spec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = convert::plan(**convert::converter(c.converter), c.sources, *convert::Target::parse(c.target), platform,
                           {});
    ASSERT_TRUE(p) << p.error().text();
    const std::uint64_t built = built_header_size(*p, specs, *c.configs);
    EXPECT_EQ(convert::counted_header_size(*p, specs, *c.configs), std::optional<std::uint64_t>(built));
  }
}

}  // namespace
