// Unsigned decimal numbers as the system's formats write them: an optional
// leading "+", then digits only, within 64 bits. One reader, so every
// format agrees on what a number is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvelin_core::decimal {

// Nothing on any other character, on empty digits or on overflow.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace morvelin_core::decimal
