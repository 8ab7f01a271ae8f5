// Small filesystem steps shared by the core's own source files that write
// into a store (not a public interface): the store's temporaries, the
// catalog opened once per file, and path components compared the way the
// store compares paths.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/catalog/catalog.hpp"
#include "core/store/handle/paths.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::store::steps {

namespace fs = std::filesystem;

// A new temporary `dir/<prefix><pid>-<stamp>`, mode 0600, opened with
// `access` (O_WRONLY or O_RDWR), the store's owner's (`dir` is the store's
// `tmp`), holding its exclusive flock and still the file at its name. Where the
// filesystem can make unnamed files it is born unnamed and given its name
// only once locked, so that no reaper ever sees a live writer's temporary
// unlocked; elsewhere a file that a reaper locked or removed between its
// creation and the lock is given up for another name (at most 64 names).
// Refused under "create temp {path}" or "lock temp".
// `dir` is the folder opened (O_PATH) before the temporary was made in it,
// for the steps that name it again (invalid where it could not be opened:
// they reach it by its path then).
struct Temp {
  fs::path path;
  sys::Fd fd;
  sys::Fd dir;
};
err::Result<Temp> create_temp(const fs::path& dir, std::string_view prefix, int access = O_WRONLY);

// The name prefix in `tmp` of a repository document's previous version,
// kept under a second name until its commit ends. Its writer holds the
// lock `keep_lock_name` of the store's private lock folder from before the
// name exists until after it is gone, so the store's reaper, which removes
// the temporaries whose lock it can take, removes one only when its commit
// died.
inline constexpr std::string_view kRepositoryKeepPrefix = "repo-keep-";
inline std::string keep_lock_name(std::string_view keep) { return std::string(keep) + ".lock"; }

// `catalog::Catalog::open` of the store root, remembered per process by the
// identity of the catalog file it validated (device, inode and birth time),
// so that admissions, which open the catalog for every object, check its
// schema once per file instead of once per object. A file that was replaced
// is validated again; its refusals are Catalog::open's.
err::Result<catalog::Catalog> open_catalog(const fs::path& root);

// A writer registration on `root` shared by the puts of this process that
// run at the same time: the first of them registers, the others join it,
// and the registration ends (its marker removed, its locks released) when
// the last of them drops its share. A put then costs no marker file of its
// own while another put keeps one alive, and a maintenance lock still waits
// only for as long as some put is running. Roots are told apart as passed.
// The refusals of catalog::WriterGuard::acquire.
err::Result<std::shared_ptr<const catalog::WriterGuard>> shared_writer(const fs::path& root);

// Store::verify_pinned, except that with `later` the new record of a
// rehashed blob is appended there for the caller to write together with
// others (write_records) instead of being written at once, and that with
// `known` the blob's record (or its absence) is the one the caller already
// read with others, not asked of the trust cache one blob at a time.
err::Result<Pinned> verify_into(const Store& store, std::string_view id, bool rehash, std::vector<VRecord>* later,
                                const std::optional<VRecord>* known = nullptr);
// Writes every record's row in one transaction on the trust cache's kept
// connection; a failure writes none of them. The cache drops any copy it
// held rather than learning them: their writer (a scrub) writes records by
// the hundred thousand and reads none back, and kept in memory they made
// its memory grow with the store; a later reader reads each row when it
// asks for it.
err::Result<void> write_records(const Store& store, std::span<const VRecord> records);

// A path's components as the store compares them: "/" for an absolute
// path, then its names; "." is dropped except as the first component of a
// relative path; ".." is kept as it is.
std::vector<std::string> components(const fs::path& p);
// Whether the components of `prefix` begin those of `path`.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix);

}  // namespace morvelin_core::store::steps
