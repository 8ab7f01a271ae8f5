// Writing into the repository object cache: judging what stands at an
// object's name, and the self-checking, durable publication.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/filesystem_identity.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/stats.hpp"
#include "core/format/manifest.hpp"
#include "core/repository/cache/repo_cache.hpp"

namespace morvelin_core::repo_cache {

namespace {

constexpr std::uint64_t kWritebackWindow = 8u << 20;

void report(store::Progress* observer, std::uint64_t bytes) {
  if (observer) observer->moved(bytes);
}

// A chunked source of a publication: the next chunk into `buf`, 0 at the
// end, -1 for a read failure.
template <class Next>
Publication publish(const CacheDir& dir, std::string_view name, const ObjectRef& expected, store::Progress* observer,
                    std::optional<Replace> replace, Next&& next) {
  const std::string temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), sys::now_nanos_unique());
  sys::Fd out = sys::open_at(dir.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.valid()) return Publication::Failed;
  // The temporary name goes on every path; after a rename it no longer
  // exists and the unlink changes nothing.
  struct Unlink {
    int dir;
    const char* name;
    ~Unlink() { ::unlinkat(dir, name, 0); }
  } const unlink_temp{dir.fd.get(), temp.c_str()};

  const std::unique_ptr<std::byte[]> buf(new std::byte[kCopyChunk]());
  sha256::Sha256 hash;
  std::uint64_t total = 0;
  std::uint64_t flushed = 0;
  for (;;) {
    const ssize_t n = next(std::span<std::byte>(buf.get(), kCopyChunk));
    if (n < 0) return Publication::Failed;
    if (n == 0) break;
    const std::span<const std::byte> chunk(buf.get(), static_cast<std::size_t>(n));
    hash.update(chunk);
    if (!sys::write_all(out.get(), chunk)) return Publication::Failed;
    report(observer, chunk.size());
    if (__builtin_add_overflow(total, chunk.size(), &total)) return Publication::Failed;
    if (total - flushed >= kWritebackWindow) {
      // Start the writeback while the copy goes on; the sync at the end
      // then waits for the last window only.
      (void)::sync_file_range(out.get(), static_cast<off_t>(flushed), static_cast<off_t>(total - flushed),
                              SYNC_FILE_RANGE_WRITE);
      flushed = total;
    }
  }
  // What went into the file is proven, whatever its source claimed.
  if (total != expected.length || sha256::hex(hash.finish()) != expected.sha256) return Publication::Failed;
  if (sys::sync_file(out.get(), dir.path / temp) != 0) return Publication::Failed;
  if (::fchmod(out.get(), 0444) != 0) return Publication::Failed;
  const std::string final_name(name);
  if (!replace) {
    // A link fails when the name exists: the first complete copy wins and
    // a second good copy never overwrites it.
    if (::linkat(dir.fd.get(), temp.c_str(), dir.fd.get(), final_name.c_str(), 0) != 0)
      return errno == EEXIST ? Publication::Lost : Publication::Failed;
  } else {
    struct ::stat st{};
    if (::fstatat(dir.fd.get(), final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Publication::Failed;
    // Someone changed the name since it was judged wrong: theirs stands.
    if (st.st_dev != replace->dev || st.st_ino != replace->ino) return Publication::Lost;
    if (::renameat(dir.fd.get(), temp.c_str(), dir.fd.get(), final_name.c_str()) != 0) return Publication::Failed;
  }
  // Without the directory sync the name could vanish in a power cut after
  // the caller was told "stored".
  if (sys::sync_dir_fd(dir.fd.get(), dir.path) != 0) return Publication::Failed;
  return Publication::Published;
}

// The object's name in its fan-out directory.
std::string file_name(CacheKind kind, const ObjectRef& object) {
  return kind == CacheKind::Blob ? object.sha256 : object.sha256 + ".json";
}

// What stands at `name` in `dir`: nothing (absent), an open regular file
// with its status, or a failure.
struct Standing {
  bool absent = false;
  sys::Fd file;
  struct ::stat st{};
};
std::optional<Standing> open_standing(const CacheDir& dir, const std::string& name) {
  Standing s;
  s.file = sys::open_at(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!s.file.valid()) {
    if (errno != ENOENT) return std::nullopt;
    s.absent = true;
    return s;
  }
  if (::fstat(s.file.get(), &s.st) != 0 || !S_ISREG(s.st.st_mode)) return std::nullopt;
  return s;
}

// Makes the cache root and its missing parents (mode 0777 before the umask)
// and syncs the parent of every level it made: a published file is only as
// durable as the entries that lead to it.
bool make_root(const fs::path& root) {
  const std::vector<fs::path> missing = sys::missing_dirs(root);
  return sys::make_dirs(root) && sys::sync_made_dirs(missing);
}

// Opens (making when missing) the object's fan-out directory, one level at
// a time from the cache root, never through a link below the root. A level
// this call made has its entry synced in the level above.
std::optional<CacheDir> open_fanout(const fs::path& root, CacheKind kind, const ObjectRef& object) {
  if (!make_root(root)) return std::nullopt;
  CacheDir dir{sys::open(root, O_RDONLY | O_DIRECTORY), root};
  if (!dir.fd.valid()) return std::nullopt;
  const std::string levels[] = {kind == CacheKind::Blob ? "blobs" : "manifests", object.sha256.substr(0, 2),
                                object.sha256.substr(2, 2)};
  for (const std::string& level : levels) {
    if (level.empty() || level == "." || level == ".." || level.find('/') != std::string::npos) return std::nullopt;
    bool made = ::mkdirat(dir.fd.get(), level.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return std::nullopt;
    if (made && sys::sync_dir_fd(dir.fd.get(), dir.path) != 0) return std::nullopt;
    CacheDir below{sys::open_at(dir.fd.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW), dir.path / level};
    if (!below.fd.valid()) return std::nullopt;
    dir = std::move(below);
  }
  return dir;
}

// Publishes the store's copy of the object.
Publication publish_from_store(const store::Store& store, const CacheDir& dir, CacheKind kind, const ObjectRef& object,
                               store::Progress* observer, std::optional<Replace> replace) {
  const std::string name = file_name(kind, object);
  if (kind == CacheKind::Manifest) {
    auto m = store.read_manifest(object);
    if (!m) return Publication::Failed;
    const std::string bytes = m->canonical_bytes();
    return publish_bytes(std::as_bytes(std::span(bytes)), dir, name, observer, replace);
  }
  auto file = store.open_verified_reporting(object.sha256);
  if (!file || file->length != object.length) return Publication::Failed;
  return publish_stream(std::move(*file), dir, name, object, observer, replace);
}

}  // namespace

CopyVerdict verify_file(int fd, std::uint64_t size, CacheKind kind, const ObjectRef& object,
                        store::Progress* observer) {
  if (kind == CacheKind::Manifest) {
    if (size > kDocumentCap) return CopyVerdict::Wrong;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    if (!sys::read_to_end(fd, bytes, static_cast<std::size_t>(size) + 1)) return CopyVerdict::Undecided;
    if (bytes.size() != size || sha256::hex_digest(bytes) != object.sha256) return CopyVerdict::Wrong;
    return manifest::Manifest::parse(bytes) ? CopyVerdict::Usable : CopyVerdict::Wrong;
  }
  const std::unique_ptr<std::byte[]> buf(new std::byte[kCopyChunk]());
  sha256::Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = sys::read_retrying(fd, std::span<std::byte>(buf.get(), kCopyChunk));
    if (n < 0) return CopyVerdict::Undecided;
    if (n == 0) break;
    hash.update(std::span<const std::byte>(buf.get(), static_cast<std::size_t>(n)));
    report(observer, static_cast<std::uint64_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  return total == size && sha256::hex(hash.finish()) == object.sha256 ? CopyVerdict::Usable : CopyVerdict::Wrong;
}

CopyVerdict present(sys::Fd file, CacheKind kind, const ObjectRef& object, CacheTrust trust,
                    store::Progress* observer) {
  struct ::stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return CopyVerdict::Undecided;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != object.length) return CopyVerdict::Wrong;
  if (kind == CacheKind::Blob && trust == CacheTrust::Size) return CopyVerdict::Usable;
  stats::add(stats::REPO_CACHE_VERIFIED_READS, 1);
  return verify_file(file.get(), size, kind, object, observer);
}

Publication publish_bytes(std::span<const std::byte> bytes, const CacheDir& dir, std::string_view name,
                          store::Progress* observer, std::optional<Replace> replace) {
  const ObjectRef expected{sha256::hex_digest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
                           bytes.size()};
  std::span<const std::byte> rest = bytes;
  return publish(dir, name, expected, observer, replace, [&rest](std::span<std::byte> buf) -> ssize_t {
    const std::size_t n = std::min(rest.size(), buf.size());
    std::copy_n(rest.begin(), n, buf.begin());
    rest = rest.subspan(n);
    return static_cast<ssize_t>(n);
  });
}

Publication publish_stream(store::VerifiedFile file, const CacheDir& dir, std::string_view name,
                           const ObjectRef& object, store::Progress* observer, std::optional<Replace> replace) {
  const int fd = file.file.get();
  return publish(dir, name, object, observer, replace,
                 [fd](std::span<std::byte> buf) { return sys::read_retrying(fd, buf); });
}

err::Result<BackfillOutcome> RepoObjectCache::backfill_observed(const store::Store& store, CacheKind kind,
                                                                const ObjectRef& object, CacheTrust trust,
                                                                store::Progress* observer) const {
  MV_TRY(store::check_cache_apart(root_, store.root()));
  MV_TRY(path(kind, object.sha256));
  constexpr auto unavailable = BackfillOutcome::Unavailable;
  // Held to the end: every directory and file below is made as the store's
  // owner, so a root process never leaves root-owned files in the cache.
  auto identity = filesystem_identity::linux::FilesystemIdentity::for_store_root(store.root());
  if (!identity) return unavailable;
  const std::optional<CacheDir> dir = open_fanout(root_, kind, object);
  if (!dir) return unavailable;
  const std::string name = file_name(kind, object);

  std::optional<Standing> standing = open_standing(*dir, name);
  if (!standing) return unavailable;
  std::optional<Replace> replace;
  if (!standing->absent) {
    const Replace seen{standing->st.st_dev, standing->st.st_ino};
    switch (present(std::move(standing->file), kind, object, trust, observer)) {
      case CopyVerdict::Usable: return BackfillOutcome::Present;
      case CopyVerdict::Undecided: return unavailable;
      case CopyVerdict::Wrong: replace = seen; break;
    }
  }
  switch (publish_from_store(store, *dir, kind, object, observer, replace)) {
    case Publication::Published: return BackfillOutcome::Stored;
    case Publication::Failed: return unavailable;
    case Publication::Lost: break;
  }
  // The winner's file is proven by its bytes, whatever the trust asked: the
  // name may have been taken by any program writing into the cache, and
  // "present" must never stand for bytes nobody checked.
  standing = open_standing(*dir, name);
  if (!standing || standing->absent) return unavailable;
  return present(std::move(standing->file), kind, object, CacheTrust::Rehash, observer) == CopyVerdict::Usable
             ? BackfillOutcome::Present
             : unavailable;
}

}  // namespace morvelin_core::repo_cache
