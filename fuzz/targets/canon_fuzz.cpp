// Canonical JSON reader on arbitrary bytes: never crash or hang; whatever
// the stored-document reader accepts must be written back byte for byte;
// whatever the tolerant reader accepts must be a fixed point of
// write-then-read; and keeping every member of an object as unknown fields
// must write the object back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/format/canon.hpp"
#include "core/format/ids.hpp"

using namespace morvelin_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCap = 1 << 20;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto stored = canon::parse_canonical(in, kCap);
  if (stored) {
    if (canon::write(*stored) != in) std::abort();
    (void)canon::pretty(*stored);
  }

  auto loose = canon::parse_with_depth(in, kCap, 16);
  if (stored.has_value() && !(loose.has_value() && *loose == *stored)) std::abort();
  if (!loose) return 0;

  std::string bytes = canon::write(*loose);
  if (!canon::encodes_to(*loose, bytes)) std::abort();
  auto again = canon::parse_with_depth(bytes, kCap, 16);
  if (!again || !(*again == *loose)) std::abort();

  if (loose->if_obj() != nullptr) {
    auto f = canon::Fields::open("Fuzz", *loose);
    if (!f) std::abort();
    canon::Extra kept = f->rest();
    if (canon::write(canon::Value::obj_with({}, kept)) != bytes) std::abort();
    for (const auto& r : kept.refs())
      if (!ids::is_hex64(r.sha256)) std::abort();
  }
  return 0;
}
