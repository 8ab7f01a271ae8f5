// Scans of a store's directories: blob listing, occupancy, reaping of dead
// writers' temporaries (with real child processes) and the scan for
// complete checkpoint manifests.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/values/stats.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::write_file;
using ids::ObjectRef;
using mvtest::payload;

using Fixture = mvtest::FreshStore;

// ---------------------------------------------------------------------------
// Listing

TEST(StoreObjects, ListsHexNamesThreeLevelsDownAsTheyStand) {
  Fixture f;
  const std::string a = f.put("alpha").sha256, b = f.put("beta").sha256;
  auto listed = f.store->objects();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> expected = {a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*listed, expected);

  // A copy under a foreign fan-out directory, a link named like a blob and
  // a ".json" file are looked at by name only.
  const std::string c(64, 'c');
  write_file(f.root() / "blobs/00/00" / a, "alpha");
  fs::create_directories(f.root() / "blobs/cc/cc");
  fs::create_symlink(f.store->object_path(b), f.root() / "blobs/cc/cc" / c);
  write_file(f.root() / "blobs/cc/cc" / (std::string(64, 'd') + ".json"), "{}");
  write_file(f.root() / "blobs/cc/cc/NOTHEX", "x");
  listed = f.store->objects();
  ASSERT_TRUE(listed);
  expected = {a, a, b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*listed, expected);

  // A stray file where a fan-out directory belongs fails the listing.
  write_file(f.root() / "blobs/stray", "x");
  auto bad = f.store->objects();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::IO_FAILED);
  EXPECT_TRUE(bad.error().detail.starts_with("read_dir ")) << bad.error().detail;
}

// No look at the store follows a link at one of its levels: a level the
// owner made a link to a folder outside, which holds what the level would,
// is refused ELOOP by every walk over it, and a look at one object there
// finds nothing. Taken away, every walk passes again.
TEST(StoreObjects, NoWalkOrLookFollowsALinkedLevel) {
  const std::string hidden = "aabb" + std::string(60, '0');
  struct Case {
    const char* level;
    const char* holds;  // what the folder outside holds, below the level
    bool blobs;         // a level of blobs: listing, scrub and look refuse
  };
  for (const Case c : {Case{"blobs/aa", "bb/", true}, Case{"blobs/aa/bb", "", true},
                       Case{"manifests/aa/bb", "", false}, Case{"roots/source-downloads/owner1", "obj/", false}}) {
    SCOPED_TRACE(c.level);
    Fixture f;
    f.put("something of the store's own");
    const fs::path outside = f.root().parent_path() / "outside";
    const std::string name = std::string(c.level).starts_with("roots") ? "bytes.part"
                             : std::string(c.level).starts_with("manifests") ? hidden + ".json"
                                                                            : hidden;
    write_file(outside / c.holds / name, "bytes outside the store");
    const fs::path level = f.root() / c.level;
    fs::create_directories(level.parent_path());
    fs::create_symlink(outside, level);
    const auto looped = [](const auto& r) {
      return !r && r.error().detail.find("Too many levels of symbolic links") != std::string::npos;
    };
    { auto o = f.store->occupancy(); EXPECT_TRUE(looped(o)) << (o ? std::string("passed") : o.error().text()); }
    if (c.blobs) {
      EXPECT_TRUE(looped(f.store->objects()));
      EXPECT_TRUE(looped(f.store->scrub(0, 1.0)));
      EXPECT_FALSE(f.store->contains(hidden));
    } else {
      auto listed = f.store->objects();
      ASSERT_TRUE(listed) << listed.error().text();
      EXPECT_EQ(listed->size(), 1u);
    }
    fs::remove(level);
    EXPECT_TRUE(f.store->occupancy());
    EXPECT_TRUE(f.store->scrub(0, 1.0));
    fs::remove_all(outside);
  }
}

// ---------------------------------------------------------------------------
// Occupancy

