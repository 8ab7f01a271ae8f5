// The GGUF planner on arbitrary bytes. Whatever it plans must be a carrier
// whose rows ascend without sharing bytes, whose histogram adds up to the
// rows, and whose admission agrees with the rows' types; a probe plan of the
// same bytes must describe the same tensors. Refusals must carry a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ingest/carrier/gguf.hpp"

namespace gguf = morvelin_core::ingest::gguf;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0) {
    gguf::Cursor c(bytes.substr(1));
    auto v = c.value(data[0] % 14);
    check(v ? c.position() > 0 : c.position() == 0 && !v.error().detail.empty());
  }
  auto p = gguf::plan_region(bytes, size, false);
  auto probe = gguf::plan_region(bytes, 0, true);
  if (!probe) {
    check(!probe.error().detail.empty() && !p);
    return 0;
  }
  if (!p) {
    check(p.error().code == morvelin_core::err::Code::GGUF_CARRIER_TRUNCATED);
    return 0;
  }
  check(p->tensors.size() == probe->tensors.size() && p->carrier_bytes() <= size);
  std::uint64_t end = 0, sum = 0;
  bool plain = true;
  for (const auto& t : p->tensors) {
    check(t.offset >= end && t.offset % p->alignment == 0);
    end = t.offset + t.bytes;
    sum += t.bytes;
    plain = plain && t.dtype.has_value();
  }
  check(end == p->data_bytes);
  std::uint64_t hist = 0;
  for (const auto& row : p->type_histogram()) hist += row.bytes;
  check(hist == sum && p->admission().has_value() == plain);
  return 0;
}
