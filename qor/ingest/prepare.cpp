// Source lists, construction orders and prepared conversions for the ingest
// words.
#include "qor/ingest/prepare.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/format/canon.hpp"
#include "qor/ingest/converters.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace canon = morvelin_core::canon;
namespace source = morvelin_core::ingest::source;
namespace fpr = morvelin_core::ingest::fingerprint;
using err::Code;

constexpr std::string_view kOrder = "construction order";

}  // namespace

// Works on the flag text alone: no path is opened or checked for existence here, and the first
// value without "=" ends the call with its refusal.
std::variant<std::vector<SourcePair>, int> sources(const Flags& flags) {
  std::vector<SourcePair> out;
  for (const auto& [name, value] : flags) {
    if (name != "source") continue;
    // The first "=" splits, so a path may hold more of them: vae=/m/a=b.bin gives the component
    // vae and the path /m/a=b.bin. An empty component or path passes this step.
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos)
      return bail(
          err::refusef(Code::MISSING_FIELD, "--source wants component=path, got {}", err::quote(value)).error());
    out.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  }
  if (out.empty()) return bail(err::refuse(Code::MISSING_FIELD, "no --source component=path given").error());
  // Paths compare by component and not as text: a/x goes before a-b/x because a is less than a-b,
  // while as plain strings "-" (0x2d) sorts before "/" (0x2f) and would reverse them. a/b and a//b
  // compare equal, so the stable sort leaves them as given.
  std::stable_sort(out.begin(), out.end(), [](const SourcePair& a, const SourcePair& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::filesystem::path(a.second) < std::filesystem::path(b.second);
  });
  return out;
}

// Keeps the order of the pairs, so the order set by sources reaches source::prepare unchanged.
std::vector<std::pair<std::string, source::CarrierInput>> unnamed(const std::vector<SourcePair>& pairs) {
  std::vector<std::pair<std::string, source::CarrierInput>> out;
  out.reserve(pairs.size());
  for (const auto& [component, path] : pairs) out.emplace_back(component, source::CarrierInput{path, std::nullopt});
  return out;
}

std::variant<std::vector<morvelin_core::ingest::convert::Step>, int> construction_order(const Flags& flags) {
  const std::optional<std::string> file = flag(flags, "order");
  if (!file)
    return bail(err::refuse(Code::CONSTRUCTION_ORDER_REQUIRED,
                            "artifact production requires --order <json>; Morvelin never infers execution order "
                            "from names or carriers")
                    .error());
  // The cap has to hold during the read: the parser's own limit applies only once the bytes are in
  // memory.
  auto bytes = morvelin_core::sys::read_capped(*file, kOrderCap);
  if (!bytes) return bail(bytes.error().refusal(fmt::format("read construction order {}", *file)));
  auto parsed = canon::parse_with_depth(*bytes, kOrderCap, kOrderDepth);
  if (!parsed) return bail(parsed.error());
  auto rows = canon::as_arr(kOrder, "rows", *parsed);
  if (!rows) return bail(rows.error());
  std::vector<morvelin_core::ingest::convert::Step> out;
  out.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto row = canon::as_arr(kOrder, "row", (*rows)[i]);
    if (!row) return bail(row.error());
    // Both elements must exist before they are indexed below. Rows count from 0, so
    // [["vae","a"],["vae"]] is refused as row 1 with arity 1.
    if (row->size() != 2)
      return bail(
          err::refusef(Code::WRONG_TYPE, "construction order row {} has arity {}, expected 2", i, row->size()).error());
    auto component = canon::as_str(kOrder, "component", (*row)[0]);
    if (!component) return bail(component.error());
    auto key = canon::as_str(kOrder, "key", (*row)[1]);
    if (!key) return bail(key.error());
    out.emplace_back(std::string(*component), std::string(*key));
  }
  return out;
}

std::optional<std::size_t> lenient_number(const Flags& flags, std::string_view name) {
  const std::optional<std::string> v = flag(flags, name);
  if (!v) return std::nullopt;
  std::string_view text = *v;
  // Only one plus is dropped: +7 gives 7, while ++7 still starts with a plus and fails the digit
  // test, as -7 does. A bare + leaves empty text, which must be tested before front() is called.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto n = parse_u64(text);
  // The bound matters where size_t is narrower than 64 bits; there the cast below would otherwise
  // cut the value.
  if (!n || *n > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

std::variant<source::Prepared, int> prepare(const Flags& flags, std::string_view target) {
  auto pairs = sources(flags);
  if (auto* st = std::get_if<int>(&pairs)) return *st;
  auto registry = load_registry(flags);
  if (auto* st = std::get_if<int>(&registry)) return *st;
  // From here on an absent flag and one that is no number look the same: both are nullopt.
  const std::optional<std::size_t> variant = lenient_number(flags, "spec-variant");
  // The as-is profile stores what it is given: no reviewed entry decides.
  const bool as_is = flag(flags, "source-profile") == std::optional<std::string>("as-is/1");
  const auto carriers = unnamed(std::get<std::vector<SourcePair>>(pairs));
  // The pointer refers into the local registry variant, which therefore has to stay alive and
  // unmoved through this call.
  auto prepared = source::prepare(target, carriers, source::CarrierSet{}, as_is ? nullptr : &std::get<fpr::FingerprintRegistry>(registry),
                                  variant);
  if (!prepared) return bail(prepared.error());
  return std::move(*prepared);
}

}  // namespace qor::ingest
