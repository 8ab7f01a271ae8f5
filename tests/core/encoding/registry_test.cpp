/*
 * Pins the built-in encoding seeds and the vector sets attached to them. The tests fetch the seeds
 * and address them by position, so reordering or inserting a seed shifts expectations throughout.
 * Digests, fixture lengths and committed files fix the exact bytes, while other tests evaluate
 * each role's shape relation and compare the variants role by role. The last tests feed altered or
 * mismatched cases to the geometric check and expect a particular refusal from each.
 */
#include "core/encoding/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/encoding/spec_cbor.hpp"

namespace morvelin_core::registry {
namespace {

using dtype::Dtype;
using err::Code;
using relation::Dim;
using relation::Relation;

// Goes through at(), so a list that is too short throws instead of being read past its end. The
// reference is valid only while the vector lives.
const Seed& seed_at(const std::vector<Seed>& all, std::size_t i) { return all.at(i); }

// Evaluates the shape relation of one role for a logical shape. Failures are recorded with EXPECT
// because ASSERT cannot be used in a function that returns a value. The empty vector returned on
// failure looks the same as a genuine rank-0 shape, so it is the recorded failure, not the result,
// that tells them apart.
std::vector<std::uint64_t> eval(const spec::EncodingSpec& s, std::string_view role,
                                std::vector<std::uint64_t> logical) {
  const spec::Role* r = s.role(role);
  EXPECT_NE(r, nullptr) << role;
  if (!r) return {};
  // The relation takes the element count along with the shape, so the count is computed first.
  auto elements = dtype::checked_elements("test", logical);
  EXPECT_TRUE(elements.has_value());
  auto out = r->shape.eval(logical, *elements);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? *out : std::vector<std::uint64_t>{};
}

TEST(Registry, ElevenSeedsInOrderWithSevenVectorSets) {
  std::vector<Seed> all = seeds();
  ASSERT_EQ(all.size(), 11u);
  std::vector<std::string_view> aliases;
  for (const Seed& s : all) aliases.push_back(s.alias);
  EXPECT_EQ(aliases, (std::vector<std::string_view>{
                         "plain/1", "fp8-rowwise/1", "fp8-rowwise/1", "fp8-scaled-scalar/1",
                         "fp8-scaled-scalar/1", "mxfp8/1", "svdq-microscale/1", "nvfp4-w4a4/1",
                         "nvfp4-w4a4/1", "nvfp4-w4a4/1", "nvfp4-w4a4/1"}));
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Positions 0 to 5 and 7 make the seven vector sets; 6 and the three nvfp4 variants after 7
    // have none.
    bool vectored = i <= 5 || i == 7;
    EXPECT_EQ(all[i].vectors.has_value(), vectored) << i;
    EXPECT_EQ(all[i].spec.vectors.has_value(), vectored) << i;
    if (vectored) {
      // The spec carries only a reference to its fixture. It has to match the attached vectors, or
      // the encoding id would vouch for other bytes.
      EXPECT_EQ(*all[i].spec.vectors, all[i].vectors->fixture_ref()) << i;
    }
    // The rank is 2 exactly when some role uses dims: everywhere but plain/1.
    EXPECT_EQ(all[i].spec.logical_rank, i == 0 ? std::nullopt : std::optional<std::uint64_t>(2));
  }

