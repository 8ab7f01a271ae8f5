#include "core/catalog/catalog.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/os/descriptors.hpp"
#include "core/base/values/stats.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_cli.hpp"

namespace morvelin_core::catalog {
namespace {

using err::Code;

// Runs SQL that must succeed: a non-zero status fails the test, though the output is still
// returned. Statements that are meant to be refused go to mvtest::sqlite3_cli directly.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = mvtest::sqlite3_cli(db, sql);
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.out;
  return r.out;
}

// One text value of a single-row query on our own connection.
std::string pragma_text(Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql, "test");
  EXPECT_TRUE(stmt) << sql;
  // The marker matches no expected value, so a query without a row also fails the caller's
  // comparison, and a failed prepare is never stepped.
  if (!stmt || stmt->step() != SQLITE_ROW) return "<no row>";
  return std::string(stmt->column_text(0));
}

// Every column of every table as "table|column|type|notnull|pk".
constexpr const char* kColumns =
    "SELECT m.name, p.name, p.type, p.\"notnull\", p.pk FROM sqlite_master m "
    "JOIN pragma_table_info(m.name) p WHERE m.type='table' ORDER BY m.name, p.cid;";

// Rows come by table name, then by column position. The last number is the column's place in the
// primary key, counted from 1, or 0 outside it: in morvelin_holds, operation_id is 1, key is 2 and
// length is 0.
const char* const kExpectedColumns =
    "morvelin_counts|name|TEXT|1|1\n"
    "morvelin_counts|n|INTEGER|1|0\n"
    "morvelin_derived_transactions|id|TEXT|1|1\n"
    "morvelin_derived_transactions|bytes|BLOB|1|0\n"
    "morvelin_holds|operation_id|TEXT|1|1\n"
    "morvelin_holds|key|TEXT|1|2\n"
    "morvelin_holds|length|INTEGER|1|0\n"
    "morvelin_operations|id|TEXT|1|1\n"
    "morvelin_operations|org|TEXT|1|0\n"
    "morvelin_operations|name|TEXT|1|0\n"
    "morvelin_operations|writer_marker|TEXT|1|0\n"
    "morvelin_released_manifests|org|TEXT|1|1\n"
    "morvelin_released_manifests|name|TEXT|1|2\n"
    "morvelin_released_manifests|manifest_sha256|TEXT|1|3\n"
    "morvelin_source_preparations|operation_id|TEXT|1|1\n"
    "morvelin_source_preparations|request_digest|TEXT|1|0\n"
    "morvelin_source_preparations|state|TEXT|1|0\n"
    "morvelin_source_results|operation_id|TEXT|1|1\n"
    "morvelin_source_results|slot|TEXT|1|2\n"
    "morvelin_source_results|profile|TEXT|1|0\n"
    "morvelin_source_results|manifest_sha256|TEXT|1|0\n"
    "morvelin_source_results|manifest_length|INTEGER|1|0\n"
    "morvelin_verified_blobs|sha256|TEXT|1|1\n"
    "morvelin_verified_blobs|length|INTEGER|1|0\n"
    "morvelin_verified_blobs|dev|TEXT|1|0\n"
    "morvelin_verified_blobs|ino|TEXT|1|0\n"
    "morvelin_verified_blobs|mtime_s|INTEGER|1|0\n"
    "morvelin_verified_blobs|mtime_ns|INTEGER|1|0\n";

