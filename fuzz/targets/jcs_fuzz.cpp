// Whatever the reader accepts, the writer's output must read back to the same
// value and write out to the same bytes: the canonical form is a fixed point.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/format/jcs.hpp"

using morvelin_core::jcs::emit;
using morvelin_core::jcs::parse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = parse(input, 1 << 20);
  if (!value) return 0;
  std::string once;
  emit(*value, once);
  // Written numbers may be longer than their input spelling (1e15), so the
  // second read gets no cap.
  auto again = parse(once, std::numeric_limits<std::size_t>::max());
  if (!again || !(*again == *value)) __builtin_trap();
  std::string twice;
  emit(*again, twice);
  if (twice != once) __builtin_trap();
  return 0;
}
