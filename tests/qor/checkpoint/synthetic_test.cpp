/*
 * Pins the output of the synthetic checkpoint generator: a seeded byte stream, a plan that lists
 * tensors in a fixed order, and the split of planned items into labelled parts. Two helpers turn
 * streams and slices of a plan into plain vectors for comparison with literals. The parts tests
 * look up an item's encoding with spec_of and pass both to parts_of. They pick items by index, so
 * a change to the plan's order breaks them as well as the ordering tests.
 */
#include "qor/checkpoint/synthetic.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::ckpt {
namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;

// Asks for up to n bytes and keeps just those reported as delivered, so the result is shorter than
// n when the stream ends first.
std::vector<std::uint8_t> read_n(Noise& noise, std::size_t n) {
  std::vector<std::byte> buf(n);
  auto got = noise.read(buf);
  EXPECT_TRUE(got.has_value());
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < *got; ++i) out.push_back(static_cast<std::uint8_t>(buf[i]));
  return out;
}

TEST(CkptNoise, PinnedSplitMix64Output) {
  Noise zero(0, 16);
  // Each step gives one 64-bit word, stored low byte first: 0xE220A8397B1DCDAF fills the first
  // eight bytes and 0x6E789E6AA1B965F4 the next eight.
  EXPECT_EQ(read_n(zero, 16), (std::vector<std::uint8_t>{0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0xA8, 0x20, 0xE2, 0xF4, 0x65,
                                                         0xB9, 0xA1, 0x6A, 0x9E, 0x78, 0x6E}));
  EXPECT_EQ(zero.remaining(), 0u);

  Noise abc = Noise::seeded("abc", 12);
  EXPECT_EQ(abc.state(), 0xEACF018FBF1678BAull);
  // Asking for 64 bytes with 12 left gives 12: one whole step and the first four bytes of the
  // next.
  EXPECT_EQ(read_n(abc, 64),
            (std::vector<std::uint8_t>{0xA0, 0x97, 0x00, 0x9D, 0xDF, 0x3C, 0x40, 0xEA, 0xFB, 0xD8, 0xE8, 0x71}));
  EXPECT_EQ(read_n(abc, 8), std::vector<std::uint8_t>{});
}

TEST(CkptNoise, EveryReadStartsOnAFreshStep) {
  // Two 4-byte reads take the first half of two steps, not one whole step.
  Noise n(0, 8);
  EXPECT_EQ(read_n(n, 4), (std::vector<std::uint8_t>{0xAF, 0xCD, 0x1D, 0x7B}));
  // The unread half of the first step, 39 A8 20 E2, is dropped but does not count against the
  // length: eight bytes are still delivered in all.
  EXPECT_EQ(read_n(n, 4), (std::vector<std::uint8_t>{0xF4, 0x65, 0xB9, 0xA1}));

  // Reads in multiples of 8 give exactly the bytes of one long read.
  Noise whole = Noise::seeded("unet/blocks.0.norm1.weight#value", 1003);
  const auto one = read_n(whole, 1003);
  Noise chunked = Noise::seeded("unet/blocks.0.norm1.weight#value", 1003);
  std::vector<std::uint8_t> parts;
  // The first three reads, 8 + 496 + 64 = 568 bytes, are whole steps, so nothing is dropped; the
  // request for 1024 is then cut to the 435 left of 1003.
  for (std::size_t n : {8u, 496u, 64u, 1024u}) {
    auto got = read_n(chunked, n);
    parts.insert(parts.end(), got.begin(), got.end());
  }
  EXPECT_EQ(parts, one);
}

TEST(CkptNoise, ExactReadsOfAnEndedStream) {
  Noise empty(7, 0);
  std::array<std::byte, 4> buf{};
  EXPECT_EQ(*empty.read(buf), 0u);
  // Zero bytes can be read exactly even at the end, while the four-byte request below must report
  // SHORT_READ.
  EXPECT_TRUE(empty.read_exact(std::span<std::byte>()).has_value());
  auto r = empty.read_exact(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::SHORT_READ);

  Noise three(7, 3);
  EXPECT_FALSE(three.read_exact(buf).has_value());
  Noise four(7, 4);
  EXPECT_TRUE(four.read_exact(buf).has_value());
  EXPECT_EQ(four.remaining(), 0u);
}

