#include "core/catalog/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/base/os/descriptors.hpp"
#include "core/base/os/record_lock.hpp"
#include "core/base/os/filesystem_identity.hpp"
#include "core/base/values/stats.hpp"
#include "core/catalog/counts.hpp"
#include "core/catalog/vfs.hpp"
#include "core/catalog/writers.hpp"

namespace morvelin_core::catalog {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE morvelin_released_manifests (\n"
    "  org TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  manifest_sha256 TEXT NOT NULL,\n"
    "  PRIMARY KEY (org, name, manifest_sha256)\n"
    ") STRICT;\n"
    "CREATE TABLE morvelin_operations (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  writer_marker TEXT NOT NULL\n"
    ") STRICT;\n"
    "CREATE TABLE morvelin_holds (\n"
    "  operation_id TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  length INTEGER NOT NULL,\n"
    "  PRIMARY KEY (operation_id, key),\n"
    "  FOREIGN KEY (operation_id) REFERENCES morvelin_operations(id) ON DELETE CASCADE\n"
    ") STRICT;\n"
    "CREATE TABLE morvelin_derived_transactions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  bytes BLOB NOT NULL\n"
    ") STRICT;\n"
    "CREATE TABLE morvelin_source_preparations (\n"
    "  operation_id TEXT PRIMARY KEY REFERENCES morvelin_operations(id) ON DELETE CASCADE,\n"
    "  request_digest TEXT NOT NULL,\n"
    "  state TEXT NOT NULL CHECK (state IN ('open','prepared'))\n"
    ") STRICT;\n"
    "CREATE TABLE morvelin_source_results (\n"
    "  operation_id TEXT NOT NULL REFERENCES morvelin_source_preparations(operation_id) ON DELETE CASCADE,\n"
    "  slot TEXT NOT NULL,\n"
    "  profile TEXT NOT NULL,\n"
    "  manifest_sha256 TEXT NOT NULL,\n"
    "  manifest_length INTEGER NOT NULL,\n"
    "  PRIMARY KEY (operation_id, slot)\n"
    ") STRICT;\n"
    "CREATE TABLE morvelin_verified_blobs (\n"
    "  sha256 TEXT PRIMARY KEY,\n"
    "  length INTEGER NOT NULL,\n"
    "  dev TEXT NOT NULL,\n"
    "  ino TEXT NOT NULL,\n"
    "  mtime_s INTEGER NOT NULL,\n"
    "  mtime_ns INTEGER NOT NULL\n"
    ") STRICT;\n";

struct Required {
  const char* table;
  std::initializer_list<const char*> columns;
};

// The columns every reader and writer relies on, in the order they are
// sought; tables and columns beyond these are accepted.
const std::array<Required, 7> kRequired = {{
    {"morvelin_derived_transactions", {"id", "bytes"}},
    {"morvelin_holds", {"operation_id", "key", "length"}},
    {"morvelin_operations", {"id", "org", "name", "writer_marker"}},
    {"morvelin_released_manifests", {"org", "name", "manifest_sha256"}},
    {"morvelin_source_preparations", {"operation_id", "request_digest", "state"}},
    {"morvelin_source_results", {"operation_id", "slot", "profile", "manifest_sha256", "manifest_length"}},
    {"morvelin_verified_blobs", {"sha256", "length", "dev", "ino", "mtime_s", "mtime_ns"}},
}};

std::filesystem::path store_root_of(const std::filesystem::path& catalog) {
  auto parent = catalog.parent_path();
  return parent.empty() ? catalog : parent;
}

// "PRAGMA user_version" as an unsigned number.
err::Result<std::uint64_t> read_version(Connection& conn) {
  auto stmt = MV_TRY(conn.prepare("PRAGMA user_version", "read catalog version"));
  int rc = stmt.step();
  if (rc != SQLITE_ROW) return conn.failure("read catalog version", rc);
  std::int64_t v = stmt.column_int(0);
  // The header field is a signed 32-bit number; a negative one reads as a
  // version below every real one.
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::unexpected<err::Refusal> predates(std::uint64_t version) {
  return err::refusef(err::Code::UNKNOWN_FORMAT,
                      "morvelin.sqlite user_version {} predates {}; remove it and rebuild from repository files",
                      version, kSchemaVersion);
}

}  // namespace

// ---- Statement -----------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

int Statement::bind(int index, std::int64_t value) noexcept {
  return sqlite3_bind_int64(stmt_, index, value);
}

int Statement::bind(int index, std::string_view text) noexcept {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A connection that may only read the WAL index (another user's reader)
// chooses, as it begins a read, a read mark at or below the log's end as
// the header it just read gives it; it cannot set a mark of its own. A
// writer that committed since, and a connection that moved the marks up to
// the new end, leave it none, and SQLite then answers "cannot initialise"
// although its header is merely out of date. Nothing was read yet, so the
// step is taken again, with the header read afresh, as SQLite itself takes
// again a read begun on a header that changed; a lasting state is still
// told after about a tenth of a second.
constexpr int kBeginReadTries = 100;

int Statement::step() noexcept {
  int rc = sqlite3_step(stmt_);
  for (int tries = 1; rc == SQLITE_READONLY_CANTINIT && tries < kBeginReadTries; ++tries) {
    if (tries > 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rc = sqlite3_step(stmt_);
  }
  return rc;
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::column_text(int col) const noexcept {
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

// ---- Connection ----------------------------------------------------------

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      watch_(std::move(o.watch_)),
      journal_mode_(std::move(o.journal_mode_)),
      read_only_cause_(std::move(o.read_only_cause_)),
      cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    cache_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    watch_ = std::move(o.watch_);
    journal_mode_ = std::move(o.journal_mode_);
    read_only_cause_ = std::move(o.read_only_cause_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // Statements go first: a database with live statements would stay open
  // as a zombie under close_v2.
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

const std::filesystem::path& Connection::path() const noexcept {
  static const std::filesystem::path none;
  return watch_ ? watch_->catalog : none;
}

std::unexpected<err::Refusal> Connection::failure(std::string_view step) const {
  if (db_ == nullptr) return classify_sql(step, SQLITE_MISUSE, "no open catalog connection");
  return failure(step, sqlite3_extended_errcode(db_));
}

std::unexpected<err::Refusal> Connection::failure(std::string_view step, int rc) const {
  if (db_ == nullptr) return classify_sql(step, rc, sqlite3_errstr(rc));
  // After a failed step the connection's own error carries the message;
  // when it was cleared meanwhile, SQLite's generic text of the code serves.
  int own = sqlite3_extended_errcode(db_);
  const bool owned = (own & 0xff) == (rc & 0xff);
  const char* text = owned ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // SQLite opens the log, the index and the journal only when first needed,
  // so running out of descriptors shows on any step, not only the open.
  const int primary = rc & 0xff;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
    // One of the catalog's files is not a regular file: that is the cause,
    // whatever SQLite made of it.
    if (auto kind = vfs::take_refused_kind()) return err::refusef(err::Code::IO_FAILED, "{}: {} ({})", step, *kind, text);
    const int os_error = sqlite3_system_errno(db_);
    if (os_error != 0 && descriptors::exhausted(err::IoError::os(os_error)))
      return err::refusef(err::Code::FD_HEADROOM, "{}: no file descriptor ({})", step, text);
  }
  // A write refused only because this connection fell back to read-only
  // fails for the reason it fell back (a full disk above all), not as a
  // fault of the device.
  if ((rc & 0xff) == SQLITE_READONLY && read_only_cause_)
    return err::refusef(read_only_cause_->code, "{}: {} (opened read-only: {})", step, text,
                        read_only_cause_->detail);
  // A write refused because readers keep the log from being emptied: the
  // store is busy until they let go, and they are named.
  if (auto log = vfs::take_refused_log(); log && (rc & 0xff) == SQLITE_PROTOCOL && watch_)
    return std::unexpected(vfs::log_refusal(step, watch_->catalog, *log));
  // A write refused because it would take the room of the store's missing
  // reserve: the room left and kept are told.
  if (auto room = vfs::take_refused_room(); room && (rc & 0xff) == SQLITE_FULL && watch_)
    return std::unexpected(vfs::room_refusal(step, watch_->catalog, *room, text));
  // The busy handler gave up: the holders it found are stopped, or the
  // lock wait bound ran out. The store is busy, and they are named.
  if ((rc & 0xff) == SQLITE_BUSY && watch_) {
    const lock::Verdict verdict = lock::take_verdict(*watch_);
    const std::string who = lock::process_names(verdict.holders);
    const std::string catalog = sys::show(watch_->catalog);
    if (verdict.why == lock::Verdict::Why::Stopped)
      return err::refusef(err::Code::STORE_BUSY, "{}: {}: the catalog {} is held by {}, stopped", step, text, catalog,
                          who);
    if (verdict.why == lock::Verdict::Why::Bound)
      return err::refusef(err::Code::STORE_BUSY, "{}: {}: the catalog {} is held by {}; gave up after {} s", step,
                          text, catalog, who, std::chrono::duration_cast<std::chrono::seconds>(watch_->bound).count());
  }
  // SQLite gave up waiting for a lock on the WAL index that another
  // process keeps: the store is busy, and the holder is named.
  if ((rc & 0xff) == SQLITE_PROTOCOL && watch_)
    return err::refusef(err::Code::STORE_BUSY, "{}: {}: the catalog index {} is held by {}", step, text,
                        sys::show(watch_->catalog.native() + "-shm"), vfs::index_holders(watch_->catalog.c_str()));
  return classify_sql(step, owned ? own : rc, text);
}

err::Result<void> Connection::install_lock_wait() {
  if (watch_) (void)lock::take_verdict(*watch_);
  int rc = lock::wait_for_live_holders(db_, watch_.get());
  if (rc != SQLITE_OK) return failure("install catalog lock wait", rc);
  return {};
}

err::Result<Statement> Connection::prepare(std::string_view sql, std::string_view step) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return failure(step, rc);
  }
  return Statement(raw);
}

err::Result<Statement*> Connection::cached(std::string_view sql, std::string_view step) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return failure(step, rc);
    }
    it = cache_.emplace(std::string(sql), Statement(raw)).first;
  }
  it->second.reset();
  return &it->second;
}

err::Result<void> Connection::exec(const char* sql, std::string_view step) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(step, rc);
  return {};
}

// ---- Txn -----------------------------------------------------------------

err::Result<Txn> Txn::begin(Connection& conn, const char* begin_sql, std::string_view step) {
  MV_TRY(conn.exec(begin_sql, step));
  return Txn(&conn);
}

err::Result<void> Txn::commit(std::string_view step) {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return classify_sql(step, SQLITE_MISUSE, "transaction already ended");
  int rc = sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  auto refusal = conn->failure(step, rc);
  // A failed COMMIT (a busy one above all) may leave the transaction open;
  // it must not linger on the connection.
  if (conn->in_transaction()) sqlite3_exec(conn->get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return refusal;
}

void Txn::rollback() noexcept {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn != nullptr && conn->in_transaction())
    sqlite3_exec(conn->get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Opening -------------------------------------------------------------

void prefer_lazy_page_cache() noexcept {
  // No buffer and no count: no per-connection preallocation, every line
  // from sqlite3_malloc. SQLITE_MISUSE (already initialised) is harmless.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

// How often a journal switch answered busy is taken again: about 5 s in all.
constexpr int kJournalAttempts = 120;

err::Result<void> configure(Connection& conn, disk::FsClass fs_class) {
  const char* journal = "PRAGMA journal_mode=wal";
  // The size limit also truncates a kept WAL when the last connection
  // closes, so that readers without an index of their own read it quickly.
  const char* rest = "PRAGMA foreign_keys=ON; PRAGMA journal_size_limit=67108864; PRAGMA synchronous=NORMAL";
  switch (fs_class) {
    case disk::FsClass::Ephemeral:
      rest = "PRAGMA foreign_keys=ON; PRAGMA journal_size_limit=67108864; PRAGMA synchronous=OFF";
      break;
    case disk::FsClass::Persistent:
      break;
    case disk::FsClass::Network:
      // WAL needs shared memory that network filesystems do not share
      // between machines; the rollback journal with full syncs is safe there.
      journal = "PRAGMA journal_mode=delete";
      rest = "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL";
      break;
  }
  // Kept WAL and index: a reader that may not (or, on a full disk, cannot)
  // create them can still open a WAL catalog read-only.
  int persist = 1;
  sqlite3_file_control(conn.db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Changing the journal of a new file takes it exclusively, and SQLite
  // answers busy at once, without the lock wait, where waiting could
  // deadlock: another process opening the same new store at that moment
  // (two `store init`s, a put beside them) switches it in a few
  // milliseconds, so the step is taken again for a while before it counts.
  for (int attempt = 1;; ++attempt) {
    auto stmt = MV_TRY(conn.prepare(journal, "set catalog journal"));
    const int rc = stmt.step();
    if (rc == SQLITE_ROW) {
      conn.journal_mode_ = std::string(stmt.column_text(0));
      break;
    }
    if ((rc & 0xff) != SQLITE_BUSY || attempt == kJournalAttempts) return conn.failure("set catalog journal", rc);
    stmt = {};
    ::usleep(static_cast<useconds_t>(std::min(attempt, 50)) * 1000);
  }
  if (conn.watch_) conn.watch_->readers_block = conn.journal_mode_ != "wal";
  MV_TRY(conn.exec(rest, "configure catalog"));
  return {};
}

namespace {

// `catalog` as a URI with the parameters of `query`.
std::string catalog_uri(const std::filesystem::path& catalog, std::string_view query) {
  std::string out = "file:";
  for (const unsigned char c : catalog.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  out += '?';
  out += query;
  return out;
}

// `catalog` as a URI for a read-only connection that leaves the
// shared-memory index alone (SQLite then reads the WAL on its own).
std::string read_only_uri(const std::filesystem::path& catalog) {
  return catalog_uri(catalog, "mode=ro&readonly_shm=1");
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 4> kCompanions = {"", "-wal", "-shm", "-journal"};

// A new catalog is made here, empty, with the mode of its store (SQLite's
// own would be readable by all); SQLite gives its journal, WAL and index
// the catalog's mode when it creates them.
void create_catalog_file(const std::filesystem::path& catalog, const std::filesystem::path& root) {
  struct stat st{};
  if (sys::path_lstat(catalog.c_str(), &st) == 0 || errno != ENOENT) return;
  // A failure is SQLite's to report when it opens the file.
  (void)sys::open(catalog, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                  prepared_for_readers(root) ? 0644 : 0600);
}

// A store not prepared for readers keeps its catalog files to its owner:
// whoever can read the index can hold SQLite's locks on it. Catalogs made
// readable by earlier programs are narrowed by the owner's next writer,
// through O_PATH descriptors, as closing an ordinary one would drop the
// locks that SQLite holds on these files in this process.
void keep_to_owner(const std::filesystem::path& catalog, const std::filesystem::path& root) {
  struct stat st{};
  if (sys::path_stat(catalog.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (st.st_uid != ::geteuid() && ::geteuid() != 0) return;
  if (prepared_for_readers(root)) return;
  for (std::string_view suffix : kCompanions) {
    const std::string file = catalog.native() + std::string(suffix);
    const sys::Fd fd = sys::open(file.c_str(), O_PATH | O_NOFOLLOW);
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) (void)sys::chmod_opath(fd.get(), st.st_mode & 0700);
  }
}

}  // namespace

err::Result<Connection> connect(const std::filesystem::path& catalog, Need need) {
  const auto root = store_root_of(catalog);
  // Files the catalog creates (the database, its journal, WAL and shared
  // memory) must belong to the store's owner even when root opens them.
  auto identity = filesystem_identity::linux::FilesystemIdentity::for_store_root(root);
  if (!identity) return sys::classify_io("enter catalog filesystem identity", identity.error());

  stats::add(stats::CATALOG_OPENS, 1);
  const auto bound = MV_TRY(lock_wait_bound());

  auto open = [&](const char* name, int flags) -> err::Result<Connection> {
    (void)vfs::take_refused_kind();  // nothing of an earlier connection's
    Connection conn;
    conn.watch_ = std::make_unique<lock::Watch>(lock::Watch{catalog, false, bound});
    int rc = sqlite3_open_v2(name, &conn.db_, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs::name());
    if (rc != SQLITE_OK) {
      std::string text = conn.db_ != nullptr ? sqlite3_errmsg(conn.db_) : sqlite3_errstr(rc);
      if (auto kind = vfs::take_refused_kind())
        return err::refusef(err::Code::IO_FAILED, "open catalog: {} ({})", *kind, text);
      // An open that failed for want of descriptors says so itself; the
      // headroom reading is the fallback, and cannot be taken at all when
      // not a single descriptor is left to list /proc/self/fd with.
      const int os_error = conn.db_ != nullptr ? sqlite3_system_errno(conn.db_) : 0;
      auto headroom = descriptors::available();
      if (os_error == EMFILE || os_error == ENFILE || (headroom && *headroom == 0)) {
        stats::add(descriptors::EXHAUSTED, 1);
        return err::refusef(err::Code::FD_HEADROOM, "open catalog: no file descriptor ({})", text);
      }
      return classify_sql("open catalog", rc, text);
    }
    // Extended codes let a full disk be told apart from other I/O errors.
    sqlite3_extended_result_codes(conn.db_, 1);
    MV_TRY(conn.install_lock_wait());
    return conn;
  };

  create_catalog_file(catalog, root);
  auto conn = MV_TRY(open(catalog.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  auto configured = configure(conn, disk::filesystem(root).fs_class);
  if (configured) {
    if (::sqlite3_db_readonly(conn.get(), "main") == 0) keep_to_owner(catalog, root);
    return conn;
  }
  if (need != Need::Reading) return std::unexpected(std::move(configured).error());

  // A reader settles for a connection that writes nothing: not the
  // database, not the WAL, not the index. SQLite shares one index per file
  // within a process, so the failed connection must be gone first.
  conn = Connection();
  const std::string uri = read_only_uri(catalog);
  auto reader = open(uri.c_str(), SQLITE_OPEN_READONLY);
  if (!reader) return std::unexpected(std::move(configured).error());
  {
    auto stmt = reader->prepare("PRAGMA journal_mode", "set catalog journal");
    if (!stmt || stmt->step() != SQLITE_ROW) return std::unexpected(std::move(configured).error());
    reader->journal_mode_ = std::string(stmt->column_text(0));
  }
  reader->watch_->readers_block = reader->journal_mode_ != "wal";
  reader->read_only_cause_ = configured.error();
  if (!reader->exec("PRAGMA foreign_keys=ON", "configure catalog")) return std::unexpected(std::move(configured).error());
  return reader;
}

err::Result<void> verify_schema(Connection& conn) {
  auto stmt = MV_TRY(conn.prepare("SELECT name FROM pragma_table_info(?1)", "prepare catalog column census"));
  for (const auto& req : kRequired) {
    stmt.reset();
    if (int rc = stmt.bind(1, std::string_view(req.table)); rc != SQLITE_OK)
      return conn.failure("read catalog column census", rc);
    std::vector<std::string> names;
    for (;;) {
      int rc = stmt.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return conn.failure("collect catalog column census", rc);
      names.emplace_back(stmt.column_text(0));
    }
    for (const char* col : req.columns) {
      if (std::find(names.begin(), names.end(), col) == names.end())
        return err::refusef(err::Code::UNKNOWN_FORMAT,
                            "morvelin.sqlite table {} has no column {}; remove the catalog and rebuild from "
                            "repository files",
                            req.table, col);
    }
  }
  return {};
}

namespace {

// What a stat mode names, for a refusal of something that is no file.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISLNK(mode)) return "link to nothing";
  return "special file";
}

}  // namespace

err::Result<Connection> validated(const std::filesystem::path& catalog, Need need) {
  struct stat st{};
  if (sys::path_lstat(catalog.c_str(), &st) != 0)
    return err::refusef(err::Code::DURABILITY_UNPROVEN,
                        "{} is absent; store is recovery-only until `qor store rebuild`",
                        sys::show(catalog));
  // Something else at the catalog's name is no absent catalog: SQLite
  // would block on a FIFO and fail on a directory, and the rebuild must
  // move it before a catalog can be written there. A link is followed, as
  // SQLite follows it.
  if (S_ISLNK(st.st_mode) && sys::path_stat(catalog.c_str(), &st) != 0) st.st_mode = S_IFLNK;
  if (!S_ISREG(st.st_mode))
    return err::refusef(err::Code::UNKNOWN_FORMAT, "{} is a {}, not a catalog file", sys::show(catalog),
                        kind_of(st.st_mode));
  // An empty file is a catalog at version 0, and is refused as one before
  // SQLite opens it: setting the journal would write a header into it. So
  // is a file of one byte, which SQLite's unix layer reads as empty.
  if (st.st_size <= 1) return predates(0);
  auto conn = MV_TRY(connect(catalog, need));
  {
    // One read snapshot for the version and the whole column census: on
    // its own, each statement takes and drops the WAL read lock and checks
    // the file again, three system calls apiece at every open.
    auto txn = MV_TRY(Txn::begin(conn, "BEGIN", "read catalog schema"));
    auto version = MV_TRY(read_version(conn));
    if (version < static_cast<std::uint64_t>(kSchemaVersion)) return predates(version);
    MV_TRY(verify_schema(conn));
    MV_TRY(txn.commit("read catalog schema"));
  }
  return conn;
}

// ---- Catalog -------------------------------------------------------------

err::Result<Catalog> Catalog::open(const std::filesystem::path& root) {
  Catalog cat(root / kCatalogFile);
  MV_TRY(validated(cat.path_));
  return cat;
}

err::Result<Catalog> Catalog::initialize(const std::filesystem::path& root) {
  Catalog cat(root / kCatalogFile);
  auto conn = MV_TRY(connect(cat.path_));
  {
    // The write lock serialises two processes initialising one file: the
    // second finds version 2 and only verifies.
    auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "lock catalog initialization"));
    auto version = MV_TRY(read_version(conn));
    if (version >= static_cast<std::uint64_t>(kSchemaVersion)) {
      MV_TRY(txn.commit("commit catalog open"));
    } else if (version > 0) {
      txn.rollback();
      return predates(version);
    } else {
      std::int64_t tables = 0;
      {
        auto stmt = MV_TRY(conn.prepare(
            "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'",
            "inspect unversioned catalog"));
        int rc = stmt.step();
        if (rc != SQLITE_ROW) return conn.failure("inspect unversioned catalog", rc);
        tables = stmt.column_int(0);
      }
      if (tables != 0) {
        txn.rollback();
        return err::refuse(err::Code::UNKNOWN_FORMAT,
                           "unversioned morvelin.sqlite is not an empty new catalog; remove it and rebuild "
                           "from repository files");
      }
      // Any failure leaves the transaction open for the rollback below, so
      // the file stays at version 0 with no tables.
      const std::string version_sql = fmt::format("PRAGMA user_version={};", kSchemaVersion);
      for (const char* sql : {kSchema, kCountsSchema, version_sql.c_str()}) {
        if (auto made = conn.exec(sql, "create catalog"); !made) {
          txn.rollback();
          return std::unexpected(made.error());
        }
      }
      MV_TRY(txn.commit("create catalog"));
    }
  }
  MV_TRY(verify_schema(conn));
  return cat;
}

namespace {

// Whether SQLite finds the bytes of `catalog` (a regular file) damaged: no
// database header, or pages its own check refuses. Immutable: the probe
// takes no lock and reads no log or index, so it writes nothing beside the
// file and cannot drop a lock that another connection of this process
// holds on it; it is asked only once a connection that read the log as
// well has failed. Any other failure (the file unreadable, memory) is
// no judgement: false.
bool damaged(const std::filesystem::path& catalog) {
  const std::string uri = catalog_uri(catalog, "mode=ro&immutable=1");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs::name());
  bool bad_rows = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        bad_rows = bad_rows || text == nullptr || std::string_view(reinterpret_cast<const char*>(text)) != "ok";
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return bad_rows || (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT;
}

// "<catalog>.broken-<UTC stamp>" with ".2", ".3", ... from the second name
// on, the first of which no file takes with any of the catalog suffixes.
err::Result<std::filesystem::path> aside_name(const std::filesystem::path& catalog) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const std::string stamp = fmt::format("{}.broken-{:04}{:02}{:02}T{:02}{:02}{:02}Z", catalog.native(),
                                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                        utc.tm_sec);
  for (unsigned n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? stamp : fmt::format("{}.{}", stamp, n);
    const bool taken = std::ranges::any_of(kCompanions, [&](std::string_view suffix) {
      struct stat st{};
      return sys::path_lstat((name + std::string(suffix)).c_str(), &st) == 0 || errno != ENOENT;
    });
    if (!taken) return std::filesystem::path(name);
  }
  return err::refusef(err::Code::IO_FAILED, "set aside {}: every name {}[.N] is taken", sys::show(catalog),
                      sys::show(stamp));
}

// Renames `from` to `to` unless something is at `to` already.
err::Result<void> rename_unless_taken(const std::string& from, const std::string& to) {
  const auto failed = [&] {
    return sys::classify_io(fmt::format("set aside {} as {}", sys::show(from), sys::show(to)), err::IoError::last());
  };
  sys::Place a, b;
  int from_at = AT_FDCWD, to_at = AT_FDCWD;
  const char* from_name = from.c_str();
  const char* to_name = to.c_str();
  if (!sys::place_at(from_at, from_name, a) || !sys::place_at(to_at, to_name, b)) return failed();
  if (::renameat2(from_at, from_name, to_at, to_name, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return failed();
  // A filesystem that cannot promise not to replace: the name is looked at
  // first, and the recovery lock keeps other rebuilds away.
  struct stat st{};
  if (sys::path_lstat(to.c_str(), &st) == 0) errno = EEXIST;
  else if (errno == ENOENT && sys::path_rename(from.c_str(), to.c_str()) == 0) return {};
  return failed();
}

}  // namespace

err::Result<std::optional<Catalog::SetAside>> Catalog::set_aside_unusable(const std::filesystem::path& root) {
  const std::filesystem::path catalog = root / kCatalogFile;
  struct stat st{};
  if (sys::path_lstat(catalog.c_str(), &st) == 0) {
    auto usable = validated(catalog, Need::Reading);
    if (usable) return std::nullopt;
    // UNKNOWN_FORMAT is what the catalog is; SQLite's damaged files are
    // IO_FAILED like a failing disk, and only its own check tells them
    // apart. Everything else is the machine's, and a rebuild cannot mend it.
    const bool unusable = usable.error().code == err::Code::UNKNOWN_FORMAT ||
                          (usable.error().code == err::Code::IO_FAILED && damaged(catalog));
    if (!unusable) return std::unexpected(std::move(usable).error());
  } else if (errno != ENOENT) {
    return sys::classify_io(fmt::format("stat {}", sys::show(catalog)), err::IoError::last());
  }
  // Listed after the judgement: the connection that judged may have made
  // a log and an index beside a damaged catalog.
  SetAside out;
  for (std::string_view suffix : kCompanions) {
    if (sys::path_lstat((catalog.native() + std::string(suffix)).c_str(), &st) == 0) out.suffixes.push_back(suffix);
    else if (errno != ENOENT)
      return sys::classify_io(fmt::format("stat {}{}", sys::show(catalog), suffix), err::IoError::last());
  }
  if (out.suffixes.empty()) return std::nullopt;
  out.aside = MV_TRY(aside_name(catalog));
  for (auto suffix = out.suffixes.rbegin(); suffix != out.suffixes.rend(); ++suffix)
    MV_TRY(rename_unless_taken(catalog.native() + std::string(*suffix), out.aside.native() + std::string(*suffix)));
  MV_TRY(sys::fsync_dir(root));
  return out;
}

void Catalog::copy_back_log() const noexcept {
  auto conn = connect(path_);
  if (conn) (void)sqlite3_wal_checkpoint_v2(conn->get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace morvelin_core::catalog
