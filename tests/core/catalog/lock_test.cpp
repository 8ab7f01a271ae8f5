#include "core/catalog/lock.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/os/record_lock.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/vfs.hpp"
#include "tests/plane/fd_passing.hpp"
#include "tests/support/catalog_reader.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_cli.hpp"

namespace morvelin_core::catalog::lock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CatalogLockTable, WriteHoldersParsesOnlyPosixHolders) {
  const Key a{makedev(0xfe, 0x00), 100};
  const Key b{makedev(253, 1), 200};
  const std::vector<Key> keys = {a, b};
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 4242 fe:00:100 0 EOF\n"
      "1: -> POSIX  ADVISORY  WRITE 5555 fe:00:100 0 EOF\n"   // a blocked waiter
      "2: POSIX  ADVISORY  READ 6666 fe:00:100 0 EOF\n"       // a reader
      "3: FLOCK  ADVISORY  WRITE 7777 fe:00:100 0 EOF\n"      // flock, not SQLite's
      "4: OFDLCK ADVISORY  WRITE -1 fe:00:100 0 EOF\n"        // open-file-description lock
      "5: POSIX  ADVISORY  WRITE 8888 fd:01:200 0 EOF\n"      // major 253, minor 1
      "6: POSIX  ADVISORY  WRITE 9999 fe:00:101 0 EOF\n"      // another file
      "7: POSIX  ADVISORY  WRITE " + std::to_string(self) + " fe:00:100 0 EOF\n"  // our own
      "8: POSIX  ADVISORY  WRITE +4242 FE:+00:100 0 EOF\n"    // signs and upper case
      "9: POSIX  ADVISORY  WRITE 4294967296 fe:00:100 0 EOF\n"  // pid beyond 32 bits
      "10: POSIX ADVISORY  WRITE 12a fe:00:100 0 EOF\n"
      "11: POSIX ADVISORY  WRITE 1 fe:00 0 EOF\n"
      "12: POSIX ADVISORY  WRITE 1 fe:00:100:5 0 EOF\n"
      "13: POSIX ADVISORY  WRITE 1 100000000:00:100 0 EOF\n"  // major beyond 32 bits
      "14: POSIX ADVISORY  WRITE\n"
      "\n"
      "15: POSIX  MANDATORY WRITE 4343 fe:00:100 0 EOF";     // no final line feed
  EXPECT_EQ(write_holders(table, self, keys), (std::vector<std::uint32_t>{4242, 8888, 4242, 4343}));
  EXPECT_EQ(lock_holders(table, self, keys, true), (std::vector<std::uint32_t>{4242, 6666, 8888, 4242, 4343}));
  EXPECT_TRUE(write_holders(table, self, {}).empty());
  // The same table read for flock holders: only line 3 is an exclusive flock.
  EXPECT_EQ(flock_writers(table, self, a), (std::vector<std::uint32_t>{7777}));
  EXPECT_TRUE(flock_writers(table, self, b).empty());
  EXPECT_TRUE(flock_writers("3: FLOCK  ADVISORY  READ 7777 fe:00:100 0 EOF\n", self, a).empty());
}

TEST(CatalogLockTable, StateIsTakenAfterTheLastParenthesis) {
  struct Case {
    const char* text;
    bool stopped;
  };
  for (const Case& c : {Case{"123 (sqlite3) T 1 123", true}, Case{"123 (gdb-ed) t 1", true},
                        Case{"123 (a) T) S 1", false}, Case{"123 (evil) T x) R 1", false},
                        Case{"123 (a) TT 1", false}, Case{"123 (a) S 1", false}, Case{"123 (a)", false},
                        Case{"123 no parenthesis T", false}, Case{"", false}})
    EXPECT_EQ(stat_says_stopped(c.text), c.stopped) << c.text;
  EXPECT_FALSE(stopped(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(stopped(0));
  EXPECT_FALSE(stopped(0x7ffffffe));
}

TEST(CatalogLockTable, KeysCoverTheCatalogAndItsSharedMemory) {
  mvtest::Scratch root;
  auto db = root / "morvelin.sqlite";
  EXPECT_TRUE(lock_keys(db).empty());
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("SELECT count(*) FROM morvelin_operations", "read"));
  auto keys = lock_keys(db);
  ASSERT_EQ(keys.size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat((db.string() + "-shm").c_str(), &st), 0);
  EXPECT_EQ(keys[1], (Key{st.st_dev, st.st_ino}));
}

// The held locks of `files` (as "pid dev:inode " fragments of the kernel's
// lines) that `table` does not show.
std::size_t missing_from(std::string_view table, const std::vector<std::string>& files) {
  return static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [&](const std::string& f) {
    return table.find(f) == std::string_view::npos;
  }));
}

