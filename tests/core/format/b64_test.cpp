/*
 * Checks base64 encoding and strict decoding against each other. Fixed tables give the accepted
 * forms and the exact refusals, and two loops then cover the final quantum's padding bits and a
 * range of lengths. The rule behind them is that a byte string has one accepted spelling, the one
 * encode writes.
 */
#include "core/format/b64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace morvelin_core::b64 {
namespace {

using err::Code;

// Copies the characters one by one into bytes, with no terminator added.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(B64, EncodesAndDecodesStandardForms) {
  struct Case { std::vector<std::uint8_t> bytes; std::string text; };
  // Covers inputs that leave 0, 1 or 2 bytes over after groups of three. The bytes FB FF split
  // into 62, 63 and 60, giving '+', '/' and '8', so the last two alphabet characters are tested as
  // well.
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0x00}, "AA=="},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xFB, 0xFF}, "+/8="},
      {{0xFF, 0xFF, 0xFF}, "////"},
      {{0xF8, 0x00, 0x3E}, "+AA+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    auto back = decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(B64, RefusesEveryOtherSpelling) {
  struct Case { std::string text; std::string detail; };
  // The length is checked first, so a trailing newline is reported as length 9. "AB==" decodes to
  // a zero byte, which encodes as "AA==", hence the refusal. Bytes from 0x80 up are reported as
  // the code point of the same number, so 0xe9 appears as the UTF-8 pair c3 a9. Literals such as
  // "\x01" "A" are split because a hex escape would take in the A.
  const Case cases[] = {
      {"AAA", "length 3 not a multiple of 4"},
      {"A", "length 1 not a multiple of 4"},
      {"Zm9vYmFy\n", "length 9 not a multiple of 4"},
      {"AB==", "non-canonical base64 (re-encode differs)"},
      {"AAB=", "non-canonical base64 (re-encode differs)"},
      {"Zm9=", "non-canonical base64 (re-encode differs)"},
      {"Zm9vZh==", "non-canonical base64 (re-encode differs)"},
      {"A===", "misplaced padding"},
      {"====", "misplaced padding"},
      {"AA==AAAA", "misplaced padding"},
      {"AAA=AAAA", "misplaced padding"},
      {"AA==AA==", "misplaced padding"},
      {"A=A=", "padding inside a quantum"},
      {"=AAA", "padding inside a quantum"},
      {"AA=A", "padding inside a quantum"},
      {"=AA=", "padding inside a quantum"},
      {"=A==", "misplaced padding"},
      // characters in order: the illegal one comes before a later padding fault
      {"!=A=", "illegal byte '!'"},
      {"AA\nA", "illegal byte '\\n'"},
      {"AAAAAA\rA", "illegal byte '\\r'"},
      {"AA\tA", "illegal byte '\\t'"},
      {"AA A", "illegal byte ' '"},
      {"AA-A", "illegal byte '-'"},
      {"AA_A", "illegal byte '_'"},
      {"AA.A", "illegal byte '.'"},
      {"AA'A", "illegal byte '\\''"},
      {"AA\\A", "illegal byte '\\\\'"},
      {"AA\"A", "illegal byte '\"'"},
      {std::string("AA\0A", 4), "illegal byte '\\0'"},
      {"AA\x01" "A", "illegal byte '\\u{1}'"},
      {"AA\x7f" "A", "illegal byte '\\u{7f}'"},
      {"AA\x85" "A", "illegal byte '\\u{85}'"},
      {"AA\xc3" "A", "illegal byte '\xc3\x83'"},
      {"AA\xff" "A", "illegal byte '\xc3\xbf'"},
      {"AAAAAAA\xe9", "illegal byte '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), (err::Refusal{Code::BAD_BASE64, c.detail})) << c.text << "\n  got: " << r.error().text();
  }
}

TEST(B64, FinalQuantumAcceptsOnlyZeroPaddingBits) {
  // A character's position is its 6-bit value, so the loop indexes can be used directly in the bit
  // checks.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t a = 0; a < 64; ++a) {
    for (std::size_t b = 0; b < 64; ++b) {
      // One kept byte: the second character's low 4 bits must be zero.
      const std::string two = {alphabet[a], alphabet[b], '=', '='};
      // For example, b = 16 ('Q') has clear low bits and "AQ==" gives the byte 1, while b = 17 is
      // refused.
      auto r = decode(two);
      EXPECT_EQ(r.has_value(), (b & 0xF) == 0) << two;
      if (r) {
        EXPECT_EQ(*r, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(a << 2 | b >> 4)}));
      }
      // Two kept bytes: the third character's low 2 bits must be zero.
      const std::string three = {'Q', alphabet[a], alphabet[b], '='};
      // The first character is fixed, since all six of its bits are kept and it cannot affect the
      // padding.
      auto s = decode(three);
      EXPECT_EQ(s.has_value(), (b & 0x3) == 0) << three;
      if (s) {
        EXPECT_EQ(encode(*s), three);
      }
    }
  }
}

TEST(B64, RoundTripsEveryLength) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(42);
  for (std::size_t n = 0; n <= 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode(data);
    // Each started group of three bytes takes four characters: 0 bytes give 0, 1 to 3 give 4, and
    // 4 give 8.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = decode(text);
    ASSERT_TRUE(back) << n << ": " << back.error().text();
    EXPECT_EQ(*back, data) << n;
  }
}

}  // namespace
}  // namespace morvelin_core::b64