TEST(CatalogSchema, InitializeCreatesVersionTwoStrictTablesAsSeenBySqlite3Tool) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    mvtest::Scratch root(base);
    ASSERT_TRUE(Catalog::initialize(root.path())) << base;
    auto db = root / "morvelin.sqlite";
    // The kept count's table is one more than the schema names; the
    // version stays the one every older program of this system reads.
    EXPECT_EQ(cli(db, "PRAGMA user_version;"), "2\n");
    EXPECT_EQ(cli(db, kColumns), kExpectedColumns);
    // The two numbers after each name are the strict and wr flags: 1|0 is a STRICT table that
    // keeps its rowid.
    EXPECT_EQ(cli(db, "SELECT name, strict, wr FROM pragma_table_list WHERE schema='main' AND type='table' "
                      "AND name NOT LIKE 'sqlite_%' ORDER BY name;"),
              "morvelin_counts|1|0\n"
              "morvelin_derived_transactions|1|0\n"
              "morvelin_holds|1|0\n"
              "morvelin_operations|1|0\n"
              "morvelin_released_manifests|1|0\n"
              "morvelin_source_preparations|1|0\n"
              "morvelin_source_results|1|0\n"
              "morvelin_verified_blobs|1|0\n");
    // Results refer to preparations, and preparations to operations, so deleting an operation
    // reaches its results through two cascades.
    EXPECT_EQ(cli(db, "SELECT m.name, f.\"table\", f.\"from\", f.\"to\", f.on_delete FROM sqlite_master m "
                      "JOIN pragma_foreign_key_list(m.name) f WHERE m.type='table' ORDER BY m.name;"),
              "morvelin_holds|morvelin_operations|operation_id|id|CASCADE\n"
              "morvelin_source_preparations|morvelin_operations|operation_id|id|CASCADE\n"
              "morvelin_source_results|morvelin_source_preparations|operation_id|operation_id|CASCADE\n");
    // Only the primary keys' own indexes and the two triggers that keep
    // the count of verification rows: no declared index or view.
    EXPECT_EQ(cli(db, "SELECT type, name FROM sqlite_master WHERE type IN ('index','trigger','view') "
                      "AND sql IS NOT NULL ORDER BY name;"),
              "trigger|morvelin_verified_blobs_added\ntrigger|morvelin_verified_blobs_removed\n");
    // The count's row must exist with 0 from the start, before any verification row is added.
    EXPECT_EQ(cli(db, "SELECT name, n FROM morvelin_counts;"), "verified_blobs|0\n");
    // STRICT refuses a value of the wrong type, and the state CHECK holds.
    auto strict = mvtest::sqlite3_cli(db, "INSERT INTO morvelin_verified_blobs VALUES('a','x','1','2',3,4);");
    EXPECT_NE(strict.status, 0);
    EXPECT_NE(strict.out.find("cannot store TEXT value in INTEGER column"), std::string::npos) << strict.out;
    // The operation is inserted first, with foreign keys on, so that the state 'closed' is the one
    // thing left to refuse in the second insert.
    auto check = mvtest::sqlite3_cli(db, "PRAGMA foreign_keys=ON; INSERT INTO morvelin_operations VALUES('op','o','n','m');"
                                         "INSERT INTO morvelin_source_preparations VALUES('op','d','closed');");
    EXPECT_NE(check.out.find("CHECK constraint failed"), std::string::npos) << check.out;
  }
}

