// Cache-root provenance records: writing, comparing, clearing and reaping.
#include "core/repository/documents/cache_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/os/kind.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::cache_roots {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

constexpr std::string_view kStep = "cache root provenance";
// `record` names its temporaries with this prefix and `reap` recognises them by it, so both must
// keep using the same one.
constexpr std::string_view kTempPrefix = ".cache-root-";
// A SHA-256 is 32 bytes, written as two hex digits each.
constexpr std::size_t kRecordBytes = 64;

std::unexpected<err::Refusal> failed(const IoError& e) { return sys::classify_io(kStep, e); }

// `path` joins org and name unchecked, and an absolute part would replace the root in such a join,
// so the public functions that take a name call this before building a path.
err::Result<void> check_repository(std::string_view org, std::string_view name) {
  return repository::RepositoryName::validate(org, name);
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return sha256::hex_digest(bytes); }

// The record's text when the record is a regular 64-byte file; empty for
// no record or anything else at its path.
err::Result<std::string> read_record(const fs::path& p) {
  struct ::stat st;
  if (sys::path_lstat(p.c_str(), &st) != 0) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return std::string();
    return failed(e);
  }
  // Judged by lstat before anything is opened, so a link counts as no record even when it leads to
  // a 64-byte file.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kRecordBytes)) return std::string();
  const auto fd = sys::open_regular(p, O_RDONLY);
  if (!fd) return failed(fd.error());
  std::string text(kRecordBytes, '\0');
  const ssize_t n = sys::read_full(fd->get(), std::as_writable_bytes(std::span<char>(text)));
  if (n < 0) return failed(IoError::last());
  // The file may have shrunk since the lstat; a short read counts as no record, not as an I/O
  // failure.
  if (static_cast<std::size_t>(n) != kRecordBytes) return std::string();
  // The text is not checked to be hex: `matches` and `reap` only compare it with a computed
  // digest, which other text cannot equal.
  return text;
}

// SHA-256 of a whole file, streamed; empty when the file does not exist.
err::Result<std::string> hash_document(const fs::path& p) {
  // The owner's document: whatever stands at its name is refused for its
  // kind, never waited on.
  const auto fd = sys::open_regular(p, O_RDONLY);
  if (!fd) {
    // Empty can only mean absent, since even a zero-length document hashes to 64 digits.
    if (fd.error().os_code == ENOENT) return std::string();
    return failed(fd.error());
  }
  std::unique_ptr<std::byte[]> buf(new std::byte[store::kChunk]);
  sha256::Sha256 h;
  for (;;) {
    const ssize_t n = sys::read_retrying(fd->get(), std::span(buf.get(), store::kChunk));
    if (n < 0) return failed(IoError::last());
    if (n == 0) break;
    h.update(std::span<const std::byte>(buf.get(), static_cast<std::size_t>(n)));
  }
  return sha256::hex(h.finish());
}

// A symbolic link sets neither flag, so `reap` neither enters nor removes it.
struct Listed {
  std::string name;
  bool is_dir = false;
  bool is_reg = false;
};

