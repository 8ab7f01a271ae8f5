// The store's SQLite catalog "morvelin.sqlite".
//
// The catalog keeps what must survive a crash and what several processes
// must see alike: catalog operations and their exact holds, the released
// manifest projection, model-source preparations, derived transactions and
// the verification rows of blobs. There is no server; every process opens
// its own connections and SQLite's file locks arbitrate, waited out by the
// busy handler of catalog/lock.hpp.
//
// Ownership and threads:
// - `Catalog` carries only the catalog path; every operation opens its own
//   connection with `connect` (or `validated`) and closes it again.
// - A `Connection` is opened with SQLite's no-mutex flag: it must be used by
//   one thread at a time. Statements (including the connection's cached
//   ones) must not outlive it; a `Txn` rolls back when dropped uncommitted.
// - `WriterGuard` registers a writer on a store root for as long as it
//   lives; `RebuildLock` excludes every writer and hold while it lives.
// - `Trust` is the process-wide cache of one catalog's verification rows,
//   shared by every handle on that catalog; all of its members may be
//   called from any thread.
//
// Lock order inside a Trust: the kept-connection mutex before the records
// lock. No catalog work is done under the process-wide trust index mutex.
//
// Refusals: a failed SQLite step reads "<step>: <SQLite's text>" with
// CAPACITY_EXHAUSTED when the disk is full and IO_FAILED otherwise; failed
// system calls are classified by sys::classify_io under their step.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/os/disk.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/catalog/classify_sql.hpp"
#include "core/catalog/lock.hpp"
#include "core/catalog/vrecord.hpp"
#include "core/format/keys.hpp"

namespace morvelin_core::catalog {

inline constexpr std::string_view kCatalogFile = "morvelin.sqlite";
// The user_version of every catalog this system creates; lower is refused,
// higher is accepted when the required columns exist.
inline constexpr std::int64_t kSchemaVersion = 2;

// ---- Statements and connections -----------------------------------------

namespace detail {
// Hash of text keys that also looks up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// A prepared statement, finalized when dropped. Move-only; must be dropped
// before its connection. Parameters are always bound, never spliced in.
class Statement {
 public:
  Statement() noexcept = default;
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const noexcept { return stmt_; }

  // Bind parameter `index` (1-based); SQLite's result code (SQLITE_OK on
  // success). Text is copied.
  int bind(int index, std::int64_t value) noexcept;
  int bind(int index, std::string_view text) noexcept;

  // One step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step() noexcept;
  // Back to the start with no parameters bound; ends any read the statement
  // still holds open.
  void reset() noexcept;