TEST(CatalogSchema, PragmasFollowTheFilesystemClass) {
  struct Case {
    const char* base;
    bool network;
    const char* journal;
    const char* synchronous;  // 0 OFF, 1 NORMAL, 2 FULL
  };
  for (const Case& c : {Case{"/tmp", false, "wal", "1"}, Case{"/dev/shm", false, "wal", "0"},
                        Case{"/tmp", true, "delete", "2"}}) {
    mvtest::Scratch root(c.base);
    std::optional<disk::testing::Override> nfs;
    // The override must stand before initialize and last through connect, since both run under it.
    // Being declared after root, it is undone before the scratch directory goes.
    if (c.network) nfs.emplace(root.path(), disk::Filesystem{"nfs", disk::FsClass::Network});
    ASSERT_TRUE(Catalog::initialize(root.path()));
    auto conn = connect(root / "morvelin.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->journal_mode(), c.journal) << c.base;
    // Asks SQLite itself as well, so that the mode the Connection reports cannot drift from the
    // one in force.
    EXPECT_EQ(pragma_text(*conn, "PRAGMA journal_mode"), c.journal);
    EXPECT_EQ(pragma_text(*conn, "PRAGMA synchronous"), c.synchronous) << c.base << " network=" << c.network;
    EXPECT_EQ(pragma_text(*conn, "PRAGMA foreign_keys"), "1");
    // Waiting is the busy handler's job, never a time-out.
    EXPECT_EQ(pragma_text(*conn, "PRAGMA busy_timeout"), "0");
    // The mode is a property of the file, as any other tool sees it.
    EXPECT_EQ(cli(root / "morvelin.sqlite", "PRAGMA journal_mode;"), std::string(c.journal) + "\n");
  }
}

TEST(CatalogSchema, EachConnectCountsOneCatalogOpen) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  // Taken after initialize, so that opens made while creating the catalog are not counted; connect
  // and validated then add one each.
  auto before = stats::CATALOG_OPENS.load();
  {
    auto a = connect(root / "morvelin.sqlite");
    auto b = validated(root / "morvelin.sqlite");
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(stats::CATALOG_OPENS.load() - before, 2u);
}

// Each case runs open and then initialize on the same file. Open refuses all three; initialize
// takes over only the zero-byte file, because a table or an older version means content that it
// must not replace.
TEST(CatalogSchema, RecognisingExistingCatalogs) {
  struct Case {
    const char* what;
    std::string setup;  // run by the sqlite3 tool on a new file; empty: a zero-byte file
    bool open_ok;
    std::string open_refusal;
    bool initialize_ok;
    std::string initialize_refusal;
  };
  const std::string predates0 =
      "UNKNOWN_FORMAT: morvelin.sqlite user_version 0 predates 2; remove it and rebuild from repository files";
  const std::string predates1 =
      "UNKNOWN_FORMAT: morvelin.sqlite user_version 1 predates 2; remove it and rebuild from repository files";
  const std::string no_holds =
      "UNKNOWN_FORMAT: morvelin.sqlite table morvelin_holds has no column operation_id; remove the catalog and "
      "rebuild from repository files";
  const std::string unversioned =
      "UNKNOWN_FORMAT: unversioned morvelin.sqlite is not an empty new catalog; remove it and rebuild from "
      "repository files";
  const Case cases[] = {
      {"zero-byte file", "", false, predates0, true, ""},
      {"version 1", "PRAGMA user_version=1;", false, predates1, false, predates1},
      {"version 0 with a user table", "CREATE TABLE t(x);", false, predates0, false, unversioned},
  };
  for (const auto& c : cases) {
    mvtest::Scratch root;
    auto db = root / "morvelin.sqlite";
    // Creates a file of length 0. The tool is not used here, since the case needs a file without
    // even an SQLite header.
    if (c.setup.empty()) std::ofstream(db).close();
    else cli(db, c.setup);
    // What the file holds, as the tool sees it (the journal mode that every
    // connection sets may change header bytes, never the content).
    auto content = [&] { return cli(db, "PRAGMA user_version; SELECT type, name, sql FROM sqlite_master;"); };
    // Taken before open, so the comparison after a refused initialize covers both calls.
    const std::string before = content();
    auto opened = Catalog::open(root.path());
    EXPECT_EQ(opened.has_value(), c.open_ok) << c.what;
    if (!opened) {
      EXPECT_EQ(opened.error().text(), c.open_refusal) << c.what;
    }
    if (c.setup.empty()) {
      // Refused without being opened: no header written, no log or index.
      EXPECT_EQ(std::filesystem::file_size(db), 0u);
      EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
    }
    auto init = Catalog::initialize(root.path());
    EXPECT_EQ(init.has_value(), c.initialize_ok) << c.what;
    if (!init) {
      EXPECT_EQ(init.error().text(), c.initialize_refusal) << c.what;
      EXPECT_EQ(content(), before) << c.what << ": a refused catalog is left untouched";
    } else {
      // Once initialize has filled the zero-byte file, the open that was refused above must
      // succeed on it.
      EXPECT_TRUE(Catalog::open(root.path())) << c.what;
    }
  }

  // A newer version with every required column opens; extra tables and
  // columns are fine.
  {
    mvtest::Scratch root;
    ASSERT_TRUE(Catalog::initialize(root.path()));
    // Version 3 stands for any later one: the version check is a lower bound, and columns are
    // looked for by name, so additions do no harm.
    cli(root / "morvelin.sqlite",
        "PRAGMA user_version=3; CREATE TABLE later(x); ALTER TABLE morvelin_holds ADD COLUMN extra TEXT;");
    EXPECT_TRUE(Catalog::open(root.path()));
    EXPECT_TRUE(Catalog::initialize(root.path()));
  }
  // A version-2 catalog without morvelin_holds names its first column.
  {
    mvtest::Scratch root;
    ASSERT_TRUE(Catalog::initialize(root.path()));
    cli(root / "morvelin.sqlite", "DROP TABLE morvelin_holds;");
    auto r = Catalog::open(root.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), no_holds);
    EXPECT_EQ(Catalog::initialize(root.path()).error().text(), no_holds);
  }
}

// A second initialize on a good catalog must succeed and keep both the row written in between and
// the schema, so callers may repeat it.
TEST(CatalogSchema, InitializeKeepsAnExistingCatalogAsItIs) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto db = root / "morvelin.sqlite";
  cli(db, "INSERT INTO morvelin_operations VALUES('op','org','name','marker');");
  auto again = Catalog::initialize(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), db);
  EXPECT_EQ(cli(db, "SELECT id FROM morvelin_operations;"), "op\n");
  EXPECT_EQ(cli(db, kColumns), kExpectedColumns);
}

