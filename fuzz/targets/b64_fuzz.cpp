// Strict decoding means one spelling per byte string: any accepted text is
// exactly the encoding of what it decodes to, and encoding always decodes back.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/format/b64.hpp"

namespace b64 = morvelin_core::b64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = b64::decode(text)) {
    if (b64::encode(*decoded) != text) __builtin_trap();
  }
  const std::string encoded = b64::encode(std::span<const uint8_t>(data, size));
  auto back = b64::decode(encoded);
  if (!back || back->size() != size) __builtin_trap();
  for (size_t i = 0; i < size; ++i)
    if ((*back)[i] != data[i]) __builtin_trap();
  return 0;
}