  int column_type(int col) const noexcept { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_int(int col) const noexcept { return sqlite3_column_int64(stmt_, col); }
  std::string_view column_text(int col) const noexcept;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so that a statement left after
// its first row never keeps a read snapshot open.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& s) noexcept : s_(s) {}
  ~ResetOnExit() { s_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& s_;
};

// What a connection is opened for. A connection for `Reading` may turn out
// unable to write: when the catalog cannot be opened for writing as usual
// (another user's store, a read-only mount, a full filesystem on which
// SQLite cannot build its shared-memory index), it is opened read-only
// with SQLite's read-only index, which writes nothing at all, and its
// writes are refused with the code of the failure it fell back from
// (CAPACITY_EXHAUSTED on a full filesystem), SQLite's "attempt to write a
// readonly database" and that failure's text in the message.
enum class Need { Writing, Reading };

// An open, configured catalog connection; closed when dropped. Move-only;
// one thread at a time.
class Connection {
 public:
  Connection() noexcept = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }
  // The catalog file this connection was opened on.
  const std::filesystem::path& path() const noexcept;
  // The journal mode in force, as SQLite reported it when configured.
  const std::string& journal_mode() const noexcept { return journal_mode_; }

  // Prepares one statement; a failure is refused under `step`.
  err::Result<Statement> prepare(std::string_view sql, std::string_view step);
  // A statement prepared once per connection and kept until it closes,
  // looked up by its SQL text. It is reset (no bindings) before it is
  // handed out; the caller resets it again when done reading. The pointer
  // stays valid while the connection lives.
  err::Result<Statement*> cached(std::string_view sql, std::string_view step);
  // Runs a batch of statements; a failure is refused under `step`.
  err::Result<void> exec(const char* sql, std::string_view step);
  // True while an explicit transaction is open.
  bool in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  // (Re)binds the lock-watching busy handler to this connection; refused
  // under "install catalog lock wait".
  err::Result<void> install_lock_wait();
  // The refusal of the last failed call on this connection, under `step`.
  // A lock wait the busy handler gave up is STORE_BUSY "{step}: {sqlite's
  // text}: the catalog {path} is held by {holders}" followed by ", stopped"
  // or by "; gave up after {n} s", the holders as lock::process_names names
  // them, the writer lock's first.
  std::unexpected<err::Refusal> failure(std::string_view step) const;
  // As `failure`, for a result code `rc` that the connection's own error
  // state may not carry (a failed step of a batch, for instance).
  std::unexpected<err::Refusal> failure(std::string_view step, int rc) const;
  // Why this connection is read-only: the refusal of the writable
  // configuration it fell back from; none for a writable connection.
  const std::optional<err::Refusal>& read_only_cause() const noexcept { return read_only_cause_; }

 private:
  friend err::Result<Connection> connect(const std::filesystem::path& catalog, Need need);
  friend err::Result<void> configure(Connection& conn, disk::FsClass fs_class);

  sqlite3* db_ = nullptr;
  // What the busy handler watches; owned here so that it outlives the
  // handler's use of it (the database is closed first).
  std::unique_ptr<lock::Watch> watch_;
  std::string journal_mode_;
  std::optional<err::Refusal> read_only_cause_;
  // Statements of `cached`, finalized before the database closes.
  std::unordered_map<std::string, Statement, detail::TextHash, std::equal_to<>> cache_;
};

// A transaction on a connection; rolled back when dropped while the
// connection is still inside a transaction that was not committed through
// it. Move-only; must not outlive its connection.
class Txn {
 public:
  // Executes `begin_sql` ("BEGIN IMMEDIATE" or "BEGIN DEFERRED"); a failure
  // is refused under `step`.
  static err::Result<Txn> begin(Connection& conn, const char* begin_sql, std::string_view step);

