// The end of one owner's partial source downloads: its directory under
// `roots/source-downloads` goes with everything in it. The releases of tree
// roots call it; the resumable downloads that fill these directories, and
// the adoption of one owner's progress by another, are built with the
// providers and join this module then.
//
// Nothing is ever reached through a symbolic link: a link planted inside an
// owner's directory is removed itself, and what it points at stays. No lock
// is taken and no live writer looked for: callers discard an owner only when
// nothing downloads for it any more. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/err.hpp"
#include "core/store/store.hpp"

namespace morvelin_core::transport::prefix {

// `roots/source-downloads/<hex>` of an owner "sha256:<hex>"; MALFORMED_DIGEST
// under "prefix owner" otherwise.
err::Result<std::filesystem::path> owner_dir(const std::filesystem::path& store_root, std::string_view owner);

// Removes the owner's directory recursively; an absent one is success.
// IO_FAILED "source prefix: {os text}" for any other failure.
err::Result<void> discard_owner(const store::Store& store, std::string_view owner);

}  // namespace morvelin_core::transport::prefix