  std::vector<std::string> digests = platform_digests();
  ASSERT_EQ(digests.size(), 11u);
  // Several seeds share an alias, so the alias cannot tell them apart; the digests must.
  EXPECT_EQ(std::set<std::string>(digests.begin(), digests.end()).size(), 11u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(digests[i], all[i].spec.object_id());

  auto refs = vector_refs();
  ASSERT_EQ(refs.size(), 7u);
  // Seed positions behind each reference. vector_refs keeps seed order and skips seeds without
  // vectors, so its entry 6 belongs to seed 7.
  std::vector<std::size_t> vectored = {0, 1, 2, 3, 4, 5, 7};
  for (std::size_t k = 0; k < refs.size(); ++k) {
    EXPECT_EQ(refs[k].first, digests[vectored[k]]);
    EXPECT_EQ(refs[k].second, *all[vectored[k]].spec.vectors);
  }
}

// The encoding ids are digests over the frozen fixture bytes and the encodings built
// here; a change to either shows up as a changed id.
TEST(Registry, PlatformDigestsAreFrozen) {
  EXPECT_EQ(platform_digests(), (std::vector<std::string>{
      "sha256:1fb882a7e46d0aff520f9d8a28cefd643954c19371737443101ba3c5fcc3613f",  // plain/1
      "sha256:d433a12e1986c115972aaff2ccc41610add0866f340d5183816bacca5b9eaa8d",  // fp8-rowwise/1
      "sha256:a23880c7eb1958490d1468378f3ef12b75052ba83cae0b7cc0f16ee1d1eeea00",  // fp8-rowwise/1 keepdim
      "sha256:c058cfb96666ad42463a7b50d84650adeb13ebc2db4fac42d8663bd9992089b3",  // fp8-scaled-scalar/1
      "sha256:6ebac48f0a4916f959297bb8f919c5778a25d1a70c06462a71d7bb66d2a2fceb",  // fp8-scaled-scalar/1 weight only
      "sha256:b6943af8f2d21b0dd233d5c5310973d07f8d2fb26de3f854fd793044b27ce286",  // mxfp8/1
      "sha256:6e9117db61b068e19e3d0082921ddd72236682120501e62ae1c2cd6ca550d86f",  // svdq-microscale/1
      "sha256:d7bcc029eb01f72a7654a6897ca447338238eb768aa22339cf6b9a5b27643e08",  // nvfp4-w4a4/1
      "sha256:2ce2ea887cd2880e2e55aa7cf4eaaeab5ec7a46d3bf648f20274822a286d3b11",  // nvfp4-w4a4/1 +input_scale
      "sha256:19395cb7ce49dafe6787284b038337bffbb2b569d5aef05111c6c7c4caf86d0f",  // nvfp4-w4a4/1 +pre_quant_scale
      "sha256:85416c825dbf6a8a253f439a2eaa3f31f9857a5a753b9f4a56b9fdbbe71661cd",  // nvfp4-w4a4/1 +input_scale+pre_quant_scale
  }));
}

TEST(Registry, EverySeedIsAValidSpecAndPassesItsVectors) {
  for (const Seed& s : seeds()) {
    SCOPED_TRACE(std::string(s.alias));
    // Rebuilding the spec from its own value runs it through the parser's validation and shows
    // that no field is lost on the way.
    auto back = spec::EncodingSpec::from_value(s.spec.to_value());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, s.spec);
    // The id is derived a second way, by hashing the encoded bytes directly, and must agree with
    // the spec's own object_id.
    auto nested = cbor::encode_encoding(s.spec);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(ids::object_id(*nested), s.spec.object_id());
    if (s.vectors) {
      auto checked = s.vectors->check(s.spec);
      ASSERT_TRUE(checked.has_value()) << checked.error().text();
      // A passing check returns how many cases it went through, so this also catches a check that
      // stops early.
      EXPECT_EQ(*checked, s.vectors->cases.size());
    }
  }
}

// The fixtures feed the encoding ids, so even a change of formatting matters; the length gives a
// quick first hint of what moved. Case names are compared in order.
TEST(Registry, MinedFixturesHaveTheirCanonicalLengthsAndCases) {
  struct Want {
    std::string_view name;
    std::uint64_t length;
    std::vector<std::string> cases;
  };
  const std::vector<Want> table = {
      {"fp8-rowwise", 6081, {"fp8-rowwise-16x32-f32", "fp8-rowwise-16x32-bf16"}},
      {"fp8-rowwise-keepdim",
       6101,
       {"fp8-rowwise-keepdim-16x32-f32", "fp8-rowwise-keepdim-16x32-bf16"}},
      {"fp8-scaled-scalar",
       8403,
       {"fp8-scaled-scalar-16x32-f32", "fp8-scaled-scalar-16x32-bf16",
        "fp8-scaled-scalar-16x32-f16"}},
      {"fp8-scaled-scalar-weight-only",
       8244,
       {"fp8-scaled-scalar-wonly-16x32-f32", "fp8-scaled-scalar-wonly-16x32-bf16",
        "fp8-scaled-scalar-wonly-16x32-f16"}},
      {"mxfp8", 3183, {"mxfp8-4x64-f32", "mxfp8-4x64-bf16"}},
      {"nvfp4-w4a4", 7587, {"nvfp4-w4a4-16x64-bf16", "nvfp4-w4a4-16x64-f16"}},
  };
  for (const Want& w : table) {
    SCOPED_TRACE(std::string(w.name));
    vectors::EncodingVectors v = mined(w.name);
    std::string bytes = v.fixture_bytes();
    EXPECT_EQ(bytes.size(), w.length);
    EXPECT_EQ(v.fixture_ref().length, w.length);
    std::vector<std::string> names;
    for (const auto& c : v.cases) names.push_back(c.name);
    EXPECT_EQ(names, w.cases);
    // The compiled-in bytes are the committed file, byte for byte, and the
    // parsed fixture writes them back unchanged.
    std::ifstream in(std::string(MV_SOURCE_DIR) + "/vectors/mined/" + std::string(w.name) + ".json",
                     std::ios::binary);
    // If the file cannot be opened this stays empty and the comparison below fails, so the test
    // needs the source tree at MV_SOURCE_DIR.
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), bytes);
    EXPECT_EQ(ids::ObjectRef::of(file.str()), v.fixture_ref());
  }
}

