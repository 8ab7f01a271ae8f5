// Incremental SHA-256 (FIPS 180-4) with a block function chosen once per
// process: the processor's SHA instructions when it has them (with SSSE3 and
// SSE4.1), else a portable one. Both give identical digests. A Sha256 value
// is owned by one thread at a time; the backend choice is thread safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvelin_core::sha256 {

using Digest = std::array<std::uint8_t, 32>;

enum class Backend : std::uint8_t { Portable, ShaNi };

// Compresses floor(len / 64) whole blocks into `state`.
using BlockFn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t len);

// The process-wide backend, chosen on first use.
Backend backend();
// The process-wide backend's name for reports: "x86-64 sha extensions" when
// the processor's SHA instructions are used, otherwise "scalar".
std::string_view backend_name();
// Whether this processor can run `b` (Portable always can).
bool backend_available(Backend b);
// Runs whole blocks through the given backend; len is rounded down to 64.
void compress_blocks(Backend b, std::uint32_t state[8], const std::uint8_t* blocks, std::size_t len);

class Sha256 {
 public:
  Sha256();
  // A state that uses `b` regardless of the process choice (tests, benches).
  explicit Sha256(Backend b);

  void update(std::span<const std::uint8_t> bytes);
  void update(std::span<const std::byte> bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  void update(std::string_view bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // Ends the hash; the state must not be used afterwards.
  Digest finish();
  std::uint64_t total() const { return total_; }

 private:
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
  BlockFn fn_;
};

// Lowercase hex, two digits a byte, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes);
inline std::string hex(const Digest& d) { return hex(std::span<const std::uint8_t>(d)); }
// 64-hex digest text of SHA-256 over `bytes`.
std::string hex_digest(std::span<const std::uint8_t> bytes);
inline std::string hex_digest(std::string_view bytes) {
  return hex_digest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
Digest digest(std::span<const std::uint8_t> bytes);

}  // namespace morvelin_core::sha256
