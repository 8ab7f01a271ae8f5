// Object identities: every stored object is named by the SHA-256 of its
// bytes and its length; a canonical document is identified by the digest of
// its canonical bytes ("sha256:" + 64 lowercase hex). The grammar checks here
// are pure and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/err.hpp"

namespace morvelin_core::ids {

struct ObjectRef {
  std::string sha256;     // 64 lowercase hex digits
  std::uint64_t length = 0;

  // The reference of `bytes`: digest and length, in one pass.
  static ObjectRef of(std::span<const std::uint8_t> bytes);
  static ObjectRef of(std::string_view bytes) {
    return of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // "sha256:" + digest.
  std::string id() const { return "sha256:" + sha256; }

  bool operator==(const ObjectRef&) const = default;
  auto operator<=>(const ObjectRef&) const = default;
};

// KEY_GRAMMAR unless `text` is 1..max bytes of A-Z a-z 0-9 - . / _
err::Result<void> ascii_name(std::string_view ctx, std::string_view text, std::size_t max);
// MALFORMED_DIGEST unless `text` is exactly 64 lowercase hex digits.
err::Result<std::string> hex64(std::string_view ctx, std::string_view text);
// MALFORMED_DIGEST unless `text` is "sha256:" + 64 lowercase hex; returns the whole text.
err::Result<std::string> prefixed(std::string_view ctx, std::string_view text);
// "sha256:" + hex SHA-256 of `bytes`.
std::string object_id(std::span<const std::uint8_t> bytes);
inline std::string object_id(std::string_view bytes) {
  return object_id({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// True when `text` is 64 lowercase hex digits (no refusal built).
bool is_hex64(std::string_view text) noexcept;

}  // namespace morvelin_core::ids