TEST(Registry, LogicalByteCountsFollowTheShapes) {
  // Each count is rows * columns * element width: 16 x 32 in f32 is 512 * 4 = 2048 bytes, and 4 x
  // 64 in bf16 is 256 * 2 = 512.
  const std::vector<std::pair<std::string, std::size_t>> expect = {
      {"fp8-rowwise-16x32-f32", 2048}, {"fp8-rowwise-16x32-bf16", 1024},
      {"fp8-scaled-scalar-16x32-f16", 1024}, {"mxfp8-4x64-f32", 1024},
      {"mxfp8-4x64-bf16", 512}, {"nvfp4-w4a4-16x64-bf16", 2048}, {"nvfp4-w4a4-16x64-f16", 2048}};
  std::map<std::string, std::size_t> got;
  for (const Seed& s : seeds())
    if (s.vectors)
      for (const auto& c : s.vectors->cases) got[c.name] = c.expect_logical_bits.size();
  // at() throws for a case name that no seed provides, so a renamed case fails here instead of
  // comparing with a default of 0.
  for (const auto& [name, n] : expect) EXPECT_EQ(got.at(name), n) << name;
}

TEST(Registry, SeedRelationsEvaluate) {
  std::vector<Seed> all = seeds();
  EXPECT_EQ(eval(seed_at(all, 1).spec, "scale", {16, 32}), (std::vector<std::uint64_t>{16}));
  // The keepdim variant has the same one scale per row but keeps a trailing axis of 1. That
  // difference in rank is what separates it from seed 1.
  EXPECT_EQ(eval(seed_at(all, 2).spec, "scale", {16, 32}), (std::vector<std::uint64_t>{16, 1}));
  // A scalar role evaluates to rank 0, an empty shape, whatever the logical shape is.
  EXPECT_EQ(eval(seed_at(all, 3).spec, "input_scale", {16, 32}), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(eval(seed_at(all, 5).spec, "scale", {4, 64}), (std::vector<std::uint64_t>{4, 2}));
  // One scale covers 32 columns and a partial block counts as a whole one: 64 columns need 2
  // scales, 65 need 3.
  EXPECT_EQ(eval(seed_at(all, 5).spec, "scale", {4, 65}), (std::vector<std::uint64_t>{4, 3}));
  const spec::EncodingSpec& svdq = seed_at(all, 6).spec;
  // The seven axes multiply to 589824, which is 3072 * 3072 / 16, or one scale for every 16
  // weights.
  EXPECT_EQ(eval(svdq, "wscale", {3072, 3072}),
            (std::vector<std::uint64_t>{24, 48, 1, 8, 4, 4, 4}));
  EXPECT_EQ(eval(svdq, "proj_down", {3072, 3072}), (std::vector<std::uint64_t>{32, 3072}));
  EXPECT_EQ(eval(svdq, "proj_up", {3072, 3072}), (std::vector<std::uint64_t>{3072, 32}));
  EXPECT_EQ(eval(svdq, "smooth", {3072, 3072}), (std::vector<std::uint64_t>{3072}));
  // The last axis is half the logical one, as two 4-bit values share a byte; seed 7 below halves
  // 64 to 32 in the same way.
  EXPECT_EQ(eval(svdq, "weight", {3072, 3072}), (std::vector<std::uint64_t>{3072, 1536}));
  EXPECT_EQ(eval(seed_at(all, 7).spec, "weight", {16, 64}), (std::vector<std::uint64_t>{16, 32}));
  // Here a scale spans 16 columns, so 64 columns give 4 per row.
  EXPECT_EQ(eval(seed_at(all, 7).spec, "weight_scale", {16, 64}),
            (std::vector<std::uint64_t>{16, 4}));
  EXPECT_EQ(eval(seed_at(all, 10).spec, "pre_quant_scale", {16, 64}),
            (std::vector<std::uint64_t>{64}));
}

TEST(Registry, RoleListsOfTheVariants) {
  // Collects role names in stored order, so the comparisons below check the sorting as well as the
  // membership.
  auto names = [](const spec::EncodingSpec& s) {
    std::vector<std::string> out;
    for (const auto& [n, r] : s.roles) out.push_back(n);
    return out;
  };
  std::vector<Seed> all = seeds();
  using V = std::vector<std::string>;
  EXPECT_EQ(names(all[0].spec), (V{"value"}));
  EXPECT_EQ(names(all[3].spec), (V{"data", "input_scale", "weight_scale"}));
  EXPECT_EQ(names(all[4].spec), (V{"data", "weight_scale"}));
  EXPECT_EQ(names(all[6].spec), (V{"proj_down", "proj_up", "smooth", "weight", "wscale"}));
  EXPECT_EQ(names(all[7].spec), (V{"weight", "weight_scale", "weight_scale_2"}));
  EXPECT_EQ(names(all[8].spec), (V{"input_scale", "weight", "weight_scale", "weight_scale_2"}));
  EXPECT_EQ(names(all[9].spec), (V{"pre_quant_scale", "weight", "weight_scale", "weight_scale_2"}));
  EXPECT_EQ(names(all[10].spec),
            (V{"input_scale", "pre_quant_scale", "weight", "weight_scale", "weight_scale_2"}));

  // The base and +input_scale variants differ by that one role only.
  spec::EncodingSpec plus = all[8].spec;
  // The first role is input_scale, because roles are sorted by name. The vectors field must be
  // copied too, since only the base variant has a fixture; after both edits nothing else may
  // differ.
  plus.roles.erase(plus.roles.begin());
  plus.vectors = all[7].spec.vectors;
  EXPECT_EQ(plus, all[7].spec);
  EXPECT_NE(all[7].spec.object_id(), all[8].spec.object_id());
  EXPECT_FALSE(all[8].spec.vectors.has_value());

  std::vector<Dtype> floats = {Dtype::BF16, Dtype::F16, Dtype::F32};
  for (std::size_t i = 1; i <= 6; ++i) EXPECT_EQ(all[i].spec.logical_dtypes, floats) << i;
  // The nvfp4 variants leave out F32, unlike seeds 1 to 6.
  for (std::size_t i = 7; i <= 10; ++i)
    EXPECT_EQ(all[i].spec.logical_dtypes, (std::vector<Dtype>{Dtype::BF16, Dtype::F16})) << i;
  EXPECT_EQ(all[0].spec.logical_dtypes.size(), 12u);
  EXPECT_TRUE(relation::sorted_unique(all[0].spec.logical_dtypes));
}

TEST(Registry, PlainVectors) {
  vectors::EncodingVectors v = plain_vectors();
  ASSERT_EQ(v.cases.size(), 3u);
  const vectors::Case& scalar = v.cases[2];
  EXPECT_EQ(scalar.name, "u8-rank0-scalar");
  // An empty shape is a scalar, not an empty tensor: it holds one element, so u8 needs exactly one
  // byte.
  EXPECT_TRUE(scalar.logical_shape.empty());
  EXPECT_EQ(scalar.expect_logical_bits, (std::vector<std::uint8_t>{0x2a}));
  ASSERT_EQ(scalar.roles.size(), 1u);
  EXPECT_EQ(scalar.roles[0].first, "value");
  // plain/1 stores the logical bits unchanged, so the role's bytes and the expected bytes are the
  // same.
  EXPECT_EQ(scalar.roles[0].second.bits, scalar.expect_logical_bits);
  // Six elements of 2 bytes make 12 bytes, compared one by one so that special values keep their
  // exact bit patterns.
  EXPECT_EQ(v.cases[0].expect_logical_bits,
            (std::vector<std::uint8_t>{0x80, 0x3f, 0x00, 0x80, 0x80, 0x7f, 0x80, 0xff, 0xc1,
                                       0x7f, 0x00, 0x00}));
  EXPECT_EQ(v.cases[0].logical_shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(v.cases[1].logical_dtype, Dtype::F32);
  // Written and read back, the built-in cases keep their identity.
  auto back = vectors::EncodingVectors::parse_fixture(v.fixture_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
}

TEST(Registry, SpecBuilderSortsRolesAndDtypes) {
  spec::Role r{relation::Carrier::set({Dtype::F32}), Relation::dims({Dim::Axis{0}})};
  // Roles and dtypes are passed out of order on purpose; the builder has to sort both, or the same
  // encoding could get different ids depending on how it was written down.
  spec::EncodingSpec s =
      spec(logical({Dtype::F32, Dtype::BF16}), true, {{"zeta", r}, {"alpha", r}, {"mid", r}},
           std::nullopt);
  EXPECT_EQ(s.logical_dtypes, (std::vector<Dtype>{Dtype::BF16, Dtype::F32}));
  ASSERT_EQ(s.roles.size(), 3u);
  EXPECT_EQ(s.roles[0].first, "alpha");
  EXPECT_EQ(s.roles[2].first, "zeta");
  EXPECT_EQ(s.logical_rank, std::optional<std::uint64_t>(2));
  // The flag alone decides the rank: true gives 2 and false leaves it unset, even though this
  // role's relation uses an axis.
  EXPECT_FALSE(spec(logical({Dtype::U8}), false, {{"v", r}}, std::nullopt).logical_rank);
  // f8_e4m3fn sorts before f8_e5m2 and after f64 by name, not by code.
  EXPECT_EQ(logical({Dtype::F8E5M2, Dtype::F64, Dtype::F8E4M3FN}),
            (std::vector<Dtype>{Dtype::F64, Dtype::F8E4M3FN, Dtype::F8E5M2}));
}

TEST(RegistryDeath, UnknownMinedNameStopsTheProgram) {
  // This style starts the test binary afresh for the dying statement instead of carrying on from a
  // bare fork, which matters when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name is a prefix of several real fixture names, so a lookup that matched prefixes would be
  // caught here.
  EXPECT_DEATH(mined("fp8"), "no mined vector set \"fp8\"");
}

// The geometric check of every vector set, driven by one-field mutations
// of the mined cases: each step of the check catches its fault, and the
// step order decides which refusal a case with several faults gets.
TEST(RegistryVectors, GeometricCheckCatchesEachFault) {
  std::vector<Seed> all = seeds();
  // One row of the table: seed picks both the vector set and the spec it is checked against,
  // change edits the first case, and an empty message means that only the code is compared.
  struct Mutation {
    std::size_t seed;
    std::function<void(vectors::Case&)> change;
    Code code;
    std::string message;
  };
  // Returns a reference so that edits land in the case itself. An unknown name throws, so a
  // mistake in the table cannot pass as a mutation that did nothing.
  auto role = [](vectors::Case& c, std::string_view name) -> vectors::RoleBits& {
    for (auto& [n, r] : c.roles)
      if (n == name) return r;
    throw std::logic_error("no role");
  };
  // Each row starts from a passing case. Erasing the second role of seed 3 removes input_scale,
  // for instance, and one extra byte on weight_scale_2 of seed 7 turns the 4 its geometry wants
  // into 5.
  const std::vector<Mutation> table = {
      {1, [](vectors::Case& c) { c.logical_dtype = Dtype::F64; }, Code::DTYPE_MISMATCH,
       "fp8-rowwise-16x32-f32: logical dtype outside the spec"},
      {1, [](vectors::Case& c) { c.logical_shape = {16, 0}; }, Code::ZERO_ELEMENT, ""},
      {3, [](vectors::Case& c) { c.roles.erase(c.roles.begin() + 1); }, Code::ROLE_SET_MISMATCH,
       "fp8-scaled-scalar-16x32-f32: roles [\"data\", \"weight_scale\"] != [\"data\", "
       "\"input_scale\", \"weight_scale\"]"},
      {5, [&](vectors::Case& c) { role(c, "scale").dtype = Dtype::I8; }, Code::DTYPE_MISMATCH,
       "mxfp8-4x64-f32#scale: carrier outside the role's set"},
      {5, [&](vectors::Case& c) { role(c, "scale").shape = {4, 3}; }, Code::SHAPE_MISMATCH,
       "mxfp8-4x64-f32#scale: [4, 3] != [4, 2]"},
      {7, [&](vectors::Case& c) { role(c, "weight_scale_2").bits.push_back(0); },
       Code::BYTE_LENGTH_MISMATCH,
       "nvfp4-w4a4-16x64-bf16#weight_scale_2: 5 raw bytes, geometry wants 4"},
      {7, [](vectors::Case& c) { c.expect_logical_bits.pop_back(); }, Code::BYTE_LENGTH_MISMATCH,
       "nvfp4-w4a4-16x64-bf16: expected logical bytes 2047 != 2048"},
      {0, [&](vectors::Case& c) { role(c, "value").bits[3] ^= 0x01; }, Code::BYTE_LENGTH_MISMATCH,
       "bf16-specials-2x3: identity carrier bits differ from the expected logical bits"},
      // Shape before bytes: a wrong shape whose bytes also disagree reports the shape.
      {2, [&](vectors::Case& c) {
         role(c, "scale").shape = {16};
         // Sixteen scales of a byte or more cannot fit in 4 bytes, so the length step would refuse
         // this case as well if it came first.
         role(c, "scale").bits.resize(4);
       },
       Code::SHAPE_MISMATCH, "fp8-rowwise-keepdim-16x32-f32#scale: [16] != [16, 1]"},
  };
  for (const Mutation& m : table) {
    SCOPED_TRACE(m.message);
    // A copy for each row, so that a mutation does not leak into later rows that use the same
    // seed.
    vectors::EncodingVectors v = *all[m.seed].vectors;
    // Only the first case is altered, which is why the messages name the first case of each set.
    m.change(v.cases[0]);
    auto r = v.check(all[m.seed].spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, m.code) << r.error().text();
    if (!m.message.empty()) {
      EXPECT_EQ(r.error().detail, m.message);
    }
  }
}

TEST(RegistryVectors, RowwiseCasesDoNotFitTheKeepdimSpec) {
  std::vector<Seed> all = seeds();
  // Both specs use the same role names, so the check gets past the role set and fails on the
  // missing trailing axis.
  auto r = all[1].vectors->check(all[2].spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::SHAPE_MISMATCH);
  EXPECT_EQ(r.error().detail, "fp8-rowwise-16x32-f32#scale: [16] != [16, 1]");
  // And a mined set never passes as plain/1.
  EXPECT_EQ(all[5].vectors->check(all[0].spec).error().code, Code::ROLE_SET_MISMATCH);
}

}  // namespace
}  // namespace morvelin_core::registry
