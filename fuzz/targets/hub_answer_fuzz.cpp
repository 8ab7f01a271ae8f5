// A hub's answer, however odd: a closure page it accepts lists sorted,
// unique objects without the manifest, and a presign answer it accepts
// answers every digest asked.
#include <cstdint>
#include <string_view>

#include "core/transport/hub/hub.hpp"

namespace hub = morvelin_core::transport::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto json = morvelin_core::jcs::parse(input, 1 << 20);
  if (!json) return 0;
  auto value = hub::read_json::value(*json);
  if (!value) return 0;
  if (auto page = hub::closure_page(*value)) {
    if (page->presign_max_digests == 0 || page->scope != "runtime") __builtin_trap();
    for (std::size_t i = 0; i < page->objects.size(); ++i) {
      if (page->objects[i].sha256 == page->manifest.sha256) __builtin_trap();
      if (i > 0 && !(page->objects[i - 1].sha256 < page->objects[i].sha256)) __builtin_trap();
    }
  }
  const std::vector<std::string> asked = {std::string(64, 'a'), "b"};
  if (auto p = hub::presign_answer(*value, asked))
    if (p->urls.size() != asked.size()) __builtin_trap();
  return 0;
}
