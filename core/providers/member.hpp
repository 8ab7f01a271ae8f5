// Member names of a model source: the member path grammar, digest text as
// providers state it, the carrier and index suffixes, Civitai's member
// names (core/format/member.hpp, where the tree roots tell them too), and
// joining a relative reference (a shard name in an index, say) onto the
// member that names it. Pure functions of their texts; none fails; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/format/member.hpp"

namespace morvelin_core::providers {

// 1 to 1,024 bytes of ASCII letters, digits, space, "+", "-", ".", "/" and
// "_"; not starting with "." or "/"; no empty, "." or ".." segment.
bool member_path(std::string_view path);
// A stated SHA-256 as 64 lower-case hex digits: the text lower-cased, a
// leading "sha256:" removed, exactly 64 hex digits left; else nothing.
std::optional<std::string> digest64(std::string_view text);
// Lower-cased, ends with ".safetensors".
bool is_safetensors(std::string_view path);
// Lower-cased, ends with ".safetensors.index.json".
bool is_index(std::string_view path);

// The member that `reference` names when read relative to the folder of
// `member`: empty and "." segments are skipped, ".." drops the last kept
// segment. Nothing when a ".." would climb above the source's root or when
// no segment remains. The result is not checked against the member path
// grammar; callers that need a valid member test it themselves.
std::optional<std::string> join_member(std::string_view member, std::string_view reference);

}  // namespace morvelin_core::providers
