// Building derived target headers over a real loaded source: placeholders
// at the inline and segment edges, grafts, construction-order refusals,
// configs, and encodings adopted from the compiled-in registry.
#include "core/derived/target/target.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/derived/target/companions.hpp"
#include "core/encoding/registry.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace dv = morvelin_core::derived;
namespace hdr = morvelin_core::header;
using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

// A store together with the source data loaded from it, so each test can build headers without
// repeating the setup. A failed load is recorded as a test failure and leaves sources empty, since
// a constructor cannot use the ASSERT macros.
struct Loaded {
  mvtest::DerivedStore f;
  std::vector<dv::SourceData> sources;
  Loaded() {
    auto s = dv::load_sources(*f.store, mvtest::declaration_over(f.built));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (s) sources = std::move(*s);
  }
  // Takes the declaration by value because normalize_and_validate may change it in place; the
  // caller's copy stays as written and can be built again or extended. Planning mode, the default,
  // fills missing additions with placeholders, while passing false demands the real parts and
  // configs.
  morvelin_core::err::Result<dv::BuiltHeader> build(dv::Declaration d, bool planning = true,
                                                    std::vector<dv::AddedPart> parts = {},
                                                    std::vector<dv::AddedConfig> configs = {}) const {
    EXPECT_TRUE(d.normalize_and_validate());
    return dv::build_header(d, sources, parts, configs, planning);
  }
};

// Searches by component name and then by tensor key, and gives nullptr when either is absent. The
// pointer leads into the header passed in, so that header must outlive it; callers here
// dereference it directly and so rely on the tensor being present.
const hdr::Tensor* tensor(const hdr::Header& h, std::string_view component, std::string_view key) {
  for (const auto& c : h.components) {
    if (c.name != component) continue;
    for (const auto& kt : c.tensors) {
      if (kt.key == key) return &kt.tensor;
    }
  }
  return nullptr;
}

TEST(DerivedTarget, PlaceholdersAtTheEdges) {
  Loaded l;
  struct Case {
    std::uint64_t bytes;
    std::vector<std::uint64_t> segments;  // empty: inline
  };
  // 64 shifted left by 20 is 67108864 bytes, the longest single segment the cases below expect.
  const std::uint64_t seg = 64u << 20;
  // Each pair sits on both sides of an edge: 256 bytes is still inline and 257 is the first length
  // to use a segment; a full segment stays one reference, and one byte more splits into a full
  // segment and a segment of length 1.
  for (const Case& c : std::vector<Case>{{256, {}}, {257, {257}}, {seg, {seg}}, {seg + 1, {seg, 1}}}) {
    SCOPED_TRACE(c.bytes);
    auto built = l.build(mvtest::declaration_over(l.f.built, c.bytes));
    ASSERT_TRUE(built) << built.error().text();
    const auto& body = tensor(built->header, "unet", "new")->parts[0].part.body;
    if (c.segments.empty()) {
      // An inline placeholder has the declared length and holds only zero bytes.
      EXPECT_EQ(body.if_inline()->bytes, std::vector<std::uint8_t>(c.bytes, 0));
      continue;
    }
    std::vector<std::uint64_t> lengths;
    for (const auto& r : body.if_segments()->refs) {
      // Placeholder segments all carry the same name, so only their lengths tell them apart.
      EXPECT_EQ(r.sha256, std::string(64, '0'));
      lengths.push_back(r.length);
    }
    EXPECT_EQ(lengths, c.segments);
  }
  // The copied component keeps its tensors, in construction order, with
  // the source's parts; planning makes every added config "{}".
  auto built = l.build(mvtest::declaration_over(l.f.built), true, {}, {{"extra", R"({"a":1})"}});
  ASSERT_TRUE(built);
  std::vector<std::string> keys;
  for (const auto& kt : built->header.components[0].tensors) keys.push_back(kt.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"edge", "new", "tiny"}));
  EXPECT_EQ(*tensor(built->header, "unet", "edge"), l.f.built.header.components[0].tensors[0].tensor);
  EXPECT_EQ(built->header.configs, (std::vector<hdr::Config>{{"extra", "{}"}}));
  // The source closure already covers the encodings this declaration cites, so nothing is taken
  // from the registry.
  EXPECT_TRUE(built->adoptions.empty());
  // Commit mode needs every addition.
  expect_refusal(l.build(mvtest::declaration_over(l.f.built), false), Code::ARTIFACT_INCOMPLETE,
                 "missing added value unet/new#data");
  // 300 U8 values fill exactly one 300-byte segment. No step of this test writes the segment's
  // object: the build works from the reference. With neither addition given, the refusal above
  // names the value; supplying the part is what brings the missing config to light.
  dv::AddedPart part{hdr::Part{Dtype::U8, {300}, hdr::Body{hdr::Body::Segments{{ObjectRef{std::string(64, 'c'), 300}}}}},
                     "unet", "new", "data"};
  expect_refusal(l.build(mvtest::declaration_over(l.f.built), false, {part}), Code::ARTIFACT_INCOMPLETE,
                 "missing added config \"extra\"");
  auto committed = l.build(mvtest::declaration_over(l.f.built), false, {part}, {{"extra", R"({"a":1})"}});
  ASSERT_TRUE(committed) << committed.error().text();
  // In commit mode the supplied part lands in the header unchanged, in the place its component,
  // tensor and role name.
  EXPECT_EQ(tensor(committed->header, "unet", "new")->parts[0].part, part.part);
}

