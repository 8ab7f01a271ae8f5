// Files of a store root that configure every later open or call (the disk
// budget, the repository-cache binding, the bound fingerprint registry):
// only ever replaced whole, so a reader meets the old file or the new one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::store {

// The step names of one root file's refusals.
struct RootFileSteps {
  std::string_view name;     // the file in the store root
  std::string_view open;     // creating the temporary
  std::string_view write;    // writing and syncing it
  std::string_view install;  // renaming it into place
  std::string_view clear;    // removing the file
};

// Replaces root/<name> by `content`: a fresh temporary in `tmp`, written and
// synced whatever the filesystem class (the file must outlive a power loss
// like the catalog does), renamed over the old file, then the root synced
// so the rename itself is durable. The temporary is removed on a refusal.
err::Result<void> install_root_file(const std::filesystem::path& root, const RootFileSteps& steps,
                                    std::string_view content);
// Removes root/<name> and syncs the root; an absent file counts as removed.
err::Result<void> clear_root_file(const std::filesystem::path& root, const RootFileSteps& steps);

}  // namespace morvelin_core::store
