/*
 * Pins down how errors are named, printed and passed up, and how raw bytes appear in messages.
 * Refusal codes are checked from number to name and back, and small helpers returning Result send
 * a refusal through MV_TRY. The rest compares whole output strings for quoting, operating system
 * errors and the replacement of invalid UTF-8, so a change of wording or escaping shows up here.
 */
#include "core/base/values/err.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvelin_core::err {
namespace {

TEST(Refusal, CodeNamesFollowTheFixedOrder) {
  EXPECT_EQ(as_str(static_cast<Code>(0)), "NONCANONICAL_ENCODING");
  EXPECT_EQ(as_str(static_cast<Code>(2)), "UNKNOWN_FIELD");
  EXPECT_EQ(as_str(static_cast<Code>(3)), "MISSING_FIELD");
  EXPECT_EQ(as_str(static_cast<Code>(4)), "WRONG_TYPE");
  EXPECT_EQ(as_str(static_cast<Code>(6)), "NUMBER_RANGE");
  EXPECT_EQ(as_str(static_cast<Code>(104)), "BUFFER_SIZE");
  EXPECT_EQ(as_str(static_cast<Code>(151)), "RELEASE_ABSENT");
  // The round trip walks 0 to kCodeCount - 1, so the codes must be contiguous and no two may share
  // a name: a shared name could map back to just one of them.
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    auto c = static_cast<Code>(i);
    EXPECT_EQ(code_from_name(as_str(c)), c);
  }
  EXPECT_EQ(code_from_name("NOPE"), std::nullopt);
}

TEST(Refusal, TextForm) {
  EXPECT_EQ((Refusal{Code::IO_FAILED, ""}).text(), "IO_FAILED: ");
  EXPECT_EQ((Refusal{Code::UNKNOWN_FIELD, "Manifest: unknown field \"x\""}).text(),
            "UNKNOWN_FIELD: Manifest: unknown field \"x\"");
  // text() passes the detail through raw, line break included, while debug() below quotes and
  // escapes it.
  EXPECT_EQ((Refusal{Code::IO_FAILED, "a: b\nc"}).text(), "IO_FAILED: a: b\nc");
  EXPECT_EQ((Refusal{Code::SIZE_CAP, "x\"y"}).debug(), "Refusal { code: SIZE_CAP, detail: \"x\\\"y\" }");
}

Result<void> fails_void() { return refuse(Code::IO_FAILED, "boom"); }
Result<int> fails_int() { return refuse(Code::SIZE_CAP, "big"); }
// The refusal crosses from Result<void> to Result<int>, so MV_TRY must carry the error over
// without the value type. On success it yields the value: 41 + 1 gives 42.
Result<int> chain(bool fail) {
  if (fail) MV_TRY(fails_void());
  int v = MV_TRY(Result<int>(41));
  return v + 1;
}

TEST(Refusal, RefuseAndTryPropagate) {
  EXPECT_EQ(fails_void().error().text(), "IO_FAILED: boom");
  EXPECT_EQ(fails_int().error().code, Code::SIZE_CAP);
  EXPECT_EQ(chain(false).value(), 42);
  EXPECT_EQ(chain(true).error().detail, "boom");
}

TEST(Quoted, EscapesAsTheLiteralForm) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"\xe2\x80\xae", "\"\\u{202e}\""},
      {"\xff" "a", "\"\\x{ff}a\""},
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
  std::vector<std::string> v{"a", "b\""};
  EXPECT_EQ(debug_list(v), "[\"a\", \"b\\\"\"]");
  EXPECT_EQ(debug_option(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug_option(std::optional<int>()), "None");
  EXPECT_EQ(debug_option_str(std::optional<std::string>("x")), "Some(\"x\")");
}

TEST(IoErrors, TextAndKind) {
  EXPECT_EQ(IoError::os(ENOSPC).text(), "No space left on device (os error 28)");
  EXPECT_EQ(IoError::os(EMFILE).text(), "Too many open files (os error 24)");
  EXPECT_EQ(IoError::other("own words").text(), "own words");
  EXPECT_TRUE(IoError::os(EACCES).is_permission_denied());
  EXPECT_TRUE(IoError::os(EPERM).is_permission_denied());
  EXPECT_TRUE(IoError::permission_denied("no").is_permission_denied());
  EXPECT_FALSE(IoError::os(ENOENT).is_permission_denied());
  // The kind comes from the error code, so a message that merely reads like EACCES does not count.
  EXPECT_FALSE(IoError::other("Permission denied (os error 13)").is_permission_denied());
  // errno is set directly before last(), since a library call in between could overwrite it.
  errno = EROFS;
  IoError e = IoError::last();
  EXPECT_EQ(e.os_code, EROFS);
}

TEST(Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case { std::string in, out; };
  const std::string r = "\xEF\xBF\xBD";
  // After E0 the second byte must be A0 to BF, so in E0 80 80 the lead is replaced alone and each
  // stray 80 again, three in all. E2 82 is a valid start, so both bytes share one replacement.
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},                              // truncated at the end
      {"\xe2\x82" "x", r + "x"},               // one replacement for the valid prefix
      {"\xf0\x9f\x98", r},
      {"\xe0\x80\x80", r + r + r},            // overlong: nothing after E0 fits
      {"\xed\xa0\x80", r + r + r},            // a surrogate
      {"\xc0\xaf", r + r},
      {"\xf5\x80", r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.out) << quote(c.in);
}

}  // namespace
}  // namespace morvelin_core::err