// Each case makes one change to a valid declaration and expects the exact refusal. build() also
// expects normalization to succeed, so these declarations are well formed by themselves and are
// refused only when build_header sets them against the loaded source.
TEST(DerivedTarget, RefusalsInBuildOrder) {
  Loaded l;
  // Makes a component "g" whose one tensor "copy" takes its part from a tensor of the source's
  // unet. The shape is set on both the tensor and its part so that the two agree, leaving a
  // difference from the source as the only thing to refuse.
  const auto graft = [](std::string tensor_key, std::vector<std::uint64_t> shape) {
    dv::ComponentDeclaration g;
    g.name = "g";
    auto t = mvtest::written_tensor("copy", shape[0]);
    t.shape = shape;
    t.parts[0].shape = shape;
    t.parts[0].source = dv::PartSource{"base", "unet", std::move(tensor_key), "data"};
    g.add = {t};
    return g;
  };
  struct Case {
    const char* name;
    std::function<void(dv::Declaration&)> change;
    Code code;
    std::string detail;
  };
  // A change that renames or adds a tensor also adjusts the order, or the order check could be
  // what fails. The graft shape case asks for 258 elements where the source tensor "over" has 257.
  // The omitting order lists only "new", which leaves "edge" and "tiny" as the two reported.
  const std::vector<Case> cases = {
      {"missing source component", [](auto& d) { d.components[0].source_component = "vae"; }, Code::MISSING_COMPONENT,
       "source alias \"base\" has no component \"vae\" selected for target \"unet\""},
      {"drop absent", [](auto& d) { d.components[0].drop = {"nope"}; }, Code::MISSING_TENSOR,
       "target \"unet\" drops \"nope\", which does not exist in its selected source component"},
      {"add retained", [](auto& d) { d.components[0].add[0].key = "tiny"; d.order[1].second = "tiny"; },
       Code::TRANSACTION_CONFLICT, "target \"unet\" adds retained tensor \"tiny\"; drop it explicitly before replacing it"},
      {"graft shape", [&](auto& d) { d.components.push_back(graft("over", {258})); d.order.emplace_back("g", "copy"); },
       Code::TRANSACTION_CONFLICT, "grafted tensor changes logical dtype, shape or encoding"},
      {"graft tensor", [&](auto& d) { d.components.push_back(graft("none", {257})); d.order.emplace_back("g", "copy"); },
       Code::MISSING_TENSOR, "grafted source tensor is absent"},
      {"order invents", [](auto& d) { d.order.emplace_back("unet", "ghost"); }, Code::TRAVERSAL_INCOMPLETE,
       "construction order repeats or invents unet/ghost"},
      {"order interleaves",
       [&](auto& d) {
         // All four tensors are listed once, so nothing is omitted or invented; the fault is that
         // unet is left for g after "edge" and then entered again.
         d.components.push_back(graft("over", {257}));
         d.order = {{"unet", "edge"}, {"g", "copy"}, {"unet", "new"}, {"unet", "tiny"}};
       },
       Code::TRAVERSAL_ORDER_MISMATCH, "construction order interleaves component \"unet\""},
      {"order omits", [](auto& d) { d.order = {{"unet", "new"}}; }, Code::TRAVERSAL_INCOMPLETE,
       "construction order omits 2 derived tensor(s), first [\"unet/edge\", \"unet/tiny\"]"},
      {"copy config absent",
       [](auto& d) { d.configs.push_back({"cfg", dv::ConfigDeclaration::Kind::Copy, "base", "config.json"}); },
       Code::MISSING_FIELD, "source alias \"base\" has no config \"config.json\" selected for \"cfg\""},
      {"unknown encoding",
       [](auto& d) { d.components[0].add[0].encoding = "sha256:" + std::string(64, '9'); }, Code::UNKNOWN_ENCODING,
       "target cites sha256:" + std::string(64, '9') +
           ", absent from every exact source closure and the compiled platform registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh declaration for every case keeps one change from leaking into the next; the loaded
    // sources are shared because build() does not alter them.
    auto d = mvtest::declaration_over(l.f.built);
    c.change(d);
    expect_refusal(l.build(d), c.code, c.detail);
  }
  // A graft carries the source part, segment references included.
  auto d = mvtest::declaration_over(l.f.built);
  d.components.push_back(graft("over", {257}));
  d.order.emplace_back("g", "copy");
  auto built = l.build(d);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(tensor(built->header, "g", "copy")->parts, l.f.built.header.components[0].tensors[1].tensor.parts);
  // The supplied part is identical to the one the graft already carries, and it is still refused:
  // supplying anything for a grafted part is the conflict, whatever its content.
  dv::AddedPart supplied{tensor(built->header, "g", "copy")->parts[0].part, "g", "copy", "data"};
  expect_refusal(l.build(d, true, {supplied}), Code::TRANSACTION_CONFLICT, "grafted part cannot contain supplied bytes");
}

TEST(DerivedTarget, RegistryAdoptionAndCompanions) {
  Loaded l;
  const auto seeds = morvelin_core::registry::seeds();
  const auto& plain = seeds.front();
  auto d = mvtest::declaration_over(l.f.built);
  dv::ComponentDeclaration created;
  created.name = "extra";
  auto t = mvtest::written_tensor("w", 8);
  // The tensor cites the encoding by object id alone. The loaded source does not carry it, so the
  // builder has to find the spec in the compiled-in registry and report it as an adoption.
  t.encoding = plain.spec.object_id();
  t.parts[0].role = "value";
  created.add = {t};
  d.components.push_back(created);
  d.order.emplace_back("extra", "w");
  d.files.emplace_back("notes/empty.txt", std::vector<std::uint8_t>{});
  d.files.emplace_back("notes/readme.md", std::vector<std::uint8_t>{'h', 'i'});
  auto built = l.build(d);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->adoptions.size(), 1u);
  EXPECT_EQ(built->adoptions[0].spec.object_id(), plain.spec.object_id());
  // An adoption brings the registry's vectors along with the spec, and admit_registry is then
  // given both.
  EXPECT_EQ(built->adoptions[0].vectors, *plain.vectors);
  EXPECT_TRUE(dv::admit_registry(built->adoptions));
  // The adopted encoding joins the one the header needs without it, and the closure must resolve
  // it as well.
  EXPECT_EQ(built->header.encodings.size(), 2u);
  EXPECT_NE(built->closure.get(plain.spec.object_id()), nullptr);
  // Companions: the source's readme and asset copy stay; the empty file
  // makes no asset.
  std::vector<std::string> assets;
  for (const auto& a : built->header.assets) assets.push_back(a.name);
  EXPECT_EQ(assets, (std::vector<std::string>{"notes/readme.md", "readme.md", "tok/dup.bin"}));
  auto companions = dv::companion_files(d, l.sources);
  ASSERT_TRUE(companions);
  // One more than the three assets: the empty file gets no asset but still counts as a companion.
  EXPECT_EQ(companions->size(), 4u);
  // A companion that continues another's path is refused.
  d.files.emplace_back("readme.md/x", std::vector<std::uint8_t>{'x'});
  expect_refusal(dv::companion_files(d, l.sources), Code::PATH_ILLEGAL, "companion path traverses another file");
}

}  // namespace
