// Manifest reader on arbitrary bytes: never crash or hang; whatever it
// accepts writes back byte for byte, by the direct writer and by the value
// writer alike, seals again unchanged, and names its own bytes. Values the
// tolerant reader accepts must read as the stored reader reads their
// canonical bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/format/canon.hpp"
#include "core/format/manifest.hpp"

using namespace morvelin_core;

namespace {

void check_accepted(const manifest::Manifest& m, std::string_view bytes) {
  if (m.canonical_bytes() != bytes) std::abort();
  if (canon::write(m.to_value()) != bytes) std::abort();
  if (m.object_ref().length != bytes.size()) std::abort();
  auto resealed = manifest::Draft{m.entries()}.seal();
  if (!resealed || resealed->entries() != m.entries()) std::abort();
  for (const auto& [path, entry] : m.entries()) {
    if (!manifest::check_path(path)) std::abort();
    auto r = entry.materializable(path);
    if (r.has_value() != std::holds_alternative<manifest::Entry::File>(entry.v)) std::abort();
  }
  for (const auto& r : m.unread_refs())
    if (!ids::is_hex64(r.sha256)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)manifest::check_path(in);

  auto m = manifest::Manifest::parse(in);
  if (m) check_accepted(*m, in);

  auto loose = canon::parse_with_depth(in, manifest::kByteCap, canon::kStoredDepth);
  if (!loose) {
    if (m) std::abort();
    return 0;
  }
  auto borrowed = manifest::Manifest::from_value(*loose);
  std::string bytes = canon::write(*loose);
  auto moved = manifest::Manifest::from_value(std::move(*loose));
  if (borrowed.has_value() != moved.has_value()) std::abort();
  if (!borrowed) {
    if (borrowed.error() != moved.error()) std::abort();
    return 0;
  }
  if (!(*borrowed == *moved)) std::abort();
  auto stored = manifest::Manifest::parse(bytes);
  if (!stored || !(*stored == *borrowed)) std::abort();
  return 0;
}
