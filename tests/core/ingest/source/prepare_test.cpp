// Component preparation over carriers written by Python: the converter
// settled from the registry, identity without one, and the encoding specs a
// target selects.
#include <gtest/gtest.h>

#include "core/ingest/source/prepare.hpp"
#include "tests/core/ingest/source/fixtures.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace source = morvelin_core::ingest::source;
using morvelin_core::err::Code;
using mvtest::expect_refusal;
using namespace mvtest::planning;

// Each case parses a target and compares the aliases of the selected seeds in order. A row either
// lists aliases or states a refusal detail, so the loop has two paths.
TEST(EncodingSpecs, TargetsSelectSeedsPlainFirst) {
  struct Case {
    std::string target;
    std::optional<std::size_t> variant;
    std::vector<std::string> aliases;  // empty: refused with `detail`
    std::string detail = {};
  };
  // With no variant an alias brings all its seeds, and naming it twice adds nothing: targets a and
  // c share fp8-rowwise/1, so the second row gives 1 plain + 2 fp8 + 4 nvfp4 = 7. A variant picks
  // one seed by zero-based index, so 2 is already past the end of a group of two.
  const std::vector<Case> cases = {
      {"a=plain/1", std::nullopt, {"plain/1"}},
      {"a=fp8-rowwise/1,b=nvfp4-w4a4/1,c=fp8-rowwise/1", std::nullopt,
       {"plain/1", "fp8-rowwise/1", "fp8-rowwise/1", "nvfp4-w4a4/1", "nvfp4-w4a4/1", "nvfp4-w4a4/1", "nvfp4-w4a4/1"}},
      {"a=fp8-rowwise/1,b=nvfp4-w4a4/1", 0, {"plain/1", "fp8-rowwise/1", "nvfp4-w4a4/1"}},
      {"a=fp8-rowwise/1", 2, {}, "\"fp8-rowwise/1\" groups 2 specs; variant 2 names none"},
      {"a=x/1", std::nullopt, {}, "\"x/1\" is not a platform alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The parse result is dereferenced unchecked, so every target here must parse, even the one
    // with the unknown alias x/1; its refusal is expected from specs_for.
    auto specs = source::specs_for(*convert::Target::parse(c.target), c.variant);
    if (c.aliases.empty()) {
      expect_refusal(specs, Code::UNKNOWN_ENCODING, c.detail);
      continue;
    }
    ASSERT_TRUE(specs) << specs.error().text();
    std::vector<std::string> aliases;
    for (const auto& [alias, seed] : *specs) {
      aliases.push_back(alias);
      EXPECT_EQ(seed.alias, alias);
    }
    EXPECT_EQ(aliases, c.aliases);
    // With variant 0 each alias gives its first seed.
    if (c.variant == 0) {
      // Index 0 is plain, so index 1 is the first selected seed. Any new row with variant 0 must
      // also put fp8-rowwise/1 second.
      EXPECT_EQ((*specs)[1].second.spec, source::specs_of("fp8-rowwise/1", std::nullopt)->front().spec);
    }
  }
}

// The same two carriers are prepared four times and only the registry changes, so each different
// outcome comes from what is banked.
TEST(ComponentPreparation, SettlesOneConverter) {
  mvtest::Scratch dir;
  write_files(dir.path(), {{"te.safetensors", layers("enc.", 2)}, {"unet.safetensors", layers("down.", 3)}});
  const std::vector<std::pair<std::string, source::CarrierInput>> carriers = {
      {"te", {dir / "te.safetensors", std::nullopt}}, {"unet", {dir / "unet.safetensors", std::nullopt}}};

  // Without a registry anything plans under identity/1.
  auto plain = source::prepare("te=plain/1,unet=plain/1", carriers, {}, nullptr, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->converter->name, "identity/1");
  // Two layers in te and three in unet give five ops.
  EXPECT_EQ(plain->plan.ops.size(), 5u);
  EXPECT_TRUE(plain->banked.empty());
  EXPECT_TRUE(plain->fingerprints.empty());
  ASSERT_EQ(plain->files.size(), 2u);
  // Files and raw headers keep the order of the carriers list: te at 0, unet at 1.
  EXPECT_EQ(plain->files[1].path, dir / "unet.safetensors");
  EXPECT_EQ(plain->raw_headers[0], source::read_carrier_at(dir / "te.safetensors")->raw);

  Registry same;
  same.bank(fingerprint_of(dir / "te.safetensors", "te"));
  same.bank(fingerprint_of(dir / "unet.safetensors", "unet"));
  auto reviewed = source::prepare("te=plain/1,unet=plain/1", carriers, {}, &same.reg, std::nullopt);
  ASSERT_TRUE(reviewed) << reviewed.error().text();
  EXPECT_EQ(reviewed->converter->name, "diffusers.identity/1");
  EXPECT_EQ(reviewed->banked.size(), 2u);
  EXPECT_EQ(reviewed->fingerprints[1].component, "unet");

  Registry mixed;
  mixed.bank(fingerprint_of(dir / "te.safetensors", "te"));
  // Banking with an explicit converter name makes unet disagree with te, which keeps the default,
  // diffusers.identity/1.
  mixed.bank(fingerprint_of(dir / "unet.safetensors", "unet"), "identity/1");
  expect_refusal(source::prepare("te=plain/1,unet=plain/1", carriers, {}, &mixed.reg, std::nullopt),
                 Code::AMBIGUOUS_CLASSIFICATION,
                 "reviewed components name different converters [\"diffusers.identity/1\", \"identity/1\"]");

  // A component the registry does not bank is the registry's refusal.
  Registry partial;
  partial.bank(fingerprint_of(dir / "te.safetensors", "te"));
  auto unbanked = source::prepare("te=plain/1,unet=plain/1", carriers, {}, &partial.reg, std::nullopt);
  ASSERT_FALSE(unbanked);
  EXPECT_EQ(unbanked.error().code, Code::UNREGISTERED_FINGERPRINT);
}

}  // namespace