TEST(StoreOccupancy, CountsObjectFilesStagingAndPartialDownloads) {
  Fixture f;
  const std::string a = payload(5000, 1), b = payload(123, 2);
  f.put(a);
  f.put(b);
  auto m = manifest::Manifest::from_files({{"a", mvtest::ref_of(a)}});
  ASSERT_TRUE(m);
  ASSERT_TRUE(f.store->put_manifest(*m));
  const std::uint64_t manifest_bytes = m->canonical_bytes().size();
  auto base = f.store->occupancy();
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(*base, 5000 + 123 + manifest_bytes);

  // Not counted: a ".json" name under blobs, a non-hex name under
  // manifests, a link named like a blob, a staged file with a suffix.
  write_file(f.root() / "blobs/ab/cd" / (std::string(64, 'a') + ".json"), "xxxx");
  write_file(f.root() / "manifests/ab/cd/notanobject.json", "xxxx");
  fs::create_symlink(f.store->object_path(mvtest::oracle_hex(a)), f.root() / "blobs/ab/cd" / std::string(64, 'b'));
  write_file(f.root() / "staging" / (std::string(64, 'e') + ".part"), "xxxx");
  EXPECT_EQ(*f.store->occupancy(), *base);

  // Counted: a staged object, a blob-named file anywhere in the fan-out, a
  // partial download (only its allocated part when sparse).
  write_file(f.root() / "staging" / std::string(64, 'e'), std::string(700, 's'));
  write_file(f.root() / "blobs/ab/cd" / std::string(64, 'f'), "12345");
  const fs::path part = f.root() / "roots/source-downloads/owner1/obj1/bytes.part";
  write_file(part, std::string(9000, 'p'));
  const fs::path sparse = f.root() / "roots/source-downloads/owner1/obj2/bytes.part";
  fs::create_directories(sparse.parent_path());
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  fs::create_directories(f.root() / "roots/source-downloads/owner1/obj3");  // no part file
  struct ::stat st;
  ASSERT_EQ(::lstat(part.c_str(), &st), 0);
  const std::uint64_t part_held = std::min<std::uint64_t>(st.st_blocks * 512, 9000);
  ASSERT_EQ(::lstat(sparse.c_str(), &st), 0);
  const std::uint64_t sparse_held = std::min<std::uint64_t>(st.st_blocks * 512, 100 << 20);
  EXPECT_LT(sparse_held, 1u << 20) << "the sparse file has (almost) nothing allocated";
  EXPECT_EQ(*f.store->occupancy(), *base + 700 + 5 + part_held + sparse_held);
}

TEST(StoreOccupancy, StoreWithoutManifestsCountsBlobsAlone) {
  Fixture f;
  f.put(payload(4096, 3));
  fs::remove_all(f.root() / "manifests");
  auto n = f.store->occupancy();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 4096u);
}

TEST(StoreOccupancy, WalksEveryFanOutDirectoryAndReportsTheFirstFailureInOrder) {
  Fixture f;
  // Objects under 200 first-level directories, more than the walk has
  // threads, so that they share them out.
  std::uint64_t expected = *f.store->occupancy();
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = payload(100 + i, static_cast<std::uint8_t>(i));
    f.put(bytes);
    expected += bytes.size();
  }
  auto total = f.store->occupancy();
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_EQ(*total, expected);

  // A stray file where a leaf directory belongs fails the walk under its
  // name; of two, the one under the bytewise first first-level name.
  fs::create_directories(f.root() / "blobs/f0");
  write_file(f.root() / "blobs/f0/stray", "x");
  write_file(f.root() / "blobs/01/stray", "x");
  for (int round = 0; round < 5; ++round) {
    auto bad = f.store->occupancy();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Code::IO_FAILED);
    EXPECT_TRUE(bad.error().detail.starts_with(fmt::format("read_dir {}", (f.root() / "blobs/01/stray").string())))
        << bad.error().detail;
  }
  // And at the first level, before any thread starts.
  fs::remove(f.root() / "blobs/f0/stray");
  fs::remove(f.root() / "blobs/01/stray");
  EXPECT_EQ(*f.store->occupancy(), expected);
  write_file(f.root() / "manifests/stray", "x");
  auto bad = f.store->occupancy();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail.starts_with("read_dir ")) << bad.error().detail;
}

// ---------------------------------------------------------------------------
// Reaping temporaries

