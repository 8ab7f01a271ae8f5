// `vectors mine <input> <name> [--match <text>] [--vectors <dir>]`: test
// cases written as keyword lines in a text become an encoding-vector
// fixture "<name>.json" in the mined vectors directory, which the build
// compiles into the registry.
//
// The input is read under a 64 MiB cap and must be UTF-8. Only lines whose
// first word is "case", "logical", "role" or "expect" count; everything
// else in the text is ignored. The fixture is proven by reading it back
// before anything is written, and is then written to a temporary beside its
// place and renamed into it, so a failed write never leaves a torn fixture
// for the next build to compile in. <name> must be one plain file name.
//
// The mined directory is `mined` inside the vectors directory (the source
// tree's `vectors`, or `--vectors <dir>`); it is made with every missing
// parent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/encoding/vectors.hpp"
#include "qor/main.hpp"

namespace qor::conform {

// The largest mining input, in bytes.
inline constexpr std::size_t kMineInputCap = 67'108'864;

// The cases of a mining input, in input order, roles as given. Refusals:
// DTYPE_UNKNOWN and BAD_BASE64 from the dtype and Base64 readers, and
// MISSING_FIELD "line {n}: ..." for a keyword line without the words it
// needs (a silently skipped line would drop data the author meant to mine).
morvelin_core::err::Result<std::vector<morvelin_core::vectors::Case>> mine_cases(std::string_view text);

// A comma-separated dimension list; pieces that are not unsigned decimals
// (an optional "+") are skipped, so "16,x,32" is [16, 32].
std::vector<std::uint64_t> mine_shape(std::string_view text);

// KEY_GRAMMAR unless `name` is one plain file name: not empty, not "." or
// "..", no "/".
morvelin_core::err::Result<void> fixture_name(std::string_view name);

// The source tree's vectors directory, as the build recorded it.
std::filesystem::path default_vectors_dir();

int cmd_mine(const std::string& input, const std::string& name, const Flags& flags);

// The word above, for the routing table.
Routes mine_routes();

}  // namespace qor::conform
