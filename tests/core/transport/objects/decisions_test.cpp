// The decision log: line format, rotation above 4 MiB, and lines that a
// peer's text cannot break.
#include "core/transport/objects/decisions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::transport::decisions {
namespace {

namespace fs = std::filesystem;

// The log's lines without their time stamps, each checked to be whole
// seconds, a point and exactly three decimals.
std::vector<std::string> unstamped(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    // Without a final newline, end is npos and the count becomes huge, but substr stops at the end
    // of the line.
    const std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    const std::size_t dot = line.find('.');
    const std::size_t blank = line.find(' ');
    // The blank must sit four places after the point, one for the point and three for the
    // decimals: in "1.000 walk" they are at 5 and 1.
    EXPECT_TRUE(dot != std::string::npos && dot > 0 && blank == dot + 4) << line;
    // The size check ends the loop when there is no blank and blank is npos.
    for (std::size_t i = 0; i < blank && i < line.size(); ++i)
      EXPECT_TRUE(i == dot || (line[i] >= '0' && line[i] <= '9')) << line;
    // If no blank was found, npos + 1 wraps to 0 and the whole line is kept, so a malformed line
    // fails the comparison instead of throwing.
    out.push_back(line.substr(blank + 1));
  }
  return out;
}

TEST(Decisions, WritesOneLinePerDecision) {
  mvtest::Scratch root;
  record(root.path(), "walk", "12 3221225472",
         "fetched=12 cached=0 moved=3221225472 seconds=41.7 level=8 hedges=1 hedges_won=1 outcome=ok");
  // This digest has 64 digits and the log shows its first 16, followed by the size. The
  // three-digit one below is shorter than the cut and is printed whole.
  record(root.path(), "won", object(ids::ObjectRef{"3f2a9c0d11e4b7a8" + std::string(48, 'e'), 536870912}),
         "ranged racers=2 after_s=37.9");
  record(root.path(), "hedge", object(ids::ObjectRef{"abc", 7}), "whole rate_bps=1 left=2");
  const std::string log = mvtest::read_all(root / "logs/transport.log");
  ASSERT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(unstamped(log),
            (std::vector<std::string>{
                "walk 12 3221225472 fetched=12 cached=0 moved=3221225472 seconds=41.7 level=8 hedges=1 hedges_won=1 "
                "outcome=ok",
                "won 3f2a9c0d11e4b7a8 536870912 ranged racers=2 after_s=37.9",
                "hedge abc 7 whole rate_bps=1 left=2"}));
}

TEST(Decisions, RotatesOnlyPastFourMebibytes) {
  mvtest::Scratch root;
  fs::create_directories(root / "logs");
  const fs::path log = root / "logs/transport.log";
  // Exactly at the limit, which must not rotate yet. The line for a then takes the file past it,
  // so the record for b is the first to find it too large and move it aside.
  std::ofstream(log, std::ios::binary) << std::string(kRotateAbove, 'x');
  record(root.path(), "walk", "1 1", "a");
  EXPECT_FALSE(fs::exists(root / "logs/transport.log.1"));
  EXPECT_GT(fs::file_size(log), kRotateAbove);
  record(root.path(), "walk", "1 1", "b");
  ASSERT_TRUE(fs::exists(root / "logs/transport.log.1"));
  EXPECT_TRUE(mvtest::read_all(log).ends_with(" walk 1 1 b\n"));
  // A second rotation replaces the first one's file.
  std::ofstream(log, std::ios::app) << std::string(kRotateAbove, 'y');
  record(root.path(), "walk", "1 1", "c");
  // The first rotated file began with x. This one begins with a digit of b's time stamp, because b
  // opened the log that has now been moved.
  EXPECT_EQ(mvtest::read_all(root / "logs/transport.log.1").substr(0, 1), "1");
  EXPECT_NE(mvtest::read_all(root / "logs/transport.log.1").find('y'), std::string::npos);
  EXPECT_TRUE(mvtest::read_all(log).ends_with(" walk 1 1 c\n"));
}

TEST(Decisions, ALogThatCannotBeWrittenIsSkipped) {
  mvtest::Scratch root;
  // A plain file named logs keeps the directory from being created. The record call must return
  // normally and leave that file as it was.
  std::ofstream(root / "logs") << "a file where the directory would go";
  record(root.path(), "walk", "1 1", "x");
  EXPECT_EQ(mvtest::read_all(root / "logs"), "a file where the directory would go");
}

TEST(Decisions, PeerTextCannotForgeALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Control characters become visible escapes, including the two-byte U+0085, and a backslash is
  // doubled so that real text cannot look like an escape. Valid UTF-8 passes unchanged. Each of
  // the stray bytes ff and fe gives one replacement character, while the unfinished pair at the
  // end gives one for both bytes.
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
  // The text after the newline has the shape of a log line of its own, so the escaping has to hold
  // through record as well as in one_line.
  record(root.path(), "walk", "1 1", "outcome=x\n1.000 walk 9 9 forged");
  const std::string log = mvtest::read_all(root / "logs/transport.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_TRUE(log.ends_with(" walk 1 1 outcome=x\\n1.000 walk 9 9 forged\n")) << log;
}

}  // namespace
}  // namespace morvelin_core::transport::decisions
