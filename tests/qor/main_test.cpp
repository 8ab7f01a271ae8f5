#include "qor/main.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qor
