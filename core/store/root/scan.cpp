// Scans of the store's directories: blob listing, occupancy, reaping of
// dead writers' temporaries and the listing of stored manifests.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/catalog/vfs.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/base/work/share_work.hpp"
#include "core/base/values/stats.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/store/root/census.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

namespace {

// Threads of one occupancy walk, the caller's included.
constexpr std::size_t kScanThreads = 8;

// The entries three levels under `ns` (`ns/<aa>/<bb>/<name>`). Every entry
// of the first two levels is listed as a directory, so a stray file there
// fails the listing, and so does a link at any level: the listing tells of
// the store's own folders only, never of one a link leads to.
err::Result<std::vector<fs::path>> three_levels(const fs::path& ns) {
  std::vector<fs::path> out;
  constexpr auto kOwn = sys::Links::NoFollow;
  for (const fs::path& a : MV_TRY(sys::read_dir(ns, kOwn)))
    for (const fs::path& b : MV_TRY(sys::read_dir(a, kOwn)))
      for (fs::path& c : MV_TRY(sys::read_dir(b, kOwn))) out.push_back(std::move(c));
  return out;
}

// The bytes of the regular files named as objects three levels under `ns`
// (`blobs`, or `manifests` with their ".json"), listed as three_levels
// lists them. A store of many objects spreads them over up to 65,536 leaf
// directories, so the walk is mostly opening and listing directories: the
// first-level directories are dealt out to up to eight threads, each
// walking its share through descriptors and examining each name relative
// to its leaf. Of several failures, the one under the first first-level
// name (bytewise) is returned, as a walk in order would meet it first.
err::Result<std::uint64_t> namespace_bytes(const fs::path& ns, bool manifests) {
  // No level is followed through a link (as three_levels lists them).
  const std::vector<fs::path> firsts = MV_TRY(sys::read_dir(ns, sys::Links::NoFollow));
  struct Share {
    std::uint64_t bytes = 0;
    std::optional<err::Refusal> failure;
  };
  std::vector<Share> shares(firsts.size());
  auto walk = [&](std::size_t i) -> err::Result<std::uint64_t> {
    const fs::path& a = firsts[i];
    auto level1 = sys::DirStream::open(a, sys::Links::NoFollow);
    if (!level1) {
      if (level1.error().os_code == ENOENT) return 0;
      return sys::classify_io(fmt::format("read_dir {}", sys::show(a)), level1.error());
    }
    auto seconds = level1->names();
    if (!seconds) return sys::classify_io("dir entry", seconds.error());
    std::sort(seconds->begin(), seconds->end());
    std::uint64_t total = 0;
    for (const std::string& b : *seconds) {
      auto leaf = sys::DirStream::open_at(level1->fd(), b.c_str(), sys::Links::NoFollow);
      if (!leaf) {
        if (leaf.error().os_code == ENOENT) continue;
        return sys::classify_io(fmt::format("read_dir {}", sys::show(a / b)), leaf.error());
      }
      for (;;) {
        auto entry = leaf->next();
        if (!entry) return sys::classify_io("dir entry", entry.error());
        if (!*entry) break;
        const std::string_view name = **entry;
        const bool json = name.ends_with(".json");
        if (json != manifests) continue;
        if (!ids::is_hex64(json ? name.substr(0, name.size() - 5) : name)) continue;
        struct ::stat f;
        // The view is the entry's own NUL-terminated name.
        if (::fstatat(leaf->fd(), name.data(), &f, AT_SYMLINK_NOFOLLOW) != 0) {
          IoError e = IoError::last();
          if (e.os_code == ENOENT) continue;
          return sys::classify_io("stat store object", e);
        }
        if (!S_ISREG(f.st_mode)) continue;
        if (__builtin_add_overflow(total, static_cast<std::uint64_t>(f.st_size), &total))
          return err::refuse(Code::ARITH_OVERFLOW, "store occupancy overflow");
      }
    }
    return total;
  };
  sys::share_work(firsts.size(), kScanThreads, [&](std::size_t i) {
    auto got = walk(i);
    if (got) shares[i].bytes = *got;
    else shares[i].failure = std::move(got).error();
  });
  std::uint64_t total = 0;
  for (Share& share : shares) {
    if (share.failure) return std::unexpected(std::move(*share.failure));
    if (__builtin_add_overflow(total, share.bytes, &total))
      return err::refuse(Code::ARITH_OVERFLOW, "store occupancy overflow");
  }
  return total;
}

std::unexpected<err::Refusal> io_failed(std::string_view phrase, const IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", phrase, e.text());
}

// Bytes of the objects staged for converters: regular files of `staging`
// named by a digest.
err::Result<std::uint64_t> staging_bytes(const fs::path& root) {
  const fs::path dir = root / "staging";
  struct ::stat st;
  if (sys::path_lstat(dir.c_str(), &st) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return 0;
    return io_failed(fmt::format("stat {}", sys::show(dir)), e);
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  auto listing = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!listing) return io_failed(fmt::format("read {}", sys::show(dir)), listing.error());
  std::uint64_t total = 0;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return io_failed(fmt::format("read {}", sys::show(dir)), entry.error());
    if (!*entry) break;
    const std::string name(**entry);
    if (!ids::is_hex64(name)) continue;
    struct ::stat f;
    if (::fstatat(listing->fd(), name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0) {
      IoError e = IoError::last();
      if (e.os_code == ENOENT) continue;
      return io_failed("stat staged carrier", e);
    }
    if (!S_ISREG(f.st_mode)) continue;
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(f.st_size), &total))
      return err::refuse(Code::ARITH_OVERFLOW, "staging occupancy overflow");
  }
  return total;
}

}  // namespace

