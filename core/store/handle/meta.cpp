#include "core/store/handle/meta.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/lock.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/catalog/writers.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/marker_file.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::meta {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

constexpr std::string_view kLeaseExt = ".lease";

// The codes of hold steps are set directly: the system's text follows the
// phrase, nothing is classified further.
std::unexpected<err::Refusal> io_failed(std::string_view phrase, const IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", phrase, e.text());
}

std::unexpected<err::Refusal> absent(std::string_view id) {
  return err::refusef(Code::LEASE_REVOKED, "lease {} is absent", err::quote(id));
}

// Classified: on a full disk the marker directories cannot be made, and a
// reap or collection refused for that must say so.
err::Result<void> make_dirs(const fs::path& root, const fs::path& dir, std::string_view phrase) {
  // Whatever the owner put at the folder's name (a link above all) is
  // named for what it is: mkdir would only say that something exists.
  if (struct ::stat st{}; sys::path_lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return sys::classify_io(phrase, sys::wrong_kind(dir, st.st_mode, "a folder"));
  if (auto made = owned::make_dirs(dir, owned::of(root)); !made) return sys::classify_io(phrase, made.error());
  return {};
}

}  // namespace

// ---- Hold ------------------------------------------------------------------

Hold::Hold(std::string id, std::string kind, fs::path marker, sys::Fd dir, sys::Fd marker_fd, sys::Fd readers_fd,
           sys::Fd recovery_fd) noexcept
    : id_(std::move(id)),
      kind_(std::move(kind)),
      marker_(std::move(marker)),
      dir_(std::move(dir)),
      marker_fd_(std::move(marker_fd)),
      readers_fd_(std::move(readers_fd)),
      recovery_fd_(std::move(recovery_fd)) {}

Hold::Hold(Hold&& o) noexcept
    : id_(std::move(o.id_)),
      kind_(std::move(o.kind_)),
      marker_(std::move(o.marker_)),
      dir_(std::move(o.dir_)),
      marker_fd_(std::move(o.marker_fd_)),
      readers_fd_(std::move(o.readers_fd_)),
      recovery_fd_(std::move(o.recovery_fd_)),
      released_(o.released_),
      ended_(o.ended_) {
  // The moved-from hold owns nothing and must stay silent.
  o.ended_ = true;
}

Hold::~Hold() { end(); }

void Hold::end() noexcept {
  if (ended_) return;
  ended_ = true;
  if (!released_) {
    // Formatted into a fixed buffer: a destructor must neither throw nor
    // depend on the allocator. An id and a kind fit well within it.
    char buf[1024];
    auto r = fmt::format_to_n(buf, sizeof buf,
                              "DEGRADED lease-dropped-unreleased hold={} kind={} — row retained until "
                              "owner-death reap\n",
                              id_, kind_);
    std::size_t n = r.size < sizeof buf ? r.size : sizeof buf;
    if (r.size > sizeof buf) buf[sizeof buf - 1] = '\n';
    (void)sys::write_all(STDERR_FILENO, std::string_view(buf, n));
  }
  marker_fd_.reset();
  readers_fd_.reset();
  recovery_fd_.reset();
}

