/*
 * Builds a name template, lets mkdtemp create the directory, and returns its path; nothing here
 * removes it later.
 */
#include "core/base/os/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"

namespace morvelin_core::sys {

err::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Reached, for example, when $TMPDIR names no existing directory.
  if (ec) base = "/tmp";
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  // Overwrites the six X's inside `name`, which then holds the real path.
  if (::mkdtemp(name.data()) == nullptr) {
    // Taken before formatting, which could change errno.
    const err::IoError e = err::IoError::last();
    return classify_io(fmt::format("mkdtemp {}", show(name)), e);
  }
  return std::filesystem::path(name);
}

}  // namespace morvelin_core::sys
