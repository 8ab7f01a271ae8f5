// Route tables: the document reader, the planner over small tables parsed
// from test text, the refusal of a routed converter without a shipped
// table, and a plan carried out on a real single-file carrier whose split,
// transpose and narrowed bytes numpy checks.
#include "core/ingest/convert/routes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/encoding/registry.hpp"
#include "core/ingest/carrier/region.hpp"
#include "core/ingest/execute/narrow.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/refusals.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
namespace convert = morvelin_core::ingest::convert;
namespace routes = morvelin_core::ingest::routes;
namespace narrow = morvelin_core::ingest::narrow;
namespace fill = morvelin_core::fill;
using mvtest::expect_refusal;

constexpr std::string_view kSdxl = "sdxl.single_file/1-diffusers0.40.0-transformers5.16.1";
// The refusal cases below show this converter storing to a bf16 lane, while kSdxl plans onto f16.
// Running both against the same tensors shows that the lane comes from the converter and not from
// the route table.
constexpr std::string_view kAnima = "anima.single_file/1-diffusers0.40.0-transformers5.16.1";

// A small table in the published shape: a fused projection split three
// ways, a transposed projection, a dropped and an optional key, a squeeze.
const std::string kTable = R"({"converter":"sdxl.single_file/1-diffusers0.40.0-transformers5.16.1",
 "reference":"hf://example/model@0",
 "components":[
  {"component":"text_encoder_2","prefix":"conditioner.embedders.1.model.","drop":["logit_scale"],
   "optional":["pos_ids"],
   "routes":[["q_proj.weight","attn.in_proj_weight","split",0,3],
             ["k_proj.weight","attn.in_proj_weight","split",1,3],
             ["v_proj.weight","attn.in_proj_weight","split",2,3],
             ["final_layer_norm.weight","ln_final.weight"],
             ["text_projection.weight","text_projection","transpose"]]},
  {"component":"vae","prefix":"first_stage_model.","drop":[],"optional":[],
   "routes":[["to_q.weight","attn_1.q.weight","squeeze"],["to_q.bias","attn_1.q.bias"]]}]})";

// Parsed once, on first use. The static storage also matters for route(), whose default argument
// is the address of this table, so the reference must stay valid for the whole test run.
const routes::Table& table() {
  static const routes::Table t = [] {
    auto parsed = routes::parse(kTable);
    EXPECT_TRUE(parsed) << parsed.error().text();
    return std::move(*parsed);
  }();
  return t;
}

// A tensor as a test states it, without byte offsets; route_header works those out.
struct RouteTensor {
  std::string key;
  Dtype dtype;
  std::vector<std::uint64_t> shape;
};

// Lays the tensors end to end from offset zero, the way a carrier's data section is packed. The
// f32 text encoder list gives [0,120) for the 6x5 tensor, [120,140) for the vector, [140,144) for
// the scalar and [144,204) for the 3x5 matrix. There is no payload behind this header, so it
// serves planning only.
carrier::SourceHeader route_header(std::vector<RouteTensor> list) {
  carrier::SourceHeader h;
  std::uint64_t at = 0;
  for (RouteTensor& t : list) {
    // The size must be taken before the next statement, which moves the key and shape out of t.
    const std::uint64_t n = morvelin_core::dtype::checked_bytes(t.key, t.shape, t.dtype).value();
    h.tensors.push_back(carrier::SourceTensor{std::move(t.key), t.dtype, std::move(t.shape), at, at + n});
    at += n;
  }
  // An arbitrary length with no file behind it, so that a test can recognise it when the planner
  // copies it into header_bytes.
  h.header_len = 77;
  return h;
}

// The encoding the planner is offered for its ops. The candidate keeps a pointer to the spec, so
// the spec is static too and is declared first. The helper pairs the name plain/1 with the first
// registry seed, which ties it to the seed order.
const convert::Candidate& plain() {
  static const morvelin_core::spec::EncodingSpec spec = morvelin_core::registry::seeds().front().spec;
  static const convert::Candidate c{"plain/1", &spec, convert::SpecId::of(spec.object_id())};
  return c;
}

