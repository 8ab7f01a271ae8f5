// Reading the repository object cache: paths, the exact open, whole blob
// reads and admission into a store.
#include "core/repository/cache/repo_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/values/sha256.hpp"
#include "core/base/values/stats.hpp"
#include "core/format/manifest.hpp"

namespace morvelin_core::repo_cache {

using err::Code;

std::string_view name(CacheKind kind) noexcept { return kind == CacheKind::Blob ? "blob" : "manifest"; }

std::string_view name(CacheAdmission a) noexcept {
  switch (a) {
    case CacheAdmission::Hit: return "hit";
    case CacheAdmission::Missing: return "missing";
    case CacheAdmission::Corrupt: return "corrupt";
    // Leaves the switch for the return below it, so a value outside the enumerators also reads as
    // "unavailable".
    case CacheAdmission::Unavailable: break;
  }
  return "unavailable";
}

std::string_view name(BackfillOutcome o) noexcept {
  switch (o) {
    case BackfillOutcome::Stored: return "stored";
    case BackfillOutcome::Present: return "present";
    case BackfillOutcome::Unavailable: break;
  }
  return "unavailable";
}

err::Result<fs::path> RepoObjectCache::path(CacheKind kind, std::string_view hex) const {
  // The digest is checked before it is cut up, so both `substr` calls have their characters. A
  // digest beginning "abcd" lands under ab/cd, and the file name still carries the whole digest.
  const std::string digest = MV_TRY(ids::hex64("repo cache object", hex));
  fs::path p = root_ / (kind == CacheKind::Blob ? "blobs" : "manifests") / digest.substr(0, 2) / digest.substr(2, 2);
  return kind == CacheKind::Blob ? p / digest : p / (digest + ".json");
}

std::expected<sys::Fd, Miss> open_exact(const fs::path& path, std::uint64_t length) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // ENOENT covers a missing parent directory as well as a missing file. A link at the final name
  // fails with another errno and so counts as Unusable, not as Absent. errno must be read before
  // any other call can change it.
  if (!fd.valid()) return std::unexpected(errno == ENOENT ? Miss::Absent : Miss::Unusable);
  struct ::stat st{};
  // The type is judged before the size, and on the descriptor, so a name swapped after the open
  // changes nothing. A named pipe opens at once under O_NONBLOCK and is turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(Miss::Unusable);
  if (static_cast<std::uint64_t>(st.st_size) != length) return std::unexpected(Miss::WrongLength);
  return fd;
}

namespace {

// The open file, read into a buffer reserved at `length`, and no further
// than one byte past it (a longer file then differs from the object by its
// length); none for a read failure (errno set).
template <class Bytes = std::string>
std::optional<Bytes> read_whole(int fd, std::uint64_t length) {
  Bytes bytes;
  // The reservation follows the caller's length, so callers check it against kDocumentCap first;
  // that also keeps the `+ 1` below from wrapping.
  bytes.reserve(static_cast<std::size_t>(length));
  if (!sys::read_to_end(fd, bytes, static_cast<std::size_t>(length) + 1)) return std::nullopt;
  return bytes;
}

// Only a wrong length says something about the cached copy itself. Unusable leaves its content
// unknown, so it must not be reported as Corrupt.
CacheAdmission outcome_of(Miss miss) {
  switch (miss) {
    case Miss::Absent: return CacheAdmission::Missing;
    case Miss::WrongLength: return CacheAdmission::Corrupt;
    case Miss::Unusable: break;
  }
  return CacheAdmission::Unavailable;
}

CacheAdmission admit_manifest(const store::Store& store, int fd, const ObjectRef& object) {
  if (object.length > kDocumentCap) return CacheAdmission::Corrupt;
  const std::optional<std::string> bytes = read_whole(fd, object.length);
  if (!bytes) return CacheAdmission::Unavailable;
  // The size was right at the open, but the file may have changed since: for a length of 100, a
  // grown file yields 101 bytes and fails here.
  if (bytes->size() != object.length || sha256::hex_digest(*bytes) != object.sha256) return CacheAdmission::Corrupt;
  auto parsed = manifest::Manifest::parse(*bytes);
  if (!parsed) return CacheAdmission::Corrupt;
  auto put = store.put_manifest_held(*parsed, std::nullopt);
  if (!put) return CacheAdmission::Unavailable;
  // The store is given the parsed manifest, not the bytes read, so the reference it returns is
  // compared with the object once more.
  return put->sha256 == object.sha256 && put->length == object.length ? CacheAdmission::Hit : CacheAdmission::Corrupt;
}

CacheAdmission admit_blob(const store::Store& store, int fd, const ObjectRef& object) {
  store::FdReader reader(fd);
  auto put = store.put_stream(reader, object, store::Fault{});
  if (!put) {
    const Code c = put.error().code;
    // These three codes blame the bytes. Any other failure, such as one on the store's side, says
    // nothing against the cached copy.
    return c == Code::OBJECT_ID_MISMATCH || c == Code::LENGTH_MISMATCH || c == Code::OBJECT_CORRUPT
               ? CacheAdmission::Corrupt
               : CacheAdmission::Unavailable;
  }
  if (put->admitted) return CacheAdmission::Hit;
  // Another writer admitted it first: the answer is the store's own
  // verified copy, not the cache file.
  auto held = store.open_verified_reporting(object.sha256);
  // A failure here concerns the store's copy, so it is never reported as Corrupt.
  if (!held || held->length != object.length) return CacheAdmission::Unavailable;
  return CacheAdmission::Hit;
}

}  // namespace

