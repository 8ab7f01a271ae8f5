/*
 * Checks the records of verified blobs from both ends: as rows of a real SQLite catalog and as the
 * in-memory copies Trust serves. Rows are written through Catalog and read through the Trust of
 * the same root, while the sqlite3 command line edits the table behind both; a record that is
 * still found once its row is deleted must have come from memory. Trust objects are shared per
 * catalog path, so whether one is held during a write decides whether that write is remembered at
 * once or read by key later.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_cli.hpp"

namespace morvelin_core::catalog {
namespace {

namespace fs = std::filesystem;
using err::Code;
using store::VRecord;

std::string digest(int i) { return fmt::format("{:064x}", i); }
// record(5) has length 50, device 7, inode 1005 and a time of 1700000000 s and 5 ns. Rows that
// tests insert by hand as SQL must follow these formulas to compare equal.
VRecord record(int i) {
  return VRecord{digest(i), static_cast<std::uint64_t>(i) * 10, 7, static_cast<std::uint64_t>(1000 + i), 1700000000,
                 static_cast<std::uint64_t>(i)};
}

void cli_ok(const fs::path& db, const std::string& sql) {
  auto r = mvtest::sqlite3_cli(db, sql);
  ASSERT_EQ(r.status, 0) << sql << "\n" << r.out;
}

// `root` must stay the first member: `db` and `cat` are initialized from it, and it is destroyed
// after them. The check is an EXPECT because ASSERT cannot be used in a constructor.
struct Store {
  mvtest::Scratch root;
  fs::path db = root / "morvelin.sqlite";
  Catalog cat = Catalog::at(root.path());
  Store() { EXPECT_TRUE(Catalog::initialize(root.path())); }
};

TEST(VerificationRows, WriteReadAndLimits) {
  Store s;
  ASSERT_TRUE(s.cat.write_verification(record(1)));
  // Upsert: the same digest again replaces the identity.
  auto changed = record(1);
  changed.inode = 18446744073709551615ull;  // the full unsigned range survives as text
  changed.device = 18446744073709551614ull;
  ASSERT_TRUE(s.cat.write_verification(changed));
  auto rows = mvtest::sqlite3_cli(s.db, "SELECT sha256, length, dev, ino, mtime_s, mtime_ns FROM morvelin_verified_blobs;");
  EXPECT_EQ(rows.out, digest(1) + "|10|18446744073709551614|18446744073709551615|1700000000|1\n");

  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate());
  EXPECT_EQ(trust->get(digest(1)), changed);

  // Values an SQLite integer cannot hold are refused, and nothing changes.
  auto huge = record(2);
  huge.length = 1ull << 63;
  auto r = s.cat.write_verification(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_EQ(r.error().detail,
            "write blob verification: length 9223372036854775808 does not fit a signed 64-bit SQLite integer");
  EXPECT_FALSE(trust->get(digest(2)));
}

TEST(VerificationRows, ColumnParsing) {
  struct Case {
    const char* dev;
    const char* ino;
    bool ok;
    const char* refusal;
  };
  // 2^64 - 1 is the largest value that parses and 2^64 the first that does not. Where both columns
  // are bad, as in `x` and `-1`, the refusal names dev, so dev is judged first. A lone plus sign
  // and a trailing blank are refused too.
  for (const Case& c : {Case{"+7", "8", true, ""}, Case{"7", "18446744073709551615", true, ""},
                        Case{"7", "-1", false, "invalid verification ino"},
                        Case{"7", "18446744073709551616", false, "invalid verification ino"},
                        Case{"x", "-1", false, "invalid verification dev"}, Case{"", "1", false, "invalid verification dev"},
                        Case{"+", "1", false, "invalid verification dev"}, Case{"7", "1 ", false, "invalid verification ino"}}) {
    auto r = vrecord(VerificationRow{digest(1), 1, c.dev, c.ino, 2, 3});
    EXPECT_EQ(r.has_value(), c.ok) << c.dev << " " << c.ino;
    if (!r) {
      EXPECT_EQ(r.error().code, Code::IO_FAILED);
      EXPECT_EQ(r.error().detail, c.refusal);
    }
  }
  EXPECT_EQ(vrecord(VerificationRow{digest(1), 1, "+7", "8", 2, 3})->device, 7u);
}

TEST(Trust, RowsAreReadByKeyOnceAndThenServedFromMemory) {
  Store s;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.cat.write_verification(record(i)));
  // This has to come after the writes: a Trust held during them would have remembered all 50
  // records, and the last loop could not show that rows 25 to 49 were never read.
  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(trust->get(digest(i)), record(i)) << i;
  // With the table emptied behind its back, every row asked for before
  // still answers from memory; the others were never read, and opening did
  // not read them either.
  cli_ok(s.db, "DELETE FROM morvelin_verified_blobs;");
  for (int i = 0; i < 25; ++i) EXPECT_EQ(trust->get(digest(i)), record(i)) << i;
  for (int i = 25; i < 50; ++i) EXPECT_FALSE(trust->get(digest(i))) << i;
}

TEST(Trust, MissesQueryEveryTimeAndRowsOfOthersAreFound) {
  Store s;
  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate());
  // A miss must not be remembered, or the row inserted below by another process would stay unseen.
  EXPECT_FALSE(trust->get(digest(5)));
  EXPECT_FALSE(trust->get(digest(5)));
  // Another process writes the row: the next miss finds it ...
  cli_ok(s.db, "INSERT INTO morvelin_verified_blobs VALUES('" + digest(5) + "',50,'7','1005',1700000000,5);");
  EXPECT_EQ(trust->get(digest(5)), record(5));
  // ... and from then on it is served from memory.
  cli_ok(s.db, "DELETE FROM morvelin_verified_blobs;");
  EXPECT_EQ(trust->get(digest(5)), record(5));
  // A row that does not parse reads as no record, never as a failure.
  cli_ok(s.db, "INSERT INTO morvelin_verified_blobs VALUES('" + digest(6) + "',1,'7','-1',1,1);");
  EXPECT_FALSE(trust->get(digest(6)));
}

TEST(Trust, ABadRowReadsAsNoRecordAndSparesTheOthers) {
  Store s;
  ASSERT_TRUE(s.cat.write_verification(record(1)));
  cli_ok(s.db, "INSERT INTO morvelin_verified_blobs VALUES('" + digest(2) + "',1,'7','18446744073709551616',1,1);");
  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate()) << "opening reads no row, so a bad one cannot fail it";
  EXPECT_FALSE(trust->get(digest(2)));
  EXPECT_EQ(trust->get(digest(1)), record(1));
  cli_ok(s.db, "DELETE FROM morvelin_verified_blobs;");
  EXPECT_EQ(trust->get(digest(1)), record(1));
}

TEST(Trust, ReplacedCatalogIsReopenedAndOldRecordsStay) {
  Store s;
  ASSERT_TRUE(s.cat.write_verification(record(1)));
  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate());
  EXPECT_EQ(trust->get(digest(1)), record(1));

  // A rebuild puts a new file (new inode) in place with other rows.
  mvtest::Scratch other;
  ASSERT_TRUE(Catalog::initialize(other.path()));
  ASSERT_TRUE(Catalog::at(other.path()).write_verification(record(2)));
  ASSERT_TRUE(Catalog::at(other.path()).write_verification(record(3)));
  // Only the main file is moved, so the rows of `other` must already be in it and not in its log.
  // The -wal and -shm left at the old place belong to the replaced database and must not be paired
  // with the new one.
  fs::rename(other / "morvelin.sqlite", s.db);
  fs::remove(s.db.string() + "-wal");
  fs::remove(s.db.string() + "-shm");

  // A miss reopens the new file and reads its row by key ...
  EXPECT_EQ(trust->get(digest(2)), record(2));
  EXPECT_EQ(trust->get(digest(3)), record(3));
  cli_ok(s.db, "DELETE FROM morvelin_verified_blobs;");
  EXPECT_EQ(trust->get(digest(3)), record(3));
  // ... while what was remembered before stays.
  EXPECT_EQ(trust->get(digest(1)), record(1));
}

TEST(Trust, CatalogGoneMeansNoRecordAndNoNewFile) {
  Store s;
  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate());
  fs::remove(s.db);
  // get reports a missing catalog as an ordinary miss, while validate returns an error, so a
  // caller that must tell the two apart has to ask validate.
  EXPECT_FALSE(trust->get(digest(9)));
  EXPECT_EQ(trust->validate().error().code, Code::DURABILITY_UNPROVEN);
  EXPECT_FALSE(fs::exists(s.db)) << "reading never creates a catalog";
}

TEST(Trust, SharedPerCatalogPathAndDroppedWithItsHolders) {
  Store s;
  auto a = Trust::of(s.root.path());
  auto b = Trust::of(s.root.path());
  EXPECT_EQ(a, b);
  a->remember(record(4));
  EXPECT_EQ(b->get(digest(4)), record(4));
  EXPECT_EQ(Trust::live(s.db), a);

  // Another spelling of the same root is another key.
  auto rel = fs::relative(s.root.path(), fs::current_path());
  auto c = Trust::of(rel);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->path(), rel / "morvelin.sqlite");

  // `c` is still held, but under its relative spelling, so it does not keep the entry for s.db
  // alive; that ends with the last holder of the same key.
  a.reset();
  b.reset();
  EXPECT_EQ(Trust::live(s.db), nullptr);
  auto again = Trust::of(s.root.path());
  EXPECT_FALSE(again->get(digest(4))) << "a new Trust starts empty and the row was never written";
}

TEST(Trust, CatalogWritesAndDeletesReachTheLiveTrust) {
  Store s;
  auto trust = Trust::of(s.root.path());
  ASSERT_TRUE(trust->validate());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.cat.write_verification(record(i)));
  // Remembered without a catalog query: visible even after the rows go.
  cli_ok(s.db, "CREATE TABLE saved AS SELECT * FROM morvelin_verified_blobs; DELETE FROM morvelin_verified_blobs;");
  EXPECT_EQ(trust->get(digest(3)), record(3));
  cli_ok(s.db, "INSERT INTO morvelin_verified_blobs SELECT * FROM saved;");

  // The predicate says which rows to keep. The last digit decides: `1` is character 49, odd, so
  // its row goes, while `2` is 50 and stays. Of 0 to 5, rows 1, 3 and 5 are deleted.
  auto pruned = s.cat.prune_verifications([](std::string_view sha) { return sha.back() % 2 == 0; });
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 3u);
  EXPECT_EQ(mvtest::sqlite3_cli(s.db, "SELECT count(*) FROM morvelin_verified_blobs;").out, "3\n");
  EXPECT_FALSE(trust->get(digest(1)));
  EXPECT_EQ(trust->get(digest(2)), record(2));

  ASSERT_TRUE(s.cat.drop_verification(digest(2)));
  EXPECT_FALSE(trust->get(digest(2)));
  EXPECT_EQ(mvtest::sqlite3_cli(s.db, "SELECT count(*) FROM morvelin_verified_blobs;").out, "2\n");

  // A delete that fails is still forgotten in memory, and is refused.
  cli_ok(s.db, "DROP TABLE morvelin_verified_blobs;");
  // Makes sure memory holds the record, so that finding none after the failed drop shows it was
  // forgotten; a query on the missing table cannot bring it back.
  trust->remember(record(4));
  EXPECT_EQ(s.cat.drop_verification(digest(4)).error().code, Code::IO_FAILED);
  EXPECT_FALSE(trust->get(digest(4)));
  EXPECT_EQ(s.cat.prune_verifications([](std::string_view) { return false; }).error().code, Code::IO_FAILED);
}

TEST(Trust, BorrowedConnectionIsTheKeptOne) {
  Store s;
  auto trust = Trust::of(s.root.path());
  // No validate is needed first: with_connection works on a Trust just made. It returns the
  // callback's own result, so the refusal below keeps the step name given to exec.
  ASSERT_TRUE(trust->with_connection([](Connection& conn) {
    return conn.exec("CREATE TABLE IF NOT EXISTS later_rows (x INTEGER) STRICT", "upgrade");
  }));
  EXPECT_EQ(mvtest::sqlite3_cli(s.db, "SELECT count(*) FROM later_rows;").out, "0\n");
  auto r = trust->with_connection([](Connection& conn) { return conn.exec("SELEC nonsense", "broken step"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail.rfind("broken step: ", 0), 0u);
}

// The cache must never vouch for a blob whose file is no longer the one
// that was verified: whatever changed in its identity, the record and the
// file disagree.
TEST(Trust, NeverVouchesForAFileWhoseIdentityChanged) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    Store s;
    mvtest::Scratch files(base);
    auto blob = files / "blob";
    const std::string id(64, 'c');
    auto write_file = [](const fs::path& p, const std::string& bytes) {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    };
    auto lstat_of = [](const fs::path& p) {
      struct stat st{};
      EXPECT_EQ(::lstat(p.c_str(), &st), 0);
      return st;
    };
    auto set_mtime = [](const fs::path& p, timespec t) {
      timespec times[2] = {{0, UTIME_OMIT}, t};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };

    write_file(blob, "verified bytes");
    const auto verified = lstat_of(blob);
    ASSERT_TRUE(s.cat.write_verification(VRecord::of(id, verified)));
    auto trust = Trust::of(s.root.path());
    ASSERT_TRUE(trust->validate());
    auto rec = trust->get(id);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->disagreement(id, lstat_of(blob))) << "the unchanged file is trusted";

    struct Change {
      const char* what;
      std::function<void()> apply;
      const char* sentence_start;
    };
    // Appending changes the time as well as the size, yet the sentence starts with the size, so
    // size is compared before time. The replacement must stay last: its rename gives the path
    // another inode, which the reset at the top of the loop cannot undo.
    const Change changes[] = {
        {"appended", [&] { std::ofstream(blob, std::ios::app) << "x"; }, "size "},
        {"touched", [&] { set_mtime(blob, {verified.st_mtim.tv_sec + 1, verified.st_mtim.tv_nsec}); }, "change token "},
        {"replaced by a copy with the same size and time",
         [&] {
           write_file(files / "copy", "verified bytes");
           set_mtime(files / "copy", verified.st_mtim);
           fs::rename(files / "copy", blob);
         },
         "file inode "},
    };
    for (const auto& c : changes) {
      write_file(blob, "verified bytes");
      set_mtime(blob, verified.st_mtim);
      c.apply();
      auto now = lstat_of(blob);
      // get does not look at the blob, so it still returns the record after the change. A caller
      // must compare it with a fresh lstat before relying on it.
      auto fresh = trust->get(id);
      ASSERT_TRUE(fresh);
      auto why = fresh->disagreement(id, now);
      ASSERT_TRUE(why) << base << ": " << c.what;
      EXPECT_EQ(why->rfind(c.sentence_start, 0), 0u) << base << ": " << c.what << ": " << *why;
    }
    // A file on another filesystem is another device.
    mvtest::Scratch across(std::string(base) == "/tmp" ? "/dev/shm" : "/tmp");
    // Holds only where /tmp and /dev/shm are separate filesystems. The size is the same and the
    // time is not, so the device is compared before the time.
    write_file(across / "blob", "verified bytes");
    EXPECT_EQ(trust->get(id)->disagreement(id, lstat_of(across / "blob")).value_or("").rfind("file device ", 0), 0u);
  }
}

TEST(Trust, ConcurrentGetAndRemember) {
  Store s;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.cat.write_verification(record(i)));
  auto trust = Trust::of(s.root.path());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 120; ++i) {
          // Records 100 to 119 have no row, so until some thread remembers one a miss is right,
          // and only a wrong record counts as an error. Each is remembered by two of the six
          // threads: 100 by threads 2 and 5.
          if (i >= 100 && (i + t) % 3 == 0) trust->remember(record(i));
          auto got = trust->get(digest(i));
          if (i < 100 && got != record(i)) ++wrong;
          if (i >= 100 && got && *got != record(i)) ++wrong;
          // Forgets keys from 200 up, which no thread asks for, so removals run beside the reads
          // without taking away a record the checks expect.
          if ((i + round) % 17 == 0) trust->forget(digest(200 + i));
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace morvelin_core::catalog
