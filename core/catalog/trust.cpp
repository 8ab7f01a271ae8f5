// Verification rows and the process-wide trust cache: the catalog
// declarations of Trust, the row statements and the Catalog operations
// over `morvelin_verified_blobs`.
#include <sys/stat.h>

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/base/values/decimal.hpp"
#include "core/base/os/filesystem_identity.hpp"

namespace morvelin_core::catalog {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO morvelin_verified_blobs\n"
    "                 (sha256,length,dev,ino,mtime_s,mtime_ns)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6)\n"
    "                 ON CONFLICT(sha256) DO UPDATE SET\n"
    "                   length=excluded.length,dev=excluded.dev,ino=excluded.ino,\n"
    "                   mtime_s=excluded.mtime_s,mtime_ns=excluded.mtime_ns";
constexpr std::string_view kReadOne =
    "SELECT sha256,length,dev,ino,mtime_s,mtime_ns\n"
    "             FROM morvelin_verified_blobs WHERE sha256=?1";
constexpr std::string_view kReadEvery = "SELECT sha256,length,dev,ino,mtime_s,mtime_ns FROM morvelin_verified_blobs";
constexpr std::string_view kDelete = "DELETE FROM morvelin_verified_blobs WHERE sha256=?1";
constexpr std::string_view kCensus = "SELECT sha256 FROM morvelin_verified_blobs";

constexpr std::uint64_t kMaxSql = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using decimal::parse_u64;

// The process-wide index of Trusts by catalog path. Weak references only:
// the index never keeps a Trust alive. Created on first use and never
// destroyed, so no handle dropped during exit finds it gone.
struct Index {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Trust>, std::less<>> by_path;  // guarded by mutex
};

Index& index() {
  static Index* i = new Index;
  return *i;
}

}  // namespace

// ---- Rows ----------------------------------------------------------------

err::Result<void> write_verification_on(Connection& conn, const store::VRecord& r) {
  constexpr std::string_view step = "write blob verification";
  for (auto [name, v] : {std::pair{"length", r.length}, std::pair{"mtime_s", r.mtime_s}, std::pair{"mtime_ns", r.mtime_ns}})
    if (v > kMaxSql)
      return err::refusef(err::Code::IO_FAILED, "{}: {} {} does not fit a signed 64-bit SQLite integer", step,
                          name, v);
  auto* stmt = MV_TRY(conn.cached(kUpsert, step));
  ResetOnExit reset(*stmt);
  const std::string dev = fmt::format("{}", r.device);
  const std::string ino = fmt::format("{}", r.inode);
  int rc = stmt->bind(1, std::string_view(r.sha256));
  if (rc == SQLITE_OK) rc = stmt->bind(2, static_cast<std::int64_t>(r.length));
  if (rc == SQLITE_OK) rc = stmt->bind(3, std::string_view(dev));
  if (rc == SQLITE_OK) rc = stmt->bind(4, std::string_view(ino));
  if (rc == SQLITE_OK) rc = stmt->bind(5, static_cast<std::int64_t>(r.mtime_s));
  if (rc == SQLITE_OK) rc = stmt->bind(6, static_cast<std::int64_t>(r.mtime_ns));
  if (rc != SQLITE_OK) return conn.failure(step, rc);
  rc = stmt->step();
  if (rc != SQLITE_DONE) return conn.failure(step, rc);
  return {};
}

err::Result<void> drop_verification_on(Connection& conn, std::string_view sha256) {
  constexpr std::string_view step = "drop blob verification";
  {
    auto* stmt = MV_TRY(conn.cached(kDelete, step));
    ResetOnExit reset(*stmt);
    int rc = stmt->bind(1, sha256);
    if (rc == SQLITE_OK) rc = stmt->step();
    if (rc == SQLITE_DONE) return {};
    if ((rc & 0xFF) != SQLITE_READONLY) return conn.failure(step, rc);
  }
  // A catalog that takes no writes refuses even a delete that would find
  // nothing; a blob without a row has nothing to lose, though.
  const auto refused = conn.failure(step, SQLITE_READONLY);
  auto* read = MV_TRY(conn.cached(kReadOne, "read blob verification"));
  ResetOnExit reset(*read);
  if (read->bind(1, sha256) != SQLITE_OK) return refused;
  return read->step() == SQLITE_DONE ? err::Result<void>() : refused;
}

