// Liveness markers that are never seen unlocked.
//
// A marker file says "my writer is alive" by the exclusive flock its writer
// holds; any scanner that can take the lock treats the file as left by a
// dead writer and may remove or adopt it. A marker created under its final
// name and locked afterwards would be visible, unlocked, in between. Here
// the file is made where no scanner looks (an unnamed O_TMPFILE, or a
// hidden pending name when the filesystem has no O_TMPFILE), locked and
// written, and only then linked under its final name, which must not exist.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/os/owned.hpp"
#include "core/base/values/err.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::marker_file {

// The step at which publishing failed, for the caller's own step phrases.
enum class Stage : std::uint8_t { Create, Lock, Write };

struct Failure {
  Stage stage;
  err::IoError error;
};

struct Published {
  std::string name;  // the final name used
  sys::Fd fd;      // read-write, holding the exclusive flock
};

// Publishes a locked marker in `dir` under a name from `next_name` (asked
// again for every attempt) with permission bits `mode` (before the umask),
// `content` written and, when `sync`, synced before the file gets its name.
// Races with scanners (a pending file reaped before it was locked, a name
// that no longer names the locked file) are retried with a fresh name, at
// most eight times. An existing file under the final name is a Create
// failure (EEXIST), never overwritten. The file is handed to `owner` (the
// store's) before it gets its name.
std::expected<Published, Failure> publish(const std::filesystem::path& dir,
                                          const std::function<std::string()>& next_name, mode_t mode,
                                          std::string_view content, bool sync, const owned::Owner& owner);
// The same in the folder `dirfd` (named `dir` in messages), which is never
// walked again: every step is taken at the descriptor, so a link put in
// place of the folder meanwhile leads nowhere.
std::expected<Published, Failure> publish(int dirfd, const std::filesystem::path& dir,
                                          const std::function<std::string()>& next_name, mode_t mode,
                                          std::string_view content, bool sync, const owned::Owner& owner);

namespace testing {

// While one lives, publish acts as on a filesystem without O_TMPFILE (the
// pending-name route), so that route is exercised where O_TMPFILE works.
class NoUnnamedFiles {
 public:
  NoUnnamedFiles();
  ~NoUnnamedFiles();
  NoUnnamedFiles(const NoUnnamedFiles&) = delete;
  NoUnnamedFiles& operator=(const NoUnnamedFiles&) = delete;
};

}  // namespace testing

}  // namespace morvelin_core::marker_file
