// The kernel's lock table and stat files are parsed on every busy wait;
// whatever text they hold must never crash the parser, and a holder it
// reports must come from a matching line and never be the caller.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/sysmacros.h>

#include "core/catalog/lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvelin_core::catalog::lock;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint32_t self = 4242;
  const std::vector<Key> keys = {{makedev(0xfe, 0x00), 100}, {makedev(253, 1), 200}};
  auto writers = write_holders(text, self, keys);
  auto all = lock_holders(text, self, keys, true);
  if (writers.size() > all.size()) std::abort();
  for (auto pid : all)
    if (pid == self) std::abort();
  // Every reported holder appears in the text as a decimal number.
  for (auto pid : all)
    if (text.find(std::to_string(pid)) == std::string_view::npos) std::abort();
  (void)stat_says_stopped(text);
  return 0;
}