err::Result<VerificationRow> verification_row(const Statement& s) {
  static constexpr const char* kNames[] = {"sha256", "length", "dev", "ino", "mtime_s", "mtime_ns"};
  static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER};
  for (int c = 0; c < 6; ++c)
    if (s.column_type(c) != kTypes[c])
      return err::refusef(err::Code::IO_FAILED, "column {} of a verification row has the wrong type", kNames[c]);
  std::uint64_t ints[3];
  const int int_cols[] = {1, 4, 5};
  for (int k = 0; k < 3; ++k) {
    std::int64_t v = s.column_int(int_cols[k]);
    if (v < 0)
      return err::refusef(err::Code::IO_FAILED, "column {} of a verification row is negative ({})", kNames[int_cols[k]], v);
    ints[k] = static_cast<std::uint64_t>(v);
  }
  return VerificationRow{std::string(s.column_text(0)), ints[0], std::string(s.column_text(2)),
                         std::string(s.column_text(3)), ints[1], ints[2]};
}

err::Result<store::VRecord> vrecord(const VerificationRow& row) {
  auto dev = parse_u64(row.dev);
  if (!dev) return err::refuse(err::Code::IO_FAILED, "invalid verification dev");
  auto ino = parse_u64(row.ino);
  if (!ino) return err::refuse(err::Code::IO_FAILED, "invalid verification ino");
  return store::VRecord{row.sha256, row.length, *dev, *ino, row.mtime_s, row.mtime_ns};
}

// ---- Catalog operations on rows -----------------------------------------

err::Result<void> Catalog::write_verification(const store::VRecord& record) const {
  {
    auto conn = MV_TRY(connect(path_));
    MV_TRY(write_verification_on(conn, record));
  }
  if (auto trust = Trust::live(path_)) trust->remember(record);
  return {};
}

err::Result<void> Catalog::drop_verification(std::string_view sha256) const {
  // Memory first: even when the row survives, this process stops vouching.
  if (auto trust = Trust::live(path_)) trust->forget(sha256);
  auto conn = MV_TRY(connect(path_));
  return drop_verification_on(conn, sha256);
}

void Catalog::forget_verification(std::string_view sha256) const {
  if (auto trust = Trust::live(path_)) trust->forget(sha256);
}

namespace {

// Deletes the rows of `doomed` on `conn` in one synced transaction and
// forgets each in `trust` (when there is one); the number deleted.
err::Result<std::uint64_t> prune_rows(Connection& conn, const std::shared_ptr<Trust>& trust,
                                      std::span<const std::string_view> doomed) {
  std::uint64_t deleted = 0;
  // A caller removes the rows' files next: at NORMAL a WAL commit is not
  // synced, and a power cut could bring the rows back without their files.
  // OFF (a filesystem whose contents die with the power) stays OFF.
  {
    auto level = MV_TRY(conn.prepare("PRAGMA synchronous", "read catalog synchronous level"));
    const int rc = level.step();
    if (rc != SQLITE_ROW) return conn.failure("read catalog synchronous level", rc);
    if (level.column_int(0) == 1) MV_TRY(conn.exec("PRAGMA synchronous=FULL", "sync verification prune"));
  }
  // One transaction: a commit per row made pruning a large collection cost
  // a write-ahead-log commit per object.
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin verification prune"));
  Statement del;
  for (const std::string_view sha : doomed) {
    if (del.get() == nullptr) del = MV_TRY(conn.prepare(kDelete, "prune verification row"));
    del.reset();
    int rc = del.bind(1, sha);
    if (rc == SQLITE_OK) rc = del.step();
    if (rc != SQLITE_DONE) return conn.failure("prune verification row", rc);
    if (trust) trust->forget(sha);
    if (sqlite3_changes(conn.get()) > 0) ++deleted;
  }
  del = Statement();
  MV_TRY(txn.commit("commit verification prune"));
  return deleted;
}

}  // namespace

err::Result<std::uint64_t> Catalog::prune_verifications(const std::function<bool(std::string_view)>& keep) const {
  auto conn = MV_TRY(connect(path_));
  std::vector<std::string> digests;
  {
    auto census = MV_TRY(conn.prepare(kCensus, "prepare verification census"));
    for (;;) {
      int rc = census.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return conn.failure("collect verification census", rc);
      digests.emplace_back(census.column_text(0));
    }
  }
  std::vector<std::string_view> doomed;
  for (const std::string& sha : digests)
    if (!keep(sha)) doomed.push_back(sha);
  return prune_rows(conn, Trust::live(path_), doomed);
}

err::Result<std::uint64_t> Catalog::prune_verifications_of(std::span<const std::string_view> digests) const {
  auto conn = MV_TRY(connect(path_));
  return prune_rows(conn, Trust::live(path_), digests);
}

// ---- Trust ---------------------------------------------------------------

std::shared_ptr<Trust> Trust::of(const std::filesystem::path& root) {
  auto key = root / kCatalogFile;
  auto& idx = index();
  std::lock_guard lock(idx.mutex);
  if (auto it = idx.by_path.find(key.native()); it != idx.by_path.end())
    if (auto live = it->second.lock()) return live;
  std::erase_if(idx.by_path, [](const auto& entry) { return entry.second.expired(); });
  auto fresh = std::make_shared<Trust>(Key{}, key);
  idx.by_path[key.native()] = fresh;
  return fresh;
}

