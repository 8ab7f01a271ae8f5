// The conversion plan digest as a stored format: every case is checked
// against a byte stream built here by hand and hashed by libcrypto.
#include "core/ingest/journal/digest.hpp"

#include <gtest/gtest.h>

#include "tests/support/objects.hpp"

namespace {

using morvelin_core::dtype::Dtype;
namespace convert = morvelin_core::ingest::convert;
namespace carrier = morvelin_core::ingest::carrier;
namespace fill = morvelin_core::fill;
namespace header = morvelin_core::header;
using morvelin_core::ingest::journal::plan_digest;
using morvelin_core::ingest::transaction::SourceFile;

// The stream's four field forms, spelled out byte by byte.
std::string le8(std::uint64_t n) {
  std::string out;
  // Lowest byte first by shifting, so the result does not depend on the byte order of the host:
  // 300 becomes 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out;
}
// The length in front keeps neighbouring fields apart, so "ab" then "c" hashes differently from
// "a" then "bc". F("u8") is 10 bytes.
std::string F(std::string_view bytes) { return le8(bytes.size()) + std::string(bytes); }
// Numbers are framed like strings, with a length of 8 before the value, 16 bytes in all. The
// explicit count of 8 is needed because the literal contains NUL bytes.
std::string U(std::uint64_t n) { return std::string("\x08\0\0\0\0\0\0\0", 8) + le8(n); }
std::string B(std::uint8_t b) { return std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(1, static_cast<char>(b)); }

// Format tag, converter and movement open the stream. The last two must stay equal to what plan_of
// sets.
const std::string kHead = F("morvelin.conversion-journal/2") + F("conv/1") + F("permutation");

convert::Plan plan_of(convert::Ops ops) {
  convert::Plan p;
  p.converter = "conv/1";
  p.movement = "permutation";
  p.ops = std::move(ops);
  return p;
}

// The encoding "plain/1" has no counterpart in kOpHead; it is the one value here that the digest
// ignores.
convert::Op op_of(std::vector<convert::RolePlan> roles) {
  return convert::Op{"unet", "w", "plain/1", convert::SpecId::of("sha256:" + std::string(64, 'e')), {2, 3}, std::move(roles),
                     convert::OpKind::Recontain, Dtype::F16};
}
// The order is component, key, spec, dtype, then one field per dimension, with no count of
// dimensions.
const std::string kOpHead = F("unet") + F("w") + F("sha256:" + std::string(64, 'e')) + F("f16") + U(2) + U(3);

convert::RolePlan role_of(convert::Bytes bytes) { return convert::RolePlan{"value", {6}, std::move(bytes), Dtype::U8}; }
const std::string kRoleHead = F("value") + F("u8") + U(6);

TEST(PlanDigest, MatchesTheHandBuiltStreamForEveryBytesKindAndTransform) {
  // The segments of 200 and 100 bytes add up to the 300 of the shape.
  header::Part segmented{Dtype::U8, {300}, header::Body{header::Body::Segments{{{std::string(64, 'a'), 200},
                                                                               {std::string(64, 'b'), 100}}}}};
  header::Part inlined{Dtype::U8, {6}, header::Body{header::Body::Inline{{1, 2, 3, 4, 5, 6}}}};
  // Tails follow the stream order, not the order of the struct fields: for a stream or permute the
  // number precedes the key. Inline bytes do not enter, so that case ends at the "inherit" tag.
  // The split transform has no name field, and its part number is a single byte written with B.
  const struct {
    const char* name;
    convert::Bytes bytes;
    std::string tail;
  } cases[] = {
      {"stream", convert::Stream{"src.w", 5}, F("stream") + U(5) + F("src.w")},
      {"inherit segments", convert::Inherit{segmented},
       F("inherit") + F(std::string(64, 'a')) + U(200) + F(std::string(64, 'b')) + U(100)},
      {"inherit inline", convert::Inherit{inlined}, F("inherit")},
      {"swap halves", convert::Permute{"k", fill::Xform::SwapHalves{3}, 1},
       F("permute") + U(1) + F("k") + F("swap-halves") + U(3)},
      {"stacked part 2", convert::Permute{"k", fill::Xform::Split{2, 4, {1, 2, 3}, 16}, 0},
       F("permute") + U(0) + F("k") + U(4) + U(1) + U(2) + U(3) + B(2) + U(16)},
      {"transpose", convert::Permute{"k", fill::Xform::Transpose{2, 3, 4}, 7},
       F("permute") + U(7) + F("k") + F("transpose") + U(2) + U(3) + U(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_of({op_of({role_of(c.bytes)})});
    EXPECT_EQ(plan_digest(plan, {}), mvtest::oracle_hex(kHead + kOpHead + kRoleHead + c.tail));
  }
}

TEST(PlanDigest, SourcesEnterWithTheirGeometryAndOrder) {
  carrier::SourceHeader h;
  // 4096 * 4096 F32 values take 67108864 bytes, where "b" begins; its two BF16 values add 4.
  h.tensors = {{"a", Dtype::F32, {4096, 4096}, 0, 67108864}, {"b", Dtype::BF16, {2}, 67108864, 67108868}};
  h.header_len = 120;
  // The header's 120 bytes follow the 8-byte length field of the safetensors format, so data
  // starts at 128.
  h.data_start = 128;
  h.data_end = 128 + 67108868;
  h.metadata = {{"format", "pt"}};  // metadata does not enter
  SourceFile one{"/m/one.safetensors", h};
  carrier::SourceHeader h2 = h;
  h2.tensors.pop_back();
  SourceFile two{"/m/two.safetensors", h2};

  // Rebuilds one source's bytes independently of the code under test: path, data end, data start,
  // header length, tensor count, then each tensor with its dimensions and range.
  auto source_bytes = [](const SourceFile& s) {
    std::string out = F(s.path.native()) + U(s.header.data_end) + U(s.header.data_start) + U(s.header.header_len) +
                      U(s.header.tensors.size());
    for (const auto& t : s.header.tensors) {
      out += F(t.key) + F(t.dtype.name());
      for (auto d : t.shape) out += U(d);
      out += U(t.begin) + U(t.end);
    }
    return out;
  };
  const auto empty = plan_of({});
  const std::vector<SourceFile> both{one, two};
  const std::vector<SourceFile> swapped{two, one};
  EXPECT_EQ(plan_digest(empty, {}), mvtest::oracle_hex(kHead));
  EXPECT_EQ(plan_digest(empty, both), mvtest::oracle_hex(kHead + source_bytes(one) + source_bytes(two)));
  // Operations refer to sources by position, so swapping two files must give another digest.
  EXPECT_NE(plan_digest(empty, both), plan_digest(empty, swapped));

  SourceFile sharded = one;
  // Shards are not part of the stream, so adding one leaves the digest as it was.
  sharded.header.shards = {{"/m/s1", 8, 0, 10}};
  const std::vector<SourceFile> with_shards{sharded, two};
  EXPECT_EQ(plan_digest(empty, with_shards), plan_digest(empty, both));
}

TEST(PlanDigest, OpOrderCountsAndTheTextIsAJournalName) {
  auto first = op_of({role_of(convert::Stream{"x", 0})});
  auto second = first;
  second.key = "v";
  const auto ab = plan_digest(plan_of({first, second}), {});
  const auto ba = plan_digest(plan_of({second, first}), {});
  EXPECT_NE(ab, ba);
  // The digest is bare lowercase hex without a "sha256:" prefix, which lets it serve as a name.
  EXPECT_EQ(ab.size(), 64u);
  EXPECT_EQ(ab.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The encoding alias does not enter; the spec id does.
  auto realiased = first;
  realiased.encoding = "other/1";
  EXPECT_EQ(plan_digest(plan_of({realiased}), {}), plan_digest(plan_of({first}), {}));
  auto respecced = first;
  respecced.spec = convert::SpecId::of("sha256:" + std::string(64, 'f'));
  EXPECT_NE(plan_digest(plan_of({respecced}), {}), plan_digest(plan_of({first}), {}));
}

}  // namespace
