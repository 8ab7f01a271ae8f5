// Ensure flights and disk admission on real stores: who leads, what a
// waiting process reads, what collection keeps for a live flight, links
// planted at the flight's names, and admission driven through collection
// and tree release by a measure that plays a small disk over the store's
// real occupancy.
#include "core/collect/flight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/catalog/store_lock.hpp"
#include "core/collect/admission.hpp"
#include "core/collect/gc.hpp"
#include "core/roots/source_artifact.hpp"
#include "tests/support/child.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/trees.hpp"

namespace morvelin_core::ensure {
namespace {

namespace fs = std::filesystem;
namespace sa = morvelin_core::source_artifact;
using err::Code;
using flight::Flight;
using flight::Record;

const std::string kHex(64, 'a');

err::Result<Flight> lead(const store::Store& s, const std::string& hex = kHex) {
  return Flight::lead(s, hex, {}, std::chrono::milliseconds(1), {});
}

using mvtest::present;

TEST(Flight, OneLeaderPerManifestAndItsFilesGoWithIt) {
  mvtest::FreshStore f;
  const fs::path d = f.root() / "tmp/ensure";
  EXPECT_TRUE(flight::held_objects(*f.store)->empty());
  EXPECT_FALSE(present(d)) << "a store that never ran ensure gets no flight directory";

  auto first = lead(*f.store);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->joined());
  // The directory takes the store's own scratch mode: never world-writable.
  struct ::stat tmp{}, st{};
  ASSERT_EQ(::stat((f.root() / "tmp").c_str(), &tmp), 0);
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, tmp.st_mode & 0777);

  const Record r{1, 9, 2, 1, "acme/m", "warm\nup", 7, 3};
  ASSERT_TRUE(first->record(r));
  ASSERT_TRUE(first->hold(std::vector<ids::ObjectRef>{{std::string(64, 'b'), 5}}));
  // A control character in a label cannot make the record unreadable.
  Record stored = r;
  stored.step = "warm?up";
  EXPECT_EQ(Record::read(first->record_path()), stored);

  // A second leader (another open file, as another process would hold)
  // waits, sees the leader's record each turn, and leads once it is gone.
  std::vector<std::optional<Record>> seen;
  std::optional<Flight> holder(std::move(*first));
  auto second = Flight::lead(*f.store, kHex, {}, std::chrono::milliseconds(1), [&](const std::optional<Record>& x) {
    seen.push_back(x);
    if (seen.size() == 3) holder.reset();
  });
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->joined());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], stored);
  EXPECT_FALSE(present(second->record_path())) << "the leader's files go before its lock";
  EXPECT_FALSE(present(second->objects_path()));

  auto cancelled = Flight::lead(*f.store, kHex, [] { return true; }, std::chrono::milliseconds(1), {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "TRANSFER_FAILED: the pull was cancelled by its caller");
}

