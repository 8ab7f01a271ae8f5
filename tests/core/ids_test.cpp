/*
 * Tests the forms in which content ids are made and checked: an ObjectRef computed from bytes,
 * bare and prefixed digests, and ASCII names. Refusals are compared by code or by exact detail,
 * whose leading label is the context the caller passed.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

namespace morvelin_core::ids {
namespace {

// Besides being the digest expected for empty input, this is the valid sample that the tests below
// damage.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The last check keeps the digest and changes the length from 1 to 2, so equality must cover both.
TEST(Ids, ObjectRefOfBytes) {
  auto r = ObjectRef::of(std::string_view(""));
  EXPECT_EQ(r.sha256, kEmpty);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.id(), "sha256:" + kEmpty);
  EXPECT_EQ(object_id(std::string_view("")), "sha256:" + kEmpty);
  EXPECT_NE(ObjectRef::of(std::string_view("a")), (ObjectRef{ObjectRef::of(std::string_view("a")).sha256, 2}));
}

TEST(Ids, Hex64AndPrefixed) {
  std::string d63 = kEmpty.substr(1);
  struct Case { std::string text; bool ok; };
  // The sample starts with "e", so "E" + d63 differs from it in case only.
  for (const auto& c : std::vector<Case>{{kEmpty, true}, {d63, false}, {kEmpty + "0", false},
                                         {"E" + d63, false}, {"", false}}) {
    auto r = hex64("ctx", c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().code, err::Code::MALFORMED_DIGEST);
      EXPECT_EQ(r.error().detail, "ctx: " + err::quote(c.text) + " is not 64 lowercase hex");
    }
  }
  EXPECT_EQ(prefixed("p", "sha256:" + kEmpty).value(), "sha256:" + kEmpty);
  EXPECT_EQ(prefixed("p", "SHA256:" + kEmpty).error().detail,
            "p: \"SHA256:" + kEmpty + "\" lacks the lowercase `sha256:` prefix");
  EXPECT_EQ(prefixed("p", "sha256" + kEmpty).error().code, err::Code::MALFORMED_DIGEST);
  // The message quotes what follows the prefix, not the whole text.
  EXPECT_EQ(prefixed("p", "sha256:" + d63).error().detail, "p: \"" + d63 + "\" is not 64 lowercase hex");
}

// The length bounds are inclusive: 128 passes, 0 and 129 do not.
TEST(Ids, AsciiName) {
  EXPECT_TRUE(ascii_name("n", "Ab-09./_z", 128));
  EXPECT_TRUE(ascii_name("n", std::string(128, 'a'), 128));
  EXPECT_EQ(ascii_name("n", "", 128).error().detail, "n: name length 0 out of bounds");
  EXPECT_EQ(ascii_name("n", std::string(129, 'a'), 128).error().detail, "n: name length 129 out of bounds");
  EXPECT_EQ(ascii_name("n", "a b", 128).error().detail, "n: \"a b\" leaves the ASCII name grammar");
  EXPECT_EQ(ascii_name("n", "a:b", 128).error().code, err::Code::KEY_GRAMMAR);
}

}  // namespace
}  // namespace morvelin_core::ids
