// A private scratch directory in the system's temporary directory, for a
// caller that stages files there for the length of one call.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::sys {

// A fresh directory only this user can enter (0700), named `prefix` and six
// unpredictable characters in the system's temporary directory ($TMPDIR,
// else /tmp): nothing another user plants there can stand at its name.
// Refused under "mkdtemp {path}".
err::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

}  // namespace morvelin_core::sys