  Txn(Txn&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() { rollback(); }

  // "COMMIT"; a failure is refused under `step` and the transaction is
  // rolled back when the connection is still inside it.
  err::Result<void> commit(std::string_view step);
  // "ROLLBACK" when still inside a transaction; its own failure is ignored.
  void rollback() noexcept;

 private:
  explicit Txn(Connection* conn) noexcept : conn_(conn) {}
  Connection* conn_;
};

// For a process that runs one command and exits (qor): SQLite then takes
// page-cache lines from the allocator as a connection needs them, instead
// of preallocating and threading a block of them for every connection. A
// short command reads a handful of catalog pages, and on a machine where
// every fresh page of memory is dear the preallocation cost it more than
// its reads. Call once, from the process's first thread, before any other
// SQLite call; where SQLite is already initialised it changes nothing.
void prefer_lazy_page_cache() noexcept;

// Opens the catalog file `catalog` (created when absent) as the store
// owner, with read-write, create, URI and no-mutex flags, the lock-watching
// busy handler, the journal mode and synchronous level of the store root's
// filesystem class, and foreign keys on. The WAL and its index are kept
// when the last connection closes (the WAL truncated), so that readers
// that cannot create them (other users, a full disk) find them. Raises
// stats::CATALOG_OPENS once per attempt past the filesystem identity.
// FD_HEADROOM when the open fails with no spare descriptor. With
// `Need::Reading`, a failed configuration is retried read-only as above;
// when that fails too, the first refusal is returned. The busy handler
// waits no longer than lock_wait_bound(), whose refusal of an unreadable
// MORVELIN_LOCK_WAIT comes before anything is opened.
err::Result<Connection> connect(const std::filesystem::path& catalog, Need need = Need::Writing);

// The pragma step of `connect`: "wal"/OFF for ephemeral, "wal"/NORMAL for
// persistent, "delete"/FULL for network filesystems; foreign keys on. The
// mode SQLite reports is kept (and tells the busy handler whether readers
// block writers), not compared.
err::Result<void> configure(Connection& conn, disk::FsClass fs_class);

// A connection to an existing catalog of version 2 or above with every
// required column. Never creates anything: DURABILITY_UNPROVEN when nothing
// is at its name, UNKNOWN_FORMAT "{path} is a {kind}, not a catalog file" for
// a directory, FIFO, socket, device or a link to none of these files (never
// opened), UNKNOWN_FORMAT for an old version or a missing column; an empty
// file (or one of a single byte, which SQLite reads as empty) is refused as
// version 0 without being opened (or changed).
err::Result<Connection> validated(const std::filesystem::path& catalog, Need need = Need::Writing);

// UNKNOWN_FORMAT naming the first required table column that is missing.
err::Result<void> verify_schema(Connection& conn);

// What one plain blob admission asks the group commit to write: the record
// of a newly linked blob, or nothing when the blob was already present (the
// admission then only waits for the batch it joined). See
// core/catalog/admission.hpp.
struct Recording {
  std::optional<store::VRecord> record;
};

// The link step a held admission runs inside its catalog transaction: links
// the verified temporary into the fan-out and answers the record of a newly
// linked blob, or none when it was already present.
using LinkStep = std::function<err::Result<std::optional<store::VRecord>>()>;

// ---- The catalog handle -------------------------------------------------

class WriterGuard;

// The repository side of a repository commit (`Catalog::commit_repository`),
// called on the committing thread while the commit holds the catalog's
// write lock, so that no other commit of any process runs between its steps.
class RepositoryCommitBody {
 public:
  virtual ~RepositoryCommitBody() = default;
  // Everything that may fail before the document changes: reading it again
  // under the lock, deciding the new state, writing and syncing its bytes
  // beside the document. Answers the manifest digests (64 lowercase hex)
  // of the released rows the repository has once the commit is done.
  virtual err::Result<std::vector<std::string>> prepare() = 0;
  // Puts the new document in place (or removes it), after the rows are
  // written and as the last step before COMMIT. A refusal leaves the
  // previous document in place.
  virtual err::Result<void> publish() = 0;
  // COMMIT failed after `publish` succeeded: puts the previous document
  // back, so that a reported failure never leaves a changed document.
  virtual void revert() noexcept = 0;
  // COMMIT succeeded: drops what `revert` would have needed.
  virtual void settle() noexcept = 0;
};

class Catalog {
 public:
  // The catalog of an existing store root, validated (the connection used
  // for the check is closed). Nothing is created.
  static err::Result<Catalog> open(const std::filesystem::path& root);
  // Creates schema version 2 in an absent or empty catalog file, or accepts
  // an existing catalog of version 2 or above. Two processes doing this at
  // once are serialised by the write lock.
  static err::Result<Catalog> initialize(const std::filesystem::path& root);
  // What `set_aside_unusable` moved: the name the catalog's files went to
  // and, of "", "-wal", "-shm" and "-journal", the suffixes of the files
  // that stood there (each went to `aside` followed by the same suffix).
  struct SetAside {
    std::filesystem::path aside;
    std::vector<std::string_view> suffixes;
  };
  // Moves whatever stands at `root`'s catalog name that `validated` refuses
  // for what it is (a directory, FIFO or other non-file, an empty file, a
  // file without a database header, a damaged database, an old version, a
  // missing column), with its journal, log and index, to
  // "morvelin.sqlite.broken-<UTC stamp>" and those names followed by their
  // suffixes, so that `initialize` then writes a catalog in its place as it
  // does where none is, and the old bytes stay for whoever would read them.
  // A log or index left without its catalog is moved the same way (SQLite
  // would play a stray log into a new catalog). A name taken by an earlier
  // set-aside is never replaced: the stamp gets ".2", ".3", ... The catalog
  // file moves last, so a crash in between leaves it without its log, for
  // the next call to move. A catalog `validated` takes, and one it refuses
  // for the machine's sake (a busy, denied or full catalog, an I/O error),
  // stay where they are, the latter refused as `validated` refused it. For
  // the rebuild, which holds the recovery lock and writes every row it can
  // from the repository files. None when nothing was moved.
  static err::Result<std::optional<SetAside>> set_aside_unusable(const std::filesystem::path& root);
  // A handle on `root`'s catalog path without touching the file.
  static Catalog at(const std::filesystem::path& root) { return Catalog(root / kCatalogFile); }

