/*
 * Exercises the catalog's operation registry and its holds against a real SQLite database in a
 * scratch directory. Beginning or resuming an operation yields a guard, which ties a row in
 * morvelin_operations to a writer marker file under tmp/writers. The tests check both sides,
 * reading rows through separate connections and listing the marker files. Whether an operation can
 * be resumed or abandoned depends on its writer being alive, so some tests run the owner in a
 * child process and kill it. Completing or abandoning an operation must also clear its rows in
 * morvelin_holds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::catalog {
namespace {

namespace fs = std::filesystem;
using err::Code;

// The member order matters: catalog is initialized from root.path(), so root must be declared
// first. It is also destroyed last, after the catalog that lives inside it.
struct ScratchCatalog {
  mvtest::Scratch root;
  Catalog catalog = Catalog::initialize(root.path()).value();

  // Every row of `sql`, its columns joined with "|".
  std::vector<std::string> rows(const char* sql) const {
    // A fresh connection for each query sees only what the catalog has committed, not state
    // pending on some other connection.
    auto conn = connect(catalog.path()).value();
    auto stmt = conn.prepare(sql, "test query").value();
    std::vector<std::string> out;
    while (stmt.step() == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c) {
        if (c != 0) row += "|";
        row += std::string(stmt.column_text(c));
      }
      out.push_back(row);
    }
    return out;
  }
  void exec(const char* sql) const {
    auto conn = connect(catalog.path()).value();
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on with its next statement.
    ASSERT_TRUE(conn.exec(sql, "test exec"));
  }
  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    // The iterator throws if tmp/writers does not exist, so this relies on the directory being
    // there even before any operation has begun. Other files in it are skipped.
    for (const auto& e : fs::directory_iterator(root / "tmp/writers"))
      if (e.path().extension() == ".writer") out.push_back(e.path().string());
    // Directory iteration has no defined order, so sorting makes the result comparable with an
    // expected list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A child that begins (or resumes) operation `id` and keeps its
// registration until it is killed.
struct OwnerChild {
  OwnerChild(const Catalog& catalog, const char* id, const char* org, bool resume)
      : child([&catalog, id, org, resume](mvtest::Child& self) {
          auto g = resume ? catalog.resume_operation(id, org, "ingest") : catalog.begin_operation(id, org, "ingest");
          // Exits before ready(), so a child that failed to get the operation never reports itself
          // as its owner.
          if (!g) ::_exit(2);
          self.ready();
          // The guard g is a local of this lambda, so the registration lasts only while the child
          // stays inside command().
          self.command();
        }) {}
  mvtest::Child child;
};

TEST(CatalogOperations, BeginRecordsTheMarkerAndRefusesADuplicate) {
  ScratchCatalog s;
  auto guard = s.catalog.begin_operation("sess", "acme", "ingest");
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_EQ(s.rows("SELECT id,org,name,writer_marker FROM morvelin_operations"),
            std::vector<std::string>{"sess|acme|ingest|" + guard->marker().string()});
  EXPECT_EQ(marker_is_live(guard->marker()), true);

  // The first guard is still in scope here. The clash is caught by the table's uniqueness
  // constraint, so it surfaces as IO_FAILED and not as STORE_BUSY, which a resume would give.
  auto again = s.catalog.begin_operation("sess", "acme", "ingest");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::IO_FAILED);
  EXPECT_TRUE(again.error().detail.starts_with("begin operation: UNIQUE constraint failed")) << again.error().detail;
  // The refused registration took its marker with it.
  EXPECT_EQ(s.markers(), std::vector<std::string>{guard->marker().string()});
}

TEST(CatalogOperations, ResumeClaimsOnlyAnOrphanedRowOfTheSameRepository) {
  ScratchCatalog s;
  std::string dead_marker;
  {
    OwnerChild owner(s.catalog, "sess", "acme", false);
    ASSERT_TRUE(owner.child.wait_ready());
    auto busy = s.catalog.resume_operation("sess", "acme", "ingest");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "STORE_BUSY: operation already has a live writer" + mvtest::held_by(owner.child.pid()));
    // The writer is still alive here, yet the answer is a conflict and not busy: a mismatched
    // repository takes precedence over liveness.
    auto conflict = s.catalog.resume_operation("sess", "other", "ingest");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(),
              "TRANSACTION_CONFLICT: same operation id was opened for a different repository");
    ASSERT_EQ(s.markers().size(), 1u) << "refused resumes leave no registration behind";
    // Taken while the child is the sole registrant, so the single entry is certain to be its
    // marker.
    dead_marker = s.markers()[0];
    // A killed process runs no destructors, so the marker file stays behind and the row still
    // names it. That is the orphaned state the rest of the test needs.
    owner.child.kill();
  }
  // Another repository is refused even with the writer dead, and the dead
  // marker is left for whoever may claim the row.
  EXPECT_EQ(s.catalog.resume_operation("sess", "acme", "other").error().code, Code::TRANSACTION_CONFLICT);
  EXPECT_TRUE(fs::exists(dead_marker));

  auto claimed = s.catalog.resume_operation("sess", "acme", "ingest");
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_FALSE(fs::exists(dead_marker));
  EXPECT_EQ(s.rows("SELECT writer_marker FROM morvelin_operations WHERE id='sess'"),
            std::vector<std::string>{claimed->marker().string()});
  // One process, two registrations: the first still owns the operation.
  EXPECT_EQ(s.catalog.resume_operation("sess", "acme", "ingest").error().code, Code::STORE_BUSY);
}

TEST(CatalogOperations, ResumeOfAnAbsentRowRecreatesOnlyWhenAsked) {
  ScratchCatalog s;
  // The final argument decides what an absent row means: false refuses and writes nothing, while
  // resume_operation below creates the row anew.
  auto refused = Catalog::resume_operation_inner(s.catalog.path(), "gone", "acme", "ingest", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ROOT_ABSENT: predecessor operation is no longer retained");
  EXPECT_TRUE(s.rows("SELECT id FROM morvelin_operations").empty());
  EXPECT_TRUE(s.markers().empty());

  auto recreated = s.catalog.resume_operation("gone", "acme", "ingest");
  ASSERT_TRUE(recreated) << recreated.error().text();
  EXPECT_EQ(s.rows("SELECT id,org,name,writer_marker FROM morvelin_operations"),
            std::vector<std::string>{"gone|acme|ingest|" + recreated->marker().string()});
}

TEST(CatalogOperations, ResumeNeverRemovesAFileOutsideTheWriterMarkers) {
  ScratchCatalog s;
  mvtest::Scratch elsewhere;
  const fs::path victim = elsewhere / "victim.writer";
  std::ofstream(victim) << "keep";
  const fs::path stray = s.root / "tmp" / "precious";
  fs::create_directories(stray.parent_path());
  std::ofstream(stray) << "keep";
  // The two paths fail in different ways: victim has the .writer extension but lies outside the
  // store, while stray is inside the store's tmp but not in tmp/writers. Claiming the row must
  // spare both.
  for (const fs::path& recorded : {victim, stray}) {
    // Clears the row left by the previous round, since the id 'op' is reused and must be unique.
    s.exec("DELETE FROM morvelin_operations");
    auto conn = connect(s.catalog.path()).value();
    auto stmt = conn.prepare("INSERT INTO morvelin_operations VALUES ('op','acme','ingest',?1)", "t").value();
    ASSERT_EQ(stmt.bind(1, std::string_view(recorded.native())), SQLITE_OK);
    // Outside an explicit transaction, SQLite commits the insert once the step returns
    // SQLITE_DONE, so the resume below can see the row on its own connection.
    ASSERT_EQ(stmt.step(), SQLITE_DONE);
    auto claimed = s.catalog.resume_operation("op", "acme", "ingest");
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_TRUE(fs::exists(recorded)) << recorded;
  }
}

TEST(CatalogOperations, CompleteDeletesHoldsAndThenFindsNothing) {
  ScratchCatalog s;
  auto guard = s.catalog.begin_operation("op", "acme", "ingest").value();
  s.exec("INSERT INTO morvelin_holds VALUES ('op','blobs/aa/bb/x',3),('op','manifests/aa/bb/y.json',4)");
  // Completion trusts its caller: the owner is alive and that is fine.
  ASSERT_TRUE(s.catalog.complete_operation("op"));
  EXPECT_TRUE(s.rows("SELECT * FROM morvelin_operations").empty());
  EXPECT_TRUE(s.rows("SELECT * FROM morvelin_holds").empty());
  // Completing twice is an error, unlike abandoning, which succeeds for an operation that does not
  // exist.
  auto again = s.catalog.complete_operation("op");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "TRANSACTION_CLOSED: operation is not open");
}

TEST(CatalogOperations, AbandonOnlyWithRevokedGrantsAndADeadWriter) {
  ScratchCatalog s;
  EXPECT_TRUE(s.catalog.abandon("never", true)) << "an absent operation is already abandoned";
  {
    OwnerChild owner(s.catalog, "op", "acme", false);
    ASSERT_TRUE(owner.child.wait_ready());
    s.exec("INSERT INTO morvelin_holds VALUES ('op','blobs/aa/bb/x',3)");
    // Both obstacles are present, a live writer and unrevoked grants, and the grants are reported
    // first.
    auto no_grants = s.catalog.abandon("op", false);
    ASSERT_FALSE(no_grants);
    EXPECT_EQ(no_grants.error().text(), "STORE_BUSY: abandon requires revoked grants");
    auto live = s.catalog.abandon("op", true);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().text(), "STORE_BUSY: operation writer is still live");
    // Refused attempts must leave the holds as they were.
    EXPECT_EQ(s.rows("SELECT count(*) FROM morvelin_holds"), std::vector<std::string>{"1"});
    owner.child.kill();
  }
  ASSERT_TRUE(s.catalog.abandon("op", true));
  EXPECT_TRUE(s.rows("SELECT * FROM morvelin_operations").empty());
  EXPECT_TRUE(s.rows("SELECT * FROM morvelin_holds").empty());

  // A writer that released its registration normally is gone as well.
  { auto guard = s.catalog.begin_operation("op2", "acme", "ingest").value(); }
  EXPECT_TRUE(s.catalog.abandon("op2", true));
}

TEST(CatalogOperations, ACatalogWithoutParentOrWithANonUtf8RootIsRefused) {
  // A bare file name has an empty parent path, so there is no store directory in which to place a
  // marker.
  auto bare = Catalog::resume_operation_inner("morvelin.sqlite", "op", "acme", "ingest", true);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "IO_FAILED: catalog has no store parent");

  mvtest::Scratch scratch;
  // The byte 0xff never occurs in valid UTF-8, though a Linux file name may contain it.
  const fs::path root = scratch / std::string("r\xff");
  fs::create_directories(root);
  // Initialization accepts such a root; the refusal comes only when an operation is registered.
  auto catalog = Catalog::initialize(root).value();
  auto begun = catalog.begin_operation("op", "acme", "ingest");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().code, Code::STORE_ERA);
  auto resumed = catalog.resume_operation("op", "acme", "ingest");
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().code, Code::STORE_ERA);
  for (const auto& e : fs::directory_iterator(root / "tmp/writers"))
    EXPECT_NE(e.path().extension(), ".writer") << "a refused registration leaves no marker";
}

// Exact holds on a connection of their own: once per key and length.
TEST(CatalogHold, OneRowPerKeyAtOneLength) {
  ScratchCatalog s;
  auto guard = s.catalog.begin_operation("sess", "acme", "ingest");
  ASSERT_TRUE(guard) << guard.error().text();
  const std::string hex(64, 'a');
  // The two directory levels repeat the first four digits of the digest: 64 times 'a' gives aa/aa.
  const std::string key = "blobs/aa/aa/" + hex;
  ASSERT_TRUE(s.catalog.hold("sess", key, 5));
  // Repeating a hold with the same key and length succeeds without adding a second row.
  ASSERT_TRUE(s.catalog.hold("sess", key, 5));
  EXPECT_EQ(s.rows("SELECT operation_id, key, length FROM morvelin_holds"),
            std::vector<std::string>{"sess|" + key + "|5"});
  auto other = s.catalog.hold("sess", key, 6);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(other.error().detail, "the operation already holds this key at another length");
  auto staged = s.catalog.hold("sess", "staging/aa/aa/" + hex, 5);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().detail, "hold key must be a blob or manifest key");
  // The digest starts with aaaa but the directories say ab/aa, so the key contradicts itself and
  // is refused.
  auto fanout = s.catalog.hold("sess", "manifests/ab/aa/" + hex + ".json", 5);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().code, Code::PATH_DIGEST_MISMATCH);
  // No operation named 'nobody' was begun, so even a well-formed key cannot be held for it.
  EXPECT_FALSE(s.catalog.hold("nobody", key, 5));
}

}  // namespace
}  // namespace morvelin_core::catalog