bool wait_for(const fs::path& p) {
  for (int i = 0; i < 4000; ++i) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(StoreReap, RemovesUnlockedTempsAndKeepsLiveWriters) {
  Fixture f;
  const fs::path tmp = f.root() / "tmp";
  write_file(tmp / "put-1-2", "orphan");
  write_file(tmp / "other-file", "not a temp");
  fs::create_symlink(tmp / "other-file", tmp / "put-link");
  fs::create_directories(tmp / "stage-dir");
  fs::create_directories(tmp / "writers");
  // stage-3-4 is held by another live process.
  mvtest::Child holder([&](mvtest::Child& c) {
    int fd = ::open((tmp / "stage-3-4").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    c.ready();
    c.command();
  });
  ASSERT_TRUE(holder.wait_ready());
  auto r = f.store->reap();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Store::Reaped{1, 1}));
  EXPECT_FALSE(fs::exists(tmp / "put-1-2"));
  EXPECT_TRUE(fs::exists(tmp / "stage-3-4"));
  EXPECT_TRUE(fs::exists(tmp / "other-file"));
  EXPECT_TRUE(fs::is_symlink(tmp / "put-link"));
  EXPECT_TRUE(fs::is_directory(tmp / "writers"));
  EXPECT_TRUE(fs::is_directory(tmp / "stage-dir"));

  // Once the holder dies, the kernel releases its lock and the file goes.
  holder.kill();
  r = f.store->reap();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Store::Reaped{1, 0}));
  EXPECT_FALSE(fs::exists(tmp / "stage-3-4"));
}

TEST(StoreReap, WriterStoppedMidPutIsKeptUntilKilled) {
  Fixture f;
  const fs::path ready = f.scratch / "ready";
  const fs::path root = f.root();
  mvtest::Child writer([&](mvtest::Child&) {
    auto s = Store::open(root);
    if (!s) ::_exit(2);
    const std::string bytes = payload(3u << 20, 11);
    BytesReader r(bytes);
    Fault fault{std::string(point::kPartial), ready};
    (void)s->put_stream(r, std::nullopt, fault);  // parks at "partial"
    ::_exit(3);
  });
  ASSERT_TRUE(wait_for(ready));
  const auto temps = mvtest::tmp_files(root);
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(temps[0].starts_with("put-"));

  auto r = f.store->reap();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Store::Reaped{0, 1}));
  EXPECT_EQ(mvtest::tmp_files(root), temps);

  writer.kill();
  r = f.store->reap();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Store::Reaped{1, 0}));
  EXPECT_TRUE(mvtest::tmp_files(root).empty());
  auto objects = f.store->objects();
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty()) << "the killed put admitted nothing";
}

// ---------------------------------------------------------------------------
// Stored manifests

TEST(StoreManifests, ListsFilesAtTheirOwnFanOutPathOnly) {
  Fixture f;
  auto m1 = f.store->put_manifest(*manifest::Manifest::from_files({{"a", mvtest::ref_of("a")}}));
  auto m2 = f.store->put_manifest(*manifest::Manifest::from_files({{"b", mvtest::ref_of("b")}}));
  ASSERT_TRUE(m1 && m2);
  // A copy at a foreign fan-out path, a name that is not 64 hex digits, a
  // directory where a manifest would be: none is a stored manifest.
  const fs::path stray = f.root() / "manifests/00/00" / (m1->sha256 + ".json");
  fs::create_directories(stray.parent_path());
  fs::copy_file(f.store->manifest_path(m1->sha256), stray);
  write_file(f.root() / "manifests/00/00/short.json", "{}");
  fs::create_directories(f.store->manifest_path(std::string(64, 'a')));
  // A file whose bytes do not hash to its name is still listed: nothing is read.
  const std::string fake(64, '7');
  write_file(f.store->manifest_path(fake), "{\"entries\":[]}");

  auto listed = f.store->stored_manifests();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<ObjectRef> expect{{m1->sha256, m1->length}, {m2->sha256, m2->length}, {fake, 14}};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(*listed, expect);
}

}  // namespace
}  // namespace morvelin_core::store
