// Source plan matching and assembly over carriers written by Python and
// registries banking those very files: which profile a carrier set forms,
// which carrier feeds which component, every refusal of an ambiguity, the
// as-is fallback, and session names that depend only on what is converted.
#include <gtest/gtest.h>

#include "core/format/canon.hpp"
#include "core/ingest/source/match.hpp"
#include "core/ingest/source/plan.hpp"
#include "tests/core/ingest/source/fixtures.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = morvelin_core::ingest::source;
namespace fpr = morvelin_core::ingest::fingerprint;
using morvelin_core::err::Code;
using mvtest::expect_refusal;
using namespace mvtest::planning;
using Inputs = std::vector<source::CarrierInput>;

// Passed along with the registry bytes and repeated in the plan. It has no part in the session
// name, as the session test shows.
constexpr std::string_view kSuppliedLabel = "builtin:fingerprint-registry/1+supplied";

// A two-part source laid out in folders, and a registry banking both parts.
struct Diffusers {
  mvtest::Scratch dir;
  Registry reg;
  std::string te_keyset;
  std::string unet_keyset;

  // `exact_members` decides how the profile ties a component to its file: by the full member path,
  // or only by a folder prefix such as "unet/". Exactly one of the two is set for each component.
  explicit Diffusers(bool auto_select = true, bool exact_members = true) {
    // Three and four tensors under different prefixes, so the two parts have different key sets
    // and seven keys in total. The files must exist before the fingerprints below can be read.
    write_files(dir.path(), {{"text_encoder/model.safetensors", layers("enc.", 3)},
                             {"unet/diffusion_pytorch_model.safetensors", layers("down.", 4)}});
    te_keyset = reg.bank(fingerprint_of(dir / "text_encoder/model.safetensors", "text_encoder"));
    unet_keyset = reg.bank(fingerprint_of(dir / "unet/diffusion_pytorch_model.safetensors", "unet"));
    auto te_member = exact_members ? std::optional<std::string>("text_encoder/model.safetensors") : std::nullopt;
    auto unet_member =
        exact_members ? std::optional<std::string>("unet/diffusion_pytorch_model.safetensors") : std::nullopt;
    reg.profile("sd",
                {component("text_encoder", {{te_keyset, keys_of(dir / "text_encoder/model.safetensors")}}, te_member,
                           exact_members ? std::nullopt : std::optional<std::string>("text_encoder/")),
                 component("unet", {{unet_keyset, keys_of(dir / "unet/diffusion_pytorch_model.safetensors")}},
                           unet_member, exact_members ? std::nullopt : std::optional<std::string>("unet/"))},
                auto_select);
  }
  // The order is fixed: the text encoder is carrier 0 and the unet is carrier 1. Hand-written
  // assignments below use these indexes.
  std::vector<source::CarrierInput> carriers() const {
    return {{dir / "text_encoder/model.safetensors", "text_encoder/model.safetensors"},
            {dir / "unet/diffusion_pytorch_model.safetensors", "unet/diffusion_pytorch_model.safetensors"}};
  }
};

TEST(SourcePlanMatching, PlansAReviewedProfileByFingerprint) {
  Diffusers d;
  // No profile is named here, so the plan must find "sd" from the headers alone.
  auto planned = source::plan_source_prepared(kSuppliedLabel, d.reg.bytes(), d.carriers(), std::nullopt, std::nullopt);
  ASSERT_TRUE(planned) << planned.error().text();
  const source::SourcePlan& plan = planned->first;
  EXPECT_EQ(plan.profile, "sd");
  EXPECT_EQ(plan.converter, "diffusers.identity/1");
  EXPECT_EQ(plan.target, "text_encoder=plain/1,unet=plain/1");
  EXPECT_EQ(plan.registry, kSuppliedLabel);
  // The digest covers the exact registry bytes that were passed in, so the same entries written
  // differently would give another value.
  EXPECT_EQ(plan.registry_sha256, morvelin_core::ids::object_id(d.reg.bytes()));
  ASSERT_EQ(plan.sources.size(), 2u);
  EXPECT_EQ(plan.sources[0], (source::PlannedSource{"text_encoder", d.dir / "text_encoder/model.safetensors",
                                                    "text_encoder/model.safetensors", false}));
  EXPECT_EQ(plan.sources[1].component, "unet");
  // 3 + 4 keys, with the text encoder's first because the profile lists that component first.
  ASSERT_EQ(plan.construction_order.size(), 7u);
  EXPECT_EQ(plan.construction_order.front(), (convert::Step{"text_encoder", "enc.layers.0.weight"}));
  EXPECT_EQ(plan.session.size(), 16u);
  // The name is computed again from the preparation, the second half of the pair, to show that the
  // two halves belong together.
  EXPECT_EQ(plan.session, source::session_of(planned->second));
  EXPECT_EQ(planned->second.banked.size(), 2u);
  // The same files planned again through the plan-only entry give the same plan.
  auto again = source::plan_source(kSuppliedLabel, d.reg.bytes(), d.carriers(), "sd", std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, plan);
}