// Plans one component into a fresh plan and hands back either the plan or the planner's error, so
// tests can compare both. The converter name must be registered, because the lookup is
// dereferenced unchecked. The converter and the table are separate arguments: a test may pair one
// converter with another's layout, or pass a null table for a converter that ships none.
morvelin_core::err::Result<convert::Plan> route(std::string_view converter, std::string_view component,
                                                const carrier::SourceHeader& h, std::string allowed = "plain/1",
                                                const routes::Table* t = &table()) {
  convert::Plan p;
  // The 5 is the source index. It has no meaning of its own but returns as the last member of the
  // expected Stream and Permute values, which proves that the planner passes it through.
  MV_TRY(routes::plan(**convert::converter(converter), t, component, 5, h, convert::Allowed{{std::move(allowed)}},
                      plain(), p));
  return p;
}

const std::string kTe = "conditioner.embedders.1.model.";

// The smallest set of tensors the table accepts for this component. Four keys feed five ops: the
// fused projection is read by three routes, logit_scale must be present although it is dropped,
// and pos_ids may be left out because it is optional.
std::vector<RouteTensor> text_encoder_2(Dtype dtype = Dtype::F32) {
  return {{kTe + "attn.in_proj_weight", dtype, {6, 5}},
          {kTe + "ln_final.weight", dtype, {5}},
          {kTe + "logit_scale", dtype, {}},
          {kTe + "text_projection", dtype, {3, 5}}};
}

