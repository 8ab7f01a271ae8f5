// Test helpers: bytes written as hex in fixtures ("82 01 ff") and shown as
// hex in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace mvtest {

// "82 01 ff" -> {0x82, 0x01, 0xff}; spaces are ignored, digits are lowercase.
inline std::vector<std::uint8_t> hx(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  EXPECT_EQ(hi, -1) << "odd hex " << text;
  return out;
}

// {0x82, 0x01} -> "8201".
inline std::string to_hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace mvtest