// Lists the items from index from up to from + count - 1 as component/name. Indexing is unchecked,
// so the range must lie within the plan.
std::vector<std::string> names(const std::vector<Item>& items, std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < from + count; ++i) out.push_back(items[i].component + "/" + items[i].name);
  return out;
}

TEST(CkptPlan, OrderComponentsAndTail) {
  const std::vector<std::string> tail = {"text_encoder/embeddings.weight", "text_encoder/final_norm.weight",
                                         "vae/decoder.conv_in.weight", "vae/decoder.conv_out.weight"};
  for (bool plain : {false, true}) {
    auto none = plan(0, 1, plain);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(names(*none, 0, 4), tail);

    auto items = plan(12, 1, plain);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 64u);
    EXPECT_EQ(names(*items, 60, 4), tail);
    std::size_t unet = 0;
    for (const Item& it : *items) {
      unet += it.component == "unet";
      EXPECT_EQ(it.payload_of.has_value(), it.name == "decoder.conv_out.weight") << it.name;
      if (plain) {
        EXPECT_EQ(it.encoding, "plain/1");
      }
    }
    EXPECT_EQ(unet, 60u);
    EXPECT_EQ(items->back().payload_of, "vae/decoder.conv_in.weight");
  }
  auto encoded = *plan(4, 1, false);
  auto plain = *plan(4, 1, true);
  // Block 3 starts at 3 * 5 = 15. norm_q closes the block in the encoded plan but comes third in
  // the plain one, so an index found in one plan does not carry over to the other.
  EXPECT_EQ(names(encoded, 15, 5),
            (std::vector<std::string>{"unet/blocks.3.attn1.to_q.weight", "unet/blocks.3.attn1.to_out.0.weight",
                                      "unet/blocks.3.ff.net.0.proj.weight", "unet/blocks.3.norm1.weight",
                                      "unet/blocks.3.attn1.norm_q.weight"}));
  EXPECT_EQ(names(plain, 15, 5),
            (std::vector<std::string>{"unet/blocks.3.attn1.to_q.weight", "unet/blocks.3.attn1.to_out.0.weight",
                                      "unet/blocks.3.attn1.norm_q.weight", "unet/blocks.3.ff.net.0.proj.weight",
                                      "unet/blocks.3.norm1.weight"}));
  EXPECT_EQ(encoded[15].encoding, "fp8-rowwise/1");
  EXPECT_EQ(encoded[17].encoding, "nvfp4-w4a4/1");
  EXPECT_EQ(encoded[16].encoding, "plain/1");
}

TEST(CkptPlan, ScalingNeverGoesBelowTwo) {
  struct Case {
    std::size_t scale;
    std::vector<std::uint64_t> query, qnorm, embeddings, final_norm;
  };
  // Each dimension is divided by the scale and kept at 2 or more: 8192 / 64 = 128, while 64 / 64 =
  // 1 and 2048 / 5000 = 0 both become 2.
  const Case cases[] = {
      {1, {2048, 2048}, {64}, {8192, 8192}, {1024}},
      {4, {512, 512}, {16}, {2048, 2048}, {256}},
      {64, {32, 32}, {2}, {128, 128}, {16}},
      {5000, {2, 2}, {2}, {2, 2}, {2}},
  };
  for (const Case& c : cases) {
    auto items = *plan(1, c.scale, false);
    EXPECT_EQ(items[0].shape, c.query) << c.scale;
    EXPECT_EQ(items[4].shape, c.qnorm) << c.scale;
    EXPECT_EQ(items[5].shape, c.embeddings) << c.scale;
    EXPECT_EQ(items[6].shape, c.final_norm) << c.scale;
  }
}

TEST(CkptPlan, BlocksBeyondTheHeaderTensorCapAreRefusedUpFront) {
  // Five times SIZE_MAX / 5 + 1 wraps round to 4, so a cap checked on that product would let it
  // pass; the limit has to hold for the block count itself.
  for (std::size_t blocks : {static_cast<std::size_t>(kMaxBlocks) + 1, SIZE_MAX / 5 + 1, SIZE_MAX}) {
    auto r = plan(blocks, 1, false);
    ASSERT_FALSE(r.has_value()) << blocks;
    EXPECT_EQ(r.error().code, Code::COUNT_CAP);
  }
  // kMaxBlocks must stay the largest count whose tensors fit the header cap, so changing the five
  // tensors per block or the tail of four means recomputing it.
  EXPECT_LE(5 * kMaxBlocks + 4, morvelin_core::header::kTensorCap);
  EXPECT_GT(5 * (kMaxBlocks + 1) + 4, morvelin_core::header::kTensorCap);
}