TEST(SourcePlanMatching, RefusesWhatCannotBeDecided) {
  Diffusers d;
  // The same sources and entries, but with a profile that may not be selected on its own.
  Diffusers declined(false);
  auto c = d.carriers();
  // An existing, readable carrier, so that the case with an unsafe member can be refused only for
  // its member.
  const fs::path te = d.dir / "text_encoder/model.safetensors";
  struct Case {
    std::string name;
    std::string registry;
    std::vector<source::CarrierInput> carriers;
    std::optional<std::string_view> profile;
    Code code;
    std::string detail;
  };
  // Each row differs from a working call in one respect. For "another profile requested" only the
  // text encoder is passed, while "sd" also needs a unet, so naming the profile does not help. An
  // empty detail means that only the code is compared.
  const std::vector<Case> cases = {
      {"no carrier", d.reg.bytes(), {}, std::nullopt, Code::MISSING_FIELD, "source plan has no carriers"},
      {"one member at two paths", d.reg.bytes(), {c[0], {d.dir / "elsewhere", c[0].member}}, std::nullopt,
       Code::DUPLICATE_KEY, "one reviewed member names two different carriers"},
      {"a member leaving the source", d.reg.bytes(), {{te, "../model.safetensors"}}, std::nullopt, Code::KEY_GRAMMAR,
       "source member \"../model.safetensors\" is not a safe canonical relative member"},
      // Refused before any header is read: the carrier does not even exist.
      {"absent profile", d.reg.bytes(), {{d.dir / "missing.safetensors", std::nullopt}}, "nope", Code::UNREGISTERED_FINGERPRINT,
       "reviewed source profile \"nope\" is absent"},
      {"another profile requested", d.reg.bytes(), {c[0]}, "sd", Code::UNREGISTERED_FINGERPRINT,
       "carrier set does not match the requested reviewed source profile"},
      {"matched but not auto-selected", declined.reg.bytes(), declined.carriers(), std::nullopt,
       Code::AMBIGUOUS_CLASSIFICATION,
       "headers cannot establish source layout; explicitly declare a reviewed format profile after checking the "
       "exporter contract: [\"sd\"]"},
      {"malformed registry", "{", c, std::nullopt, Code::MALFORMED_JSON, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = source::plan_source(kSuppliedLabel, k.registry, k.carriers, k.profile, std::nullopt);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().code, k.code) << r.error().text();
    if (!k.detail.empty()) {
      EXPECT_EQ(r.error().detail, k.detail);
    }
  }
  // Named, the declined profile plans.
  auto named = source::plan_source(kSuppliedLabel, declined.reg.bytes(), declined.carriers(), "sd", std::nullopt);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->profile, "sd");
}

