/*
 * Runs event_text over a table of strings and expects quoted, JSON-style text in which quotes,
 * backslashes and control bytes are escaped, valid UTF-8 is kept, and an invalid byte turns into
 * U+FFFD; empty input still gives two quotes.
 */
#include "qor/fetch/fetch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::fetch {
namespace {

TEST(EventText, EscapesWhatCouldBreakTheLineAndKeepsPrintableText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"acme/tiny", R"("acme/tiny")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n{\"event\":\"forged\"}", R"("line\u000a{\"event\":\"forged\"}")"},
      {std::string("nul\0tab\tdel\x7f", 12), R"("nul\u0000tab\u0009del\u007f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff\xfe end", "\"bad\xef\xbf\xbd\xef\xbf\xbd end\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qor::fetch