err::Result<void> Hold::still_registered() const {
  if (!marker_fd_.valid()) return absent(id_);
  struct stat own{};
  struct stat named{};
  const std::string name = marker_.filename().native();
  if (::fstat(marker_fd_.get(), &own) != 0 || ::fstatat(dir_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || !sys::same_file(own, named))
    return absent(id_);
  return {};
}

err::Result<void> Hold::release() && {
  if (ended_ || !marker_fd_.valid()) {
    end();
    return absent(id_);
  }
  // Only our own marker goes: a name that now leads elsewhere is not ours
  // to remove.
  struct stat own{};
  struct stat named{};
  const std::string name = marker_.filename().native();
  if (::fstat(marker_fd_.get(), &own) != 0 || ::fstatat(dir_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sys::same_file(own, named)) {
    end();
    return absent(id_);
  }
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0) {
    IoError e = IoError::last();
    end();
    if (e.os_code == ENOENT) return absent(id_);
    return io_failed("remove lease marker", e);
  }
  marker_fd_.reset();
  released_ = true;
  end();
  return {};
}

// ---- Meta ------------------------------------------------------------------

err::Result<Meta> Meta::for_reads(const store::Store& store) {
  const auto& trust = store.trust();
  if (trust) MV_TRY(trust->validate());
  const fs::path& root = store.root();
  // Another user reading a store prepared for it makes nothing here: the
  // owner made these folders when it opened the store to readers.
  if (const uid_t me = ::geteuid(); me == 0 || me == owned::of(root).uid) {
    MV_TRY(make_dirs(root, root / "tmp" / "leases", "mkdir lease markers"));
    MV_TRY(make_dirs(root, root / "tmp" / "writers", "mkdir writer markers"));
  }
  return Meta(root / catalog::kCatalogFile, root / "tmp" / "leases", root / "tmp" / "writers" / "recovery.lock");
}

err::Result<Meta> Meta::open(const store::Store& store) {
  Meta meta = MV_TRY(for_reads(store));
  MV_TRY(ensure_part_rows(store));
  return meta;
}

err::Result<void> Meta::ensure_part_rows(const store::Store& store) {
  if (const auto& trust = store.trust()) {
    return trust->with_connection([](catalog::Connection& conn) { return ensure_part_rows(conn); });
  }
  auto conn = MV_TRY(catalog::connect(store.root() / catalog::kCatalogFile, catalog::Need::Reading));
  return ensure_part_rows(conn);
}

namespace {

// Whether the derived-row upgrade has been made: the column open_session
// and the table morvelin_derived_parts both exist. Reads only.
err::Result<bool> part_rows_present(catalog::Connection& conn) {
  auto stmt = MV_TRY(conn.prepare(
      "SELECT (SELECT count(*) FROM pragma_table_info('morvelin_derived_transactions')\n"
      "                 WHERE name='open_session'),\n"
      "       (SELECT count(*) FROM sqlite_master WHERE type='table' AND name='morvelin_derived_parts')",
      "inspect derived transaction columns"));
  int rc = stmt.step();
  if (rc != SQLITE_ROW) return conn.failure("inspect derived transaction columns", rc);
  return stmt.column_int(0) != 0 && stmt.column_int(1) != 0;
}

}  // namespace

err::Result<void> Meta::ensure_part_rows(catalog::Connection& conn) {
  // Every open comes here, readers included: a catalog already upgraded is
  // only read, so that readers never take the write lock (which would wait
  // for any writer and fail where the catalog cannot be written).
  if (MV_TRY(part_rows_present(conn))) return {};
  // Readers use no derived table: a connection that cannot write (another
  // user's, a read-only store) leaves the upgrade to the owner's next writer.
  if (::sqlite3_db_readonly(conn.get(), "main") == 1) return {};
  auto txn = MV_TRY(catalog::Txn::begin(conn, "BEGIN IMMEDIATE", "lock derived part schema"));
  std::int64_t count = 0;
  {
    auto stmt = MV_TRY(conn.prepare(
        "SELECT count(*) FROM pragma_table_info('morvelin_derived_transactions')\n"
        "                 WHERE name='open_session'",
        "inspect derived transaction columns"));
    int rc = stmt.step();
    if (rc != SQLITE_ROW) return conn.failure("inspect derived transaction columns", rc);
    count = stmt.column_int(0);
  }
  if (count == 0)
    MV_TRY(conn.exec("ALTER TABLE morvelin_derived_transactions ADD COLUMN open_session INTEGER",
                     "add derived open session"));
  MV_TRY(conn.exec("CREATE TABLE IF NOT EXISTS morvelin_derived_parts (\n"
                   "                   id TEXT NOT NULL,\n"
                   "                   component TEXT NOT NULL,\n"
                   "                   key TEXT NOT NULL,\n"
                   "                   role TEXT NOT NULL,\n"
                   "                   part BLOB NOT NULL,\n"
                   "                   PRIMARY KEY (id,component,key,role)\n"
                   "                 ) STRICT, WITHOUT ROWID;",
                   "create derived parts"));
  return txn.commit("commit derived part schema");
}

err::Result<Hold> Meta::acquire_hold(std::string_view kind) const {
  MV_TRY(ids::ascii_name("lease kind", kind, kKindMax));
  // The kind becomes part of a file name: "/" (which the name grammar
  // allows), "." and ".." would leave the lease directory or name it.
  MV_TRY(store::check_segment("lease kind", kind));

  const pid_t pid = ::getpid();
  auto next_name = [&] { return fmt::format("{}-{}-{}{}", kind, pid, meta::now_nanos_unique(), kLeaseExt); };
  // The folder is reached from the store's root without any link on the
  // way, and every later step is taken at its descriptor: a link put in its
  // place makes nobody's hold write, or remove, a file anywhere else.
  const fs::path root = leases_.parent_path().parent_path();
  sys::Fd dir = sys::open_below(root, "tmp/leases", O_PATH | O_DIRECTORY);
  if (!dir.valid()) return io_failed("create lease marker", IoError::last());
  auto published = marker_file::publish(dir.get(), leases_, next_name, 0666, {}, false, owned::of(root));
  if (!published) {
    const auto& f = published.error();
    return io_failed(f.stage == marker_file::Stage::Lock ? "lock lease marker" : "create lease marker", f.error);
  }
  std::string id = published->name.substr(0, published->name.size() - kLeaseExt.size());
  fs::path marker = leases_ / published->name;
  // A hold that fails from here on takes its marker with it: nobody else
  // can own it.

  // Both wait, with the marker already locked, while a rebuild or
  // collection holds the lock exclusively; their reaper leaves a locked
  // marker alone. A hold of the owner's (or root's) shares the owner's
  // readers' lock, which maintenance always takes; another user's hold, on
  // a store prepared for readers, the recovery lock alone, opened
  // read-only, which is all a shared lock needs.
  auto readers = catalog::share_readers_lock(catalog_.parent_path());
  if (!readers) {
    (void)::unlinkat(dir.get(), published->name.c_str(), 0);
    return std::unexpected(std::move(readers).error());
  }
  auto recovery = catalog::share_recovery_lock_at(recovery_, true);
  if (!recovery) {
    (void)::unlinkat(dir.get(), published->name.c_str(), 0);
    return std::unexpected(std::move(recovery).error());
  }

  return Hold(std::move(id), std::string(kind), std::move(marker), std::move(dir), std::move(published->fd),
              std::move(*readers).value_or(sys::Fd()), std::move(*recovery));
}

namespace {

// Whether `stem` is the id of a hold: a kind, a process id and a stamp
// joined by "-", as every hold names its marker.
bool hold_id(std::string_view stem) {
  const std::size_t stamp = stem.rfind('-');
  if (stamp == std::string_view::npos || stamp == 0) return false;
  const std::size_t pid = stem.rfind('-', stamp - 1);
  if (pid == std::string_view::npos || pid == 0) return false;
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view kind = stem.substr(0, pid);
  return digits(stem.substr(pid + 1, stamp - pid - 1)) && digits(stem.substr(stamp + 1)) &&
         ids::ascii_name("lease kind", kind, kKindMax).has_value() &&
         store::check_segment("lease kind", kind).has_value();
}

// The user a uid names, or nothing when it names none here.
std::string user_name(uid_t uid) {
  char buf[1024];
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// A lease entry this process may not open, so its lock cannot be tried:
// judged by what can be proved without it. Returns true when the entry is
// to be removed as no lease at all; a live or undecided one is kept, the
// undecided with a line on standard error naming it, its owner and what
// to do, so that a file another user planted never stops a reap.
bool judge_unreadable(int dfd, const std::string& name, const fs::path& dir) {
  struct stat st{};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string stem = fs::path(name).stem().native();
  // Every hold names its marker "<kind>-<pid>-<stamp>.lease": a ".lease"
  // file named otherwise was never one.
  if (name.ends_with(kLeaseExt) && !hold_id(stem)) return true;
  // A holder that this process can see in the kernel's lock table (one
  // that let go while it was read spares this reap's line only: the entry
  // is kept either way).
  if (!catalog::lock::flock_writers_now(catalog::lock::key_of(st)).empty()) return false;
  const std::string who = user_name(st.st_uid);
  fmt::print(stderr,
             "DEGRADED lease-marker-unreadable path={} owner=uid {}{} — kept: its lock cannot be tried from here; "
             "remove it once that user holds no lease on this store\n",
             sys::show(dir / name), st.st_uid, who.empty() ? std::string() : fmt::format(" ({})", who));
  return false;
}

}  // namespace

err::Result<std::vector<std::string>> Meta::reap_holds() const {
  std::vector<std::string> out;
  // Every marker listed here may be removed: the folder is reached from
  // the store's root without any link on the way, so a link the owner
  // planted never makes a reader (or anyone) remove files elsewhere.
  const fs::path root = leases_.parent_path().parent_path();
  const sys::Fd leases = sys::open_below(root, "tmp/leases", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!leases.valid()) return io_failed("read lease markers", IoError::last());
  auto dir = sys::DirStream::open_at(leases.get(), ".", sys::Links::NoFollow);
  if (!dir) return io_failed("read lease markers", dir.error());
  const int dfd = dir->fd();
  for (;;) {
    auto ent = dir->next();
    if (!ent) return io_failed("read lease marker", ent.error());
    if (!*ent) break;
    const std::string name(**ent);
    const std::string stem = fs::path(name).stem().native();
    if (stem.empty() || !utf8::valid(stem)) continue;

    // Read-only is all a lock needs: other users' markers on a store
    // prepared for readers are theirs, and readable but not writable here.
    sys::Fd fd = sys::open_at(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd.valid()) {
      struct stat own{};
      if (::fstat(fd.get(), &own) != 0) return io_failed("open lease marker", IoError::last());
      if (!S_ISREG(own.st_mode)) continue;
      // A marker is its maker's: alive while a process of that user (or
      // root) holds it. Another user's lock on a marker they could open
      // keeps no hold alive.
      const auto judged = catalog::store_lock::probe(fd.get(), own.st_uid);
      if (!judged) return io_failed(fmt::format("lock lease marker {}", sys::show(leases_ / name)), judged.error());
      if (*judged == catalog::store_lock::Probe::Live) continue;  // its owner is alive
      // The name must still lead to the file whose lock we hold.
      struct stat named{};
      if (::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && !sys::same_file(own, named)) continue;
    } else {
      IoError e = IoError::last();
      // Links, directories and other special entries are never markers.
      if (e.os_code == ELOOP || e.os_code == EISDIR || e.os_code == ENXIO || e.os_code == ENODEV ||
          e.os_code == ETXTBSY)
        continue;
      if (e.os_code == EACCES || e.os_code == EPERM) {
        if (!judge_unreadable(dfd, name, leases_)) continue;
      } else if (e.os_code != ENOENT) {
        return io_failed(fmt::format("open lease marker {}", sys::show(leases_ / name)), e);
      }
    }
    // Removed while its lock is still held, so that nothing can come
    // between the verdict and the removal.
    if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) continue;  // not ours to remove
    out.push_back(stem);
  }
  return out;
}

}  // namespace morvelin_core::meta