std::shared_ptr<Trust> Trust::live(const std::filesystem::path& catalog) {
  auto& idx = index();
  std::lock_guard lock(idx.mutex);
  auto it = idx.by_path.find(catalog.native());
  return it == idx.by_path.end() ? nullptr : it->second.lock();
}

err::Result<bool> Trust::load() {
  struct stat st{};
  const bool seen = sys::path_lstat(catalog_.c_str(), &st) == 0;
  if (seen && kept_ && kept_->device == static_cast<std::uint64_t>(st.st_dev) &&
      kept_->inode == static_cast<std::uint64_t>(st.st_ino))
    return false;

  // Mostly reads: a catalog this process may not or cannot write (another
  // user's shared store, a full disk) still answers them.
  auto conn = MV_TRY(validated(catalog_, Need::Reading));
  if (!seen)
    return err::refusef(err::Code::DURABILITY_UNPROVEN, "{} changed while it was opened", sys::show(catalog_));
  // No rows are read here: a store of many objects would pay for all of
  // them at every open. Each record is read by key the first time it is
  // asked for and remembered from then on.
  kept_.reset();  // the old connection closes before the new one is kept
  kept_.emplace(Kept{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::move(conn), {}});
  return true;
}

err::Result<void> Trust::validate() {
  std::lock_guard kept(kept_mutex_);
  MV_TRY(load());
  return {};
}

std::optional<store::VRecord> Trust::get(std::string_view sha256) {
  {
    std::shared_lock lock(records_mutex_);
    if (auto it = records_.find(sha256); it != records_.end()) return it->second;
  }
  std::lock_guard kept(kept_mutex_);
  if (!load()) return std::nullopt;
  Connection& conn = kept_->connection;
  Statement& stmt = kept_->single_row;
  if (stmt.get() == nullptr) {
    auto prepared = conn.prepare(kReadOne, "prepare verification read");
    if (!prepared) return std::nullopt;
    stmt = std::move(*prepared);
  }
  stmt.reset();
  // Reset again when done, so the kept connection never sits on an open
  // read snapshot (which would hide later rows and hold back checkpoints).
  ResetOnExit reset(stmt);
  if (stmt.bind(1, sha256) != SQLITE_OK || stmt.step() != SQLITE_ROW) return std::nullopt;
  auto row = verification_row(stmt);
  if (!row) return std::nullopt;
  auto record = vrecord(*row);
  if (!record) return std::nullopt;
  remember(*record);
  return std::move(*record);
}

err::Result<void> Trust::remember_all() {
  std::lock_guard kept(kept_mutex_);
  MV_TRY(load());
  Connection& conn = kept_->connection;
  std::vector<store::VRecord> read;
  {
    // Finalised before the lock is let go, so the kept connection holds no
    // read snapshot afterwards.
    auto every = MV_TRY(conn.prepare(kReadEvery, "prepare verification read"));
    for (;;) {
      const int rc = every.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return conn.failure("read verification rows", rc);
      // A row that does not parse is left out, as a read by key leaves it:
      // its blob is hashed again.
      auto row = verification_row(every);
      if (!row) continue;
      if (auto record = vrecord(*row)) read.push_back(std::move(*record));
    }
  }
  std::unique_lock lock(records_mutex_);
  for (store::VRecord& record : read) {
    std::string key = record.sha256;
    records_.insert_or_assign(std::move(key), std::move(record));
  }
  return {};
}

void Trust::remember(const store::VRecord& record) {
  std::unique_lock lock(records_mutex_);
  records_.insert_or_assign(record.sha256, record);
}

void Trust::forget(std::string_view sha256) {
  std::unique_lock lock(records_mutex_);
  if (auto it = records_.find(sha256); it != records_.end()) records_.erase(it);
}

err::Result<void> Trust::with_connection(const std::function<err::Result<void>(Connection&)>& fn,
                                         bool wait_for_locks) {
  std::lock_guard kept(kept_mutex_);
  MV_TRY(load());
  Connection& conn = kept_->connection;
  MV_TRY(conn.install_lock_wait());
  auto parent = catalog_.parent_path();
  auto identity = filesystem_identity::linux::FilesystemIdentity::for_store_root(parent.empty() ? catalog_ : parent);
  if (!identity) return sys::classify_io("enter catalog filesystem identity", identity.error());
  if (wait_for_locks) return fn(conn);
  sqlite3_busy_handler(conn.get(), nullptr, nullptr);
  auto out = fn(conn);
  // The kept connection's readers wait for holders again.
  (void)conn.install_lock_wait();
  return out;
}

}  // namespace morvelin_core::catalog