TEST(SourcePlanMatching, DuplicateCarriersPlanOnceAndOrderDoesNotMatter) {
  Diffusers d;
  auto c = d.carriers();
  auto once = source::plan_source_prepared(kSuppliedLabel, d.reg.bytes(), c, std::nullopt, std::nullopt);
  ASSERT_TRUE(once) << once.error().text();
  // "a//b" names the same file as "a/b".
  source::CarrierInput spelled{fs::path(d.dir.path().string() + "//unet/diffusion_pytorch_model.safetensors"),
                               c[1].member};
  // Four inputs for two files: the unet appears under two spellings and the text encoder twice,
  // with the order turned round as well.
  auto twice = source::plan_source_prepared(kSuppliedLabel, d.reg.bytes(), Inputs{c[1], c[0], spelled, c[0]}, std::nullopt,
                                            std::nullopt);
  ASSERT_TRUE(twice) << twice.error().text();
  // Repeats are merged before the plan is written, so the carriers it lists do not show how often
  // a file was passed.
  EXPECT_EQ(twice->first.carriers.size(), 2u);
  EXPECT_EQ(twice->first.session, once->first.session);
  EXPECT_EQ(twice->first.sources, once->first.sources);
  EXPECT_EQ(twice->first.construction_order, once->first.construction_order);

  // plan_match over the same assignments in another order: identical plan and preparation.
  const auto profile = fpr::FingerprintRegistry::parse(d.reg.bytes())->source_profiles.front();
  // The numbers in the assignments below are positions in this set: 0 is the text encoder and 1 is
  // the unet.
  const auto set = source::CarrierSet::of(c);
  std::vector<source::SourceAssignment> a = {{"text_encoder", 0, 0, false}, {"unet", 1, 0, false}};
  // The same two assignments, reversed, so any difference in the results could come only from
  // their order.
  std::vector<source::SourceAssignment> b = {a[1], a[0]};
  // The registry goes in twice, as a parsed object and as bytes. Both come from `d.reg`, so they
  // describe the same entries.
  auto pa = source::plan_match(profile, a, c, set, &d.reg.reg, kSuppliedLabel, d.reg.bytes(), std::nullopt);
  auto pb = source::plan_match(profile, b, c, set, &d.reg.reg, kSuppliedLabel, d.reg.bytes(), std::nullopt);
  // Both results are dereferenced below, so the test has to stop here if either one was refused.
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->first, pb->first);
  EXPECT_EQ(pa->second.plan.ops, pb->second.plan.ops);
  ASSERT_EQ(pa->second.files.size(), pb->second.files.size());
  for (std::size_t i = 0; i < pa->second.files.size(); ++i) {
    EXPECT_EQ(pa->second.files[i].path, pb->second.files[i].path);
    EXPECT_EQ(pa->second.files[i].header.tensors, pb->second.files[i].header.tensors);
  }
  EXPECT_EQ(pa->second.raw_headers, pb->second.raw_headers);
  // A broken assignment is refused, never read out of range.
  std::vector<source::SourceAssignment> broken = {{"text_encoder", 0, 3, false}, {"unet", 1, 0, false}};
  EXPECT_FALSE(source::plan_match(profile, broken, c, set, &d.reg.reg, kSuppliedLabel, d.reg.bytes(), std::nullopt));
}

TEST(SourcePlanMatching, ExactBeatsNearAndTwoExactCandidatesAreAmbiguous) {
  mvtest::Scratch dir;
  // Two files with one key set; b's shapes differ, so its schema does not.
  write_files(dir.path(), {{"a/model.safetensors", layers("", 2)},
                           {"b/model.safetensors", layers("", 2, {4, 3})},
                           {"c/model.safetensors", layers("", 2)}});
  Registry reg;
  const auto fa = fingerprint_of(dir / "a/model.safetensors", "model");
  const auto fb = fingerprint_of(dir / "b/model.safetensors", "model");
  // Both files have the keys layers.0.weight and layers.1.weight. The key set digest ignores
  // shapes, and the schema digest tells 2 x 3 from 4 x 3.
  ASSERT_EQ(fa.keyset_digest, fb.keyset_digest);
  ASSERT_NE(fa.tensor_schema_digest, fb.tensor_schema_digest);
  // Only a's fingerprint is banked. That makes `a` an exact match, while `b` has the right keys
  // but another schema and is a near one.
  reg.bank(fa);
  // No exact member is named, so files from any of the three folders can be candidates for this
  // component.
  reg.profile("m", {component("model", {{fa.keyset_digest, keys_of(dir / "a/model.safetensors")}}, std::nullopt, "")});
  const source::CarrierInput a{dir / "a/model.safetensors", "a/model.safetensors"};
  const source::CarrierInput b{dir / "b/model.safetensors", "b/model.safetensors"};
  // Has the same keys, types and shapes as `a`, so it is just as exact. Naming the profile "m"
  // chooses a profile and not a file, which is why the refusal lists both members.
  const source::CarrierInput c{dir / "c/model.safetensors", "c/model.safetensors"};

  // a is exact, b near: a feeds the component, whatever the order given.
  auto exact = source::plan_source(kSuppliedLabel, reg.bytes(), Inputs{b, a}, std::nullopt, std::nullopt);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->sources.at(0).source_member, "a/model.safetensors");
  // Only near candidates: the near one feeds it.
  auto near = source::plan_source(kSuppliedLabel, reg.bytes(), Inputs{b}, std::nullopt, std::nullopt);
  ASSERT_TRUE(near) << near.error().text();
  EXPECT_EQ(near->profile, "m");
  // a and c are both exact and nothing tells them apart.
  expect_refusal(source::plan_source(kSuppliedLabel, reg.bytes(), Inputs{a, c}, "m", std::nullopt), Code::AMBIGUOUS_CLASSIFICATION,
                 "multiple tensor selections match profiles [\"m\"]; select an exact file URL or source profile. "
                 "Candidate members: [\"a/model.safetensors\", \"c/model.safetensors\"]");
}

