// Member names of a model source that layers below the providers classify
// too: a tree root's conversion roster tells a Civitai file member by its
// name. The rest of the member grammar is the providers' own
// (core/providers/member.hpp, which includes this). Pure functions of
// their texts; safe from any thread.
#pragma once

#include <string_view>

namespace morvelin_core::providers {

// "civitai/files/" and a canonical decimal id in 1 to 2^53 - 1.
bool is_civitai_member(std::string_view path);

}  // namespace morvelin_core::providers