err::Result<std::vector<std::uint8_t>> RepoObjectCache::read_blob(const ObjectRef& object) const {
  const fs::path p = MV_TRY(path(CacheKind::Blob, object.sha256));
  const std::string id = object.id();
  // Refused before the open, so an oversized object costs no file access; exactly 67,108,864 bytes
  // still passes.
  if (object.length > kDocumentCap)
    return err::refusef(Code::SIZE_CAP, "{}: {} B is past the document cap", id, object.length);
  auto fd = open_exact(p, object.length);
  if (!fd) {
    const Code code = fd.error() == Miss::Absent        ? Code::OBJECT_ABSENT
                      : fd.error() == Miss::WrongLength ? Code::OBJECT_CORRUPT
                                                        : Code::IO_FAILED;
    return err::refusef(code, "{}: the cache cannot answer for it", id);
  }
  stats::add(stats::REPO_CACHE_VERIFIED_READS, 1);
  std::optional<std::vector<std::uint8_t>> bytes = read_whole<std::vector<std::uint8_t>>(fd->get(), object.length);
  if (!bytes) return err::refusef(Code::IO_FAILED, "read cached {}: {}", id, err::IoError::last().text());
  // The length needs no second comparison: a file that grew or shrank after the open no longer has
  // this digest.
  if (sha256::hex_digest(*bytes) != object.sha256)
    return err::refusef(Code::OBJECT_CORRUPT, "{}: the cached bytes are not the object named", id);
  // Moves the buffer out of the optional, where returning `*bytes` would copy up to 64 MiB.
  return std::move(*bytes);
}

bool RepoObjectCache::holds_verified(const ObjectRef& object) const {
  const auto p = path(CacheKind::Blob, object.sha256);
  if (!p) return false;
  auto fd = open_exact(*p, object.length);
  if (!fd) return false;
  // Rehash is required, since trust by size would accept a damaged blob of the right length. Wrong
  // and Undecided both answer false, and `present` does the counting of the verified read.
  return present(std::move(*fd), CacheKind::Blob, object, CacheTrust::Rehash, nullptr) == CopyVerdict::Usable;
}

err::Result<CacheAdmission> RepoObjectCache::admit(const store::Store& store, CacheKind kind,
                                                   const ObjectRef& object) const {
  MV_TRY(store::check_cache_apart(root_, store.root()));
  const fs::path p = MV_TRY(path(kind, object.sha256));
  auto fd = open_exact(p, object.length);
  if (!fd) return outcome_of(fd.error());
  // Counted once the file is open, before its content is judged, so an admission that ends as
  // Corrupt may count too.
  stats::add(stats::REPO_CACHE_VERIFIED_READS, 1);
  // `fd` keeps ownership; the helpers borrow the raw descriptor and read from its start.
  return kind == CacheKind::Manifest ? admit_manifest(store, fd->get(), object)
                                     : admit_blob(store, fd->get(), object);
}

}  // namespace morvelin_core::repo_cache