// The entries of a directory in the filesystem's own order, with their
// types read without following links; none when the directory is absent.
err::Result<std::optional<std::vector<Listed>>> list(const fs::path& dir) {
  auto d = sys::DirStream::open(dir);
  if (!d) {
    if (d.error().os_code == ENOENT) return std::optional<std::vector<Listed>>{};
    return failed(d.error());
  }
  // The listing is collected whole before it is returned, so `reap` removes files only after
  // reading the directory has ended. An empty directory gives an empty vector, not the nullopt of
  // an absent one.
  std::vector<Listed> out;
  for (;;) {
    auto ent = d->next();
    if (!ent) return failed(ent.error());
    if (!*ent) break;
    const std::string name(**ent);
    struct ::stat st;
    if (::fstatat(d->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const IoError e = IoError::last();
      if (e.os_code == ENOENT) continue;  // removed while listed
      return failed(e);
    }
    out.push_back(Listed{name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  return std::optional<std::vector<Listed>>(std::move(out));
}

// Unlike in `clear`, a file that is already gone is a failure here.
err::Result<void> remove_file(const fs::path& p) {
  if (sys::path_unlink(p.c_str()) != 0) return failed(IoError::last());
  return {};
}

}  // namespace

fs::path path(const fs::path& root, std::string_view org, std::string_view name) {
  return root / "tmp" / "cache-roots" / org / name;
}

err::Result<void> record(const store::Store& store, std::string_view org, std::string_view name,
                         std::span<const std::uint8_t> document) {
  MV_TRY(check_repository(org, name));
  const fs::path target = path(store.root(), org, name);
  const fs::path dir = target.parent_path();
  MV_TRY(store.prepare_owned_directory(dir));
  // The temporary lies in the target's own directory so that the rename stays within one
  // filesystem and replaces the record in one step.
  const fs::path temp = dir / fmt::format("{}{}-{}", kTempPrefix, name, meta::now_nanos_unique());
  sys::Fd fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.valid()) return failed(IoError::last());
  // From here on the temporary goes whatever happens; after the rename
  // there is nothing left to remove.
  const auto written = [&]() -> err::Result<void> {
    const std::string digest = hex_of(document);
    if (!sys::write_all(fd.get(), std::as_bytes(std::span<const char>(digest)))) return failed(IoError::last());
    MV_TRY(store.assign_new_metadata_owner(fd.get()));
    // Synced before the rename, so that the record's name cannot come to stand for contents not
    // yet on disk.
    if (sys::sync_file(fd.get(), temp) != 0) return failed(IoError::last());
    fd.reset();
    if (sys::path_rename(temp.c_str(), target.c_str()) != 0) return failed(IoError::last());
    // Makes the rename itself durable. If this sync fails the refusal is returned, though the new
    // record already stands at `target`.
    return sys::fsync_dir(dir);
  }();
  // Closes the descriptor when the lambda returned early; after a success it is already closed.
  fd.reset();
  (void)sys::path_unlink(temp.c_str());
  return written;
}

err::Result<bool> matches(const store::Store& store, std::string_view org, std::string_view name,
                          std::span<const std::uint8_t> document) {
  MV_TRY(check_repository(org, name));
  const std::string recorded = MV_TRY(read_record(path(store.root(), org, name)));
  // The empty check spares hashing the document when there is no usable record.
  return !recorded.empty() && recorded == hex_of(document);
}

err::Result<void> clear(const store::Store& store, std::string_view org, std::string_view name) {
  MV_TRY(check_repository(org, name));
  const fs::path target = path(store.root(), org, name);
  if (sys::path_unlink(target.c_str()) != 0) {
    const IoError e = IoError::last();
    // Nothing changed, so there is no directory to sync.
    if (e.os_code == ENOENT) return {};
    return failed(e);
  }
  return sys::fsync_dir(target.parent_path());
}

// The two counters differ in scope: `visited` counts entries of the top directory, `examined`
// counts files across all orgs. With limit 2, an org holding three entries ends the call at the
// third; one holding two is finished, synced and pruned, and the call ends at the next org's first
// entry.
err::Result<std::uint64_t> reap(const store::Store& store, std::uint64_t limit) {
  const fs::path top = store.root() / "tmp" / "cache-roots";
  const std::optional<std::vector<Listed>> orgs = MV_TRY(list(top));
  if (!orgs || limit == 0) return 0;
  std::uint64_t removed = 0;
  std::uint64_t visited = 0;
  std::uint64_t examined = 0;
  for (const Listed& org : *orgs) {
    if (visited == limit) break;
    ++visited;
    // Anything else at this level is left alone, but has already counted towards the limit.
    if (!org.is_dir) continue;
    const fs::path dir = top / org.name;
    const std::optional<std::vector<Listed>> entries = MV_TRY(list(dir));
    if (!entries) continue;  // removed since the listing
    for (const Listed& e : *entries) {
      if (examined == limit) return removed;
      ++examined;
      if (!e.is_reg) continue;
      const fs::path file = dir / e.name;
      if (e.name.starts_with(kTempPrefix)) {
        MV_TRY(remove_file(file));
        ++removed;
        continue;
      }
      // The converted text serves only to form the repository name; removal goes through `file`,
      // built from the names as listed.
      const std::string org_text = err::lossy(org.name), name_text = err::lossy(e.name);
      const auto repo = repository::RepositoryName::make(org_text, name_text);
      if (!repo) continue;
      const std::string doc = MV_TRY(hash_document(store.repository_path(*repo)));
      // With the document gone the record is removed unread. Otherwise a record of the wrong size
      // reads as empty, differs from the digest and is removed as well.
      if (!doc.empty()) {
        const std::string recorded = MV_TRY(read_record(file));
        if (recorded == doc) continue;
      }
      MV_TRY(remove_file(file));
      ++removed;
    }
    MV_TRY(sys::fsync_dir(dir));
    // rmdir succeeds only on an empty directory, so its failure is the ordinary case of records
    // remaining and is ignored.
    if (sys::path_rmdir(dir.c_str()) == 0) MV_TRY(sys::fsync_dir(top));
  }
  return removed;
}

}  // namespace morvelin_core::cache_roots