// Open reports an absent catalog and leaves the directory as it was; creating an empty one here
// would pass for a store that holds nothing verified.
TEST(CatalogSchema, MissingCatalogIsNeverCreated) {
  mvtest::Scratch root;
  auto r = Catalog::open(root.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::DURABILITY_UNPROVEN);
  EXPECT_EQ(r.error().detail,
            (root / "morvelin.sqlite").string() + " is absent; store is recovery-only until `qor store rebuild`");
  EXPECT_FALSE(std::filesystem::exists(root / "morvelin.sqlite"));
  // A directory in the catalog's place is no catalog either, and no absent one: the rebuild must
  // move it before it can write one.
  std::filesystem::create_directory(root / "morvelin.sqlite");
  const auto dir = Catalog::open(root.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, Code::UNKNOWN_FORMAT);
  EXPECT_EQ(dir.error().detail, (root / "morvelin.sqlite").string() + " is a directory, not a catalog file");
}

TEST(CatalogSchema, ConcurrentInitializeFromManyProcesses) {
  mvtest::Scratch root;
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    // Empties the stdio buffers before the fork, so that the child starts without a copy of the
    // parent's unwritten output.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so the destructors of objects copied from the parent, such
      // as root, do not run in it; its exit code is the result.
      const auto made = Catalog::initialize(root.path());
      if (!made) std::fprintf(stderr, "initialize: %s\n", made.error().detail.c_str());
      ::_exit(made ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // Waits for each child by its pid. WIFEXITED is tested first because a child killed by a signal
  // has no exit status to read.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(cli(root / "morvelin.sqlite", kColumns), kExpectedColumns);
}

TEST(CatalogSchema, DeletingAnOperationCascades) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto conn = connect(root / "morvelin.sqlite");
  ASSERT_TRUE(conn);
  // Parents come before children, as foreign keys are checked at each statement. Both operations
  // hold the same key, so the delete below must go by operation and leave the hold of 'keep'.
  ASSERT_TRUE(conn->exec(
      "INSERT INTO morvelin_operations VALUES('op','o','n','m');"
      "INSERT INTO morvelin_operations VALUES('keep','o','n','m');"
      "INSERT INTO morvelin_holds VALUES('op','blobs/aa/bb/x',3);"
      "INSERT INTO morvelin_holds VALUES('keep','blobs/aa/bb/x',3);"
      "INSERT INTO morvelin_source_preparations VALUES('op','digest','open');"
      "INSERT INTO morvelin_source_results VALUES('op','slot','profile','abc',7);",
      "seed"));
  // Foreign keys are on for every connection: an orphan hold is refused.
  auto orphan = conn->exec("INSERT INTO morvelin_holds VALUES('nobody','k',1);", "orphan hold");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, Code::IO_FAILED);
  EXPECT_EQ(orphan.error().detail, "orphan hold: FOREIGN KEY constraint failed");

  // One delete must clear the hold, the preparation and, through the preparation, the result.
  ASSERT_TRUE(conn->exec("DELETE FROM morvelin_operations WHERE id='op'", "delete"));
  auto db = root / "morvelin.sqlite";
  EXPECT_EQ(cli(db, "SELECT operation_id FROM morvelin_holds;"), "keep\n");
  EXPECT_EQ(cli(db, "SELECT count(*) FROM morvelin_source_preparations;"), "0\n");
  EXPECT_EQ(cli(db, "SELECT count(*) FROM morvelin_source_results;"), "0\n");
}

TEST(CatalogSchema, TxnRollsBackUnlessCommitted) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto conn = connect(root / "morvelin.sqlite");
  ASSERT_TRUE(conn);
  {
    // The block ends without a commit, so the destructor of txn must roll the insert back; the
    // check after it finds no transaction open.
    auto txn = Txn::begin(*conn, "BEGIN IMMEDIATE", "begin");
    ASSERT_TRUE(txn);
    ASSERT_TRUE(conn->exec("INSERT INTO morvelin_operations VALUES('dropped','o','n','m')", "insert"));
    EXPECT_TRUE(conn->in_transaction());
  }
  EXPECT_FALSE(conn->in_transaction());
  {
    auto txn = Txn::begin(*conn, "BEGIN DEFERRED", "begin");
    ASSERT_TRUE(txn);
    ASSERT_TRUE(conn->exec("INSERT INTO morvelin_operations VALUES('kept','o','n','m')", "insert"));
    ASSERT_TRUE(txn->commit("commit"));
  }
  EXPECT_EQ(cli(root / "morvelin.sqlite", "SELECT id FROM morvelin_operations;"), "kept\n");
  // A transaction cannot begin inside another: the refusal names the step.
  auto outer = Txn::begin(*conn, "BEGIN IMMEDIATE", "outer");
  // outer stays open for the next begin to run into. It is declared after conn and so ends before
  // the connection closes.
  ASSERT_TRUE(outer);
  auto inner = Txn::begin(*conn, "BEGIN IMMEDIATE", "begin inner");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().detail, "begin inner: cannot start a transaction within a transaction");
}

