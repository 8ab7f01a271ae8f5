// The front half every ingest word shares: the carriers named by --source,
// the construction order file named by --order, and a prepared conversion
// from those and the fingerprint registry (qor/ingest/converters.hpp reads
// that).
//
// Each helper returns its result, or has already printed its one "REFUSED"
// line on standard error and returns the exit status 1 for the word to hand
// back. Nothing here writes anywhere; files are read whole, never beyond
// one byte past what their parser accepts, so an endless file is refused
// for its size instead of being read forever.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ingest/convert/convert.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/ingest/source/source.hpp"
#include "qor/main.hpp"

namespace qor::ingest {

// The largest construction order (and source plan) document, and its
// nesting.
inline constexpr std::size_t kOrderCap = 67'108'864;
inline constexpr std::size_t kOrderDepth = 8;

// (component, path) of each --source flag, sorted by component, then path
// component by component; equal pairs stay in command-line order.
using SourcePair = std::pair<std::string, std::string>;
std::variant<std::vector<SourcePair>, int> sources(const Flags& flags);

// Each pair as (component, carrier input naming the path, no member).
std::vector<std::pair<std::string, morvelin_core::ingest::source::CarrierInput>> unnamed(
    const std::vector<SourcePair>& pairs);

// The rows of the file the first --order flag names, in file order. The
// reader checks only the shape; binding to a plan checks the rest.
std::variant<std::vector<morvelin_core::ingest::convert::Step>, int> construction_order(const Flags& flags);

// The first `name` flag as an unsigned decimal with an optional "+":
// anything else (absent, empty, a sign, overflow) is no number, silently.
std::optional<std::size_t> lenient_number(const Flags& flags, std::string_view name);

// The conversion the --source carriers, the registry and `target` make.
// The registry always loads, even when --source-profile as-is/1 plans
// without it.
std::variant<morvelin_core::ingest::source::Prepared, int> prepare(const Flags& flags, std::string_view target);

}  // namespace qor::ingest
