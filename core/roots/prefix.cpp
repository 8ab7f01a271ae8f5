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

// Removes `name` below the open directory `parent`: a directory after
// everything in it, anything else (a link included) as the entry itself.
err::Result<void> remove_at(int parent, const char* name) {
  struct ::stat st{};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return root_file::io(kPrefix, e);
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> entries;
    {
      auto dir = sys::DirStream::open_at(parent, name, sys::Links::NoFollow);
      if (!dir) {
        if (dir.error().os_code == ENOENT) return {};
        return root_file::io(kPrefix, dir.error());
      }
      auto all = dir->names();
      if (!all) return root_file::io(kPrefix, all.error());
      entries = std::move(*all);
      // Children are removed relative to this very directory, so a name
      // swapped for a link meanwhile is never descended into.
      for (const std::string& entry : entries) MV_TRY(remove_at(dir->fd(), entry.c_str()));
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
      const IoError e = IoError::last();
      if (e.os_code != ENOENT) return root_file::io(kPrefix, e);
    }
    return {};
  }
  if (::unlinkat(parent, name, 0) != 0) {
    const IoError e = IoError::last();
    if (e.os_code != ENOENT) return root_file::io(kPrefix, e);
  }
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