  const std::filesystem::path& path() const noexcept { return path_; }

  // Blob admissions (core/catalog/admission.hpp). The group commit: the
  // recording joins the next batch of this catalog path in the process (one
  // transaction per batch, one savepoint per object) and the call returns
  // that admission's own result once its batch has committed or failed.
  static err::Result<void> record_grouped(const Catalog& catalog, const Recording& recording);
  // The held admission: in one transaction of its own, the operation's
  // exact hold on the blob key (skipped without an operation), the link
  // step and the verification row of a newly linked blob; one at a time per
  // catalog path in the process. True when the blob was newly admitted. A
  // failure rolls the rows back; a link already made stays.
  static err::Result<bool> admit_blob(const Catalog& catalog, std::optional<std::string_view> operation_id,
                                      std::string_view sha256, std::uint64_t length, const LinkStep& link_step);

  // Upserts the verification row of `record` on a fresh connection; on
  // success the live Trust of this catalog (if any) remembers it.
  err::Result<void> write_verification(const store::VRecord& record) const;
  // Forgets `sha256` in the live Trust, then deletes its row; the refusals
  // of connecting and of drop_verification_on.
  err::Result<void> drop_verification(std::string_view sha256) const;
  // Forgets `sha256` in the live Trust only: this process stops vouching
  // for it, and the row goes with the next `prune_verifications`.
  void forget_verification(std::string_view sha256) const;
  // Deletes every verification row whose digest `keep` rejects, all in one
  // transaction, and forgets each in the live Trust. Returns the number
  // deleted; a failed delete rolls them all back (stale rows are caught by
  // the identity check of the next reader). The commit is synced (WAL at
  // synchronous FULL where the class syncs at all) before the call returns,
  // so that a caller may remove the rows' files next: a power cut can then
  // leave files without rows, which the next collection removes, but never
  // rows without files.
  err::Result<std::uint64_t> prune_verifications(const std::function<bool(std::string_view)>& keep) const;
  // The same for the rows of `digests` (those there are), without reading
  // the others first.
  err::Result<std::uint64_t> prune_verifications_of(std::span<const std::string_view> digests) const;
  // Copies the log back into the catalog file as far as no reader stands in
  // the way (a passive checkpoint), so that the next write starts the log
  // over in the room it already holds instead of growing it. Best effort:
  // a catalog file that cannot grow for the copy keeps its log as it is.
  void copy_back_log() const noexcept;

  // ---- Exact holds and repository commits (catalog/repositories.cpp) ----
  // One exact hold row (`hold_on`) on a fresh connection, outside any
  // explicit transaction; the refusals of connecting and of `hold_on`.
  err::Result<void> hold(std::string_view operation_id, std::string_view key, std::uint64_t length) const;
  // Every exact hold row of every operation, as held keys in key order
  // (one per key; a key held at two lengths is LENGTH_MISMATCH "operations
  // hold one key at different lengths"). An operation whose writer died
  // keeps its rows until it completes or is abandoned, so collection must
  // keep what they name. Refused under "read exact holds"; a stored row
  // that is not a blob or manifest key is refused by the held-key reader.
  err::Result<std::vector<storage::HeldKey>> exact_holds() const;
  // One repository commit: connects, "BEGIN IMMEDIATE" ("begin repository
  // commit"), `body.prepare()`, then the repository's released-manifest rows
  // replaced by the answered digests ("delete old repository projection",
  // "insert released manifest"), `body.publish()`, "COMMIT" ("commit
  // repository projection"). Any failure rolls the transaction back; a
  // failed COMMIT also has the body revert its publication. SQLite's write
  // lock, waited for through the busy handler, serialises commits across
  // processes.
  err::Result<void> commit_repository(std::string_view org, std::string_view name,
                                      RepositoryCommitBody& body) const;

