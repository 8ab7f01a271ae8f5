// The as-is profile: a carrier set that no reviewed source profile matches
// is still planned, under the synthetic, unreviewed profile "as-is/1": one
// component per model part told apart by name, each fed by one carrier,
// every tensor kept plain, in the order its own header lists it. No
// registry entry stands behind it, so it converts under "identity/1".
//
// Reads no file and writes nothing; any thread.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/ingest/source/plan.hpp"
#include "core/ingest/source/source.hpp"

namespace morvelin_core::ingest::source {

inline constexpr std::string_view kAsIsProfile = "as-is/1";

// The profile and its one assignment over deduplicated `carriers` and
// their parsed `headers` (same order). Shards an index lists and, in a
// repository laid out in folders, top-level files are left out; of
// several files of one label the plainest wins (no tail, then lower
// precision). KEY_GRAMMAR for a component name outside the ASCII name
// grammar, MISSING_FIELD when no carrier is left.
err::Result<std::pair<fingerprint::SourceProfile, std::vector<SourceAssignment>>> as_is_profile(
    std::span<const CarrierInput> carriers, std::span<const carrier::SourceHeader> headers);

}  // namespace morvelin_core::ingest::source
