/*
 * Converts bytes to padded Base64 and back, working in groups of three bytes and four characters
 * packed into one 24-bit word. Both directions draw on the same alphabet: encoding indexes it,
 * while decoding uses a reverse table built from it at compile time. Decoding also checks padding
 * and unused bits, so that each byte sequence has a single accepted spelling.
 */
#include "core/format/b64.hpp"

#include <array>

namespace morvelin_core::b64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet value of each byte, or -1 for bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so unused entries need a separate marker; -1 lets the decoder reject
  // them with a sign test.
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::string out;
  // n / 3 * 4 + 4 cannot overflow for a span that fits in memory.
  out.reserve(n / 3 * 4 + 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t w = static_cast<std::uint32_t>(bytes[i]) << 16 |
                            static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.push_back(kAlphabet[w >> 6 & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  // The loop leaves zero, one or two bytes. One byte 0x4D gives the word 0x4D0000, whose top two
  // sextets are 19 and 16, hence "TQ==".
  if (n - i == 1) {
    const std::uint32_t w = static_cast<std::uint32_t>(bytes[i]) << 16;
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.append("==");
  } else if (n - i == 2) {
    const std::uint32_t w = static_cast<std::uint32_t>(bytes[i]) << 16 |
                            static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.push_back(kAlphabet[w >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

err::Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  using err::Code;
  const std::size_t len = text.size();
  // Empty text passes this test, skips the loop and decodes to no bytes.
  if (len % 4 != 0) return err::refusef(Code::BAD_BASE64, "length {} not a multiple of 4", len);
  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3);
  for (std::size_t q = 0; q < len; q += 4) {
    const std::string_view quantum = text.substr(q, 4);
    const bool last = q + 4 == len;
    std::size_t pad = 0;
    // Counts '=' anywhere in the quantum; the position is checked below. "T=Q=" counts two and is
    // refused at its second character, since padding may start only at the third.
    for (char c : quantum) pad += c == '=';
    if (pad > 2 || (pad != 0 && !last)) return err::refuse(Code::BAD_BASE64, "misplaced padding");
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Made unsigned before the table lookup, because a plain `char` above 0x7F may be negative
      // and would index out of range.
      const auto c = static_cast<unsigned char>(quantum[k]);
      if (c == '=') {
        if (k < 4 - pad) return err::refuse(Code::BAD_BASE64, "padding inside a quantum");
        w <<= 6;
        continue;
      }
      const std::int8_t v = kValues[c];
      if (v < 0) return err::refusef(Code::BAD_BASE64, "illegal byte {}", err::quote_char(c));
      w = w << 6 | static_cast<std::uint32_t>(v);
    }
    // Bits below the kept bytes come only from the last character before the
    // padding; encoding writes them as zero, so anything else is a second
    // spelling of the same bytes.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0))
      return err::refuse(Code::BAD_BASE64, "non-canonical base64 (re-encode differs)");
    // The padding decides how many bytes are kept: "TWE=" yields 0x4D and 0x61. "TR==" never gets
    // here, because its word 0x4D1000 has a bit set below the one kept byte.
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

}  // namespace morvelin_core::b64