  // One published checkpoint as the released-manifests table keeps it.
  struct Released {
    std::string org, name, manifest_sha256;
  };
  // Replaces the whole released-manifests table by `rows` (a repeated row
  // kept once) in one deferred transaction: "begin projection rebuild",
  // "clear projection", "insert released manifest", "commit projection
  // rebuild"; a failure leaves the table as it was. No other table is read
  // or written.
  err::Result<void> replace_all(std::span<const Released> rows) const;

  // ---- Catalog operations (catalog/operations.cpp) ----
  // One row of morvelin_operations per open operation, naming its
  // repository and the marker of the writer registration that owns it; the
  // returned WriterGuard is that registration and must be kept for the life
  // of the operation. Its marker path is recorded as text, so a store root
  // whose path is not valid UTF-8 is refused (STORE_ERA): a lossy record
  // could never be found again and would let a second writer take over a
  // live operation. After any refusal the catalog is as it was.
  //
  // A new operation, inserted outside a transaction. IO_FAILED "catalog has
  // no store parent"; "begin operation: {sqlite text}" (an existing id too).
  err::Result<WriterGuard> begin_operation(std::string_view id, std::string_view org, std::string_view name) const;
  // Claims the operation for a new registration; an absent row is recreated.
  err::Result<WriterGuard> resume_operation(std::string_view id, std::string_view org, std::string_view name) const;
  // Claims an orphaned row (its recorded marker dead; the dead marker file is
  // removed when it is a writer marker of this store) or, with `recreate`,
  // an absent one. ROOT_ABSENT (absent, no recreate), TRANSACTION_CONFLICT
  // (another repository), STORE_BUSY (live writer).
  static err::Result<WriterGuard> resume_operation_inner(const std::filesystem::path& catalog, std::string_view id,
                                                         std::string_view org, std::string_view name, bool recreate);
  // The writer marker the operation's row records, or none when there is
  // no row: how a holder tells that the operation is still its own.
  err::Result<std::optional<std::string>> operation_marker(std::string_view id) const;
  // Deletes the row and, by cascade, its holds; TRANSACTION_CLOSED "operation
  // is not open" when there is none. Does not test liveness.
  err::Result<void> complete_operation(std::string_view id) const;
  // Deletes an operation whose writer is gone (absent is success). STORE_BUSY
  // "abandon requires revoked grants" without `grants_revoked`, STORE_BUSY
  // "operation writer is still live" while its marker is locked.
  err::Result<void> abandon(std::string_view id, bool grants_revoked) const;

