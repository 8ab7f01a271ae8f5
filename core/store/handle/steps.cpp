#include "core/store/handle/steps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/base/os/owned.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::store {

namespace steps {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  std::string_view s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  bool first = true;
  while (!s.empty()) {
    std::size_t cut = s.find('/');
    std::string_view part = s.substr(0, cut);
    s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
    if (part.empty()) continue;
    const bool leading_dot = first && out.empty() && part == ".";
    first = false;
    if (part == "." && !leading_dot) continue;
    out.emplace_back(part);
  }
  return out;
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

err::Result<catalog::Catalog> open_catalog(const fs::path& root) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
  static std::mutex mu;
  static auto* validated = new std::set<Key>;  // guarded by mu; never destroyed
  const fs::path file = root / catalog::kCatalogFile;
  struct ::statx sx;
  std::optional<Key> key;
  sys::Place place;
  int at = AT_FDCWD;
  const char* name = file.c_str();
  if (sys::place_at(at, name, place) && ::statx(at, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_TYPE, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0 && S_ISREG(sx.stx_mode))
    key = Key{::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  if (key) {
    std::lock_guard lock(mu);
    if (validated->contains(*key)) return catalog::Catalog::at(root);
  }
  auto cat = MV_TRY(catalog::Catalog::open(root));
  if (key) {
    std::lock_guard lock(mu);
    validated->insert(*key);
  }
  return cat;
}

err::Result<std::shared_ptr<const catalog::WriterGuard>> shared_writer(const fs::path& root) {
  struct Slot {
    std::mutex mu;
    std::weak_ptr<const catalog::WriterGuard> live;  // guarded by mu
  };
  static std::mutex map_mu;
  static auto* slots = new std::unordered_map<std::string, std::shared_ptr<Slot>>;  // guarded by map_mu
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(map_mu);
    auto& s = (*slots)[root.native()];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
  }
  // Held while registering, so that puts arriving meanwhile join this
  // registration instead of making their own.
  std::lock_guard lock(slot->mu);
  if (auto live = slot->live.lock()) return live;
  auto guard = MV_TRY(catalog::WriterGuard::acquire(root));
  auto shared = std::make_shared<const catalog::WriterGuard>(std::move(guard));
  slot->live = shared;
  return std::shared_ptr<const catalog::WriterGuard>(std::move(shared));
}

// Fresh names tried for one temporary before giving up: each try fails
// only when another process holds the lock of a file of a name this process
// has just made, which a reaper does for an instant at most.
constexpr int kTempAttempts = 64;
err::Result<Temp> create_temp(const fs::path& tmp, std::string_view prefix, int access) {
  // The store's owner, whose reaper must be able to open the file to try its
  // lock while a writer running as root holds it.
  const owned::Owner owner = owned::of(tmp.parent_path());
  // One walk to the folder for the temporary's whole life, rather than one
  // for each step that names it.
  sys::Fd dir = sys::open(tmp, O_PATH | O_DIRECTORY);
  bool unnamed = true;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    fs::path path = tmp / fmt::format("{}{}-{}", prefix, ::getpid(), sys::now_nanos_unique());
    if (unnamed) {
      sys::Fd fd = sys::open(tmp, O_TMPFILE | access, 0600);
      if (fd.valid()) {
        if (sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) return sys::classify_io("lock temp", err::IoError::last());
        if (auto handed = owned::hand_over(fd.get(), owner); !handed)
          return sys::classify_io(fmt::format("create temp {}", sys::show(path)), handed.error());
        const int linked = dir.valid() ? sys::link_unnamed_at(fd.get(), dir.get(), path.filename().c_str())
                                       : sys::link_unnamed(fd.get(), path);
        if (linked == 0) return Temp{std::move(path), std::move(fd), std::move(dir)};
        err::IoError e = err::IoError::last();
        if (e.os_code == EEXIST) continue;
        if (e.os_code == ENOSPC || e.os_code == EDQUOT || e.os_code == EACCES || e.os_code == EPERM ||
            e.os_code == EROFS)
          return sys::classify_io(fmt::format("create temp {}", sys::show(path)), e);
        unnamed = false;  // no route to name it by: make named files
      } else {
        err::IoError e = err::IoError::last();
        if (e.os_code != EOPNOTSUPP && e.os_code != EISDIR && e.os_code != EINVAL)
          return sys::classify_io(fmt::format("create temp {}", sys::show(path)), e);
        unnamed = false;
      }
    }
    // Made as the owner where it may be: never root's under its name.
    sys::Fd fd = owned::open_at(AT_FDCWD, path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, owner);
    if (!fd.valid()) {
      err::IoError e = err::IoError::last();
      if (e.os_code == EEXIST) continue;
      return sys::classify_io(fmt::format("create temp {}", sys::show(path)), e);
    }
    if (sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      err::IoError e = err::IoError::last();
      if (e.os_code == EWOULDBLOCK) continue;  // a reaper has it; the file is the reaper's now
      return cleanup(path, sys::classify_io("lock temp", e));
    }
    if (auto handed = owned::hand_over(fd.get(), owner); !handed)
      return cleanup(path, sys::classify_io(fmt::format("create temp {}", sys::show(path)), handed.error()));
    struct ::stat held, named;
    if (::fstat(fd.get(), &held) != 0) return cleanup(path, sys::classify_io("lock temp", err::IoError::last()));
    if (sys::path_lstat(path.c_str(), &named) != 0 || !sys::same_file(named, held))
      continue;  // reaped between the creation and the lock
    return Temp{std::move(path), std::move(fd), std::move(dir)};
  }
  return sys::classify_io("lock temp", err::IoError::os(EWOULDBLOCK));
}

}  // namespace steps

}  // namespace morvelin_core::store
