// Verified opens, range reads, verification records and corrupt removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/catalog/catalog.hpp"
#include "core/format/ids.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

std::string debug(const Verdict& v) {
  struct Show {
    std::string operator()(const verdict::Verified& x) const {
      return fmt::format("Verified {{ rehashed: {} }}", x.rehashed);
    }
    std::string operator()(const verdict::Invalidated& x) const {
      return fmt::format("Invalidated {{ why: {} }}", err::quote(x.why));
    }
    std::string operator()(const verdict::CorruptRemoved& x) const {
      return fmt::format("CorruptRemoved {{ why: {} }}", err::quote(x.why));
    }
  };
  return std::visit(Show{}, v);
}

// ---- Hashing ---------------------------------------------------------------------

err::Result<std::string> Store::hash_fd(int fd) const {
  if (::lseek(fd, 0, SEEK_SET) < 0) return sys::classify_io("rewind", IoError::last());
  std::unique_ptr<std::byte[]> buf(new std::byte[kChunk]);
  sha256::Sha256 h;
  for (;;) {
    const ssize_t n = sys::read_retrying(fd, std::span(buf.get(), kChunk));
    if (n < 0) return sys::classify_io("read object", IoError::last());
    if (n == 0) break;
    const auto chunk = std::span<const std::byte>(buf.get(), static_cast<std::size_t>(n));
    h.update(chunk);
    moved(static_cast<std::uint64_t>(n));
  }
  return sha256::hex(h.finish());
}

err::Result<std::string> Store::hash_object(std::string_view id) const {
  sys::Fd fd = MV_TRY(open_nofollow(id));
  return hash_fd(fd.get());
}

// ---- Verification ---------------------------------------------------------------

err::Result<Pinned> Store::verify_pinned(std::string_view id, bool rehash) const {
  return steps::verify_into(*this, id, rehash, nullptr);
}