 private:
  explicit Catalog(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// ---- Verification rows ---------------------------------------------------

// Upserts `record` on `conn`, inside whatever transaction or savepoint is
// open there. Refused under "write blob verification", also when a length
// or time does not fit a signed 64-bit SQLite integer.
err::Result<void> write_verification_on(Connection& conn, const store::VRecord& record);
// Deletes the row of `sha256` on `conn`, refused under "drop blob
// verification". A catalog that takes no writes refuses it unless there is
// no such row.
err::Result<void> drop_verification_on(Connection& conn, std::string_view sha256);

// The six columns of a verification row as stored.
struct VerificationRow {
  std::string sha256;
  std::uint64_t length = 0;
  std::string dev;
  std::string ino;
  std::uint64_t mtime_s = 0;
  std::uint64_t mtime_ns = 0;
};

// Columns 0..5 of the current row of `stmt` as text, integer, text, text,
// integer, integer; IO_FAILED naming a column of another type or a negative
// integer.
err::Result<VerificationRow> verification_row(const Statement& stmt);

// The record of a row: `dev`, then `ino`, parsed as unsigned 64-bit decimal
// (one optional "+", digits only); IO_FAILED "invalid verification {column}".
err::Result<store::VRecord> vrecord(const VerificationRow& row);

// ---- Writer registration and the rebuild lock ---------------------------

// The exclusive locks taken by rebuild, collection and reclaim: the
// writers' lock (while it lives no writer registers), the owner's readers'
// lock and, on a store prepared for readers, the readers' recovery lock
// (no hold is taken). Released by dropping it (or by the death of its
// process).
class RebuildLock {
 public:
  RebuildLock(sys::Fd writers, sys::Fd readers, sys::Fd fd) noexcept
      : writers_(std::move(writers)), readers_(std::move(readers)), fd_(std::move(fd)) {}
  RebuildLock(RebuildLock&&) noexcept = default;
  RebuildLock& operator=(RebuildLock&&) noexcept = default;
  RebuildLock(const RebuildLock&) = delete;
  RebuildLock& operator=(const RebuildLock&) = delete;

 private:
  sys::Fd writers_;  // `tmp/locks/writers.lock`, held exclusively (writers.hpp: lock kinds)
  sys::Fd readers_;  // `tmp/locks/readers.lock`, held exclusively
  sys::Fd fd_;       // `tmp/writers/recovery.lock`, held exclusively; none on a store not prepared for readers
};

// A writer's registration: the writers' lock `tmp/locks/writers.lock` held
// shared and an exclusively locked marker `tmp/writers/<pid>-<stamp>.writer` of its own,
// so that other processes can tell this live writer from a dead one (the
// kernel drops both flocks when the process dies). Owned by the code that
// acquired it, never copied; dropping it removes the marker first and then
// releases the locks, so whoever takes the rebuild lock next never meets
// the marker of a registration that ended normally.
class WriterGuard {
 public:
  // Registers a writer on `root`, waiting while a rebuild lock is held as
  // catalog::store_lock::share_file does: STORE_BUSY "register writer:
  // {path} is held by {holders}, stopped" at once when its holders are
  // stopped, "...; gave up after {n} s" at the lock wait bound.
  // STORE_ROOT_ABSENT, STORE_ERA (root not a real directory), the
  // PERMISSION_DENIED of store_lock::writable_root before anything is made
  // or waited for, or a classified failure of one of its steps.
  static err::Result<WriterGuard> acquire(const std::filesystem::path& root);
  // Takes the writers' lock, the owner's readers' lock and, on a store
  // prepared for readers, the readers' recovery lock exclusively, none
  // waiting, then reaps the markers of dead writers (their number is added
  // to `*reaped` when given); a marker an earlier program left readable by
  // others, held by no process seen to act for the owner, is left and
  // keeps nothing out. STORE_BUSY "the store is held by {}" naming the
  // live holders (live_holders) while any writer, hold or other process
  // keeps one of them.
  static err::Result<RebuildLock> lock_rebuild(const std::filesystem::path& root, std::uint64_t* reaped = nullptr);

  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&&) = delete;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

  // The marker path, recorded by catalog operations as their owner.
  const std::filesystem::path& marker() const noexcept { return marker_; }

 private:
  WriterGuard(std::filesystem::path marker, sys::Fd marker_fd, sys::Fd recovery_fd) noexcept
      : marker_(std::move(marker)), marker_fd_(std::move(marker_fd)), recovery_fd_(std::move(recovery_fd)) {}

  std::filesystem::path marker_;
  sys::Fd marker_fd_;    // exclusive flock on the marker
  sys::Fd recovery_fd_;  // the writers' lock, held shared (writers.hpp: lock kinds)
};

// Takes the shared recovery lock on `fd` (the open `recovery.lock` at
// `path`), waiting while rebuild or collection holds it exclusively (the
// lock kinds are those of writers.hpp), but no longer than the lock wait: MORVELIN_LOCK_WAIT seconds
// (0 to 86400; 600 when unset; any other setting, empty included, is
// refused NUMBER_RANGE before anything waits). Then STORE_BUSY "{path} is
// held exclusively by {holders}; gave up after {n} s", the holders as
// "pid {pid} ({command})" from the kernel's lock table, "another process"
// when none can be seen. Other failures are classified under "share
// recovery lock".
err::Result<void> share_recovery_lock(int fd, const std::filesystem::path& path);

// Checks that `root` is a real directory a writer may write into
// (store_lock::writable_root) and creates `tmp/writers` with its missing
// parents; returns the store's door, for the caller to hold while it works
// beneath the root, that directory, and the directory opened (O_PATH) from
// the root's descriptor, for the markers made and removed in it.
struct WriterMarkers {
  confine::DoorRef door;
  std::filesystem::path dir;
  sys::Fd fd;
};
err::Result<WriterMarkers> writer_markers(const std::filesystem::path& root);

// Who keeps the store from maintenance: "writer pid {}" labels of the live
// writer markers in `tmp/writers` and "{kind} lease pid {pid} ({command})
// of uid {uid}" of the live lease markers in `tmp/leases` (a marker is
// alive while a process of its maker's user or root holds it, whoever that
// user is), sorted; then every other holder of the writers' or the owner's
// readers' lock and, on a store prepared for readers, of the recovery lock
// that the kernel's lock table names, as catalog::store_lock::names does
// ("pid {pid} ({command}) of uid {uid}"), with ", holding the recovery
// lock exclusively" for an exclusive holder of the latter; all joined with
// ", ". When nothing names anyone: "another process (recovery lock
// shared)" or "another process, holding the recovery lock exclusively" on
// a prepared store, "another process" on any other.
err::Result<std::string> live_holders(const std::filesystem::path& root);

// True when some process holds the lock of the marker at `marker`; false
// when it is absent, is not a regular file (a link is never followed) or its
// lock is free.
err::Result<bool> marker_is_live(const std::filesystem::path& marker);

// ---- The verification cache ---------------------------------------------

// The kept connection of a Trust and the identity of the catalog file it
// was opened on.
struct Kept {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  Connection connection;
  Statement single_row;  // the cached single-row read, prepared on first use
};

// The process-wide cache of one catalog's verification rows, filled by key
// as records are asked for (never the whole table at once). One per
// catalog path per process (`of`), shared by every store and metadata
// handle of that catalog and dropped with the last of them. A record is
// only an accelerator: every failure to read reads as "no record", which
// sends the caller to a rehash.
class Trust {
  struct Key {};

