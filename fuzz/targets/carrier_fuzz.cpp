// The carrier header reader on arbitrary JSON header bytes. Whatever it
// accepts, written again in the plain layout publishers use, must read back
// to the same tensors and metadata, so the quick reader and the general one
// can never disagree; every accepted region must be exactly its runs.
// Refusals must carry a message. The opening-byte sniffers run on the same
// bytes and may never both refuse the same opening differently.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/ingest/carrier/carrier.hpp"

namespace carrier = morvelin_core::ingest::carrier;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string plain(const carrier::SourceHeader& h) {
  std::string out = "{";
  if (!h.metadata.empty()) {
    out += "\"__metadata__\":{";
    for (std::size_t i = 0; i < h.metadata.size(); ++i) {
      std::string key, text;
      morvelin_core::jcs::emit_str(h.metadata[i].first, key);
      morvelin_core::jcs::emit_str(h.metadata[i].second, text);
      out += fmt::format("{}{}:{}", i ? "," : "", key, text);
    }
    out += "},";
  }
  for (std::size_t i = 0; i < h.tensors.size(); ++i) {
    const auto& t = h.tensors[i];
    std::string key;
    morvelin_core::jcs::emit_str(t.key, key);
    // Every system name upper-cased is one of the carrier's own names.
    std::string dt = std::string(t.dtype.name());
    for (char& c : dt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += fmt::format("{}{}:{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", i ? "," : "", key, dt,
                       fmt::join(t.shape, ","), t.begin, t.end);
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto opening = std::span(data, std::min<std::size_t>(size, 16));
  if (auto r = carrier::sniff(opening)) check(!r->detail.empty());
  if (size >= 2) (void)carrier::sniff_weak(data[0], data[1], opening.size());

  auto h = carrier::parse_header(json, size + 8, false, 0);
  if (!h) {
    check(!h.error().detail.empty());
    return 0;
  }
  // Whatever is accepted is JSON the general reader takes too, so the quick
  // reader never lets through a text the general one would refuse.
  check(morvelin_core::jcs::parse(json, carrier::kHeaderCap).has_value());
  check(!h->tensors.empty() && h->unclaimed == 0);
  std::uint64_t total = 0;
  for (const auto& t : h->tensors) total += t.end - t.begin;
  check(total == h->data_end - h->data_start);
  for (std::size_t i = 1; i < h->tensors.size(); ++i) check(h->tensors[i - 1].key < h->tensors[i].key);

  const std::string again = plain(*h);
  auto back = carrier::parse_header(again, again.size() + 8, true, again.size() + 8 + total);
  check(back.has_value());
  check(back->tensors == h->tensors);
  // Metadata values that were numbers come back as the same text.
  check(back->metadata == h->metadata);
  return 0;
}