err::Result<std::vector<std::string>> Store::objects() const {
  std::vector<std::string> out;
  for (const fs::path& p : MV_TRY(three_levels(root_ / "blobs"))) {
    std::string name = p.filename().string();
    if (ids::is_hex64(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

err::Result<std::uint64_t> partial_download_bytes(const fs::path& root) {
  const fs::path dir = root / "roots" / "source-downloads";
  // Each level is listed as a folder of the store's, never through a link.
  const auto list = [](const fs::path& d) -> err::Result<std::vector<fs::path>> {
    auto stream = sys::DirStream::open(d, sys::Links::NoFollow);
    if (!stream) return io_failed("source prefix", stream.error());
    auto names = stream->names();
    if (!names) return io_failed("source prefix", names.error());
    std::vector<fs::path> out;
    for (const std::string& n : *names) out.push_back(d / n);
    return out;
  };
  struct ::stat st;
  if (sys::path_lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return 0;
  std::uint64_t total = 0;
  for (const fs::path& owner : MV_TRY(list(dir))) {
    for (const fs::path& object : MV_TRY(list(owner))) {
      const fs::path part = object / "bytes.part";
      struct ::stat f;
      if (sys::path_lstat(part.c_str(), &f) != 0) {
        IoError e = IoError::last();
        if (e.os_code == ENOENT) continue;
        return io_failed("source prefix", e);
      }
      if (!S_ISREG(f.st_mode)) continue;
      std::uint64_t allocated;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(f.st_blocks), std::uint64_t{512}, &allocated))
        allocated = UINT64_MAX;
      const std::uint64_t held = std::min(allocated, static_cast<std::uint64_t>(f.st_size));
      if (__builtin_add_overflow(total, held, &total))
        return err::refuse(Code::ARITH_OVERFLOW, "prefix bytes overflow");
    }
  }
  return total;
}

err::Result<std::uint64_t> Store::occupancy() const {
  const std::uint64_t staged = MV_TRY(staging_bytes(root_));
  const std::uint64_t partial = MV_TRY(partial_download_bytes(root_));
  std::uint64_t total;
  if (__builtin_add_overflow(staged, partial, &total))
    return err::refuse(Code::ARITH_OVERFLOW, "prefix occupancy overflow");
  struct Namespace {
    std::string_view name;
    bool manifests;
  };
  for (const Namespace ns : {Namespace{"blobs", false}, Namespace{"manifests", true}}) {
    const fs::path dir = root_ / ns.name;
    struct ::stat st;
    if (sys::path_stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::uint64_t held = MV_TRY(namespace_bytes(dir, ns.manifests));
    if (__builtin_add_overflow(total, held, &total))
      return err::refuse(Code::ARITH_OVERFLOW, "store occupancy overflow");
  }
  return total;
}

err::Result<void> admits(const Store& store, std::uint64_t adding) {
  // Budget or none, the owner's writes leave the room collection needs.
  MV_TRY(catalog::vfs::room_for(store.root() / catalog::kCatalogFile, adding, fmt::format("admit {} B", adding)));
  const std::optional<std::uint64_t> budget = store.disk_budget();
  if (!budget) return {};
  const std::uint64_t holds = MV_TRY(store.occupancy());
  std::uint64_t after;
  if (__builtin_add_overflow(holds, adding, &after)) after = ~std::uint64_t{0};
  if (after > *budget)
    return err::refusef(Code::CAPACITY_EXHAUSTED,
                        "this store holds {} B and this admission would add {} B, which is {} B past its {} B disk "
                        "budget",
                        holds, adding, after - *budget, *budget);
  return {};
}

namespace {

constexpr std::string_view kOrderPrefix = "source-plan-";
constexpr std::string_view kOrderSuffix = ".order.json";

enum class TempFate : std::uint8_t { Gone, Kept, Removed };

// Removes the temporary at `p` of the store at `root` unless a live writer
// holds its lock; one that is no regular file, or gone, is left alone.
err::Result<TempFate> reap_temp(const fs::path& root, const fs::path& p) {
  struct ::stat st;
  if (sys::path_lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return TempFate::Gone;
  // A kept repository document is alive while the lock of its name in the
  // private lock folder is held; one without that lock is an earlier
  // program's, judged by its own lock below.
  const std::string name = p.filename().native();
  if (name.starts_with(steps::kRepositoryKeepPrefix)) {
    const std::string lock = steps::keep_lock_name(name);
    const std::string step = fmt::format("lock temp {}", sys::show(p));
    if (std::optional<sys::Fd> fd = MV_TRY(catalog::store_lock::open_file(root, lock, step, false))) {
      if (sys::flock_retrying(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return TempFate::Kept;
        return sys::classify_io(step, IoError::last());
      }
      TempFate fate = TempFate::Removed;
      if (sys::path_unlink(p.c_str()) != 0) {
        IoError e = IoError::last();
        if (e.os_code != ENOENT) return sys::classify_io(fmt::format("reap temp {}", sys::show(p)), e);
        fate = TempFate::Gone;
      }
      (void)sys::path_unlink((catalog::store_lock::lock_dir(root) / lock).c_str());
      return fate;
    }
  }
  sys::Fd fd = sys::open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return TempFate::Gone;
    return sys::classify_io(fmt::format("open temp {}", sys::show(p)), e);
  }
  // Held by a process acting for the store's owner: a live writer's. Held
  // only by another user, who may open a temporary once it is readable: nobody's.
  const auto judged = catalog::store_lock::probe_in(root, fd.get());
  if (!judged) return sys::classify_io(fmt::format("lock temp {}", sys::show(p)), judged.error());
  if (*judged == catalog::store_lock::Probe::Live) return TempFate::Kept;
  // Removed while the lock is held: a writer that opens the name from now
  // on creates a new file, and none can hold this one.
  if (sys::path_unlink(p.c_str()) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return TempFate::Gone;
    return sys::classify_io(fmt::format("reap temp {}", sys::show(p)), e);
  }
  return TempFate::Removed;
}

}  // namespace

std::string source_plan_order_name(std::string_view session) {
  return fmt::format("{}{}.{}-{}{}", kOrderPrefix, session, ::getpid(), sys::now_nanos_unique(), kOrderSuffix);
}

bool is_source_plan_order(std::string_view name) {
  return name.size() > kOrderPrefix.size() + kOrderSuffix.size() && name.starts_with(kOrderPrefix) &&
         name.ends_with(kOrderSuffix);
}

err::Result<Store::Reaped> Store::reap() const {
  Reaped out;
  for (const fs::path& p : MV_TRY(sys::read_dir(root_ / "tmp"))) {
    const std::string name = p.filename().string();
    const bool temp = name.starts_with("put-") || name.starts_with("stage-") ||
                      name.starts_with(steps::kRepositoryKeepPrefix) || is_source_plan_order(name);
    if (!temp || !utf8::valid(name)) continue;
    switch (MV_TRY(reap_temp(root_, p))) {
      case TempFate::Gone: break;
      case TempFate::Kept: ++out.kept; break;
      case TempFate::Removed: ++out.removed; break;
    }
  }
  return out;
}

err::Result<std::vector<std::string>> Store::reap_source_plan_orders() const {
  std::vector<std::string> out;
  for (const fs::path& p : MV_TRY(sys::read_dir(root_ / "tmp"))) {
    std::string name = p.filename().string();
    if (!is_source_plan_order(name) || !utf8::valid(name)) continue;
    if (MV_TRY(reap_temp(root_, p)) == TempFate::Removed) out.push_back(std::move(name));
  }
  return out;
}

err::Result<std::vector<ids::ObjectRef>> Store::stored_manifests() const {
  std::vector<ids::ObjectRef> out;
  const auto real_dirs = [](const fs::path& dir) -> err::Result<std::vector<fs::path>> {
    std::vector<fs::path> dirs;
    for (fs::path& p : MV_TRY(sys::read_dir(dir, sys::Links::NoFollow)))
      if (MV_TRY(is_real_dir(p))) dirs.push_back(std::move(p));
    return dirs;
  };
  for (const fs::path& a : MV_TRY(real_dirs(root_ / "manifests"))) {
    for (const fs::path& b : MV_TRY(real_dirs(a))) {
      for (const fs::path& p : MV_TRY(sys::read_dir(b, sys::Links::NoFollow))) {
        struct ::stat st;
        if (sys::path_lstat(p.c_str(), &st) != 0) return sys::classify_io("stat Manifest candidate", IoError::last());
        if (!S_ISREG(st.st_mode)) continue;
        const std::string name = p.filename().string();
        if (!name.ends_with(".json")) continue;
        const std::string hex = name.substr(0, name.size() - 5);
        if (!ids::is_hex64(hex)) continue;
        // A manifest outside its own fan-out path is not one this store
        // admitted; its name vouches for nothing.
        if (steps::components(p) != steps::components(manifest_path(hex))) continue;
        out.push_back(ids::ObjectRef{hex, static_cast<std::uint64_t>(st.st_size)});
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morvelin_core::store
