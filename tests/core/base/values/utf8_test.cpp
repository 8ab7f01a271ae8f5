/*
 * Runs one table of byte sequences through the UTF-8 decoder, the fault finder and the encoder.
 * Each row holds the expected reading of its bytes, so the three tests cannot drift apart in what
 * they call valid. Decoding is checked at offset 0, fault finding behind an ASCII prefix, and
 * encoding by turning the valid rows' scalars back into bytes.
 */
#include "core/base/values/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace utf8 = morvelin_core::utf8;

struct Case {
  const char* what;
  // A view built from a plain literal ends at the first NUL, which is why the "nul" row gives its
  // length explicitly.
  std::string_view bytes;
  bool valid;
  char32_t scalar;        // when valid
  std::size_t length;     // the scalar's length, or the maximal subpart
  // True when the input ends while the sequence could still be completed. E2 82 is truncated, as a
  // third byte might follow; E0 80 is not, because 80 can never follow E0.
  bool truncated;
};

// One reading at offset 0 of each input; the rule is RFC 3629 and an
// ill-formed sequence is as long as its maximal subpart.
const Case kCases[] = {
    {"ascii", "A", true, U'A', 1, false},
    {"nul", std::string_view("\0", 1), true, 0, 1, false},
    {"two bytes, lowest", "\xC2\x80", true, 0x80, 2, false},
    {"two bytes, highest", "\xDF\xBF", true, 0x7FF, 2, false},
    {"three bytes, lowest", "\xE0\xA0\x80", true, 0x800, 3, false},
    {"three bytes, below the surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3, false},
    {"three bytes, above the surrogates", "\xEE\x80\x80", true, 0xE000, 3, false},
    {"three bytes, highest", "\xEF\xBF\xBF", true, 0xFFFF, 3, false},
    {"four bytes, lowest", "\xF0\x90\x80\x80", true, 0x10000, 4, false},
    {"four bytes, emoji", "\xF0\x9F\x98\x80", true, 0x1F600, 4, false},
    {"four bytes, highest", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4, false},
    {"overlong two bytes C0", "\xC0\x80", false, 0, 1, false},
    {"overlong two bytes C1", "\xC1\xBF", false, 0, 1, false},
    {"overlong three bytes", "\xE0\x9F\xBF", false, 0, 1, false},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, 0, 1, false},
    {"surrogate low end", "\xED\xA0\x80", false, 0, 1, false},
    {"surrogate high end", "\xED\xBF\xBF", false, 0, 1, false},
    {"above U+10FFFF after F4", "\xF4\x90\x80\x80", false, 0, 1, false},
    {"lead F5", "\xF5\x80\x80\x80", false, 0, 1, false},
    {"lead F8", "\xF8\x88\x80\x80\x80", false, 0, 1, false},
    {"lead FF", "\xFF", false, 0, 1, false},
    {"lone continuation", "\x80", false, 0, 1, false},
    {"last continuation", "\xBF" "A", false, 0, 1, false},
    {"second byte not a continuation", "\xC3" "A", false, 0, 1, false},
    {"third byte not a continuation", "\xE2\x82" "A", false, 0, 2, false},
    {"fourth byte not a continuation", "\xF0\x9F\x98" "A", false, 0, 3, false},
    {"truncated after a two-byte lead", "\xC3", false, 0, 1, true},
    {"truncated after two of three", "\xE2\x82", false, 0, 2, true},
    {"truncated after three of four", "\xF0\x9F\x98", false, 0, 3, true},
    {"truncated overlong is no truncation", "\xE0\x80", false, 0, 1, false},
};

TEST(Utf8, DecodeTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const utf8::Decoded d = utf8::decode(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.truncated, c.truncated);
    // Invalid rows carry 0 as a filler, so the scalar is compared for valid rows alone.
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(d.scalar), static_cast<std::uint32_t>(c.scalar));
    }
  }
}

// The same cases behind an ASCII run long enough for the eight-byte skip,
// and then well-formed text after them: the fault is the case's own.
TEST(Utf8, FirstFaultAfterAsciiRun) {
  // 17 bytes are two steps of eight and one byte over, so the case does not begin on a multiple of
  // eight.
  const std::string prefix = "ascii run of 17 b";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = prefix + std::string(c.bytes);
    const auto fault = utf8::first_fault(text);
    EXPECT_EQ(utf8::valid(text), c.valid);
    if (c.valid) {
      EXPECT_FALSE(fault);
      continue;
    }
    // Stops the test here when no fault is found, since the lines below dereference it.
    ASSERT_TRUE(fault);
    // The position counts from the start of the whole text. For E2 82 followed by "A" the fault is
    // at 17 with length 2, and the "A" is not part of it.
    EXPECT_EQ(fault->at, prefix.size());
    EXPECT_EQ(fault->length, c.length);
    EXPECT_EQ(fault->truncated, c.truncated);
  }
  EXPECT_FALSE(utf8::first_fault(""));
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  for (const Case& c : kCases) {
    // Invalid rows have no scalar that could be written back to their bytes.
    if (!c.valid) continue;
    SCOPED_TRACE(c.what);
    // The leading "x" shows that append adds to the string instead of replacing it. For U+1F600
    // the string becomes "x" and F0 9F 98 80, and substr(1) leaves the four bytes to compare.
    std::string out = "x";
    utf8::append(out, c.scalar);
    EXPECT_EQ(out.substr(1), c.bytes);
  }
}

}  // namespace
