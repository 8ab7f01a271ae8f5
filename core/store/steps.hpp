// Small filesystem steps shared by the store's own source files (not a
// public interface): retried system calls, whole reads and writes, the
// counted syncs behind the sync-recording test seam, and path components
// compared the way the store compares paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/base/err.hpp"
#include "core/store/paths.hpp"

namespace morvelin_core::store::steps {

namespace fs = std::filesystem;

// A path as messages show it: its bytes, invalid UTF-8 replaced.
inline std::string show(const fs::path& p) { return err::lossy(p.native()); }

// flock through signal interruptions; 0 or -1 with errno set.
int flock_retrying(int fd, int op) noexcept;

// Writes all of `bytes`; false with errno set on failure.
bool write_all(int fd, std::span<const std::byte> bytes) noexcept;
// Reads until `buf` is full or the end of the file; the count read, or -1
// with errno set.
ssize_t read_full(int fd, std::span<std::byte> buf) noexcept;

// mkdir with every missing parent (mode 0777 before the umask); an existing
// directory counts as made. False with `error` set on failure.
bool make_dirs(const fs::path& dir, err::IoError& error);

// fsync / fdatasync of an open file, noted for the sync recorder; -1 with
// errno set on failure.
int sync_fd(int fd, const fs::path& path) noexcept;
int datasync_fd(int fd, const fs::path& path) noexcept;
// fsync of an open directory, noted for the sync recorder.
int sync_dir_fd(int fd, const fs::path& path) noexcept;
// store::fsync_dir, noted for the sync recorder.
err::Result<void> sync_dir(const fs::path& dir);

// A new temporary `dir/<prefix><pid>-<stamp>`, mode 0600, write-only,
// holding its exclusive flock and still the file at its name. Where the
// filesystem can make unnamed files it is born unnamed and given its name
// only once locked, so that no reaper ever sees a live writer's temporary
// unlocked; elsewhere a file that a reaper locked or removed between its
// creation and the lock is given up for another name (at most 64 names).
// Refused under "create temp {path}" or "lock temp".
struct Temp {
  fs::path path;
  Fd fd;
};
err::Result<Temp> create_temp(const fs::path& dir, std::string_view prefix);

// `catalog::Catalog::open` of the store root, remembered per process by the
// identity of the catalog file it validated (device, inode and birth time),
// so that admissions, which open the catalog for every object, check its
// schema once per file instead of once per object. A file that was replaced
// is validated again; its refusals are Catalog::open's.
err::Result<catalog::Catalog> open_catalog(const fs::path& root);

// A path's components as the store compares them: "/" for an absolute
// path, then its names; "." is dropped except as the first component of a
// relative path; ".." is kept as it is.
std::vector<std::string> components(const fs::path& p);
// Whether the components of `prefix` begin those of `path`.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix);

}  // namespace morvelin_core::store::steps
