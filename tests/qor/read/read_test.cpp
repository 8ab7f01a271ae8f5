#include "qor/read/read.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/checkpoints.hpp"
#include "tests/support/scratch.hpp"

namespace qor::rd {
namespace {

namespace err = morvelin_core::err;
using err::Code;
using morvelin_core::store::Store;

using Stored = mvtest::FreshStore;

TEST(ReadClock, RoundsOnceNeverClaimsAFreeReadAndAgreesWithTheRate) {
  struct Case {
    std::uint64_t ns, bytes, ms;
  };
  const Case cases[] = {
      {0, 0, 0},                     // nothing read, no time
      {1, 4096, 1},                  // a read that moved bytes took time
      {499'999, 4096, 1},
      {1'499'999, 1 << 20, 1},       // to the nearest millisecond, not down
      {1'500'000, 1 << 20, 2},
      {148'700'000, 1'344'376'832, 149},
      {600'000, 0, 1},               // an empty plan's time rounds as any other
  };
  for (const Case& c : cases) EXPECT_EQ(read_clock_ms(c.ns, c.bytes), c.ms) << c.ns << " ns, " << c.bytes << " B";
  // Six batches of 0.4 ms each: summed in nanoseconds and rounded once, as
  // 2 ms; whole milliseconds per batch would say 0.
  std::uint64_t sum = 0;
  for (int i = 0; i < 6; ++i) sum += 400'000;
  EXPECT_EQ(read_clock_ms(sum, 6 * 4096), 2u);
  // The rate is the printed clock's: 1 GB in 500 ms is 2 GB/s, whatever
  // the nanoseconds behind the clock were.
  EXPECT_EQ(throughput_line(1'000'000'000, 500), "throughput: 2.000 GB/s (1907 MiB/s) over the disk leg\n");
  EXPECT_EQ(throughput_line(4096, 0), "throughput: inf GB/s (inf MiB/s) over the disk leg\n");
  EXPECT_EQ(throughput_line(0, 0), "throughput: NaN GB/s (NaN MiB/s) over the disk leg\n");
}

TEST(ReadLoad, ManifestWordFormsNameOneCheckpoint) {
  Stored s;
  const mvtest::Built b = mvtest::build_checkpoint(*s.store, false);
  const std::string hex = b.manifest_ref.sha256;
  for (const std::string& word : {hex, "sha256:" + hex, "sha256:sha256:" + hex}) {
    auto l = load(s.root().native(), word);
    ASSERT_TRUE(l) << word << ": " << l.error().text();
    EXPECT_EQ(l->manifest, *b.manifest);
    EXPECT_EQ(l->header, b.header);
  }
  EXPECT_EQ(construction_order(b.header),
            (std::vector<morvelin_core::read::TensorName>{{"unet", "edge"}, {"unet", "over"}, {"unet", "tiny"}}));
  EXPECT_EQ(all_components(b.header), std::vector<std::string>{"unet"});
}

TEST(ReadLoad, Refusals) {
  Stored s;
  const std::string absent(64, 'e');
  auto r = load(s.root().native(), absent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "OBJECT_ABSENT: manifest sha256:" + absent + " is absent");

  // Nothing outside 64 lowercase hex ever becomes a path.
  for (const std::string& word : {std::string("sha256:"), std::string("../../manifests"), std::string(64, 'E'),
                                  std::string(63, 'e'), "sha256:" + std::string(65, 'e')}) {
    auto m = load(s.root().native(), word);
    ASSERT_FALSE(m) << word;
    EXPECT_EQ(m.error().code, Code::MALFORMED_DIGEST) << word;
    EXPECT_TRUE(m.error().detail.starts_with("manifest: ")) << m.error().detail;
  }

  // A manifest of plain files has no header to read.
  const std::string text = "plain bytes";
  morvelin_core::store::BytesReader reader(text);
  auto put = s.store->put_stream(reader, std::nullopt, morvelin_core::store::Fault{});
  ASSERT_TRUE(put);
  auto files = morvelin_core::manifest::Manifest::from_files({{"a.txt", {put->sha256, put->length}}});
  ASSERT_TRUE(files);
  auto stored = s.store->put_manifest(*files);
  ASSERT_TRUE(stored);
  auto plain = load(s.root().native(), stored->sha256);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, Code::ATTACHMENT_CARDINALITY);

  auto nowhere = load((s.scratch / "missing").string(), absent);
  ASSERT_FALSE(nowhere);
}

TEST(ReadLoad, PlanFollowsTheWindowFlag) {
  Stored s;
  const mvtest::Built b = mvtest::build_checkpoint(*s.store, false);
  auto l = load(s.root().native(), b.manifest_ref.sha256);
  ASSERT_TRUE(l) << l.error().text();
  // "over" is one 257-byte segment; "edge" and "tiny" are inline.
  auto whole = plan_of(*l, Flags{});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->items().size(), 3u);
  EXPECT_EQ(whole->io_bytes(), 257u);
  auto cut = plan_of(*l, Flags{{"window", "100"}, {"window", "7"}});
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->items().size(), 5u);  // 100 + 100 + 57, the first --window wins
  EXPECT_EQ(cut->bytes(), whole->bytes());
}

}  // namespace
}  // namespace qor::rd