namespace {

// Hashes of one verification before a file that changes under every one of
// them is refused: one edit made while a hash ran is caught by the next.
constexpr int kHashAttempts = 3;

// Whether a file shows the status it showed before its bytes were read: the
// same file, size, modification time and change time. The change time moves
// with every write and with every setting of the modification time, and no
// one can set it back.
bool unmoved(const struct ::stat& before, const struct ::stat& after) {
  return sys::same_file(before, after) && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

err::Result<Pinned> steps::verify_into(const Store& store, std::string_view id, bool rehash,
                                       std::vector<VRecord>* later, const std::optional<VRecord>* known) {
  sys::Fd fd = MV_TRY(store.open_nofollow(id));
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io("fstat object", IoError::last());

  const std::optional<VRecord> record = known ? *known : store.trust()->get(id);
  std::optional<std::string> why;
  if (record) {
    why = record->disagreement(id, st);
    if (!why && !rehash) return Pinned{verdict::Verified{false}, std::move(fd)};
  } else {
    why = "no verification record";
  }

  // A hash speaks for the file only when the file showed the same identity
  // before and after it: bytes edited behind the reader (the owner or root
  // can write a read-only blob) would otherwise pass on the strength of the
  // bytes read before the edit, and the record taken afterwards would vouch
  // for the edited file to every later reader. A file that moved is hashed
  // again as it now is.
  std::string digest;
  for (int attempt = 1;; ++attempt) {
    digest = MV_TRY(store.hash_fd(fd.get()));
    struct ::stat after;
    if (::fstat(fd.get(), &after) != 0) return sys::classify_io("fstat object", IoError::last());
    if (unmoved(st, after)) break;
    if (attempt == kHashAttempts)
      return err::refusef(Code::OBJECT_CORRUPT,
                          "sha256:{} changed while it was hashed, {} times over; its bytes are not proved", id,
                          kHashAttempts);
    st = after;
    if (record)
      if (auto now = record->disagreement(id, st)) why = std::move(now);
  }

  if (digest != id) {
    std::string reason = why ? *why : std::string("scrub rehash");
    // Remove the file only while the path still names the file that was
    // hashed: a copy put again since then must not pay for the old one.
    if (auto now = stat_object(store.root(), id); now && sys::same_file(*now, st)) MV_TRY(store.remove_corrupt_blob(id));
    return Pinned{verdict::CorruptRemoved{fmt::format("{}; rehash gave sha256:{}", reason, digest)}, std::nullopt};
  }

  VRecord fresh = VRecord::of(id, st);
  // A row just read that already says exactly this is not written again:
  // a scrub's rehash of an unchanged blob would otherwise take the
  // catalog's write lock for nothing, and its threads would queue on it.
  const bool unchanged = known != nullptr && known->has_value() && **known == fresh;
  if (!unchanged) {
    if (later) later->push_back(std::move(fresh));
    else MV_TRY(store.write_record(fresh));
  }
  if (why) return Pinned{verdict::Invalidated{std::move(*why)}, std::move(fd)};
  return Pinned{verdict::Verified{true}, std::move(fd)};
}

err::Result<Verdict> Store::verify(std::string_view id) const {
  Pinned p = MV_TRY(verify_pinned(id, false));
  return std::move(p.verdict);
}

err::Result<VerifiedFile> Store::open_verified_reporting(std::string_view id) const {
  Pinned p = MV_TRY(verify_pinned(id, false));
  if (const auto* corrupt = std::get_if<verdict::CorruptRemoved>(&p.verdict))
    return err::refusef(Code::OBJECT_CORRUPT, "sha256:{} was corrupt and removed: {}", id, corrupt->why);
  if (!p.file)
    return err::refusef(Code::OBJECT_CORRUPT, "sha256:{}: {} left no verified descriptor", id, debug(p.verdict));
  struct ::stat st;
  if (::fstat(p.file->get(), &st) != 0) return sys::classify_io("stat object", IoError::last());
  if (::lseek(p.file->get(), 0, SEEK_SET) < 0) return sys::classify_io("rewind", IoError::last());
  const bool rehashed = std::holds_alternative<verdict::Invalidated>(p.verdict) ||
                        std::get<verdict::Verified>(p.verdict).rehashed;
  return VerifiedFile{std::string(id), static_cast<std::uint64_t>(st.st_size), std::move(*p.file), rehashed};
}

err::Result<VerifiedFile> Store::open_verified(std::string_view id) const { return open_verified_reporting(id); }

err::Result<std::vector<std::byte>> Store::read_range(std::string_view id, std::uint64_t offset,
                                                      std::uint64_t length) const {
  VerifiedFile vf = MV_TRY(open_verified_reporting(id));
  std::uint64_t end;
  if (__builtin_add_overflow(offset, length, &end))
    return err::refusef(Code::RANGE_BOUNDS, "offset {} + length {} overflows", offset, length);
  if (end > vf.length)
    return err::refusef(Code::RANGE_BOUNDS, "range [{}, {}) leaves object of {} bytes", offset, end, vf.length);
  if (::lseek(vf.file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return sys::classify_io("seek", IoError::last());
  std::vector<std::byte> out(static_cast<std::size_t>(length));
  ssize_t n = sys::read_full(vf.file.get(), out);
  if (n < 0) return sys::classify_io("read range", IoError::last());
  if (static_cast<std::uint64_t>(n) != length)
    return sys::classify_io("read range", IoError::other("failed to fill whole buffer"));
  return out;
}

bool Store::contains(std::string_view id) const { return stat_object(root_, id).has_value(); }

std::expected<VRecord, std::string> Store::record_valid(std::string_view id) const {
  auto st = stat_object(root_, id);
  if (!st) return std::unexpected(std::move(st.error().detail));
  auto record = trust_->get(id);
  if (!record) return std::unexpected(std::string("no verification record"));
  if (auto why = record->disagreement(id, *st)) return std::unexpected(std::move(*why));
  return std::move(*record);
}

err::Result<void> Store::write_record(const VRecord& record) const {
  // On the trust cache's kept connection, checked once per catalog file:
  // a scrub that rehashes many objects would otherwise open and validate
  // two connections for each.
  bool written = false;
  MV_TRY(trust_->with_connection(
      [&](catalog::Connection& conn) -> err::Result<void> {
        auto row = catalog::write_verification_on(conn, record);
        if (row) {
          written = true;
          return {};
        }
        // The record only spares the next reader a rehash: a reader whose
        // catalog cannot take it now (another user's shared store, a
        // read-only mount, a full disk, a writer holding the write lock)
        // serves the bytes it has just proved without it, and never waits.
        switch (sqlite3_extended_errcode(conn.get()) & 0xFF) {
          case SQLITE_READONLY:
          case SQLITE_BUSY:
          case SQLITE_LOCKED:
          case SQLITE_FULL:
          case SQLITE_PERM:
          case SQLITE_CANTOPEN:
            return {};
          default:
            return row;
        }
      },
      false));
  if (written) trust_->remember(record);
  return {};
}

err::Result<void> steps::write_records(const Store& store, std::span<const VRecord> records) {
  if (records.empty()) return {};
  const auto& trust = store.trust();
  MV_TRY(trust->with_connection([&](catalog::Connection& conn) -> err::Result<void> {
    auto txn = MV_TRY(catalog::Txn::begin(conn, "BEGIN IMMEDIATE", "begin blob verifications"));
    for (const VRecord& record : records) MV_TRY(catalog::write_verification_on(conn, record));
    return txn.commit("commit blob verifications");
  }));
  for (const VRecord& record : records) trust->forget(record.sha256);
  return {};
}

err::Result<void> Store::drop_record(std::string_view id) const {
  // Memory first: even when the row survives, this process stops vouching.
  trust_->forget(id);
  return trust_->with_connection(
      [&](catalog::Connection& conn) { return catalog::drop_verification_on(conn, id); });
}

// ---- Corrupt removal -------------------------------------------------------------

err::Result<void> Store::remove_corrupt_blob(std::string_view id) const {
  // The row goes before the file. A file without its row is a state every
  // reader copes with (it hashes the file again), where a row without its
  // file is counted as a blob the store no longer holds. A catalog that
  // cannot lose the row (read-only, immutable, another user's) keeps the
  // file as well, and the removal is refused.
  if (auto dropped = drop_record(id); !dropped)
    return err::refusef(dropped.error().code, "sha256:{} is corrupt and kept: its verification row cannot be dropped: {}",
                        id, dropped.error().detail);
  const fs::path path = object_path(id);
  if (sys::path_unlink(path.c_str()) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return sys::classify_io("remove corrupt blob", e);
  }
  return sync_removal(path.parent_path());
}

err::Result<void> Store::remove_corrupt_manifest(std::string_view id) const {
  MV_TRY(ids::hex64("manifest", id));
  auto guard = MV_TRY(catalog::WriterGuard::acquire(root_));
  const fs::path path = manifest_path(id);
  if (sys::path_unlink(path.c_str()) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return sys::classify_io("remove corrupt manifest", e);
  }
  return sync_removal(path.parent_path());
}

err::Result<void> Store::sync_removal(const fs::path& dir) const {
  // A memory filesystem loses the removal with everything else anyway.
  if (fs_class() == disk::FsClass::Ephemeral) return {};
  return sys::fsync_dir(dir);
}

err::Result<void> Store::sync_removals(std::span<const fs::path> dirs) const {
  if (fs_class() == disk::FsClass::Ephemeral || dirs.empty()) return {};
  // A network filesystem's syncfs need not reach its server: there each
  // directory keeps its own fsync.
  if (dirs.size() >= kSyncfsFrom && fs_class() == disk::FsClass::Persistent) return sys::syncfs_at(root_);
  for (const fs::path& dir : dirs) {
    struct ::stat st{};
    if (sys::path_lstat(dir.c_str(), &st) == 0) MV_TRY(sys::fsync_dir(dir));
  }
  return {};
}

}  // namespace morvelin_core::store
