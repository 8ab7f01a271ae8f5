#include "qor/main.hpp"

#include <gtest/gtest.h>

#include "qor/admin.hpp"

namespace qor {
namespace {

TEST(QorArgs, FlagsTakeTheNextWordUnlessItIsAFlag) {
  auto s = split_args({"put", "root", "file", "--fault", "--ready", "f"});
  EXPECT_EQ(s.words, (std::vector<std::string>{"put", "root", "file"}));
  EXPECT_EQ(s.flags, (Flags{{"fault", "1"}, {"ready", "f"}}));

  s = split_args({"--out", "x", "get", "root", "id", "--", "-", ""});
  EXPECT_EQ(s.words, (std::vector<std::string>{"get", "root", "id", ""}));
  EXPECT_EQ(s.flags, (Flags{{"out", "x"}, {"", "-"}}));
  EXPECT_EQ(split_args({"-x", "--last"}).flags, (Flags{{"last", "1"}}));
  EXPECT_EQ(split_args({"", "-x"}).words, (std::vector<std::string>{"", "-x"}));
}

TEST(QorArgs, FlagReaders) {
  Flags f{{"out", "a"}, {"n", "+7"}, {"out", "b"}, {"bad", "-7"}, {"big", "18446744073709551616"},
          {"x", "7x"}, {"e", ""}, {"plus", "+"}, {"out", "c"}, {"w", "4294967296"}};
  EXPECT_EQ(flag(f, "out"), "a");
  EXPECT_EQ(flag(f, "none"), std::nullopt);
  EXPECT_TRUE(flag_on(f, "e"));
  EXPECT_EQ(flag_all(f, "out"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(flag_num(f, "n", 9), 7u);
  for (const char* name : {"bad", "big", "x", "e", "plus", "none"}) EXPECT_EQ(flag_num(f, name, 9), 9u) << name;
  EXPECT_EQ(flag_num(f, "w", 9), 4294967296u);
  EXPECT_EQ(flag_num32(f, "w", 9), 9u);
  EXPECT_EQ(flag_num(Flags{{"n", "18446744073709551615"}}, "n", 0), UINT64_MAX);
}

TEST(QorArgs, PrintedIdsBecomeBareDigests) {
  std::string hex(64, 'a');
  std::string upper = hex;
  upper[5] = 'A';
  auto out = accept_printed_ids({"sha256:" + hex, "sha256:" + upper, "sha256:", "sha256:" + hex + "0", hex});
  EXPECT_EQ(out, (std::vector<std::string>{hex, "sha256:" + upper, "sha256:", "sha256:" + hex + "0", hex}));
}

TEST(QorArgs, RssReadsPeakMemory) {
  EXPECT_GT(rss_kb("VmHWM"), 0u);
  EXPECT_EQ(rss_kb("NoSuchKey"), 0u);
}

TEST(QorCounting, CountsAndDropsLikeAWriterWithoutVectors) {
  Counting c;
  const std::byte a[5]{}, b[3]{};
  EXPECT_TRUE(c.write(a));
  EXPECT_EQ(c.count, 5u);
  const std::span<const std::byte> none, first(a), second(b);
  const std::span<const std::byte> list[] = {none, second, first};
  EXPECT_EQ(c.write_vectored(list), 3u);  // only the first non-empty buffer
  EXPECT_EQ(c.count, 8u);
  const std::span<const std::byte> empties[] = {none, none};
  EXPECT_EQ(c.write_vectored(empties), 0u);
  EXPECT_EQ(c.write_vectored({}), 0u);
  EXPECT_FALSE(c.is_write_vectored());
  EXPECT_TRUE(c.flush());
  EXPECT_EQ(c.count, 8u);
}

TEST(QorFault, ArmsTheFirstPointAndReadyFile) {
  auto unarmed = fault_of(Flags{{"out", "x"}});
  EXPECT_FALSE(unarmed.armed);
  EXPECT_FALSE(unarmed.ready);
  auto armed = fault_of(Flags{{"fault", "written"}, {"ready", "r1"}, {"fault", "open"}, {"ready", "r2"}});
  EXPECT_EQ(armed.armed, "written");
  EXPECT_EQ(armed.ready, std::filesystem::path("r1"));
  EXPECT_EQ(fault_of(Flags{{"fault", "1"}}).ready, std::nullopt);
}

TEST(QorCacheArgs, ChecksKindDigestAndLengthInThatOrder) {
  const std::string hex(64, 'c');
  auto ok = cache_args("manifest", hex, "+12");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, CacheKind::Manifest);
  EXPECT_EQ(ok->ref, (morvelin_core::ids::ObjectRef{hex, 12}));
  EXPECT_EQ(cache_args("blob", hex, "18446744073709551615")->ref.length, UINT64_MAX);

  struct Case {
    std::string kind, sha, length;
    morvelin_core::err::Code code;
    std::string detail;
  };
  using morvelin_core::err::Code;
  const std::vector<Case> cases = {
      {"blobs", "x", "x", Code::WRONG_TYPE, R"(repo cache kind "blobs" is not blob or manifest)"},
      {"", hex, "1", Code::WRONG_TYPE, R"(repo cache kind "" is not blob or manifest)"},
      {"blob", "sha256:" + hex, "x", Code::MALFORMED_DIGEST,
       R"(repo cache object: "sha256:)" + hex + R"(" is not 64 lowercase hex)"},
      {"blob", hex, "", Code::NUMBER_RANGE, R"(repo cache length "" is not an unsigned integer)"},
      {"blob", hex, "+", Code::NUMBER_RANGE, R"(repo cache length "+" is not an unsigned integer)"},
      {"blob", hex, " 1", Code::NUMBER_RANGE, R"(repo cache length " 1" is not an unsigned integer)"},
  };
  for (const Case& c : cases) {
    auto r = cache_args(c.kind, c.sha, c.length);
    ASSERT_FALSE(r) << c.kind << c.sha << c.length;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(QorBenchSource, ChunksOfOneMiBMarkedWithTheMiBStillToWrite) {
  bench::Source src((2u << 20) + 10);
  std::vector<std::size_t> sizes;
  std::vector<int> marks;
  std::vector<std::byte> second_bytes;
  for (auto chunk = src.next(); !chunk.empty(); chunk = src.next()) {
    sizes.push_back(chunk.size());
    marks.push_back(std::to_integer<int>(chunk[0]));
    second_bytes.push_back(chunk[1]);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1u << 20, 1u << 20, 10}));
  EXPECT_EQ(marks, (std::vector<int>{2, 1, 0}));
  // The pattern's second byte, from the xorshift sequence computed apart.
  EXPECT_EQ(second_bytes, (std::vector<std::byte>(3, std::byte{67})));
  EXPECT_TRUE(bench::Source(0).next().empty());
}

}  // namespace
}  // namespace qor
