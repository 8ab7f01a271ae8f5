// Digest and name grammars on arbitrary text: never crash, and accept
// exactly what the grammar allows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/format/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = morvelin_core::ids::hex64("f", text);
  if (h.has_value() != morvelin_core::ids::is_hex64(text)) std::abort();
  auto p = morvelin_core::ids::prefixed("f", text);
  if (p && *p != text) std::abort();
  (void)morvelin_core::ids::ascii_name("f", text, 128);
  (void)morvelin_core::err::quote(text);
  return 0;
}
