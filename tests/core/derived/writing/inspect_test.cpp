// Previewing a source before a derived transaction: what it offers, names
// it lacks, an unretained manifest, and that nothing is left behind.
#include "core/derived/writing/inspect.hpp"

#include <gtest/gtest.h>

#include "core/derived/records/roots.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace dv = morvelin_core::derived;
using morvelin_core::err::Code;
using mvtest::expect_refusal;

TEST(DerivedInspect, PreviewsASourceAndLeavesNothing) {
  mvtest::DerivedStore f;
  const std::vector<std::string> unet = {"unet"};
  auto seen = dv::inspect_source(*f.store, *f.meta, f.built.manifest_ref, unet, {}, mvtest::unretained());
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->fact.manifest, f.built.manifest_ref);
  EXPECT_EQ(seen->fact.header, f.built.header_ref);
  EXPECT_EQ(seen->fact.components, unet);
  EXPECT_EQ(seen->header, f.built.header);
  EXPECT_TRUE(seen->configs.empty());

  const std::vector<std::string> cfg = {"missing"};
  EXPECT_FALSE(dv::inspect_source(*f.store, *f.meta, f.built.manifest_ref, {}, cfg, mvtest::unretained()));
  const auto plain = mvtest::put_files(*f.store, {{"x.bin", mvtest::put_blob(*f.store, 10, 1)}});
  expect_refusal(dv::inspect_source(*f.store, *f.meta, plain, unet, {}, mvtest::unretained()), Code::ROOT_ABSENT,
                 fmt::format("source {} has no exact retained filesystem root", plain.id()));
  // No hold left behind, no row and no root made.
  EXPECT_EQ(*f.meta->reap_holds(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(f.root() / "roots" / "derived"));
}

}  // namespace