TEST(RouteTables, ParseReadsRowsAndRefusesWhatNoConverterImplements) {
  const routes::Table& t = table();
  ASSERT_EQ(t.components.size(), 2u);
  EXPECT_EQ(t.components[0].drop, std::vector<std::string>{"logit_scale"});
  EXPECT_EQ(t.components[0].routes[1],
            (routes::Route{routes::Kind::Split, 1, 3, "k_proj.weight", "attn.in_proj_weight"}));
  // The third array element picks the kind, and a row with just two names is a plain rekey. Only
  // split takes two further numbers, the block index and the block count.
  EXPECT_EQ(t.components[1].routes[0].kind, routes::Kind::Squeeze);

  // Wraps one route row in an otherwise valid document. The row is pasted in as raw text, so a
  // case can also supply something that is not an array; the doubled braces are fmt's escape for
  // literal ones.
  auto doc = [](std::string_view row) {
    return fmt::format(R"({{"converter":"c","reference":"r","components":[{{"component":"x","prefix":"","drop":[],)"
                       R"("optional":[],"routes":[{}]}}]}})",
                       row);
  };
  struct Case {
    std::string doc;
    Code code;
    std::string text;
  };
  // The cases separate two kinds of fault. A row whose length or operation word fits no known form
  // is refused as a whole and printed back, so a split with one number counts as an unknown
  // operation. A row of the right form with a bad value, such as block -1, is a type error naming
  // that field. Unknown fields are refused at both the component and the table level, and a
  // missing reference is refused too.
  const std::vector<Case> cases = {
      {doc(R"(["a","b","fold"])"), Code::UNKNOWN_FIELD,
       "c: route [Str(\"a\"), Str(\"b\"), Str(\"fold\")] is an operation no converter implements"},
      {doc(R"(["a","b","split",0])"), Code::UNKNOWN_FIELD,
       "c: route [Str(\"a\"), Str(\"b\"), Str(\"split\"), Int(0)] is an operation no converter implements"},
      {doc(R"(["a"])"), Code::UNKNOWN_FIELD, "c: route [Str(\"a\")] is an operation no converter implements"},
      {doc(R"(["a","b","split",-1,3])"), Code::WRONG_TYPE, "route.block: expected non-negative integer, got int"},
      {doc(R"("a")"), Code::WRONG_TYPE, "route.row: expected array, got string"},
      {R"({"converter":"c","reference":"r","components":[{"component":"x","prefix":"","drop":[1],"optional":[],"routes":[]}]})",
       Code::WRONG_TYPE, "route component.drop: expected string, got int"},
      {R"({"converter":"c","reference":"r","components":[{"component":"x","prefix":"","drop":[],"optional":[],"routes":[],"z":1}]})",
       Code::UNKNOWN_FIELD, "route component: unknown field \"z\""},
      {R"({"converter":"c","reference":"r","components":[],"z":1})", Code::UNKNOWN_FIELD,
       "route table: unknown field \"z\""},
      {R"({"converter":"c","components":[]})", Code::MISSING_FIELD, "route table: missing \"reference\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    expect_refusal(routes::parse(c.doc), c.code, c.text);
  }
}

TEST(RouteTables, PlanChecksTheLayoutAndAppendsOneOpPerRoute) {
  const auto h = route_header(text_encoder_2());
  auto p = route(kSdxl, "text_encoder_2", h);
  ASSERT_TRUE(p) << p.error().text();
  // The header length is carried from the source header into the plan.
  EXPECT_EQ(p->header_bytes, 77u);
  // Three splits, one rekey and one transpose. The dropped logit_scale yields no op, and ops
  // follow the order of the table's rows rather than that of the carrier's keys.
  ASSERT_EQ(p->ops.size(), 5u);
  const char* order[] = {"q_proj.weight", "k_proj.weight", "v_proj.weight", "final_layer_norm.weight",
                         "text_projection.weight"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p->ops[i].key, order[i]);
    EXPECT_EQ(p->ops[i].dtype, Dtype::F16);  // f32 planned onto the f16 lane
    EXPECT_EQ(p->ops[i].roles.at(0).dtype, Dtype::F16);
    EXPECT_EQ(p->ops[i].spec, plain().id);
  }
  // A split's unit and a transpose's element are sized by the source dtype:
  // the bytes are cut before they are narrowed.
  EXPECT_EQ(p->ops[1].shape, (std::vector<std::uint64_t>{2, 5}));
  // The middle block of a 6x5 f32 tensor cut in three: each block has 2 rows of 5 values at 4
  // bytes, so the unit is 40 bytes. Sized by the f16 lane it would be 20 and the cut would start
  // inside the first block.
  EXPECT_EQ(p->ops[1].roles[0].bytes,
            (convert::Bytes{convert::Permute{kTe + "attn.in_proj_weight", fill::Xform::Split{1, 1, {1, 1, 1}, 40}, 5}}));
  EXPECT_EQ(p->ops[1].kind, convert::OpKind::Permute);
  EXPECT_EQ(p->ops[3].kind, convert::OpKind::Rekey);
  EXPECT_EQ(p->ops[3].roles[0].bytes, (convert::Bytes{convert::Stream{kTe + "ln_final.weight", 5}}));
  // The shape is already swapped in the op, while the transform keeps the source's 3 by 5 order
  // and its 4-byte element.
  EXPECT_EQ(p->ops[4].shape, (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(p->ops[4].roles[0].bytes,
            (convert::Bytes{convert::Permute{kTe + "text_projection", fill::Xform::Transpose{3, 5, 4}, 5}}));

  // A component that mixes source types: the f16 weight already matches the lane and the bf16 bias
  // is accepted for narrowing to it.
  const auto vae = route_header({{"first_stage_model.attn_1.q.weight", Dtype::F16, {512, 512, 1, 1}},
                           {"first_stage_model.attn_1.q.bias", Dtype::BF16, {512}}});
  auto v = route(kSdxl, "vae", vae);
  ASSERT_TRUE(v) << v.error().text();
  // Squeeze removes both trailing unit axes, not just one, so a 1x1 convolution weight becomes a
  // matrix. The byte count does not change.
  EXPECT_EQ(v->ops[0].shape, (std::vector<std::uint64_t>{512, 512}));
}

TEST(RouteTables, PlanRefusals) {
  // Builds a variant of a tensor list: first removes the named keys, then appends new ones. Naming
  // the same key in both replaces that tensor. The list is taken by value, so base stays intact
  // between cases, and the offsets are computed afresh for the changed list.
  auto with = [](std::vector<RouteTensor> list, std::vector<std::string> drop, std::vector<RouteTensor> add) {
    std::erase_if(list, [&](const RouteTensor& t) { return std::find(drop.begin(), drop.end(), t.key) != drop.end(); });
    list.insert(list.end(), add.begin(), add.end());
    return route_header(list);
  };
  const auto base = text_encoder_2();
  struct Case {
    const char* name;
    carrier::SourceHeader h;
    std::string component = "text_encoder_2";
    std::string converter = std::string(kSdxl);
    std::string allowed = "plain/1";
    Code code;
    std::string text;
  };
  const std::string te = kTe;
  // Layout mismatches name keys without the component prefix, whereas faults in one tensor give
  // its full key. In the case with everything missing, pos_ids is present but not counted as
  // unexpected, since it is optional. The split case uses 1000 rows because 3 x 333 leaves one
  // over. The bf16 case keeps the SDXL table and changes just the converter, so the layout passes
  // and the lane is what gets refused.
  const std::vector<Case> cases = {
      {"drop key absent", with(base, {te + "logit_scale"}, {}), "text_encoder_2", std::string(kSdxl), "plain/1",
       Code::MISSING_TENSOR,
       "text_encoder_2: not the reviewed " + std::string(kSdxl) + " layout: 0 unexpected [], 1 missing [\"logit_scale\"]"},
      {"one extra key", with(base, {}, {{te + "extra", Dtype::F32, {1}}}), "text_encoder_2", std::string(kSdxl),
       "plain/1", Code::MISSING_TENSOR,
       "text_encoder_2: not the reviewed " + std::string(kSdxl) + " layout: 1 unexpected [\"extra\"], 0 missing []"},
      {"everything missing", route_header({{te + "pos_ids", Dtype::I64, {1}}}), "text_encoder_2", std::string(kSdxl),
       "plain/1", Code::MISSING_TENSOR,
       "text_encoder_2: not the reviewed " + std::string(kSdxl) +
           " layout: 0 unexpected [], 4 missing [\"attn.in_proj_weight\", \"ln_final.weight\", \"logit_scale\", "
           "\"text_projection\"]"},
      {"outside the prefix", with(base, {}, {{"model.x", Dtype::F32, {1}}}), "text_encoder_2", std::string(kSdxl),
       "plain/1", Code::KEY_GRAMMAR,
       "model.x: outside the \"text_encoder_2\" prefix \"conditioner.embedders.1.model.\""},
      {"encoded target", route_header(base), "text_encoder_2", std::string(kSdxl), "fp8-rowwise/1", Code::UNKNOWN_ENCODING,
       std::string(kSdxl) + ": the canonical checkpoint is plain/1, not [\"fp8-rowwise/1\"]"},
      {"component not in the table", route_header(base), "unet", std::string(kSdxl), "plain/1", Code::MISSING_TENSOR,
       std::string(kSdxl) + " has no reviewed component \"unet\""},
      {"no narrowing to bf16", route_header(base), "text_encoder_2", std::string(kAnima), "plain/1", Code::DTYPE_MISMATCH,
       te + "attn.in_proj_weight: no reviewed narrowing from f32 to the bf16 lane"},
      {"no narrowing from i8", route_header(text_encoder_2(Dtype::I8)), "text_encoder_2", std::string(kSdxl), "plain/1",
       Code::DTYPE_MISMATCH, te + "attn.in_proj_weight: no reviewed narrowing from i8 to the f16 lane"},
      {"split does not divide", with(base, {te + "attn.in_proj_weight"}, {{te + "attn.in_proj_weight", Dtype::F16, {1000, 5}}}),
       "text_encoder_2", std::string(kSdxl), "plain/1", Code::SHAPE_MISMATCH,
       te + "attn.in_proj_weight: shape [1000, 5] does not hold row block 0 of 3"},
      {"transpose of a vector", with(base, {te + "text_projection"}, {{te + "text_projection", Dtype::F16, {15}}}),
       "text_encoder_2", std::string(kSdxl), "plain/1", Code::SHAPE_MISMATCH,
       te + "text_projection: shape [15] is not a matrix"},
      {"squeeze without unit axes", route_header({{"first_stage_model.attn_1.q.weight", Dtype::F16, {512, 512}},
                                            {"first_stage_model.attn_1.q.bias", Dtype::F16, {512}}}),
       "vae", std::string(kSdxl), "plain/1", Code::SHAPE_MISMATCH,
       "first_stage_model.attn_1.q.weight: shape [512, 512] has no trailing unit axis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(route(c.converter, c.component, c.h, c.allowed), c.code, c.text);
  }
  // Six missing keys are counted, the first four listed in order; the three
  // splits of one fused source count once.
  auto six = routes::parse(R"({"converter":"c","reference":"r","components":[{"component":"x","prefix":"","drop":["f"],)"
                           R"("optional":[],"routes":[["q","a","split",0,3],["k","a","split",1,3],["v","a","split",2,3],)"
                           R"(["1","e"],["2","d"],["3","c"],["4","b"]]}]})");
  // The routes name e, d, c and b in that order, so a listing of a to d can only come from
  // sorting. The sixth key, f, comes from the drop list, which shows that dropped keys are
  // required as much as routed ones.
  ASSERT_TRUE(six) << six.error().text();
  expect_refusal(route(kSdxl, "x", route_header({{"z", Dtype::F16, {3}}}), "plain/1", &*six), Code::MISSING_TENSOR,
                 fmt::format("x: not the reviewed {} layout: 1 unexpected [\"z\"], 6 missing [\"a\", \"b\", \"c\", "
                             "\"d\"]",
                             kSdxl));
  // A split block beyond the block count.
  auto beyond = routes::parse(R"({"converter":"c","reference":"r","components":[{"component":"x","prefix":"","drop":[],)"
                              R"("optional":[],"routes":[["q","a","split",3,3]]}]})");
  // Six rows do divide by three, so the index is the sole fault here: blocks count from zero and
  // the last valid one is 2.
  expect_refusal(route(kSdxl, "x", route_header({{"a", Dtype::F16, {6}}}), "plain/1", &*beyond), Code::SHAPE_MISMATCH,
                 "a: shape [6] does not hold row block 3 of 3");
}

// Checks the null table twice: directly through the route planner, then through the public entry
// points for both converters. Which outcome is expected there depends on whether the build carries
// a table for that name.
TEST(RouteTables, ARoutedConverterWithoutAShippedTableRefusesEveryPlan) {
  const auto h = route_header(text_encoder_2());
  expect_refusal(route(kSdxl, "text_encoder_2", h, "plain/1", nullptr), Code::MISSING_TENSOR,
                 std::string(kSdxl) + " has no reviewed component \"text_encoder_2\"");
  // The general planner takes a list of named encodings, so the registry seeds are copied into
  // that form with their aliases as names.
  std::vector<convert::Encoding> platform;
  for (auto& s : morvelin_core::registry::seeds()) platform.push_back({std::string(s.alias), s.spec});
  for (std::string_view name : {kSdxl, kAnima}) {
    SCOPED_TRACE(name);
    const convert::Converter& row = **convert::converter(name);
    const routes::Table* shipped = routes::table_for(name);
    // The source holds a pointer to h, so the header must outlive the plan call.
    const std::vector<convert::Source> sources = {convert::CarrierSource{"text_encoder", &h, 0}};
    auto p = convert::plan(row, sources, *convert::Target::parse("text_encoder=plain/1"), platform, {});
    auto cut = convert::single_file_component(row, "text_encoder", h);
    if (shipped) {
      // A shipped table is the only source of the converter's layout.
      ASSERT_TRUE(shipped->find("text_encoder"));
      // The header's keys belong to text_encoder_2. Against a shipped table, which must define
      // text_encoder, planning them as that component is refused over the keys themselves, with
      // the same code as the outside-the-prefix case above.
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().code, Code::KEY_GRAMMAR);
    } else {
      // Never the general path: the converter has no reviewed component.
      expect_refusal(p, Code::MISSING_TENSOR, fmt::format("{} has no reviewed component \"text_encoder\"", name));
      // The component cutter refuses independently of the planner and words it slightly
      // differently, so both messages are pinned.
      expect_refusal(cut, Code::MISSING_TENSOR, fmt::format("{} defines no reviewed component \"text_encoder\"", name));
    }
  }
}

// Carries out one planned part: its run, or its transform's runs, read
// from the carrier and narrowed to the lane when the lane is narrower.
std::string execute(const std::filesystem::path& path, const carrier::SourceHeader& h, const convert::RolePlan& part) {
  const std::string_view key = std::visit(
      [](const auto& b) -> std::string_view {
        // An inherited part has no source key, so it needs its own branch for the visitor to
        // compile. The other alternatives share the key member.
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, convert::Inherit>) {
          return {};
        } else {
          return b.key;
        }
      },
      part.bytes);
  const carrier::SourceTensor* t = h.get(key);
  EXPECT_TRUE(t) << key;
  std::vector<fill::Run> runs;
  if (const auto* permute = std::get_if<convert::Permute>(&part.bytes)) {
    // The transform is checked against the tensor's real byte length before its runs are used. A
    // transform sized for another dtype would otherwise read the wrong ranges.
    EXPECT_TRUE(permute->xform.check_in(t->end - t->begin));
    for (fill::Run r : permute->xform.runs().runs) runs.push_back(r);
  } else {
    // Without a transform the whole tensor is a single run. As in the permuted case, run offsets
    // count from the start of the tensor.
    runs.push_back(fill::Run{0, 0, t->end - t->begin});
  }
  // The base combines the start of the data section with the tensor's own offset, because header
  // offsets are relative to that section and not to the file.
  auto region = carrier::RunRegion::open(path, h.data_start + t->begin, runs);
  EXPECT_TRUE(region) << region.error().text();
  std::string bytes;
  // One read need not return a whole part, so pieces are appended until a read yields zero bytes.
  // A failed read also ends the loop, after the expectation has recorded it.
  std::array<std::byte, 64> buf;
  while (true) {
    auto n = region->read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (part.dtype == Dtype::F16 && t->dtype != Dtype::F16) {
    const std::size_t width = t->dtype.size();
    // The count follows the bytes actually read, not the source tensor: a split block of 40 f32
    // bytes gives 10 values and so 20 bytes of output.
    std::vector<std::uint16_t> out(bytes.size() / width);
    // The flag tells the converter whether the input is bf16; otherwise it is read as f32. A false
    // result is the expected outcome for these values.
    EXPECT_FALSE(narrow::convert(reinterpret_cast<const std::byte*>(bytes.data()), out.size(), t->dtype == Dtype::BF16,
                                 out.data()));
    bytes.assign(reinterpret_cast<const char*>(out.data()), out.size() * 2);
  }
  return bytes;
}

TEST(RouteTables, APlannedCarrierComesOutAsNumpyComputesIt) {
  mvtest::Scratch dir;
  const auto path = dir / "model.safetensors";
  // Small exact values so that f16 holds them without rounding.
  auto values = [](std::size_t n, int seed) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = static_cast<float>((static_cast<int>(i) * 7 + seed) % 61 - 30) / 4.0f;
      out.append(reinterpret_cast<const char*>(&v), 4);
    }
    return out;
  };
  mvtest::write_file(path, mvtest::carrier({{kTe + "attn.in_proj_weight", "F32", {6, 5}, values(30, 1)},
                                            {kTe + "ln_final.weight", "F32", {5}, values(5, 2)},
                                            {kTe + "logit_scale", "F32", {}, values(1, 3)},
                                            {kTe + "text_projection", "F32", {3, 5}, values(15, 4)}}));
  auto h = carrier::read_header(path);
  ASSERT_TRUE(h) << h.error().text();
  auto p = route(kSdxl, "text_encoder_2", *h);
  ASSERT_TRUE(p) << p.error().text();
  // Each result is stored under its target key, the name by which the script opens it. The files
  // go into the scratch directory because the script uses relative paths.
  for (const convert::Op& op : p->ops)
    mvtest::write_file(dir / (op.key.str() + ".bin"), execute(path, *h, op.roles.at(0)));
  // Reads the carrier without the code under test: an 8-byte little-endian header length, the JSON
  // header, then data offsets counted from the end of that header. It repeats each operation in
  // numpy, converts to float16 last and compares raw bytes, so element order matters as well as
  // value. The first difference is printed and ends the script with status 1.
  const std::string script = R"(
import json, struct, sys
import numpy as np
raw = open("model.safetensors", "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
head = json.loads(raw[8:8 + n])
def tensor(key):
    t = head["conditioner.embedders.1.model." + key]
    b, e = t["data_offsets"]
    return np.frombuffer(raw[8 + n + b:8 + n + e], dtype=np.float32).reshape(t["shape"])
fused = tensor("attn.in_proj_weight")
want = {
    "q_proj.weight": np.split(fused, 3)[0],
    "k_proj.weight": np.split(fused, 3)[1],
    "v_proj.weight": np.split(fused, 3)[2],
    "final_layer_norm.weight": tensor("ln_final.weight"),
    "text_projection.weight": tensor("text_projection").T,
}
for key, value in want.items():
    got = open(key + ".bin", "rb").read()
    if got != np.ascontiguousarray(value.astype(np.float16)).tobytes():
        print("differs:", key)
        sys.exit(1)
)";
  EXPECT_EQ(mvtest::run_python(dir.path(), script), 0);
}

}  // namespace

