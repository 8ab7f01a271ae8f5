/*
 * Tests reading the leading bytes of selected members by ranged requests, and building a content
 * manifest from a resolution. The read test gives a test origin one answer per situation, builds a
 * selection whose URLs point at it, then checks the heads kept, the members listed as unread with
 * a reason, and the request and byte totals. Its refusal cases reuse that origin, so the request
 * log carries over from one read to the next. The manifest test works on hand-built members and
 * needs no origin.
 */
#include "core/providers/heads.hpp"

#include <gtest/gtest.h>

#include "tests/core/providers/world.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/sizes.hpp"

namespace {

namespace providers = morvelin_core::providers;
using morvelin_core::err::Code;

using mvtest::kAnonymous;
constexpr std::uint64_t kKiB = 1024;
using mvtest::kMiB;

// Least significant byte first, the order in which a safetensors file states its header length:
// 204800 is 0x32000, so the string starts 00 20 03 and the other five bytes are zero.
std::string head_le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// A carrier whose 8-byte prefix declares a header of `header` bytes,
// `length` bytes in all (the rest the test pattern).
std::string head_carrier(std::uint64_t header, std::size_t length) { return head_le64(header) + mvtest::pattern(length - 8); }

// Hex lets binary bytes travel inside the JSON answer: "abc" gives {"ranges": true, "hex":
// "616263"}. `more` is spliced in as it stands before the closing brace, so it must bring its own
// leading comma.
std::string hex_answer(std::string_view bytes, std::string_view more = "") {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a byte of 0x80 or more held in a signed char would shift to a negative index
  // into kDigits.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return R"({"ranges": true, "hex": ")" + hex + "\"" + std::string(more) + "}";
}

// Members share one filler digest whatever their bytes are, so the reads below pass without a head
// being checked against it. The URL is "/f/" plus the path, and an answer must be added under that
// same target to be found.
providers::Resolution selection(const mvtest::Provider& p,
                                const std::vector<std::pair<std::string, std::uint64_t>>& members) {
  providers::Resolution r;
  r.source = mvtest::hf_source().text();
  for (const auto& [path, length] : members)
    r.members.push_back({path, std::string(64, 'a'), length, p.base() + "/f/" + path, {}, false, true, false});
  return r;
}

TEST(ReadHeads, ReadsHeadersByRangeAndListsWhatItCannotReadCheaply) {
  mvtest::Provider p(true);
  const std::string long_header = head_carrier(200 * kKiB, 300 * kKiB);
  const std::string huge_header = head_carrier(20 * kMiB, 100 * kKiB);
  const std::string small = head_carrier(50, 1000);
  const std::string config = R"({"a": 1})";
  p.add("/f/long.safetensors", hex_answer(long_header));
  // Serves the first ask by range, but not the longer header range after it.
  p.add("/f/small-ranges.safetensors", hex_answer(long_header, R"(, "ranges_upto": 65536)"));
  p.add("/f/huge.safetensors", hex_answer(huge_header));
  p.add("/f/small.safetensors", hex_answer(small));
  p.add("/f/tiny.safetensors", hex_answer("abc"));
  p.add("/f/config.json", hex_answer(config));
  // The content-length equals the length the selection pins for this member, so it ends up unread
  // for want of a range and not for a length mismatch.
  p.add("/f/ignores.safetensors", R"({"head_only": true, "headers": [["content-length", "5000000000"]]})");
  p.start();
  const auto s = selection(p, {{"long.safetensors", long_header.size()},
                               {"big.safetensors.index.json", 40 * kMiB},
                               {"huge.safetensors", huge_header.size()},
                               {"ignores.safetensors", 5'000'000'000},
                               {"small.safetensors", small.size()},
                               {"small-ranges.safetensors", long_header.size()},
                               {"tiny.safetensors", 3},
                               {"config.json", config.size()}});
  auto read = providers::read_heads(s, mvtest::hf_source(), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(read) << read.error().text();
  // Heads and unread members each keep the order of the selection, so an unread member leaves no
  // gap here: small-ranges stands between small and tiny, yet tiny directly follows small.
  ASSERT_EQ(read->heads.size(), 5u);
  EXPECT_EQ(read->heads[0].path, "long.safetensors");
  EXPECT_EQ(read->heads[0].bytes, long_header.substr(0, 200 * kKiB + 8));
  EXPECT_EQ(read->heads[0].length, long_header.size());
  // A declared header over 16 MiB is not chased: the first ask is kept.
  EXPECT_EQ(read->heads[1].bytes, huge_header.substr(0, 64 * kKiB));
  // The first ask brought all 1000 bytes; the head is cut to the 8-byte prefix plus the 50 bytes
  // it declares.
  EXPECT_EQ(read->heads[2].bytes, small.substr(0, 58));
  // Three bytes cannot hold the 8-byte length, so the member is kept whole instead of being
  // refused.
  EXPECT_EQ(read->heads[3].bytes, "abc");
  EXPECT_EQ(read->heads[4].bytes, config);
  ASSERT_EQ(read->unread.size(), 3u);
  EXPECT_EQ(read->unread[0].path, "big.safetensors.index.json");
  EXPECT_EQ(read->unread[0].reason, "index is 41943040 B, over the 33554432 B bound");
  EXPECT_EQ(read->unread[1].path, "ignores.safetensors");
  EXPECT_EQ(read->unread[1].reason, "origin would not serve a range for an object over the ask");
  EXPECT_EQ(read->unread[2].path, "small-ranges.safetensors");
  EXPECT_EQ(read->unread[2].reason, "origin would not serve the 204808 B header range");
  // long, small-ranges: two asks; huge, ignores, small, tiny, config: one
  // each; the big index none. Only small-ranges' first ask arrived of it.
  EXPECT_EQ(read->requests, 9u);
  // In order: long's two asks, huge, small, small-ranges, tiny, config. The second ask for long
  // starts again at byte 0, so its 204808 bytes count in full on top of the first 65536. The sum
  // is 402427; ignores adds nothing.
  EXPECT_EQ(read->bytes, 64 * kKiB + (200 * kKiB + 8) + 64 * kKiB + 1000 + 64 * kKiB + 3 + config.size());
  EXPECT_EQ(p.asked("/f/big.safetensors.index.json"), 0u);

  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> members;
    Code code;
    std::string message;
  };
  // The origin has no answer for empty.safetensors either, yet it is refused for its zero length
  // and not with the 404 that absent gets: the length is checked first.
  const Case cases[] = {
      {{{"small.safetensors", 999}}, Code::LENGTH_MISMATCH,
       "small.safetensors: the selection pins 999 B and the origin says 1000 B"},
      {{{"empty.safetensors", 0}}, Code::COUNT_CAP, "a prefix read asks for at least one byte"},
      {{{"absent.safetensors", 10}}, Code::TRANSFER_FAILED, "origin answered HTTP 404 to a prefix read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    mvtest::expect_refusal(providers::read_heads(selection(p, c.members), mvtest::hf_source(), p.endpoints(),
                                                 kAnonymous, {}),
                           c.code, c.message);
  }
  // The heads held stay under one bound: the member that would pass it is
  // refused before it is asked for.
  const std::size_t before = p.log().size();
  // The head of small holds 58 bytes, and long's 204808 would bring the sum to 204866, past the
  // bound of 102400.
  mvtest::expect_refusal(
      providers::detail::read_heads_within(
          selection(p, {{"small.safetensors", small.size()}, {"long.safetensors", long_header.size()}}),
          mvtest::hf_source(), p.endpoints(), kAnonymous, {}, 100 * kKiB),
      Code::SIZE_CAP, "long.safetensors: the heads of one selection may not hold more than 102400 B in all");
  EXPECT_EQ(p.log().size(), before + 2);  // small's ask and long's first ask only
}

TEST(ContentManifest, OneFileEntryPerMemberWithShardsPresent) {
  using M = providers::ResolvedMember;
  providers::Resolution r;
  r.source = "civitai://1";
  // The index names b as its shard. b and c share digest and length but stay two entries, because
  // entries go by path and not by content.
  r.members = {M{"a.safetensors.index.json", std::string(64, 'a'), 3, "u", {"b.safetensors"}, true, true, false},
               M{"b.safetensors", std::string(64, 'b'), 5, "u", {}, false, false, false},
               M{"c.safetensors", std::string(64, 'b'), 5, "u", {}, false, true, false}};
  auto m = providers::content_manifest(r);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->entries().size(), 3u);
  EXPECT_EQ(m->entries()[2].first, "c.safetensors");

  auto missing = r;
  // c still carries the digest of the erased shard, so the refusal shows that a shard is looked up
  // by its path.
  missing.members.erase(missing.members.begin() + 1);
  mvtest::expect_refusal(providers::content_manifest(missing), Code::MISSING_FIELD,
                         "selected source is missing an index shard");
  auto disagree = r;
  // b and c have one digest, and one content cannot be both 5 and 6 bytes long.
  disagree.members[2].length = 6;
  mvtest::expect_refusal(providers::content_manifest(disagree), Code::LENGTH_MISMATCH,
                         "selected members disagree on the same content length");
  mvtest::expect_refusal(providers::content_manifest(providers::Resolution{}), Code::COUNT_CAP,
                         "selected source member count is outside the bound");
}

}  // namespace
