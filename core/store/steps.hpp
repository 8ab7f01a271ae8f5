// Small filesystem steps shared by the store's own source files (not a
// public interface): the store's temporaries, the catalog opened once per file, and path
// components compared the way the store compares paths.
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

#include "core/base/err.hpp"
#include "core/base/sys.hpp"
#include "core/catalog/catalog.hpp"
#include "core/store/paths.hpp"

namespace morvelin_core::store::steps {

namespace fs = std::filesystem;

// A new temporary `dir/<prefix><pid>-<stamp>`, mode 0600, write-only,
// holding its exclusive flock and still the file at its name. Where the
// filesystem can make unnamed files it is born unnamed and given its name
// only once locked, so that no reaper ever sees a live writer's temporary
// unlocked; elsewhere a file that a reaper locked or removed between its
// creation and the lock is given up for another name (at most 64 names).
// Refused under "create temp {path}" or "lock temp".
struct Temp {
  fs::path path;
  sys::Fd fd;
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