TEST(Flight, RecordsReadLeniently) {
  mvtest::FreshStore f;
  const fs::path p = f.scratch / "r.json";
  const std::string whole = Record{1, 2, 3, 4, "m", "s", 5, 6}.json();
  struct Case {
    std::string bytes;
    bool readable;
  } cases[] = {
      {whole, true},
      {whole.substr(0, whole.size() - 1) + ",\"zz\":[1]}", true},
      {" {\"step\":\"s\",\"model\":\"m\",\"bytes_done\":1,\"bytes_total\":2,\"landed_bytes\":3,"
       "\"landed_objects\":4,\"wanted_bytes\":5,\"wanted_objects\":6}\n",
       true},
      {"{\"bytes_done\":1}", false},
      {"{\"bytes_done\":\"1\",\"bytes_total\":2,\"landed_bytes\":3,\"landed_objects\":4,\"model\":\"m\","
       "\"step\":\"s\",\"wanted_bytes\":5,\"wanted_objects\":6}",
       false},
      {"{\"bytes_done\":-1,\"bytes_total\":2,\"landed_bytes\":3,\"landed_objects\":4,\"model\":\"m\","
       "\"step\":\"s\",\"wanted_bytes\":5,\"wanted_objects\":6}",
       false},
      {whole.substr(0, whole.size() - 1) + ",\"pad\":\"" + std::string(flight::kRecordCap, 'x') + "\"}", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    mvtest::write_file(p, c.bytes);
    EXPECT_EQ(Record::read(p).has_value(), c.readable) << c.bytes.substr(0, 120);
  }
  EXPECT_EQ(Record::read(p.string() + ".absent"), std::nullopt);
}

TEST(Flight, CollectionKeepsWhatALiveFlightListsAndSkipsBadLines) {
  mvtest::FreshStore f;
  const ids::ObjectRef kept = f.put(mvtest::payload(3000, 1));
  const ids::ObjectRef plus = f.put(mvtest::payload(2000, 2));
  const ids::ObjectRef loose = f.put(mvtest::payload(1000, 3));
  std::optional<Flight> fl;
  {
    auto led = lead(*f.store);
    ASSERT_TRUE(led);
    fl.emplace(std::move(*led));
  }
  ASSERT_TRUE(fl->hold(std::vector<ids::ObjectRef>{kept}));
  // Lines as another writer may leave them: only well-formed ones hold.
  mvtest::write_file(fl->objects_path(), kept.sha256 + " 3000\n" + plus.sha256 + " +2000\r\n" + loose.sha256 +
                                             " -1\n" + loose.sha256 + "\n" + loose.sha256 + " 1000B\n" +
                                             std::string(64, 'c') + " 7\n");
  auto held = flight::held_objects(*f.store);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].sha256, kept.sha256);
  EXPECT_EQ((*held)[1].length, 2000u);

  auto report = gc::collect(f.root(), false);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->reclaimed_bytes, 1000u) << "only the object no flight lists goes";
  EXPECT_TRUE(f.store->contains(kept.sha256));
  EXPECT_TRUE(f.store->contains(plus.sha256));

  fl.reset();
  EXPECT_EQ(gc::collect(f.root(), false)->reclaimed_bytes, 5000u) << "a dropped flight holds nothing";
}

