// The compiled-in mined fixtures are exactly what the reference quantisers
// of tests/support/quantise.hpp produce. A changed quantiser, a changed
// fixture file or a changed embedding shows up here.
//
// To regenerate the fixtures after a deliberate change to the quantisers:
//   MV_MINE_VECTORS=1 ./morvelin_tests --gtest_filter='RegistryMined.*'
// writes vectors/mined/*.json in the source tree; re-run the build (the
// embedding follows the files) and update the frozen platform digests in
// registry_test.cpp, since every vectored encoding id changes with its fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/encoding/registry.hpp"
#include "tests/support/quantise.hpp"

namespace morvelin_core::registry {
namespace {

TEST(RegistryMined, QuantisersReproduceTheCompiledInFixtures) {
  std::vector<mvtest::quantise::Fixture> fixtures = mvtest::quantise::mined_fixtures();
  ASSERT_EQ(fixtures.size(), 6u);
  const char* write = std::getenv("MV_MINE_VECTORS");
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    std::string bytes = f.vectors.fixture_bytes();
    if (write && std::string_view(write) == "1") {
      std::ofstream out(std::string(MV_SOURCE_DIR) + "/vectors/mined/" + f.name + ".json",
                        std::ios::binary | std::ios::trunc);
      out << bytes;
      ASSERT_TRUE(out.good());
    }
    EXPECT_EQ(mined(f.name).fixture_bytes(), bytes);
  }
}

// Spot checks of the element formats the quantisers rely on.
TEST(RegistryMined, ElementFormats) {
  using namespace mvtest::quantise;
  EXPECT_EQ(e4m3_code(1.0625f), 0x38);    // halfway, to the even mantissa
  EXPECT_EQ(e4m3_code(1.1875f), 0x3A);
  EXPECT_EQ(e4m3_code(464.0f), 0x7E);     // saturates, never NaN
  EXPECT_EQ(e4m3_code(-1e9f), 0xFE);
  EXPECT_EQ(e4m3_code(0x1p-10f), 0x00);   // half the smallest subnormal: to zero
  EXPECT_EQ(e4m3_code(0x1.fp-7f), 0x08);  // rounds up into the normals
  EXPECT_EQ(e4m3_value(0x7E), 448.0f);
  EXPECT_EQ(e4m3_value(0x01), 0x1p-9f);
  for (int b = 0; b < 256; ++b)
    if ((b & 0x7F) != 0x7F) {
      EXPECT_EQ(e4m3_code(e4m3_value(static_cast<std::uint8_t>(b))), b) << b;
    }
  EXPECT_EQ(e2m1_code(0.25f), 0);
  EXPECT_EQ(e2m1_code(0.75f), 2);
  EXPECT_EQ(e2m1_code(2.5f), 4);
  EXPECT_EQ(e2m1_code(5.0f), 6);
  EXPECT_EQ(e2m1_code(-9.0f), 15);
  EXPECT_EQ(f16_bits(65519.0f), 0x7BFF);
  EXPECT_EQ(f16_bits(65520.0f), 0x7C00);
  EXPECT_EQ(f16_bits(0x1p-25f), 0x0000);  // the tie goes to even zero
  EXPECT_EQ(f16_bits(0x1.8p-25f), 0x0001);
  EXPECT_EQ(f16_bits(-0x1p-14f), 0x8400);
  EXPECT_EQ(bf16_bits(1.00390625f), 0x3F80);  // halfway, to even
  EXPECT_EQ(bf16_bits(1.01171875f), 0x3F82);
  EXPECT_EQ(from_f16(0x3C00), 1.0f);
  EXPECT_EQ(e8m0_value(127), 1.0f);
  EXPECT_EQ(e8m0_value(0), 0x1p-127f);
}

}  // namespace
}  // namespace morvelin_core::registry
