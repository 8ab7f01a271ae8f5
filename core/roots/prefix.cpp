#include "core/roots/prefix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/sys.hpp"
#include "core/format/ids.hpp"
#include "core/roots/file.hpp"

namespace morvelin_core::transport::prefix {

namespace fs = std::filesystem;
using err::IoError;

namespace {

constexpr std::string_view kPrefix = "source prefix: ";

err::Result<void> remove_at(int parent, const char* name) {
  auto gone = sys::remove_tree_at(parent, name);
  if (!gone) return root_file::io(kPrefix, gone.error());
  return {};
}

}  // namespace

err::Result<fs::path> owner_dir(const fs::path& store_root, std::string_view owner) {
  const std::string id = MV_TRY(ids::prefixed("prefix owner", owner));
  return store_root / "roots" / "source-downloads" / id.substr(7);
}

err::Result<void> discard_owner(const store::Store& store, std::string_view owner) {
  const fs::path dir = MV_TRY(owner_dir(store.root(), owner));
  sys::Fd parent = sys::open(dir.parent_path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!parent.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return root_file::io(kPrefix, e);
  }
  return remove_at(parent.get(), dir.filename().c_str());
}

}  // namespace morvelin_core::transport::prefix