TEST(Flight, LinksPlantedAtItsNamesAreNeverFollowed) {
  mvtest::FreshStore f;
  const fs::path d = f.root() / "tmp/ensure";
  ASSERT_TRUE(flight::dir(*f.store));
  const fs::path victim = f.scratch / "victim";
  mvtest::write_file(victim, "precious");
  const fs::path lock = f.root() / "tmp/locks" / ("ensure-" + kHex + ".lock");
  fs::create_directories(lock.parent_path());
  ::chmod(lock.parent_path().c_str(), 0700);
  ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
  auto refused = lead(*f.store);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail.starts_with("ensure lock: ")) << refused.error().text();
  ::unlink(lock.c_str());

  auto fl = lead(*f.store);
  ASSERT_TRUE(fl);
  for (const fs::path& at : {fl->record_path(), fl->objects_path()}) {
    ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    EXPECT_EQ(Record::read(at), std::nullopt);
  }
  ASSERT_TRUE(fl->record(Record{}));
  ASSERT_TRUE(fl->hold(std::vector<ids::ObjectRef>{}));
  EXPECT_EQ(mvtest::read_all(victim), "precious");
  struct ::stat st{};
  ASSERT_EQ(::lstat(fl->record_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the rename replaced the link itself";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 2u) << "record and list; no temporary left";
}

// A leader killed between creating a temporary and renaming it leaves the
// temporary beside its unheld lock. Whoever takes that lock next (a new
// leader, or `live` trying it) removes exactly such temporaries; a live
// flight's files, the dead leader's record and list (they stand for the
// next flight until replaced) and names of other shapes stay.
TEST(Flight, ADeadLeadersTemporariesGoWithTheNextLockTaker) {
  mvtest::FreshStore f;
  const fs::path d = *flight::dir(*f.store);
  const std::string dead(64, 'd'), alive(64, 'e');
  const fs::path victim = f.scratch / "victim";
  mvtest::write_file(victim, "precious");
  auto live_one = lead(*f.store, alive);
  ASSERT_TRUE(live_one);
  struct Case {
    std::string name;
    bool removed_by_live;  // `dead`'s lock is free, `alive`'s is held
    bool removed_by_lead;  // then kHex is led
  } cases[] = {
      {dead + ".17.tmp", true, true},
      {dead + ".json", false, false},
      {dead + ".objects", false, false},
      {dead + ".x.tmp", false, false},
      {dead + ".17.tmp.keep", false, false},
      {alive + ".17.tmp", false, false},
      {kHex + ".1765700000000000001.tmp", false, true},
      {kHex + ".objects", false, false},
      {kHex + ".9.tmp", false, true},  // a link: the link goes, not its target
  };
  ASSERT_TRUE(sys::open(f.root() / "tmp/locks" / ("ensure-" + dead + ".lock"), O_WRONLY | O_CREAT, 0600).valid());
  for (const Case& c : cases) {
    if (c.name.ends_with(".9.tmp"))
      ASSERT_EQ(::symlink(victim.c_str(), (d / c.name).c_str()), 0);
    else
      mvtest::write_file(d / c.name, "partial");
  }

  auto listed = flight::live(*f.store, "");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> manifests;
  for (const flight::Live& l : *listed) manifests.push_back(l.manifest);
  EXPECT_EQ(manifests, std::vector<std::string>{alive});
  for (const Case& c : cases) EXPECT_EQ(present(d / c.name), !c.removed_by_live) << c.name;

  auto led = lead(*f.store);
  ASSERT_TRUE(led) << led.error().text();
  for (const Case& c : cases) EXPECT_EQ(present(d / c.name), !(c.removed_by_live || c.removed_by_lead)) << c.name;
  EXPECT_EQ(mvtest::read_all(victim), "precious");
}

// A small disk over the store: its capacity fixed, what is available
// shrinking with what the store really occupies.
struct Disk {
  std::uint64_t capacity = 0;
  std::uint64_t free_besides = 0;  // available when the store is empty
  std::uint64_t inodes = 0;
  std::uint64_t free_inodes = 0;
  int measured = 0;
  admission::Measurer measurer(const store::Store& s) {
    return [this, &s](const fs::path&) -> err::Result<admission::FilesystemMeasure> {
      ++measured;
      const std::uint64_t used = MV_TRY(s.occupancy());
      return admission::FilesystemMeasure{capacity, free_besides > used ? free_besides - used : 0, inodes,
                                          free_inodes};
    };
  }
};

// A waiting leader follows a leader that makes progress, but not one that
// is stopped, one that shows no progress for the lock wait bound, or
// another user's lock on the file an earlier program kept the flight's
// lock in, which leads no flight.
TEST(Flight, AWaitEndsForAStoppedOrStalledLeaderAndPassesAnotherUsersLockBy) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding as another user needs root";
  mvtest::FreshStore f;
  ASSERT_TRUE(flight::dir(*f.store));
  ASSERT_TRUE(catalog::store_lock::open_file(f.root(), "ensure-" + kHex + ".lock", "make it"));
  ::setenv("MORVELIN_LOCK_WAIT", "1", 1);
  struct Case {
    const char* name;
    int uid;
    bool stop;
  };
  for (const Case& c : {Case{"stopped", 0, true}, Case{"stalled", 0, false}, Case{"another user", 65534, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path lock =
        c.uid == 0 ? f.root() / "tmp/locks" / ("ensure-" + kHex + ".lock") : f.root() / "tmp/ensure" / (kHex + ".lock");
    {
      const sys::Fd made = sys::open(lock, O_RDWR | O_CREAT, 0644);
      ASSERT_TRUE(made.valid());
      ASSERT_EQ(::fchmod(made.get(), 0644), 0);  // as an earlier program left it
    }
    mvtest::Child holder([&](mvtest::Child& self) {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setresuid(c.uid, c.uid, c.uid) != 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      self.ready();
      self.command();
    });
    ASSERT_TRUE(holder.wait_ready());
    if (c.stop) holder.stop();
    const auto t0 = std::chrono::steady_clock::now();
    auto led = lead(*f.store);
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string who = fmt::format("pid {} (morvelin_tests) of uid 0", holder.pid());
    if (c.uid != 0) {
      ASSERT_TRUE(led) << led.error().text();
      EXPECT_FALSE(led->joined());
      EXPECT_LT(took, std::chrono::seconds(1));
      continue;
    }
    ASSERT_FALSE(led);
    EXPECT_EQ(led.error().code, Code::STORE_BUSY);
    if (c.stop) {
      EXPECT_EQ(led.error().detail, fmt::format("ensure lock: {} is held by {}, stopped", lock.string(), who));
      EXPECT_LT(took, std::chrono::seconds(1));
    } else {
      EXPECT_EQ(led.error().detail,
                fmt::format("ensure lock: {} is held by {}; gave up after 1 s without progress", lock.string(), who));
      EXPECT_GE(took, std::chrono::seconds(1));
    }
  }
  ::unsetenv("MORVELIN_LOCK_WAIT");
}

TEST(Admission, ReserveAndInodeArithmetic) {
  EXPECT_EQ(admission::byte_reserve(100 * admission::kGiB), 2'147'483'648u);
  EXPECT_EQ(admission::byte_reserve(10 * admission::kGiB), admission::kGiB);
  EXPECT_EQ(admission::inodes_needed(0), 0u);
  EXPECT_EQ(admission::inodes_needed(4), 28u);
  EXPECT_EQ(admission::measure_of(0, 4096, 10, 5, 0, 0), (admission::FilesystemMeasure{40960, 20480, 0, 0}));
  EXPECT_EQ(admission::measure_of(0, 0, 10, 5, 3, 2), (admission::FilesystemMeasure{10, 5, 3, 2}));
  EXPECT_EQ(admission::measure_of(1ull << 40, 0, 1ull << 40, 1, 0, 0).capacity_bytes, ~std::uint64_t{0});
}

TEST(Admission, CollectsThenReleasesTreesThenRefusesWithTheWholeStory) {
  mvtest::FreshStore f;
  const std::uint64_t G = admission::kGiB;
  // Loose garbage, and a delivered tree whose members only the tree holds.
  f.put(mvtest::payload(4000, 7));
  const auto tree = mvtest::local_tree(f.scratch / "src", {{"a.bin", mvtest::payload(6000, 8)}});
  const std::string owner = mvtest::owner_id(1);
  ASSERT_TRUE(sa::import_tree(*f.store, owner, *tree.manifest, tree.files, {}));
  ASSERT_TRUE(sa::deliver(*f.store, owner));
  const std::uint64_t used = *f.store->occupancy();

  auto fl = lead(*f.store);
  ASSERT_TRUE(fl);
  struct Case {
    std::uint64_t wanted;
    std::uint64_t inodes;  // 0: the filesystem counts none
    bool admitted;
    int collecting;  // times on_collect ran
  };
  // Capacity 10 GiB: the reserve is 1 GiB; 1 GiB + 3000 B is free with the
  // store as it is. Each case runs on what the earlier ones left.
  const Case cases[] = {
      {0, 0, true, 0},      // nothing wanted: no collection even when full
      {2000, 0, true, 0},   // fits as it is
      {5000, 0, true, 1},   // fits once the loose blob is collected
      {9000, 0, true, 1},   // fits once the tree is released too
      {1u << 30, 0, false, 1},
      {1u << 30, 100, false, 1},
  };
  Disk disk{10 * G, G + 3000 + used, 0, 0};
  for (const Case& c : cases) {
    disk.inodes = c.inodes;
    disk.free_inodes = c.inodes / 2;
    int collecting = 0;
    const Record r{0, c.wanted, 0, 0, "acme/m", "", c.wanted, c.wanted == 0 ? 0u : 2u};
    auto admitted = admission::admit(*f.store, *fl, r, {}, [&] { ++collecting; }, disk.measurer(*f.store));
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.wanted << (admitted ? "" : admitted.error().text());
    EXPECT_EQ(collecting, c.collecting) << c.wanted;
    if (c.admitted) {
      EXPECT_EQ(Record::read(fl->record_path()), r) << "admission writes the record";
    }
  }
  EXPECT_TRUE(sa::delivered(*f.store)->empty()) << "the delivered tree was released";

  disk.inodes = 0;
  const Record big{0, G, 0, 0, "acme/m", "", G, 2};
  const std::string root = sys::show(f.root());
  const std::uint64_t admits = disk.free_besides - *f.store->occupancy() - G;
  auto bytes_only = admission::admit(*f.store, *fl, big, {}, {}, disk.measurer(*f.store));
  ASSERT_FALSE(bytes_only);
  EXPECT_EQ(bytes_only.error().text(),
            fmt::format("CAPACITY_EXHAUSTED: this download needs {} B; the disk under {} admits {} B after its "
                        "reserve and 0 B still owed to other downloads; GC freed 0 B",
                        G, root, admits));
  disk.inodes = 1000;
  disk.free_inodes = 40;
  const std::vector<std::string> bad_keep = {"not-a-manifest"};
  auto with_inodes = admission::admit(*f.store, *fl, big, bad_keep, {}, disk.measurer(*f.store));
  ASSERT_FALSE(with_inodes);
  EXPECT_TRUE(with_inodes.error().detail.starts_with(
      fmt::format("this download needs {} B (22 inodes, 8 free); the disk under {} admits {} B", G, root, admits)))
      << with_inodes.error().text();
  EXPECT_NE(with_inodes.error().detail.find("; GC could not run: MALFORMED_DIGEST: "), std::string::npos)
      << with_inodes.error().text();

  // Another live flight's record makes its unlanded bytes owed.
  Record other{0, 0, 4 * G, 3, "acme/o", "", 10 * G, 5};
  auto o = lead(*f.store, std::string(64, 'e'));
  ASSERT_TRUE(o->record(other));
  auto owed = admission::flights(*f.store, kHex, bad_keep);
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->bytes, 6 * G);
  EXPECT_EQ(owed->inodes, 3u * 2 + 16);
  EXPECT_EQ(owed->protect, (std::vector<std::string>{"not-a-manifest", std::string(64, 'e'), kHex}));

  const std::vector<std::string> none;
  disk.free_besides = *f.store->occupancy() + 1000;
  auto relief = admission::relieve(*f.store, none, disk.measurer(*f.store));
  ASSERT_TRUE(relief);
  EXPECT_TRUE(relief->pressure);
  disk.free_besides = 5 * G;
  disk.inodes = 0;
  relief = admission::relieve(*f.store, none, disk.measurer(*f.store));
  ASSERT_TRUE(relief);
  EXPECT_FALSE(relief->pressure);
  EXPECT_EQ(relief->collected_bytes, 0u);
  EXPECT_EQ(relief->unable, std::nullopt);
}

// ramfs and a tmpfs of size=0 count no blocks: their real measure admits a
// download of any size and finds no pressure, where 0 bytes available would
// have read as a full disk.
TEST(Admission, AFilesystemThatCountsNoBlocksAdmitsAndIsNeverPressed) {
  if (const std::string why = mvtest::own_mount_namespace(); !why.empty())
    GTEST_SKIP() << "cannot have a mount namespace of its own: " << why;
  for (const auto& [type, options] : {std::pair{"ramfs", ""}, std::pair{"tmpfs", "size=0"}}) {
    SCOPED_TRACE(type);
    mvtest::Tmpfs volume(options, "/tmp", type);
    if (!volume.mounted) GTEST_SKIP() << "cannot mount a " << type << ": " << volume.why;
    mvtest::FreshStore f(volume.path());
    const auto measured = admission::measure(f.root());
    ASSERT_TRUE(measured) << measured.error().text();
    EXPECT_EQ(measured->capacity_bytes, 0u);
    {
      auto fl = lead(*f.store);
      ASSERT_TRUE(fl) << fl.error().text();
      const Record r{0, 4 * admission::kGiB, 0, 0, "acme/m", "", 4 * admission::kGiB, 2};
      int collecting = 0;
      auto admitted = admission::admit(*f.store, *fl, r, {}, [&] { ++collecting; });
      EXPECT_TRUE(admitted) << admitted.error().text();
      EXPECT_EQ(collecting, 0);
    }
    const std::vector<std::string> none;
    auto relief = admission::relieve(*f.store, none);
    ASSERT_TRUE(relief) << relief.error().text();
    EXPECT_FALSE(relief->pressure);
    EXPECT_EQ(relief->capacity_bytes, 0u);
  }
}

}  // namespace
}  // namespace morvelin_core::ensure
