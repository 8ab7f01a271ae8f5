// Source plan matching: which reviewed source profile a set of carriers
// forms, and which carrier feeds which component through which variant.
//
// Profiles are matched by key-set fingerprints, never by file names alone
// (names only narrow which carriers a component may take). An exact match
// of the banked fingerprint beats a key-set match; a carrier feeds one
// component unless it is a multi-component file the reviewed converter
// cuts apart. Two complete assignments, or two profiles whose plans differ,
// are refused rather than guessed; a reviewed profile not marked for
// automatic selection must be named. With nothing matched and nothing
// named, the carriers plan as "as-is/1".
//
// Runs on the caller's thread and only reads the carrier files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/ingest/source/plan.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/ingest/source/source.hpp"

namespace morvelin_core::ingest::source {

// One way a carrier may feed a component.
struct Option {
  std::size_t carrier = 0;  // index into the deduplicated carriers
  bool projected = false;
  std::size_t variant = 0;
  bool operator==(const Option&) const = default;
};

// Use marks of `enumerate_assignments`, one per carrier.
inline constexpr std::uint8_t kFree = 0;
inline constexpr std::uint8_t kExclusive = 1;
inline constexpr std::uint8_t kProjected = 2;

// The backtracking search: fills slot `index` onward from `slots` (one list
// of options per component, named by `components`), keeping `used` and
// `current` as it found them, and appends complete assignments to
// `results`; it stops once `results` holds two.
void enumerate_assignments(std::size_t index, std::span<const std::vector<Option>> slots, std::vector<std::uint8_t>& used,
                           std::vector<SourceAssignment>& current, std::span<const std::string> components,
                           std::vector<std::vector<SourceAssignment>>& results);

// The one plan the carriers form against the registry (`profile` names
// the reviewed profile or "as-is/1" to insist on), with its prepared
// conversion. Nothing is written; a refusal leaves nothing behind.
err::Result<std::pair<SourcePlan, Prepared>> plan_source_prepared(std::string_view label,
                                                                  std::string_view registry_bytes,
                                                                  std::span<const CarrierInput> carriers,
                                                                  std::optional<std::string_view> profile,
                                                                  std::optional<std::size_t> variant);

// As plan_source_prepared, the prepared conversion dropped.
err::Result<SourcePlan> plan_source(std::string_view label, std::string_view registry_bytes,
                                    std::span<const CarrierInput> carriers, std::optional<std::string_view> profile,
                                    std::optional<std::size_t> variant);

}  // namespace morvelin_core::ingest::source