// Lowers the descriptor limit to 64 and opens /dev/null until it is
// reached; the descriptors so opened, or nothing when the limit stayed.
std::optional<std::vector<int>> fill_descriptors() {
  struct rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A little above what the process has open already (a sanitized test
  // binary holds many), so that some fillers stand to be closed one by one.
  std::size_t open_now = 0;
  // The iterator's own descriptor is listed too and is closed again after the loop. With
  // descriptors 0 to 8 open, the count is 10, the limit becomes 26, and the fillers take 9 to 25.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, open_now + 16);
  // Lowers only the soft limit, never above the hard one, which needs no privilege. It binds the
  // whole process from here on, so callers must run in a child.
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  std::vector<int> fillers;
  // Ends at the first open that fails, which is the full table wanted here. The caller owns the
  // descriptors and may close some to make room.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  return fillers;
}

TEST(CatalogSchema, NoSpareDescriptorIsFdHeadroom) {
  mvtest::Scratch root;
  auto db = root / "morvelin.sqlite";
  // Each check returns its own number, so a failing rc tells which one it was; 0 means that all
  // held.
  int rc = mvtest::in_child([&] {
    // Fill every descriptor below a low limit so that the next open fails.
    if (!fill_descriptors()) return 10;
    auto before = descriptors::EXHAUSTED.load();
    auto r = connect(db);
    if (r) return 11;
    if (r.error().code != Code::FD_HEADROOM) return 12;
    // Searching from position 0 only makes rfind a test for the prefix.
    if (r.error().detail.rfind("open catalog: no file descriptor (", 0) != 0) return 13;
    // The one failed open must be counted exactly once.
    if (descriptors::EXHAUSTED.load() != before + 1) return 14;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(CatalogSchema, DescriptorsRunningOutPastTheOpenAreFdHeadroom) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto db = root / "morvelin.sqlite";
  int rc = mvtest::in_child([&] {
    auto filled = fill_descriptors();
    if (!filled) return 10;
    std::vector<int> fillers = std::move(*filled);
    // With a few descriptors spare the database itself opens, and SQLite's
    // later opens of its log and index are the ones that fail.
    bool past_open = false;
    // Each round frees one more descriptor, so the failure moves from the open of the database to
    // later steps, until connect succeeds or six are spare.
    for (int spare = 1; spare <= 6; ++spare) {
      if (fillers.empty()) return 11;
      ::close(fillers.back());
      fillers.pop_back();
      auto before = descriptors::EXHAUSTED.load();
      auto r = connect(db);
      if (r) break;
      if (r.error().code != Code::FD_HEADROOM) {
        std::fprintf(stderr, "%d spare: %s\n", spare, r.error().text().c_str());
        return 12;
      }
      if (r.error().detail.find(": no file descriptor (") == std::string::npos) return 13;
      // Several opens may fail within one connect, so the counter need only have grown.
      if (descriptors::EXHAUSTED.load() <= before) return 14;
      // Remembers whether a refusal ever named a step after the first open. Without one the test
      // ends with 15, since the later opens were then never put to the test.
      past_open = past_open || !r.error().detail.starts_with("open catalog: ");
    }
    return past_open ? 0 : 15;
  });
  EXPECT_EQ(rc, 0);
}

TEST(CatalogSchema, FullDatabaseIsCapacityExhausted) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto conn = connect(root / "morvelin.sqlite");
  ASSERT_TRUE(conn);
  // The limit belongs to this connection and is not stored in the file, so the inserts below must
  // run on conn itself.
  ASSERT_TRUE(conn->exec("PRAGMA max_page_count=12", "limit"));
  err::Result<void> last;
  // last starts out as a success, so the loop runs until the first failed write; 10000 merely
  // bounds it should the limit not take hold.
  for (std::uint64_t i = 0; i < 10000 && last; ++i) {
    // Pads i to 64 hex digits, so 10 becomes 63 zeros and an a. Each key is new, and no write can
    // fail as a duplicate before the database is full.
    auto sha = fmt::format("{:064x}", i);
    last = write_verification_on(*conn, store::VRecord{sha, i, 1, i, 2, 3});
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, Code::CAPACITY_EXHAUSTED);
  EXPECT_EQ(last.error().detail, "write blob verification: database or disk is full");
}

}  // namespace
}  // namespace morvelin_core::catalog
