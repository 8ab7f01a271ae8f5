/*
 * Reads and writes UTF-8 one sequence at a time, with no state kept between calls. decode settles
 * a sequence from its lead byte, which fixes the width and the range of the second byte, then
 * folds in six bits per continuation byte. first_fault walks a text, skipping ASCII itself and
 * handing the rest to decode, and its Fault carries decode's length and truncated flag on to
 * describe. append goes the other way and picks the width from the scalar's size alone.
 */
#include "core/base/values/utf8.hpp"

#include <cstring>

namespace morvelin_core::utf8 {

Decoded decode(std::string_view s, std::size_t at) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[at];
  if (c < 0x80) return Decoded{c, 1, true, false};
  std::size_t width;
  char32_t scalar;
  unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
    scalar = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    scalar = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    scalar = c & 0x07;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return Decoded{0, 1, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // The k bytes accepted so far are the maximal subpart: E2 82 at the end of the input stops
    // here with k = 2 and counts as truncated.
    if (at + k >= s.size()) return Decoded{0, k, false, true};
    const unsigned char b = p[at + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return Decoded{0, k, false, false};
    scalar = (scalar << 6) | (b & 0x3F);
  }
  return Decoded{scalar, width, true, false};
}

std::optional<Fault> first_fault(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII; step over it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // Copied rather than read through a cast pointer, since p + i need not be aligned for a
      // 64-bit word. Byte order does not matter: the mask tests the top bit of each byte alike.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.valid) return Fault{i, d.length, d.truncated};
    i += d.length;
  }
  return std::nullopt;
}

void append(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    // U+20AC splits into 02, 02 and 2C and comes out as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

std::string describe(const Fault& fault) {
  if (fault.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.at);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " + std::to_string(fault.at);
}

}  // namespace morvelin_core::utf8
