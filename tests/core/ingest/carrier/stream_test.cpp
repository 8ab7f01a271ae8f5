// Carrier regions streamed by the real part writer into a real store.
#include <gtest/gtest.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/carrier/region.hpp"
#include "core/ingest/execute/narrow.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/objects.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
namespace narrow = morvelin_core::ingest::narrow;
namespace checkpoint = morvelin_core::checkpoint;
namespace ids = morvelin_core::ids;

// The key must be present in the header, since the lookup result is used directly. resolve
// supplies the file and the offset in it, and the length comes from the tensor's own begin and
// end.
carrier::Region region_of(const std::filesystem::path& path, const carrier::SourceHeader& h, std::string_view key) {
  const carrier::SourceTensor* t = h.get(key);
  auto at = carrier::resolve(path, h, *t);
  auto r = carrier::Region::open(at->first, at->second, t->end - t->begin);
  if (!r) ADD_FAILURE() << r.error().text();
  return std::move(*r);
}

TEST(CarrierStream, InlineAndSegmentedPartsHoldTheCarrierBytes) {
  mvtest::FreshStore s;
  // One byte more than 64 MiB, so the part must split into a full 64 MiB segment and a segment of
  // a single byte.
  const std::uint64_t big = (64u << 20) + 1;
  std::string big_data(big, '\0');
  // The product is computed in 64 bits and its bits 13 to 20 are kept, so neighbouring bytes vary:
  // index 0 gives 0 and index 1 gives 187. Uniform data would hide a read from the wrong offset.
  for (std::uint64_t i = 0; i < big; ++i) big_data[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto bytes = mvtest::carrier({{"small", "F32", {3}, ""}, {"big", "U8", {big}, big_data}});
  mvtest::write_file(s.scratch / "m.safetensors", bytes);
  auto h = carrier::read_header(s.scratch / "m.safetensors");
  ASSERT_TRUE(h) << h.error().text();

  auto small = region_of(s.scratch / "m.safetensors", *h, "small");
  const std::vector<std::uint64_t> small_shape{3};
  // Three F32 values make 12 bytes, few enough for the part to be held inline rather than as
  // segments.
  auto p = checkpoint::store_part_held(*s.store, "small", Dtype::F32, small_shape, small, std::nullopt);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_NE(p->body.if_inline(), nullptr);
  // Tensor offsets count from data_start, so it is added to find the bytes in the file.
  EXPECT_EQ(mvtest::as_string(p->body.if_inline()->bytes), bytes.substr(h->get("small")->begin + h->data_start, 12));

  auto whole = region_of(s.scratch / "m.safetensors", *h, "big");
  const std::vector<std::uint64_t> big_shape{big};
  auto q = checkpoint::store_part_held(*s.store, "big", Dtype::U8, big_shape, whole, std::nullopt);
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_NE(q->body.if_segments(), nullptr);
  // The list is compared in order, so swapped segments or a different split point fail. The views
  // avoid copying the 64 MiB.
  EXPECT_EQ(q->body.if_segments()->refs,
            (std::vector<ids::ObjectRef>{mvtest::ref_of(std::string_view(big_data).substr(0, 64u << 20)),
                                         mvtest::ref_of(std::string_view(big_data).substr(64u << 20))}));
}

TEST(CarrierStream, NarrowedRegionStoresF16) {
  mvtest::FreshStore s;
  std::vector<float> vals(300);
  // Values run from -10.0 to 64.75 in steps of 0.25, and each is exact in half precision, so
  // rounding plays no part.
  for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<float>(i) * 0.25f - 10.0f;
  std::string data(reinterpret_cast<const char*>(vals.data()), vals.size() * 4);
  mvtest::write_file(s.scratch / "m.safetensors", mvtest::carrier({{"w", "F32", {300}, data}}));
  auto h = carrier::read_header(s.scratch / "m.safetensors");
  ASSERT_TRUE(h);
  // The dtype given here is that of the source bytes; the store call below is given F16, the type
  // that comes out, with the shape unchanged.
  auto n = narrow::Narrow<carrier::Region>::make(region_of(s.scratch / "m.safetensors", *h, "w"), Dtype::F32);
  const std::vector<std::uint64_t> shape{300};
  auto p = checkpoint::store_part_held(*s.store, "w", Dtype::F16, shape, *n, std::nullopt);
  ASSERT_TRUE(p) << p.error().text();
  std::string want;
  for (float v : vals) {
    std::uint16_t c = narrow::f16_of(std::bit_cast<std::uint32_t>(v));
    want.append(reinterpret_cast<const char*>(&c), 2);
  }
  // 300 values at 2 bytes each make 600 bytes, which are stored as one segment, unlike the 12-byte
  // part in the test above.
  ASSERT_NE(p->body.if_segments(), nullptr);
  EXPECT_EQ(p->body.if_segments()->refs, std::vector<ids::ObjectRef>{mvtest::ref_of(want)});
}

// The file changes between the header read and the stream: the short
// stream is refused and nothing is admitted.
TEST(CarrierStream, TruncatedAfterTheHeaderReadIsRefused) {
  mvtest::FreshStore s;
  auto bytes = mvtest::carrier({{"w", "U8", {5000}, ""}});
  mvtest::write_file(s.scratch / "m.safetensors", bytes);
  auto h = carrier::read_header(s.scratch / "m.safetensors");
  ASSERT_TRUE(h);
  // The region is opened while the file is still whole, so the shortage can only appear during
  // streaming.
  auto region = region_of(s.scratch / "m.safetensors", *h, "w");
  // This cuts the last 1000 of the 5000 tensor bytes and leaves the header intact.
  std::filesystem::resize_file(s.scratch / "m.safetensors", bytes.size() - 1000);
  const std::vector<std::uint64_t> shape{5000};
  auto p = checkpoint::store_part_held(*s.store, "w", Dtype::U8, shape, region, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, Code::LENGTH_MISMATCH) << p.error().text();
  auto objects = s.store->objects();
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty());
}

}  // namespace