TEST(CkptParts, RolesBytesAndSeeds) {
  auto items = *plan(1, 1, false);
  struct Want {
    std::size_t item;
    std::vector<std::string> labels;
    std::vector<std::uint64_t> bytes;
    std::vector<Dtype> dtypes;
  };
  // Sizes follow from shape and dtype. Item 0 has 2048 x 2048 one-byte values and 2048 four-byte
  // row scales, 8192 bytes; item 5 has 8192 x 8192 two-byte values, 134217728 bytes.
  const Want wants[] = {
      {0, {"unet/blocks.0.attn1.to_q.weight#data", "unet/blocks.0.attn1.to_q.weight#scale"}, {4194304, 8192},
       {Dtype::F8E4M3FN, Dtype::F32}},
      {1, {"unet/blocks.0.attn1.to_out.0.weight#value"}, {8388608}, {Dtype::BF16}},
      {2,
       {"unet/blocks.0.ff.net.0.proj.weight#weight", "unet/blocks.0.ff.net.0.proj.weight#weight_scale",
        "unet/blocks.0.ff.net.0.proj.weight#weight_scale_2"},
       {8388608, 1048576, 4},
       {Dtype::U8, Dtype::F8E4M3FN, Dtype::F32}},
      {3, {"unet/blocks.0.norm1.weight#value"}, {4096}, {Dtype::BF16}},
      {4, {"unet/blocks.0.attn1.norm_q.weight#value"}, {128}, {Dtype::BF16}},
      {5, {"text_encoder/embeddings.weight#value"}, {134217728}, {Dtype::BF16}},
      {6, {"text_encoder/final_norm.weight#value"}, {4096}, {Dtype::F32}},
      {7, {"vae/decoder.conv_in.weight#value"}, {1048576}, {Dtype::F32}},
  };
  for (const Want& w : wants) {
    const Item& it = items[w.item];
    auto parts = parts_of(it, spec_of(it.encoding));
    ASSERT_TRUE(parts.has_value()) << it.name;
    ASSERT_EQ(parts->size(), w.labels.size()) << it.name;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      EXPECT_EQ((*parts)[i].label, w.labels[i]);
      EXPECT_EQ((*parts)[i].seed, w.labels[i]);
      EXPECT_EQ((*parts)[i].bytes, w.bytes[i]) << w.labels[i];
      EXPECT_EQ((*parts)[i].dtype, w.dtypes[i]) << w.labels[i];
    }
  }
  // The repeated payload keeps its own label but takes the source's seed.
  auto out = *parts_of(items[8], spec_of("plain/1"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].label, "vae/decoder.conv_out.weight#value");
  // With equal seed text and equal length, a stream seeded from this text yields the same bytes
  // for both tensors.
  EXPECT_EQ(out[0].seed, "vae/decoder.conv_in.weight#value");
  EXPECT_EQ(out[0].bytes, 1048576u);
}

TEST(CkptParts, RegistryLookups) {
  for (const char* alias : {"plain/1", "fp8-rowwise/1", "nvfp4-w4a4/1"}) {
    auto seed = registry_seed(alias);
    EXPECT_EQ(seed.alias, alias);
    EXPECT_EQ(spec_of(alias), seed.spec);
  }
  auto plain = spec_of("plain/1");
  ASSERT_EQ(plain.roles.size(), 1u);
  EXPECT_EQ(plain.roles[0].first, "value");
  EXPECT_EQ(spec_of("fp8-rowwise/1").roles.size(), 2u);  // the first fp8-rowwise seed: data, scale [rows]
  EXPECT_EQ(spec_of("nvfp4-w4a4/1").roles.size(), 3u);   // the base variant
  // An unknown alias ends the process instead of returning an error, so the call runs in a death
  // test's child process and its message is matched there.
  EXPECT_DEATH(registry_seed("no-such/1"), "no seed no-such/1");
}

}  // namespace
}  // namespace qor::ckpt