TEST(SourcePlanMatching, OneSingleFileServesEveryComponentItHolds) {
  mvtest::Scratch dir;
  // The two prefixes are what the single-file converter uses to split the file: three tensors for
  // the unet and two for the vae.
  std::vector<Tensor> all = layers("model.diffusion_model.", 3);
  for (Tensor& t : layers("first_stage_model.", 2)) all.push_back(t);
  write_files(dir.path(), {{"sd.safetensors", all}});
  constexpr std::string_view kSingle = "single_file.identity/1";
  Registry reg;
  // The fingerprint is taken after the cut, so each component is banked by its own part and not by
  // the five tensors of the whole file.
  const auto unet = fingerprint_of(dir / "sd.safetensors", "unet", kSingle);
  const auto vae = fingerprint_of(dir / "sd.safetensors", "vae", kSingle);
  // Banked under the single-file converter, which is how the plan comes to name that converter
  // further down.
  reg.bank(unet, kSingle);
  reg.bank(vae, kSingle);
  // The keys are listed without their prefix, since that is how the converter writes them. Both
  // components name the same member.
  reg.profile("single", {component("unet", {{unet.keyset_digest, keys_of(dir / "sd.safetensors", "model.diffusion_model.")}},
                                   "sd.safetensors"),
                         component("vae", {{vae.keyset_digest, keys_of(dir / "sd.safetensors", "first_stage_model.")}},
                                   "sd.safetensors")});
  auto planned = source::plan_source_prepared(kSuppliedLabel, reg.bytes(), Inputs{{dir / "sd.safetensors", "sd.safetensors"}},
                                              std::nullopt, std::nullopt);
  ASSERT_TRUE(planned) << planned.error().text();
  EXPECT_EQ(planned->first.converter, kSingle);
  ASSERT_EQ(planned->first.sources.size(), 2u);
  // Set because the component takes only part of its carrier. In the folder layout above, where
  // each file belongs to one component, it is false.
  EXPECT_TRUE(planned->first.sources[0].projected);
  EXPECT_TRUE(planned->first.sources[1].projected);
  // 3 + 2: the construction order covers both components although they share one file.
  EXPECT_EQ(planned->first.construction_order.size(), 5u);
  // Each prepared file holds only its component's tensors; both keep the
  // whole carrier's raw header.
  ASSERT_EQ(planned->second.files.size(), 2u);
  EXPECT_EQ(planned->second.files[0].header.tensors.size(), 3u);
  EXPECT_EQ(planned->second.files[1].header.tensors.size(), 2u);
  EXPECT_EQ(planned->second.raw_headers[0], planned->second.raw_headers[1]);
}

TEST(SourcePlanMatching, EqualPlansUnderTwoProfilesGoToTheMostExactBinding) {
  Diffusers d;
  // Its files have the same tensors as those of `d`, so the key set digests are equal and its
  // profile can be used with the entries already banked in `d.reg`.
  Diffusers prefixed(true, false);
  // One registry with the exact-member profile under a later name and the
  // prefix profile under an earlier one: the exact binding wins.
  Registry reg = d.reg;
  auto loose = fpr::FingerprintRegistry::parse(prefixed.reg.bytes())->source_profiles.front();
  // "a-prefixed" sorts before "sd", so choosing by name order would give the wrong profile and the
  // final check would notice it.
  loose.name = "a-prefixed";
  // Added with `auto_select` left at true. Both profiles can therefore be chosen, and the plan has
  // to decide between them.
  reg.profile(loose.name, loose.components);
  auto plan = source::plan_source(kSuppliedLabel, reg.bytes(), d.carriers(), std::nullopt, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->profile, "sd");
}