 public:
  explicit Trust(Key, std::filesystem::path catalog) : catalog_(std::move(catalog)) {}
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // The live Trust of `root`'s catalog path, or a new empty one registered
  // for it. Never touches the catalog. Paths are not canonicalised: two
  // spellings of one root have two Trusts.
  static std::shared_ptr<Trust> of(const std::filesystem::path& root);
  // The live Trust of `catalog` (a catalog file path), if any; never creates.
  static std::shared_ptr<Trust> live(const std::filesystem::path& catalog);

  const std::filesystem::path& path() const noexcept { return catalog_; }

  // Opens and checks the kept connection unless it still matches the
  // catalog file; reads no rows. The refusal of opening leaves the cache
  // unchanged.
  err::Result<void> validate();
  // The record of `sha256`: from memory, else (after reopening when the
  // catalog file changed) from one indexed read on the kept connection,
  // remembered from then on. Absence is not cached; a row that does not
  // parse reads as no record. Never fails.
  std::optional<store::VRecord> get(std::string_view sha256);
  void remember(const store::VRecord& record);
  // Reads every record at once, for a caller about to ask for most of them
  // (a scrub): one statement instead of a lookup per blob. IO_FAILED "read
  // verification rows: ..." and the reopening's refusals; what was read
  // before a failure is not kept.
  err::Result<void> remember_all();
  void forget(std::string_view sha256);

  // Runs `fn` on the kept connection (loaded or confirmed first), under the
  // kept mutex and the store owner's filesystem identity. Without
  // `wait_for_locks`, a statement of `fn` that meets another connection's
  // lock fails at once (SQLITE_BUSY) instead of waiting for its holder.
  err::Result<void> with_connection(const std::function<err::Result<void>(Connection&)>& fn,
                                    bool wait_for_locks = true);

 private:
  // Caller holds kept_mutex_. True when the connection was (re)opened.
  err::Result<bool> load();

  const std::filesystem::path catalog_;

  std::mutex kept_mutex_;
  std::optional<Kept> kept_;  // guarded by kept_mutex_

  std::shared_mutex records_mutex_;
  std::unordered_map<std::string, store::VRecord, detail::TextHash, std::equal_to<>> records_;  // guarded by records_mutex_
};

}  // namespace morvelin_core::catalog
