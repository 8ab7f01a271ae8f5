// Where the store lives when the caller names no root.
//
// Resolution reads MORVELIN_HOME and HOME afresh on every call (nothing is
// cached), never creates anything and is safe from any thread as long as no
// thread changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::home {

struct Resolved {
  std::filesystem::path path;
  // True only when the path is HOME/.morvelin, the fallback default.
  bool is_default = false;
};

// The explicit root when given, else MORVELIN_HOME, else HOME/.morvelin.
// IO_FAILED when the chosen source is empty or nothing is configured.
err::Result<Resolved> resolve_env(std::optional<std::string_view> explicit_root);

// resolve_env without the flag; the path need not exist (for reports).
err::Result<std::filesystem::path> resolve(std::optional<std::string_view> explicit_root);

// resolve_env, and a default root must be an existing directory
// (STORE_ROOT_ABSENT otherwise). An explicit or MORVELIN_HOME root is returned
// unchecked: opening it reports what is wrong with it.
err::Result<std::filesystem::path> store_root(std::optional<std::string_view> explicit_root);

}  // namespace morvelin_core::home
