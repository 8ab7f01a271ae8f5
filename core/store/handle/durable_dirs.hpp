// The process-wide memory of directories this process made durable,
// entry in their parent included (shared with fsync_entry_dir).
#pragma once

#include <filesystem>

#include "core/base/values/err.hpp"

namespace morvelin_core::store {

// Whether this process made the directory open at `fd` (shown as `path`)
// durable together with its entry in its parent, by the same memory as
// fsync_entry_dir. A directory found already there may be another
// process's that has not synced it yet (or never will: an unsynced writer,
// or one that died between its mkdir and its sync), so only this memory
// lets a writer trust a directory's entry chain without syncing it.
err::Result<bool> durable_here(int fd, const std::filesystem::path& path);
// Remembers the directory open at `fd` as durable with its entry: the
// caller has just made it so.
err::Result<void> note_durable(int fd, const std::filesystem::path& path);

}  // namespace morvelin_core::store