TEST(CatalogLockTable, NoHeldLockIsMissedWhileTheTableKeepsChanging) {
  // The kernel hands its table out a page at a time, and a lock going away
  // ahead of where a page ended makes the next page pass a line by. Locks
  // taken and dropped without pause on every side, while this process
  // holds a fixed set, make that likely at almost every page.
  mvtest::Scratch root;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<int> held;
  std::vector<std::string> files;
  // The table lists the locks taken on each processor in turn, so the
  // fixed set is taken on the last one this thread may use: the churn, on
  // whichever processors, then comes ahead of it.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t last;
  CPU_ZERO(&last);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &last);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof last, &last), 0);
  for (int i = 0; i < 150; ++i) {
    const int fd = ::open((root / fmt::format("held-{}", i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    held.push_back(fd);
    files.push_back(fmt::format("{} {:02x}:{:02x}:{} ", self, major(st.st_dev), minor(st.st_dev), st.st_ino));
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<std::unique_ptr<mvtest::Child>> churn;
  for (int c = 0; c < 4; ++c)
    churn.push_back(std::make_unique<mvtest::Child>([&root, c](mvtest::Child& me) {
      constexpr int kFiles = 60;
      std::vector<int> fds;
      for (int i = 0; i < kFiles; ++i)
        fds.push_back(::open((root / fmt::format("churn-{}-{}", c, i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      for (int i = 0; i < kFiles / 2; ++i) (void)::flock(fds[i], LOCK_EX);
      me.ready();
      for (unsigned i = 0;; ++i) {
        (void)::flock(fds[(i + kFiles / 2) % kFiles], LOCK_EX);
        (void)::flock(fds[i % kFiles], LOCK_UN);
      }
    }));
  for (auto& c : churn) ASSERT_TRUE(c->wait_ready());

  // A single reading of the table beside each union shows how often the
  // churn makes one miss a held lock here (a figure only: it depends on
  // the machine).
  int readings = 0, missed = 0, single_missed = 0, changed = 0;
  std::size_t longest = 0;
  std::string previous;
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    const std::optional<std::string> table = table_now();
    ASSERT_TRUE(table);
    ++readings;
    if (const std::size_t n = missing_from(*table, files); n > 0 && ++missed == 1)
      ADD_FAILURE() << n << " of the " << files.size() << " locks this process holds are missing from:\n" << *table;
    longest = std::max(longest, table->size());
    changed += *table != previous;
    previous = *table;
    std::ifstream once("/proc/locks");
    const std::string single((std::istreambuf_iterator<char>(once)), std::istreambuf_iterator<char>());
    single_missed += missing_from(single, files) > 0;
  }
  churn.clear();
  for (int fd : held) ::close(fd);
  std::cout << "[ figures  ] " << readings << " readings of the table; " << missed << " missed a held lock; "
            << single_missed << " single readings beside them did\n";
  EXPECT_EQ(missed, 0);
  // The table really changed, and ran over many pages.
  EXPECT_GT(changed, 1);
  EXPECT_GT(longest, 4u * 4096u);
}

TEST(CatalogLockTable, BusyHandlerScheduleWithoutAStoppedHolder) {
  struct Case {
    int count;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : {Case{-5, 1ms}, Case{0, 1ms}, Case{1, 1ms}, Case{2, 2ms}, Case{63, 63ms}, Case{64, 64ms},
                        Case{1000, 64ms}})
    EXPECT_EQ(busy_sleep(c.count), c.wait) << c.count;
  // With no holder at all, the handler waits and asks to be called again.
  // Sleeps give lower bounds only: a loaded machine may stretch any of them.
  mvtest::Scratch root;
  Watch watch{root / "morvelin.sqlite", false};
  auto t0 = Clock::now();
  EXPECT_EQ(busy(&watch, 0), 1);
  EXPECT_EQ(busy(nullptr, 1), 1);
  EXPECT_GE(Clock::now() - t0, 2ms);
  t0 = Clock::now();
  EXPECT_EQ(busy(&watch, 1000), 1);
  EXPECT_GE(Clock::now() - t0, 64ms);
}

// A child that connects, writes inside an open transaction (or only reads,
// when `read_only`) and keeps it open until told 'c' (commit and exit).
mvtest::Child holder(const std::filesystem::path& db, bool read_only) {
  return mvtest::Child([db, read_only](mvtest::Child& self) {
    auto conn = connect(db);
    if (!conn) ::_exit(2);
    auto txn = Txn::begin(*conn, read_only ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE", "begin");
    if (!txn) ::_exit(3);
    auto sql = read_only ? "SELECT count(*) FROM morvelin_operations"
                         : "INSERT INTO morvelin_operations VALUES('held','o','n','m')";
    if (!conn->exec(sql, "hold")) ::_exit(4);
    self.ready();
    if (self.command() == 'c' && !txn->commit("commit")) ::_exit(5);
    self.ready();
    self.command();
  });
}

// Begins a write in this process and reports how it ended and when.
struct Outcome {
  err::Result<void> result;
  Clock::duration took;
};

std::future<Outcome> write_async(const std::filesystem::path& db) {
  // The clock starts before the thread does, so the time a caller waited on
  // the future is always within `took`.
  const auto t0 = Clock::now();
  return std::async(std::launch::async, [db, t0] {
    auto run = [&]() -> err::Result<void> {
      auto conn = MV_TRY(connect(db));
      auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin waiting write"));
      MV_TRY(conn.exec("INSERT INTO morvelin_operations VALUES('waiter','o','n','m')", "insert"));
      return txn.commit("commit waiting write");
    };
    auto r = run();
    return Outcome{std::move(r), Clock::now() - t0};
  });
}

TEST(CatalogBusy, LiveWriterIsWaitedOut) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto db = root / "morvelin.sqlite";
  auto child = holder(db, false);
  ASSERT_TRUE(child.wait_ready());
  EXPECT_FALSE(holders_cannot_release(db, false));

  auto waiting = write_async(db);
  EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout) << "a running holder must be waited for";
  child.send('c');
  ASSERT_TRUE(child.wait_ready());
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto out = waiting.get();
  EXPECT_TRUE(out.result) << out.result.error().text();
  EXPECT_GE(out.took, 400ms);
}

// Runs a write against the holders of the test; a hang is turned into a
// failure after a generous bound, and `release` (killing the holders) then
// lets the waiting thread end.
Outcome write_against(const std::filesystem::path& db, const std::function<void()>& release) {
  auto waiting = write_async(db);
  if (waiting.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the write hung behind the holders";
    release();
  }
  return waiting.get();
}

// Runs a write against a holder that the test stops. The refusal names the
// stopped holder, well within the lock wait (600 s unless set): in a few
// seconds even on a loaded machine.
void expect_refusal_against_stopped(const std::filesystem::path& db, mvtest::Child& child, const char* step) {
  child.stop();
  auto out = write_against(db, [&] { child.kill(); });
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().code, err::Code::STORE_BUSY);
  EXPECT_EQ(out.result.error().detail,
            fmt::format("{}: database is locked: the catalog {} is held by pid {} (morvelin_tests), stopped", step,
                        db.string(), child.pid()));
  EXPECT_LT(out.took, 15s);
}

TEST(CatalogBusy, StoppedWriterGivesUpInsteadOfHanging) {
  mvtest::Scratch root;
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto db = root / "morvelin.sqlite";
  auto child = holder(db, false);
  ASSERT_TRUE(child.wait_ready());
  // A live reader elsewhere does not keep the handler waiting in WAL mode:
  // readers never block a writer there.
  auto reader = holder(db, true);
  ASSERT_TRUE(reader.wait_ready());

  child.stop();
  EXPECT_TRUE(holders_cannot_release(db, false));
  child.resume();
  EXPECT_FALSE(holders_cannot_release(db, false));
  expect_refusal_against_stopped(db, child, "begin waiting write");
}

TEST(CatalogBusy, StoppedReaderInRollbackModeGivesUpInsteadOfHanging) {
  mvtest::Scratch root;
  // A network filesystem runs the catalog in rollback (delete) mode, where a
  // reader's shared lock blocks every commit until the reader ends.
  disk::testing::Override nfs(root.path(), disk::Filesystem{"nfs", disk::FsClass::Network});
  ASSERT_TRUE(Catalog::initialize(root.path()));
  auto db = root / "morvelin.sqlite";
  auto reader = holder(db, true);
  ASSERT_TRUE(reader.wait_ready());
  expect_refusal_against_stopped(db, reader, "commit waiting write");
}


// A child that holds a record lock of `type` on bytes [start, start + len)
// of `file` (as user `uid` when not 0) until told to end.
mvtest::Child record_locking(const std::filesystem::path& file, short type, off_t start, off_t len, uid_t uid = 0) {
  return mvtest::Child([file, type, start, len, uid](mvtest::Child& self) {
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    const int fd = ::open(file.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct ::flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(3);
    self.ready();
    self.command();
  });
}

// A child that holds shared record locks on bytes [start, start + len) of
// `file`, opened read-only as any reader of a shared store may (as user
// `uid` when not 0), until told to end.
mvtest::Child reader_locking(const std::filesystem::path& file, off_t start, off_t len, uid_t uid = 0) {
  return record_locking(file, F_RDLCK, start, len, uid);
}

// BEGIN IMMEDIATE on `conn` without waiting: SQLite's own result code.
int begin_now(Connection& conn) {
  sqlite3_busy_handler(conn.get(), nullptr, nullptr);
  const int rc = sqlite3_exec(conn.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  wait_for_live_holders(conn.get(), nullptr);
  return rc;
}

// A new catalog in `root` whose WAL index exists, as a connection that
// read it leaves it; the catalog's path.
std::filesystem::path catalog_with_index(const mvtest::Scratch& root) {
  EXPECT_TRUE(Catalog::initialize(root.path()));
  const auto db = root / "morvelin.sqlite";
  EXPECT_TRUE(connect(db).value().exec("SELECT count(*) FROM morvelin_operations", "read"));
  return db;
}

TEST(CatalogWriters, ReadersLocksOnTheIndexStopNoWriterAndWritersStillExcludeEachOther) {
  mvtest::Scratch root;
  const auto db = catalog_with_index(root);
  // The write, checkpoint and recovery locks, held by a reader before any
  // writer comes.
  auto reader = reader_locking(db.string() + "-shm", 120, 3);
  ASSERT_TRUE(reader.wait_ready());

  auto a = connect(db).value();
  auto b = connect(db).value();
  ASSERT_EQ(begin_now(a), SQLITE_OK) << sqlite3_errmsg(a.get());
  ASSERT_TRUE(a.exec("INSERT INTO morvelin_operations VALUES('a','o','n','m')", "insert"));
  // The second writer of this process is kept out while the first writes.
  EXPECT_EQ(begin_now(b) & 0xff, SQLITE_BUSY);
  ASSERT_TRUE(a.exec("COMMIT", "commit"));

  // So is a writer of another process.
  auto other = holder(db, false);
  ASSERT_TRUE(other.wait_ready());
  EXPECT_EQ(begin_now(b) & 0xff, SQLITE_BUSY);
  other.send('c');
  ASSERT_TRUE(other.wait_ready());
  ASSERT_EQ(begin_now(b), SQLITE_OK) << sqlite3_errmsg(b.get());
  ASSERT_TRUE(b.exec("INSERT INTO morvelin_operations VALUES('b','o','n','m')", "insert"));
  ASSERT_TRUE(b.exec("COMMIT", "commit"));

  auto count = a.prepare("SELECT count(*) FROM morvelin_operations", "count").value();
  ASSERT_EQ(count.step(), SQLITE_ROW);
  EXPECT_EQ(count.column_int(0), 3);
  // The writers' lock file is the owner's alone.
  struct stat st{};
  ASSERT_EQ(::stat((db.string() + "-writer.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CatalogWriters, AWriterThatWentAheadOfAReaderKeepsOtherProgramsWritersOutAfterItLetsGo) {
  mvtest::Scratch root;
  const auto db = catalog_with_index(root);
  auto reader = reader_locking(db.string() + "-shm", 120, 1);
  ASSERT_TRUE(reader.wait_ready());
  auto a = connect(db).value();
  ASSERT_EQ(begin_now(a), SQLITE_OK) << sqlite3_errmsg(a.get());
  ASSERT_TRUE(a.exec("INSERT INTO morvelin_operations VALUES('a','o','n','m')", "insert"));
  // The reader lets go in the middle of the transaction; a program that
  // follows SQLite's locking alone (the sqlite3 tool) must still find the
  // write lock taken.
  reader.send('q');
  ASSERT_EQ(reader.join(), 0);
  const std::string plain = "BEGIN IMMEDIATE; INSERT INTO morvelin_operations VALUES('plain','o','n','m'); COMMIT;";
  const auto during = mvtest::sqlite3_cli(db, plain);
  EXPECT_NE(during.status, 0);
  EXPECT_NE(during.out.find("database is locked"), std::string::npos) << during.out;
  ASSERT_TRUE(a.exec("COMMIT", "commit"));
  const auto after = mvtest::sqlite3_cli(db, plain);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(mvtest::sqlite3_cli(db, "PRAGMA integrity_check; SELECT count(*) FROM morvelin_operations;").out,
            "ok\n2\n");
}

// One transaction on `conn` that adds `n` bytes to the log and more.
err::Result<void> grow_log(Connection& conn, int i, int n) {
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin growth"));
  MV_TRY(conn.exec(fmt::format("INSERT INTO morvelin_derived_transactions(id, bytes) VALUES('{}', randomblob({}))", i, n)
                       .c_str(),
                   "grow"));
  return txn.commit("commit growth");
}

// A new catalog whose log is bounded at 256 KiB, with a first write in it.
class BoundedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Catalog::initialize(root.path()));
    conn.emplace(connect(db).value());
    ASSERT_TRUE(grow_log(*conn, 0, 100));
  }
  mvtest::Scratch root;
  const std::filesystem::path db = root / "morvelin.sqlite";
  const vfs::testing::LogBound bound{256 << 10};
  std::optional<Connection> conn;
};

TEST_F(BoundedLog, ALogThatReadersKeepFromBeingEmptiedIsBoundedAndItsHolderNamed) {
  // Every read mark, held as a reader may hold them for good: no
  // checkpoint copies the log back, none starts it over.
  auto reader = reader_locking(db.string() + "-shm", 123, 5);
  ASSERT_TRUE(reader.wait_ready());
  int refused = 0;
  for (int i = 1; i < 100 && refused == 0; ++i) {
    if (auto r = grow_log(*conn, i, 16 << 10); !r) {
      refused = i;
      EXPECT_EQ(r.error().code, err::Code::STORE_BUSY) << r.error().text();
      EXPECT_NE(r.error().detail.find("begin growth: the catalog log " + db.string() + "-wal has grown to "),
                std::string::npos)
          << r.error().detail;
      EXPECT_NE(r.error().detail.find(" is held by pid " + std::to_string(reader.pid())), std::string::npos)
          << r.error().detail;
    }
  }
  ASSERT_GT(refused, 1) << "the log grew without bound";
  // Bounded: by the last write that came before the bound was reached.
  EXPECT_LT(std::filesystem::file_size(db.string() + "-wal"), (256u << 10) + (32u << 10));
  reader.send('q');
  ASSERT_EQ(reader.join(), 0);
  for (int i = 100; i < 103; ++i) ASSERT_TRUE(grow_log(*conn, i, 16 << 10));
}

using mvtest::foreign_reader;

TEST_F(BoundedLog, AnotherUsersReadMarksNeverRefuseAWriteAndAreNamedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  // Readable by all, as a store prepared for readers has it.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((db.string() + suffix).c_str(), 0644), 0);
  auto reader = foreign_reader(db);
  ASSERT_TRUE(reader.wait_ready());
  ::testing::internal::CaptureStderr();
  int refused = 0;
  for (int i = 1; i < 40; ++i)
    if (auto r = grow_log(*conn, i, 16 << 10); !r) {
      ++refused;
      ADD_FAILURE() << r.error().text();
    }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, 0);
  // The reader did keep the log from being emptied: it passed the bound.
  EXPECT_GT(std::filesystem::file_size(db.string() + "-wal"), 256u << 10);
  const std::string line = fmt::format("DEGRADED catalog-log-unemptied path={}-wal size=", db.string());
  const auto at = said.find(line);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find("DEGRADED", at + 1), std::string::npos) << "said more than once: " << said;
  EXPECT_NE(said.find(fmt::format("held by pid {} (", reader.pid()), at), std::string::npos) << said;
  reader.send('q');
  ASSERT_EQ(reader.join(), 0);
}

TEST(CatalogWriters, AStoppedWriterIsNamedBeforeTheReaderBesideIt) {
  mvtest::Scratch root;
  const auto db = catalog_with_index(root);
  // A reader holds the write lock's byte of the index shared, so the writer
  // holds it shared beside it, and the write lock itself through the
  // writer lock file.
  auto reader = reader_locking(db.string() + "-shm", 120, 1);
  ASSERT_TRUE(reader.wait_ready());
  auto writer = holder(db, false);
  ASSERT_TRUE(writer.wait_ready());
  writer.stop();
  const std::string who = vfs::index_holders(db.c_str());
  EXPECT_TRUE(who.starts_with(fmt::format("pid {} (", writer.pid()))) << who;
  writer.resume();
}

TEST(CatalogBusy, AStoppedWriterBesideAnotherUsersSharedLockOnTheIndexIsRefusedAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "locking as another user needs root";
  struct Case {
    const char* byte;
    off_t at;
  };
  // Another user holds one byte of the index shared, as a reader may for
  // good: a read mark, or the write lock's own byte, beside which the writer
  // holds the index only shared and the write lock through the writer lock
  // file alone.
  for (const Case& c : {Case{"read mark 1", 124}, Case{"the write lock", 120}}) {
    SCOPED_TRACE(c.byte);
    mvtest::Scratch root;
    const auto db = catalog_with_index(root);
    // Readable by all, as on a store prepared for readers.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((db.string() + "-shm").c_str(), 0644), 0);
    auto reader = reader_locking(db.string() + "-shm", c.at, 1, 65534);
    ASSERT_TRUE(reader.wait_ready());
    auto writer = holder(db, false);
    ASSERT_TRUE(writer.wait_ready());
    expect_refusal_against_stopped(db, writer, "begin waiting write");
  }
}

// Sets MORVELIN_LOCK_WAIT while it lives.
struct LockWait {
  explicit LockWait(const char* seconds) { ::setenv("MORVELIN_LOCK_WAIT", seconds, 1); }
  ~LockWait() { ::unsetenv("MORVELIN_LOCK_WAIT"); }
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;
};

// A child holding the writers' locks through the catalog's writer lock file
// with no descriptor of it in any process's table: it sends the descriptor
// to itself over a unix socket and closes its copy, so the lock lives on
// in the message, unread.
mvtest::Child writer_lock_in_flight(const std::filesystem::path& db) {
  return mvtest::Child([db](mvtest::Child& self) {
    int pair[2];
    const int fd = ::open(vfs::writer_lock_path(db.c_str()).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || sys::ofd_lock(fd, F_WRLCK, 0, 3) != 0) ::_exit(2);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || !mvtest::plane::send_fd(pair[0], fd))
      ::_exit(3);
    ::close(fd);
    self.ready();
    self.command();
  });
}

TEST(CatalogBusy, EveryWaitEndsAtTheLockWaitNamingTheHoldersFound) {
  using Children = std::vector<std::unique_ptr<mvtest::Child>>;
  struct Case {
    const char* holders;
    // Starts the holders, the one to be named first at the front; true when
    // they took their locks.
    std::function<bool(const std::filesystem::path& db, Children& children)> start;
    // Whom the refusal names, from the holders' pids.
    std::function<std::string(const Children& children)> named;
  };
  auto named_all = [](const Children& children) {
    std::string who;
    for (const auto& c : children) who += fmt::format("{}pid {} (morvelin_tests)", who.empty() ? "" : ", ", c->pid());
    return who;
  };
  const Case cases[] = {
      {"a running writer",
       [](const std::filesystem::path& db, Children& children) {
         children.emplace_back(new mvtest::Child(holder(db, false)));
         return children.back()->wait_ready();
       },
       named_all},
      {"a stopped writer beside a running holder of the index's checkpoint lock",
       [](const std::filesystem::path& db, Children& children) {
         children.emplace_back(new mvtest::Child(holder(db, false)));
         if (!children.back()->wait_ready()) return false;
         children.back()->stop();
         children.emplace_back(new mvtest::Child(record_locking(db.string() + "-shm", F_WRLCK, 121, 1)));
         return children.back()->wait_ready();
       },
       named_all},
      {"a writer lock held through a descriptor in flight",
       [](const std::filesystem::path& db, Children& children) {
         children.emplace_back(new mvtest::Child(writer_lock_in_flight(db)));
         return children.back()->wait_ready();
       },
       [](const Children&) { return std::string("another process"); }},
  };
  const LockWait wait("2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holders);
    mvtest::Scratch root;
    const auto db = catalog_with_index(root);
    // A connection kept open keeps the index in use, so that the waiter's
    // opening need not rebuild it, which takes the write lock too.
    auto kept = connect(db);
    ASSERT_TRUE(kept && kept->exec("SELECT count(*) FROM morvelin_operations", "read"));
    Children children;
    ASSERT_TRUE(c.start(db, children));
    const std::string who = c.named(children);
    auto out = write_against(db, [&] { children.clear(); });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().code, err::Code::STORE_BUSY);
    EXPECT_EQ(out.result.error().detail,
              fmt::format("begin waiting write: database is locked: the catalog {} is held by {}; gave up after 2 s",
                          db.string(), who));
    EXPECT_GE(out.took, 2s);
  }
}

// The bound is for strangers: another connection of this very process that
// holds the write lock is a step of the same work, and a bound of 0 must not
// refuse a process's own threads.
TEST(CatalogBusy, ALockOfThisProcessIsWaitedOutWhateverTheBound) {
  mvtest::Scratch root;
  const auto db = catalog_with_index(root);
  const LockWait wait("0");
  auto holding = connect(db);
  ASSERT_TRUE(holding);
  auto txn = Txn::begin(*holding, "BEGIN IMMEDIATE", "begin holding write");
  ASSERT_TRUE(txn);
  auto waiting = write_async(db);
  EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout) << "the waiter gave up on its own process";
  ASSERT_TRUE(txn->commit("commit holding write"));
  const Outcome out = waiting.get();
  EXPECT_TRUE(out.result) << out.result.error().detail;
}

}  // namespace
}  // namespace morvelin_core::catalog::lock
