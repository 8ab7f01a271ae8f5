// The decision log: line format, rotation above 4 MiB, and lines that a
// peer's text cannot break.
#include "core/transport/decisions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/base/oneline.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::transport::decisions {
namespace {

namespace fs = std::filesystem;

TEST(Decisions, WritesOneLinePerDecision) {
  mvtest::Scratch root;
  record(root.path(), "walk", "12 3221225472",
         "fetched=12 cached=0 moved=3221225472 seconds=41.7 level=8 hedges=1 hedges_won=1 outcome=ok");
  // The object is logged by the first 16 digits of its hash and its length, so the 48 trailing e's
  // must not show up; the shorter "abc" below is logged whole.
  record(root.path(), "won", object(ids::ObjectRef{"3f2a9c0d11e4b7a8" + std::string(48, 'e'), 536870912}),
         "ranged racers=2 after_s=37.9");
  record(root.path(), "hedge", object(ids::ObjectRef{"abc", 7}), "whole rate_bps=1 left=2");
  const std::string log = mvtest::read_all(root / "logs/transport.log");
  // regex_match has to consume the whole log, so an extra, missing or reordered line fails as
  // surely as a malformed one.
  const std::regex lines(
      "[0-9]+\\.[0-9]{3} walk 12 3221225472 fetched=12 cached=0 moved=3221225472 seconds=41\\.7 level=8 hedges=1 "
      "hedges_won=1 outcome=ok\n"
      "[0-9]+\\.[0-9]{3} won 3f2a9c0d11e4b7a8 536870912 ranged racers=2 after_s=37\\.9\n"
      "[0-9]+\\.[0-9]{3} hedge abc 7 whole rate_bps=1 left=2\n");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

TEST(Decisions, RotatesOnlyPastFourMebibytes) {
  mvtest::Scratch root;
  fs::create_directories(root / "logs");
  const fs::path log = root / "logs/transport.log";
  // Exactly at the limit is not past it: the size is judged before the append, so this record
  // still goes to the same file and pushes it over.
  std::ofstream(log, std::ios::binary) << std::string(kRotateAbove, 'x');
  record(root.path(), "walk", "1 1", "a");
  EXPECT_FALSE(fs::exists(root / "logs/transport.log.1"));
  EXPECT_GT(fs::file_size(log), kRotateAbove);
  // Now the file is too large, so it is moved aside first and line b starts a new one.
  record(root.path(), "walk", "1 1", "b");
  ASSERT_TRUE(fs::exists(root / "logs/transport.log.1"));
  EXPECT_TRUE(mvtest::read_all(log).ends_with(" walk 1 1 b\n"));
  // A second rotation replaces the first one's file.
  std::ofstream(log, std::ios::app) << std::string(kRotateAbove, 'y');
  record(root.path(), "walk", "1 1", "c");
  // The leading 1 is the first digit of line b's timestamp; the file of the first rotation began
  // with x.
  EXPECT_EQ(mvtest::read_all(root / "logs/transport.log.1").substr(0, 1), "1");
  EXPECT_NE(mvtest::read_all(root / "logs/transport.log.1").find('y'), std::string::npos);
  EXPECT_TRUE(mvtest::read_all(log).ends_with(" walk 1 1 c\n"));
}

TEST(Decisions, ALogThatCannotBeWrittenIsSkipped) {
  mvtest::Scratch root;
  std::ofstream(root / "logs") << "a file where the directory would go";
  // With a plain file named logs, the directory cannot be made; record() must return without
  // throwing and leave that file's bytes alone.
  record(root.path(), "walk", "1 1", "x");
  EXPECT_EQ(mvtest::read_all(root / "logs"), "a file where the directory would go");
}

TEST(Decisions, PeerTextCannotForgeALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Backslashes are doubled so that an escape made here cannot be confused with the same
  // characters in the input. Valid UTF-8 passes unchanged, except control characters such as
  // U+0085. Of the invalid bytes, ff and fe yield one U+FFFD each, while the cut-off sequence e6
  // 97 yields a single one.
  const Case cases[] = {
      {"plain words", "plain words"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\tnul" + std::string(1, '\0'), "cr\\rtab\\tnul\\0"},
      {"bell\x07 del\x7f c1\xc2\x85", "bell\\u{7} del\\u{7f} c1\\u{85}"},
      {"back\\slash", "back\\\\slash"},
      {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5", "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
      {"bad \xff\xfe end \xe6\x97", "bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(err::one_line(c.in), c.out);
  }
  mvtest::Scratch root;
  // The text after the newline has the shape of a genuine entry, so only escaping that newline
  // keeps the log at one line.
  record(root.path(), "walk", "1 1", "outcome=x\n1.000 walk 9 9 forged");
  const std::string log = mvtest::read_all(root / "logs/transport.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_TRUE(log.ends_with(" walk 1 1 outcome=x\\n1.000 walk 9 9 forged\n")) << log;
}

}  // namespace
}  // namespace morvelin_core::transport::decisions
