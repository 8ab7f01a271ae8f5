// For core/transport only: the small text rules of the wire formats (white
// space, ASCII case, words, decimal numbers), written once so the head
// parser, the body reader, the hub and the grant parser agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/decimal.hpp"

namespace morvelin_core::transport::text {

inline constexpr std::string_view kSpace = " \t\r\n\v\f";

inline std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

using decimal::parse_u64;

// The runs of `s` between white space, in order.
inline std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return out;
    s.remove_prefix(b);
    const std::size_t e = s.find_first_of(kSpace);
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) return out;
    s.remove_prefix(e);
  }
}

// The value of the first pair whose name equals `name` ASCII-case-insensitively.
inline const std::string* first(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

}  // namespace morvelin_core::transport::text
