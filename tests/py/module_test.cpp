/*
 * Checks how build versions are spelled for Python and which platform names are let through, with
 * no interpreter needed.
 */
#include "py/frame/module.hpp"

#include <gtest/gtest.h>

namespace quill {
namespace {

// Only the first "-dev." is rewritten, so 1.0-dev.2-dev.3 keeps its second one, and "-dev3"
// without the dot stays as it is.
TEST(Version, DevReleasesTakePythonSpelling) {
  struct Case { const char* build; const char* python; };
  for (const Case& c : {Case{"0.3.84", "0.3.84"}, Case{"0.4.0-dev.3", "0.4.0.dev3"},
                        Case{"1.0-dev.2-dev.3", "1.0.dev2-dev.3"}, Case{"-dev.", ".dev"},
                        Case{"0.4.0-dev3", "0.4.0-dev3"}, Case{"0.4.0-rc.1", "0.4.0-rc.1"}})
    EXPECT_EQ(python_version(c.build), c.python) << c.build;
}

// Only digits at the end go: a1b2 becomes a1b. The last row ends in a non-ASCII digit, which must
// stay whole.
TEST(Platform, TrailingAsciiDigitsAreStripped) {
  struct Case { std::string_view in, out; };
  for (const Case& c : {Case{"linux", "linux"}, Case{"freebsd13", "freebsd"}, Case{"aix7", "aix"},
                        Case{"2024", ""}, Case{"", ""}, Case{"a1b2", "a1b"},
                        Case{"linux\xd9\xa3", "linux\xd9\xa3"}})
    EXPECT_EQ(strip_digits(c.in), c.out) << c.in;
  EXPECT_TRUE(gate("linux").has_value());
  // The gate does no stripping itself, so linux2 is refused.
  EXPECT_EQ(gate("linux2").error().code, morvelin_core::err::Code::PLATFORM_UNSUPPORTED);
}

}  // namespace
}  // namespace quill
