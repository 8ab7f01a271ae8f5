// Strict standard Base64 (RFC 4648 alphabet with "=" padding) for byte
// payloads inside canonical documents.
//
// Decoding accepts exactly the one text that encoding would produce for the
// decoded bytes: no whitespace, no line breaks, no missing or misplaced
// padding, no stray bits in the last character. A document holding Base64
// therefore keeps one byte form and one identity. Both functions are pure
// and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::b64 {

// 4 * ceil(n / 3) characters for n bytes; the empty input gives "".
std::string encode(std::span<const std::uint8_t> bytes);

// The bytes whose encoding is exactly `text`. Every refusal is BAD_BASE64,
// returned at the first fault, with nothing decoded kept.
err::Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace morvelin_core::b64
