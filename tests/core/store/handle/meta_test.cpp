/*
 * Exercises the life of a store hold. Acquiring one puts a locked marker file in the lease
 * directory and then takes a share of the recovery lock; releasing it gives up both, and the
 * reaper removes markers left by holds that ended without a release. The tests look at this from
 * outside: directory listings show the markers, an attempt at the rebuild lock shows whether a
 * hold still blocks maintenance, and captured stderr shows what a dropped hold reports. The first
 * test covers the catalog upgrade done on opening, including its rollback.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/store/handle/marker_file.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::meta {
namespace {

namespace fs = std::filesystem;
using err::Code;
using namespace std::chrono_literals;

// The `leases` initialiser reads `store`, which works because the base class is constructed before
// this struct's own members.
struct MetaFixture : mvtest::FreshStoreWithMeta {
  const fs::path leases = store->root() / "tmp/leases";

  std::vector<std::string> lease_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(leases)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to let tests compare whole
    // vectors.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Takes the id and kind from the hold itself, so it has to be called while the hold still owns
// them, before any move or release.
std::string degraded(const Hold& h) {
  return fmt::format("DEGRADED lease-dropped-unreleased hold={} kind={} — row retained until owner-death reap\n",
                     h.id(), h.kind());
}

// Opens its own connection, so it sees only what has been committed. Ordering by `cid` gives the
// columns in table order, and a table that does not exist gives an empty vector rather than an
// error.
std::vector<std::string> columns(const fs::path& catalog, const char* table) {
  auto conn = catalog::connect(catalog).value();
  auto stmt = conn.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table), "t").value();
  std::vector<std::string> out;
  while (stmt.step() == SQLITE_ROW) out.emplace_back(stmt.column_text(0));
  return out;
}

TEST(Meta, OpenUpgradesTheDerivedRowsOnceAndMakesTheMarkerDirectories) {
  MetaFixture f;
  EXPECT_EQ(f.meta->catalog_path(), f.store->root() / "morvelin.sqlite");
  EXPECT_EQ(f.meta->lease_dir(), f.leases);
  EXPECT_EQ(f.meta->recovery_lock(), f.store->root() / "tmp/writers/recovery.lock");
  EXPECT_TRUE(fs::is_directory(f.store->root() / "tmp/writers"));
  EXPECT_EQ(columns(f.meta->catalog_path(), "morvelin_derived_transactions"),
            (std::vector<std::string>{"id", "bytes", "open_session"}));
  EXPECT_EQ(columns(f.meta->catalog_path(), "morvelin_derived_parts"),
            (std::vector<std::string>{"id", "component", "key", "role", "part"}));
  // The second opening finds both and changes nothing.
  auto again = Meta::open(*f.store);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(columns(f.meta->catalog_path(), "morvelin_derived_transactions").size(), 3u);

  // A new store has both from the start: no read ever writes its catalog.
  mvtest::Scratch other;
  // Only `init` runs here, without `Meta::open`, so the columns found below must come from store
  // creation and not from the upgrade.
  auto plain = store::Store::init(other / "store").value();
  const fs::path catalog = plain.root() / "morvelin.sqlite";
  EXPECT_EQ(columns(catalog, "morvelin_derived_transactions").size(), 3u);
  EXPECT_EQ(columns(catalog, "morvelin_derived_parts").size(), 5u);

  // The upgrade is one transaction: a failed step leaves no column behind
  // (in a catalog from before the upgrade).
  auto conn = catalog::connect(catalog).value();
  // Rebuilds the old layout and then blocks the upgrade: SQLite keeps tables and indexes in one
  // namespace, so an index called `morvelin_derived_parts` makes creating the table of that name
  // fail.
  ASSERT_TRUE(conn.exec("DROP TABLE morvelin_derived_parts; "
                        "ALTER TABLE morvelin_derived_transactions DROP COLUMN open_session; "
                        "CREATE INDEX morvelin_derived_parts ON morvelin_holds(length)",
                        "t"));
  auto r = Meta::ensure_part_rows(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("create derived parts: ")) << r.error().text();
  // Both checks are needed. `columns()` reads through another connection, so a transaction left
  // open here would hide an added column from it just as a rollback does.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(columns(catalog, "morvelin_derived_transactions"), (std::vector<std::string>{"id", "bytes"}));
  // The blocking index is still in place, so the same failure has to come out through the public
  // entry point.
  auto refused = Meta::open(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::IO_FAILED);
}

TEST(Meta, HoldIdsMarkersAndLocks) {
  MetaFixture f;
  auto a = f.meta->acquire_hold("read");
  auto b = f.meta->acquire_hold("read");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id()) << "stamps never repeat within the process";
  EXPECT_TRUE(a->id().starts_with(fmt::format("read-{}-", ::getpid()))) << a->id();
  EXPECT_EQ(a->kind(), "read");
  EXPECT_EQ(a->marker(), f.leases / (a->id() + ".lease"));
  // `lease_names()` is sorted while the stamps' text order is not assumed, so min and max put the
  // two expected names in order.
  EXPECT_EQ(f.lease_names(), (std::vector<std::string>{std::min(a->id(), b->id()) + ".lease",
                                                       std::max(a->id(), b->id()) + ".lease"}));
  EXPECT_EQ(catalog::marker_is_live(a->marker()), true);
  EXPECT_TRUE(a->still_registered());

  // The shared recovery lock keeps maintenance out, naming the holders.
  auto busy = catalog::WriterGuard::lock_rebuild(f.store->root());
  ASSERT_FALSE(busy);
  // The whole text is compared, so two holds of one process must appear as a single holder entry.
  EXPECT_EQ(busy.error().text(), fmt::format("STORE_BUSY: the store is held by read lease pid {} (morvelin_tests) of uid {}", ::getpid(), ::geteuid()));

  ASSERT_TRUE(std::move(*a).release());
  ASSERT_TRUE(std::move(*b).release());
  EXPECT_TRUE(f.lease_names().empty());
  // The guard is a temporary that ends with this statement, so the probe does not keep the lock.
  EXPECT_TRUE(catalog::WriterGuard::lock_rebuild(f.store->root()));
}

TEST(Meta, KindGrammar) {
  MetaFixture f;
  // The expected texts also fix which check speaks first: an empty kind is refused for its length,
  // not as a bad segment, while "." and ".." get past length and character set and fail only as
  // path segments.
  struct Case {
    std::string kind;
    std::string text;
  } cases[] = {
      {std::string(129, 'k'), "KEY_GRAMMAR: lease kind: name length 129 out of bounds"},
      {"", "KEY_GRAMMAR: lease kind: name length 0 out of bounds"},
      {"two words", "KEY_GRAMMAR: lease kind: \"two words\" leaves the ASCII name grammar"},
      {"derived/writer", "KEY_GRAMMAR: lease kind: \"derived/writer\" is not a single path segment"},
      {".", "KEY_GRAMMAR: lease kind: \".\" is not a single path segment"},
      {"..", "KEY_GRAMMAR: lease kind: \"..\" is not a single path segment"},
  };
  for (const Case& c : cases) {
    auto r = f.meta->acquire_hold(c.kind);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(f.lease_names().empty());
  // 128 is the longest kind accepted; the first case above, at 129, is one over.
  auto longest = f.meta->acquire_hold(std::string(128, 'k'));
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_TRUE(std::move(*longest).release());
}

TEST(Meta, DroppedAndRevokedHoldsSayDegraded) {
  MetaFixture f;
  std::string id;
  {
    // `h` outlives the inner block that drops `moved`, so the two captures separate the destructor
    // of the real owner from that of the moved-from hold.
    auto h = f.meta->acquire_hold("read").value();
    id = h.id();
    ::testing::internal::CaptureStderr();
    { auto moved = std::move(h); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("DEGRADED lease-dropped-unreleased hold={} kind=read — row retained until owner-death reap\n", id));
    ::testing::internal::CaptureStderr();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a moved-from hold is silent";
  EXPECT_EQ(f.lease_names(), std::vector<std::string>{id + ".lease"}) << "left for the reaper";
  // The reaper works within the same process too: the drop gave up the marker's lock, and that
  // lock, not the life of the pid in the name, decides. The id comes back without ".lease".
  EXPECT_EQ(f.meta->reap_holds().value(), std::vector<std::string>{id});
  EXPECT_TRUE(f.lease_names().empty());

  auto revoked = f.meta->acquire_hold("derived-writer").value();
  ASSERT_EQ(::unlink(revoked.marker().c_str()), 0);
  auto test = revoked.still_registered();
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().text(), fmt::format("LEASE_REVOKED: lease \"{}\" is absent", revoked.id()));
  // Built now because `release()` consumes the hold.
  const std::string line = degraded(revoked);
  ::testing::internal::CaptureStderr();
  auto released = std::move(revoked).release();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().code, Code::LEASE_REVOKED);
  EXPECT_TRUE(catalog::WriterGuard::lock_rebuild(f.store->root())) << "a failed release still ends the hold";
}

TEST(Meta, AHoldInAChildIsLiveUntilTheChildIsKilled) {
  MetaFixture f;
  mvtest::Child holder([&](mvtest::Child& self) {
    auto h = f.meta->acquire_hold("derived-writer");
    if (!h) ::_exit(2);
    self.ready();
    self.command();
  });
  ASSERT_TRUE(holder.wait_ready());
  auto names = f.lease_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(fmt::format("derived-writer-{}-", holder.pid())));
  // Looking at a marker must not disturb its owner's lock, so several passes in a row have to find
  // nothing.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.meta->reap_holds().value().empty());
  EXPECT_EQ(f.lease_names(), names);
  EXPECT_EQ(catalog::WriterGuard::lock_rebuild(f.store->root()).error().detail,
            fmt::format("the store is held by derived-writer lease pid {} (morvelin_tests) of uid {}", holder.pid(),
                        ::geteuid()));
  holder.kill();
  // The 6 is the length of ".lease": the reaper reports ids, not file names.
  EXPECT_EQ(f.meta->reap_holds().value(), std::vector<std::string>{names[0].substr(0, names[0].size() - 6)});
  EXPECT_TRUE(f.lease_names().empty());
}

TEST(Meta, ReapTakesEveryUnlockedRegularFileAndNothingElse) {
  MetaFixture f;
  EXPECT_TRUE(f.meta->reap_holds().value().empty());
  std::ofstream(f.leases / "stray.txt").close();
  std::ofstream(f.leases / "bare").close();
  // A regular, unlocked file that stays all the same, because byte 0xff makes its name invalid
  // UTF-8. The escape ends at the dot; a hex digit straight after it would be read as part of the
  // escape.
  std::ofstream(f.leases / std::string("bad\xff.lease")).close();
  fs::create_directory(f.leases / "sub.lease");
  mvtest::Scratch elsewhere;
  std::ofstream(elsewhere / "target").close();
  fs::create_symlink(elsewhere / "target", f.leases / "link.lease");
  auto reaped = f.meta->reap_holds();
  ASSERT_TRUE(reaped) << reaped.error().text();
  std::sort(reaped->begin(), reaped->end());
  // An id is the file name without its last extension, whatever that is: "stray.txt" gives "stray"
  // and "bare" stays as it is.
  EXPECT_EQ(*reaped, (std::vector<std::string>{"bare", "stray"}));
  EXPECT_EQ(f.lease_names(), (std::vector<std::string>{std::string("bad\xff.lease"), "link.lease", "sub.lease"}));
  EXPECT_TRUE(fs::exists(elsewhere / "target"));

  // A missing directory is an error, unlike the empty one at the start of the test, which gives an
  // empty list.
  fs::remove_all(f.leases);
  auto gone = f.meta->reap_holds();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().detail.starts_with("read lease markers: ")) << gone.error().text();
}

// A reaper running beside acquisitions must never remove a marker being
// born: every marker appears already locked.
class MetaBirth : public ::testing::TestWithParam<bool> {};

TEST_P(MetaBirth, ReaperNeverTakesAHoldBeingBorn) {
  // Declared before the fixture so that the forced route covers the fixture's whole life, teardown
  // included.
  std::optional<marker_file::testing::NoUnnamedFiles> pending_route;
  if (GetParam()) pending_route.emplace();
  MetaFixture f;
  std::atomic<bool> done{false};
  std::atomic<int> reaped{0};
  std::thread reaper([&] {
    // A pending file caught before its lock may go (its writer starts over
    // under a new name); a published marker never may.
    while (!done.load()) {
      auto ids = f.meta->reap_holds();
      if (!ids) {
        // A failed pass counts as well, so a reaper that only returned errors could not let the
        // test pass.
        ++reaped;
        continue;
      }
      for (const std::string& id : *ids) reaped += id.starts_with(".") ? 0 : 1;
    }
  });
  std::vector<Hold> holds;
  for (int i = 0; i < 300; ++i) {
    auto h = f.meta->acquire_hold("read");
    ASSERT_TRUE(h) << h.error().text();
    holds.push_back(std::move(*h));
  }
  // Must come before the join, since the reaper loops until it sees the flag.
  done = true;
  reaper.join();
  EXPECT_EQ(reaped.load(), 0);
  for (const Hold& h : holds) EXPECT_TRUE(h.still_registered()) << h.id();
  for (Hold& h : holds) EXPECT_TRUE(std::move(h).release());
  EXPECT_TRUE(f.lease_names().empty());
}

// The parameter becomes the end of the test name, so `true` runs as
// "Routes/MetaBirth.ReaperNeverTakesAHoldBeingBorn/PendingName".
INSTANTIATE_TEST_SUITE_P(Routes, MetaBirth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PendingName" : "UnnamedFile"; });

TEST(Meta, AcquisitionWaitsForMaintenanceWithItsMarkerAlreadyLocked) {
  MetaFixture f;
  auto rebuild = catalog::WriterGuard::lock_rebuild(f.store->root());
  ASSERT_TRUE(rebuild);
  auto waiting = std::async(std::launch::async, [&] { return f.meta->acquire_hold("read"); });
  // A timeout means the call is blocked; a refusal would have made the future ready at once.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(f.meta->reap_holds().value().empty()) << "maintenance's reaper leaves the waiting marker alone";
  ASSERT_EQ(f.lease_names().size(), 1u);
  { auto end = std::move(*rebuild); }
  // Ten seconds is only a ceiling for a slow machine; the wait returns as soon as the acquisition
  // gets the lock.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto h = waiting.get();
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(std::move(*h).release());
}

TEST(Meta, AFailedAcquisitionLeavesNoMarker) {
  MetaFixture f;
  fs::remove(f.meta->recovery_lock());
  // A directory in the lock file's place makes the open fail even for root, whom file permissions
  // would not stop.
  fs::create_directory(f.meta->recovery_lock());
  auto r = f.meta->acquire_hold("read");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("open recovery lock: ")) << r.error().text();
  // The marker is made before the recovery lock is opened, so this failure path has to take it
  // away again.
  EXPECT_TRUE(f.lease_names().empty());

  fs::remove_all(f.leases);
  auto no_dir = f.meta->acquire_hold("read");
  ASSERT_FALSE(no_dir);
  // The recovery lock is still broken here, yet the marker error is the one reported, which
  // confirms that the marker step comes first.
  EXPECT_TRUE(no_dir.error().detail.starts_with("create lease marker: ")) << no_dir.error().text();
}

}  // namespace
}  // namespace morvelin_core::meta