TEST(SourcePlanMatching, FallsBackToAsIsWhenNothingReviewedMatches) {
  Diffusers d;
  // An empty registry matches nothing: the carriers plan as they are.
  const std::string empty = R"({"entries":[]})";
  // Runs once with no profile named and once with "as-is/1" named; both ways must reach the same
  // plan.
  for (std::optional<std::string_view> requested : {std::optional<std::string_view>(), std::optional<std::string_view>("as-is/1")}) {
    auto planned = source::plan_source_prepared(kSuppliedLabel, empty, d.carriers(), requested, std::nullopt);
    ASSERT_TRUE(planned) << planned.error().text();
    EXPECT_EQ(planned->first.profile, "as-is/1");
    EXPECT_EQ(planned->first.converter, "identity/1");
    // With no reviewed profile to name them, the components get their names from the folders in
    // the member paths.
    EXPECT_EQ(planned->first.target, "text_encoder=plain/1,unet=plain/1");
    // The as-is plan rests on no banked entry, so there is nothing to record here or in the
    // fingerprints.
    EXPECT_TRUE(planned->second.banked.empty());
    EXPECT_TRUE(planned->second.fingerprints.empty());
  }
}

// The session name moves with what is converted and with nothing else.
TEST(SourceSessionNames, DependOnlyOnWhatIsConverted) {
  struct Variant {
    std::string name;
    std::vector<Tensor> tensors;
    std::string path;
    std::optional<std::string> member;
    std::string label;
    // Whether the session must equal that of the reference file.
    bool same;
    // Last and with a default, so only the row that needs metadata has to spell it out.
    std::vector<std::pair<std::string, std::string>> metadata = {};
  };
  const std::vector<Tensor> base = layers("", 3);
  std::vector<Tensor> renamed = base;
  renamed[1].key = "layers.1.weight_other";
  std::vector<Tensor> reshaped = base;
  // 3 x 2 has as many elements as 2 x 3, so the tensor still takes 12 bytes and its offsets do not
  // move. Only the shape in the header differs.
  reshaped[2].shape = {3, 2};
  const std::vector<Variant> variants = {
      {"another path", base, "x/y/other.safetensors", std::nullopt, "label", true},
      {"a member", base, "m.safetensors", "repo/model.safetensors", "label", true},
      {"another registry label", base, "m.safetensors", std::nullopt, "other-label", true},
      {"one key changed", renamed, "m.safetensors", std::nullopt, "label", false},
      {"one shape changed", reshaped, "m.safetensors", std::nullopt, "label", false},
      // Same keys, shapes and types: only the header bytes differ.
      {"one header byte changed", base, "m.safetensors", std::nullopt, "label", false, {{"format", "pt"}}},
  };
  mvtest::Scratch ref_dir;
  write_files(ref_dir.path(), {{"m.safetensors", base}});
  const std::string empty = R"({"entries":[]})";
  // Every variant is compared with this one plan. Variants are written to their own scratch
  // directories, so even those that keep the file name have another absolute path.
  auto reference = source::plan_source(kSuppliedLabel, empty, Inputs{{ref_dir / "m.safetensors", std::nullopt}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(reference) << reference.error().text();
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    mvtest::Scratch dir;
    // The empty braces are the index and `false` is `bare`, which makes this an ordinary carrier
    // with prefix and data.
    write_files(dir.path(), {{v.path, v.tensors, {}, false, v.metadata}});
    auto plan = source::plan_source(v.label, empty, Inputs{{dir / v.path, v.member}}, std::nullopt, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->session == reference->session, v.same) << plan->session << " vs " << reference->session;
  }
  // Another profile name over the same bytes: a reviewed profile and the
  // as-is profile plan the same conversion under the same converter only
  // when converter and order agree, so compare two reviewed names instead.
  Diffusers d;
  Registry renamed_reg;
  auto p = fpr::FingerprintRegistry::parse(d.reg.bytes());
  // Starts from the full parsed registry, so the banked entries stay the same and only the profile
  // list is replaced.
  renamed_reg.reg = *p;
  auto profile = renamed_reg.reg.source_profiles.front();
  // The old profile has to go before the renamed one is added. Otherwise "sd" would stay in the
  // registry and match the same carriers.
  renamed_reg.reg.source_profiles.clear();
  profile.name = "renamed";
  renamed_reg.profile(profile.name, profile.components);
  auto one = source::plan_source(kSuppliedLabel, d.reg.bytes(), d.carriers(), std::nullopt, std::nullopt);
  auto two = source::plan_source(kSuppliedLabel, renamed_reg.bytes(), d.carriers(), std::nullopt, std::nullopt);
  ASSERT_TRUE(one && two);
  // Shows that the second plan really used the new name. Without this, the equal sessions below
  // could come from the same profile twice.
  EXPECT_EQ(two->profile, "renamed");
  EXPECT_EQ(one->session, two->session);
  // A different converter over the same bytes changes it.
  auto as_is = source::plan_source(kSuppliedLabel, empty, d.carriers(), std::nullopt, std::nullopt);
  ASSERT_TRUE(as_is);
  // The reviewed plan uses diffusers.identity/1 and the as-is plan uses identity/1, so the same
  // files get two session names.
  EXPECT_NE(as_is->session, one->session);
}

TEST(ClosedSourcePlan, WritesTheNineKeyDocument) {
  Diffusers d;
  auto c = d.carriers();
  // Only the path is added here. The file is written by the next call and must exist before the
  // plan reads its header. With no member given, its entry in the document has a path and no
  // "member" key.
  c.push_back({d.dir / "unused.safetensors", std::nullopt});
  write_files(d.dir.path(), {{"unused.safetensors", layers("", 1)}});
  // The extra file fits no component of "sd". It does not stop the match: it is listed under
  // carriers but appears neither in the sources nor in the construction order.
  auto plan = source::plan_source(kSuppliedLabel, d.reg.bytes(), c, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().text();
  // The canonical writer puts keys in sorted order and adds no spaces, so the text can be compared
  // byte for byte.
  const std::string doc = morvelin_core::canon::write(plan->value());
  const std::string dir = d.dir.path().string();
  // Doubled braces are literal ones, and {0} is the scratch directory wherever it appears. The
  // registry digest and the session are taken from the plan itself, so this text checks where they
  // stand and not how they are computed.
  const std::string expected = fmt::format(
      R"({{"carriers":[{{"member":"text_encoder/model.safetensors","path":"{0}/text_encoder/model.safetensors"}},)"
      R"({{"member":"unet/diffusion_pytorch_model.safetensors","path":"{0}/unet/diffusion_pytorch_model.safetensors"}},)"
      R"({{"path":"{0}/unused.safetensors"}}],"construction_order":[["text_encoder","enc.layers.0.weight"],)"
      R"(["text_encoder","enc.layers.1.weight"],["text_encoder","enc.layers.2.weight"],["unet","down.layers.0.weight"],)"
      R"(["unet","down.layers.1.weight"],["unet","down.layers.2.weight"],["unet","down.layers.3.weight"]],)"
      R"("converter":"diffusers.identity/1","profile":"sd","registry":"{1}","registry_sha256":"{2}","session":"{3}",)"
      R"("sources":[{{"component":"text_encoder","path":"{0}/text_encoder/model.safetensors","projected":false,)"
      R"("source_member":"text_encoder/model.safetensors"}},{{"component":"unet","path":)"
      R"("{0}/unet/diffusion_pytorch_model.safetensors","projected":false,"source_member":)"
      R"("unet/diffusion_pytorch_model.safetensors"}}],"target":"text_encoder=plain/1,unet=plain/1"}})",
      dir, kSuppliedLabel, plan->registry_sha256, plan->session);
  EXPECT_EQ(doc, expected);
  // Reading the document back with the stored-document reader accepts it as canonical.
  EXPECT_TRUE(morvelin_core::canon::parse_canonical(doc, doc.size()));
}

}  // namespace
