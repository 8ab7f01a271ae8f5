// Observed capability documents, machine results and the corpus document
// runner on arbitrary bytes. The first byte picks the reader; the rest is the
// document. Properties beyond "no crash":
// - an accepted observed document names only vectored seeds, carries the
//   registry's fixture reference for each, and widening the compiled-in
//   records with it keeps them first and repeats no (encoding, device) pair;
// - an accepted document of any corpus kind reports the digest of its bytes;
// - a capability result the writer emits passes its own surface check.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding/capability.hpp"
#include "core/conformance/corpus.hpp"
#include "core/format/ids.hpp"
#include "core/header/machine.hpp"
#include "core/encoding/registry.hpp"

namespace capability = morvelin_core::capability;
namespace corpus = morvelin_core::corpus;
namespace ids = morvelin_core::ids;
namespace machine = morvelin_core::machine;
namespace registry = morvelin_core::registry;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void observed(std::string_view text) {
  auto parsed = capability::CapabilityRecords::parse_observed(text);
  if (!parsed) return;
  const auto refs = registry::vector_refs();
  for (const auto& r : parsed->records) {
    bool cited = false;
    for (const auto& [id, ref] : refs) cited |= id == r.encoding && ref == r.vectors;
    check(cited && !r.device.empty() && !r.implementation.empty());
  }
  const capability::CapabilityRecords base = registry::capability_records();
  capability::CapabilityRecords widened =
      capability::CapabilityRecords::with_observed(base, std::move(*parsed));
  check(widened.records.size() >= base.records.size());
  std::set<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < widened.records.size(); ++i) {
    const auto& r = widened.records[i];
    if (i < base.records.size()) check(r == base.records[i]);
    check(pairs.emplace(r.encoding, r.device).second);
    auto admitted = widened.admit(r.encoding, r.device);
    check(admitted && *admitted == r);
    std::string result = machine::capability_json(&r, r.encoding, r.device, "", {});
    check(machine::check_surface(machine::kCapabilitySurface, result).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> doc(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(doc.data()), doc.size());
  constexpr std::size_t kKinds = std::size(corpus::kKinds);
  std::size_t pick = data[0] % (kKinds + 1);
  if (pick == kKinds) {
    observed(text);
    return 0;
  }
  static const std::vector<std::string> platform = registry::platform_digests();
  auto outcome = corpus::run_doc(corpus::kKinds[pick], doc, nullptr, platform);
  if (outcome) check(outcome->id == ids::object_id(doc));
  return 0;
}
