/*
 * Picks the store root from an explicit argument, then MORVELIN_HOME, then HOME, and the first
 * source present decides. resolve_env makes the choice and marks the HOME fallback; resolve drops
 * that mark, while store_root uses it to demand an existing directory for the fallback alone.
 */
#include "core/store/root/home.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/base/os/sys.hpp"

namespace morvelin_core::home {

using err::Code;

err::Result<Resolved> resolve_env(std::optional<std::string_view> explicit_root) {
  const char* morvelin_home = std::getenv("MORVELIN_HOME");
  const char* home = std::getenv("HOME");
  if (explicit_root) {
    if (explicit_root->empty()) return err::refuse(Code::IO_FAILED, "explicit Morvelin root is empty");
    return Resolved{std::filesystem::path(*explicit_root), false};
  }
  // Set but empty is refused, not skipped in favour of HOME.
  if (morvelin_home) {
    if (*morvelin_home == '\0') return err::refuse(Code::IO_FAILED, "MORVELIN_HOME is empty");
    return Resolved{std::filesystem::path(morvelin_home), false};
  }
  // An empty HOME counts as unset, unlike the two sources above. HOME=/home/u gives
  // /home/u/.morvelin with the flag true.
  if (home && *home != '\0') return Resolved{std::filesystem::path(home) / ".morvelin", true};
  return err::refuse(Code::IO_FAILED,
                     "Morvelin root is absent: pass one explicitly, set MORVELIN_HOME, or set HOME");
}

err::Result<std::filesystem::path> resolve(std::optional<std::string_view> explicit_root) {
  return MV_TRY(resolve_env(explicit_root)).path;
}

err::Result<std::filesystem::path> store_root(std::optional<std::string_view> explicit_root) {
  Resolved r = MV_TRY(resolve_env(explicit_root));
  if (r.is_default) {
    struct stat st;
    if (sys::path_stat(r.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err::refusef(Code::STORE_ROOT_ABSENT,
                          "no Store root was given and the default {} does not exist: name a root, "
                          "set MORVELIN_HOME, or create one with `qor store init <root>`",
                          sys::show(r.path));
  }
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(r.path);
}

}  // namespace morvelin_core::home