namespace {

// Every shipped table, and the SDXL table the generator derives whether or
// not it ships, planned end to end on a single-file carrier made from the
// table's own source keys (tiny f32 shapes): one op per route in table
// order, every op on the converter's lane (an f16 lane from f32 sources),
// every cut sized in the source dtype.
std::vector<routes::Table> tables_to_plan() {
  std::vector<routes::Table> out(routes::table().begin(), routes::table().end());
  mvtest::Scratch dir;
  // The generator runs under the same Python interpreter as the script. With check=True a failing
  // generator makes the script fail too, so the exit status tested below covers both.
  const std::string script = fmt::format(
      "import subprocess, sys\n"
      "text = subprocess.run([sys.executable, '{}/core/ingest/convert/route_tables.py', '--print', '{}'],\n"
      "                      check=True, capture_output=True).stdout\n"
      "open('derived.json', 'wb').write(text)\n",
      MV_SOURCE_DIR, kSdxl);
  EXPECT_EQ(mvtest::run_python(dir.path(), script), 0);
  auto derived = routes::parse(mvtest::read_all(dir / "derived.json"));
  EXPECT_TRUE(derived) << derived.error().text();
  if (derived) out.push_back(std::move(*derived));
  return out;
}

TEST(RouteTables, EveryTablePlansACarrierOfItsOwnKeys) {
  for (const routes::Table& table : tables_to_plan()) {
    SCOPED_TRACE(table.converter);
    const convert::Converter& row = **convert::converter(table.converter);
    // The source dtype follows the lane. An f16 lane is fed f32 to exercise narrowing, while
    // another lane is fed bf16, as f32 to bf16 is refused. The width is the source's and is needed
    // for the split check further down.
    const bool narrows = *row.stored_dtype == Dtype::F16;
    const std::string source_dtype = narrows ? "F32" : "BF16";
    const std::uint64_t width = narrows ? 4 : 2;
    mvtest::Scratch dir;
    std::vector<mvtest::CarrierTensor> tensors;
    std::set<std::string> seen;
    std::size_t route_count = 0;
    for (const routes::Component& c : table.components) {
      route_count += c.routes.size();
      for (const routes::Route& r : c.routes) {
        // Several routes may read one source, as the three splits of a fused projection do. The
        // carrier must hold that key once, so later routes are skipped, though they were already
        // added to route_count.
        if (!seen.insert(c.prefix + r.source).second) continue;
        std::vector<std::uint64_t> shape = {2};
        // Each kind gets the smallest shape it accepts: rows divisible by three for a split,
        // trailing unit axes for a squeeze, and unequal sides for a transpose.
        if (r.kind == routes::Kind::Split) shape = {3 * 2, 2};
        if (r.kind == routes::Kind::Squeeze) shape = {2, 2, 1, 1};
        if (r.kind == routes::Kind::Transpose) shape = {2, 3};
        tensors.push_back({c.prefix + r.source, source_dtype, shape, ""});
      }
      // Dropped keys must be in the carrier or the planner reports them missing. Optional keys are
      // left out, which also shows that their absence is accepted.
      for (const std::string& d : c.drop) tensors.push_back({c.prefix + d, source_dtype, {1}, ""});
    }
    mvtest::write_file(dir / "model.safetensors", mvtest::carrier(tensors));
    auto h = carrier::read_header(dir / "model.safetensors");
    ASSERT_TRUE(h) << h.error().text();
    // One plan collects the ops of all the components, so each pass has to look only at what it
    // appended.
    convert::Plan plan;
    for (const routes::Component& c : table.components) {
      // The components' prefixes, longest first, claim their keys.
      carrier::SourceHeader part = *h;
      // The planner refuses keys outside its component, so each one gets a copy of the header
      // holding just its own. When prefixes nest, the longest match wins: with \"a.\" and
      // \"a.b.\", the key \"a.b.x\" goes to the second and is removed from the first.
      std::erase_if(part.tensors, [&](const carrier::SourceTensor& t) {
        std::string_view best;
        for (const routes::Component& o : table.components)
          if (t.key.starts_with(o.prefix) && o.prefix.size() >= best.size()) best = o.prefix;
        return best != c.prefix || !t.key.starts_with(c.prefix);
      });
      // Ops from earlier components come first, so the routes of this one line up with the plan
      // from this index on.
      const std::size_t before = plan.ops.size();
      auto planned = routes::plan(row, &table, c.component, 0, part, convert::Allowed{{"plain/1"}}, plain(), plan);
      ASSERT_TRUE(planned) << planned.error().text();
      ASSERT_EQ(plan.ops.size() - before, c.routes.size());
      for (std::size_t i = 0; i < c.routes.size(); ++i) {
        const convert::Op& op = plan.ops[before + i];
        EXPECT_EQ(op.key, c.routes[i].target);
        EXPECT_EQ(op.dtype, *row.stored_dtype);
        if (c.routes[i].kind == routes::Kind::Split) {
          const auto& permute = std::get<convert::Permute>(op.roles.at(0).bytes);
          // A split source has 6 rows of 2 values, so one block is 2 rows by 2 values: 16 bytes
          // from f32 and 8 from bf16.
          EXPECT_EQ(std::get<fill::Xform::Split>(permute.xform.form).unit, 2u * 2 * width);
        }
      }
    }
    // Counts routes rather than distinct sources, so shared sources still contribute one op per
    // route and no component's ops were lost or doubled.
    EXPECT_EQ(plan.ops.size(), route_count);
  }
}

}  // namespace
