// Member paths of a model source: joining a relative reference (a shard
// name in an index, say) onto the member that names it. A pure function of
// its texts; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvelin_core::providers {

// The member that `reference` names when read relative to the folder of
// `member`: empty and "." segments are skipped, ".." drops the last kept
// segment. Nothing when a ".." would climb above the source's root or when
// no segment remains. The result is not checked against the member path
// grammar; callers that need a valid member test it themselves.
std::optional<std::string> join_member(std::string_view member, std::string_view reference);

}  // namespace morvelin_core::providers
