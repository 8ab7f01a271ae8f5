// Scrubbing a real store: sampling by pass and rate, the counts, and
// corrupt blobs found and removed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using mvtest::oracle_hex;
using mvtest::payload;

// The position computed from libcrypto's digest of the same text.
double oracle_position(std::uint64_t pass, std::string_view id) {
  const std::string hex = oracle_hex(fmt::format("{}:{}", pass, id));
  return static_cast<double>(std::stoul(hex.substr(0, 8), nullptr, 16)) / 4294967295.0;
}

struct ScrubFixture : mvtest::FreshStore {
  std::vector<std::string> ids;

  explicit ScrubFixture(int n) {
    for (int i = 0; i < n; ++i)
      ids.push_back(put(payload(1000 + static_cast<std::size_t>(i) * 37, static_cast<std::uint64_t>(i))).sha256);
    std::sort(ids.begin(), ids.end());
  }
  std::uint64_t size(const std::string& id) const { return fs::file_size(store->object_path(id)); }
  // Overwrites one byte of the blob in place, keeping its inode.
  void flip(const std::string& id, std::uint64_t at) const { mvtest::flip_in_place(store->object_path(id), at, 0x20); }
  // The same with the blob's old times put back: its record still matches,
  // so only a forced rehash can tell.
  void flip_unseen(const std::string& id, std::uint64_t at) const {
    const fs::path path = store->object_path(id);
    struct ::stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    flip(id, at);
    const struct ::timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST(ScrubPosition, IsTheDigestHeadOverTheLargest32BitNumber) {
  const std::string id(64, 'a');
  for (std::uint64_t pass : {0ull, 1ull, 7ull, 18446744073709551615ull}) {
    const double p = scrub_position(pass, id);
    EXPECT_DOUBLE_EQ(p, oracle_position(pass, id)) << pass;
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
  EXPECT_NE(scrub_position(0, id), scrub_position(1, id));
}

TEST(StoreScrub, SamplesByRateAndPassAndCountsWhatItHashed) {
  ScrubFixture f(24);
  std::uint64_t total = 0;
  for (const auto& id : f.ids) total += f.size(id);

  // Every record matches: rate 0 hashes nothing.
  EXPECT_EQ(f.store->scrub(0, 0.0).value(), (ScrubReport{24, 0, 0, 0, 0}));
  // Rate 1 samples and hashes everything.
  EXPECT_EQ(f.store->scrub(0, 1.0).value(), (ScrubReport{24, 24, 24, 0, total}));
  EXPECT_EQ(f.store->scrub(3, 2.5).value(), (ScrubReport{24, 24, 24, 0, total}));

  for (std::uint64_t pass : {1ull, 2ull, 99ull}) {
    SCOPED_TRACE(pass);
    const double rate = 0.5;
    std::uint64_t want = 0, bytes = 0;
    for (const auto& id : f.ids)
      if (rate > oracle_position(pass, id)) ++want, bytes += f.size(id);
    const ScrubReport r = f.store->scrub(pass, rate).value();
    EXPECT_EQ(r, (ScrubReport{24, want, want, 0, bytes}));
    EXPECT_EQ(f.store->scrub(pass, rate).value(), r) << "the same pass samples the same blobs";
  }
}

TEST(StoreScrub, FindsAndRemovesCorruptBlobs) {
  ScrubFixture f(6);
  const std::string victim = f.ids[2];
  const fs::path path = f.store->object_path(victim);
  ASSERT_NO_FATAL_FAILURE(f.flip_unseen(victim, 10));
  EXPECT_EQ(f.store->scrub(0, 0.0).value().corrupt_removed, 0u);
  EXPECT_TRUE(fs::exists(path));

  std::uint64_t total = 0;
  for (const auto& id : f.ids) total += f.size(id);
  EXPECT_EQ(f.store->scrub(0, 1.0).value(), (ScrubReport{6, 6, 6, 1, total}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(f.store->objects().value().size(), 5u);

  // A changed file is rehashed without being sampled: corrupt, removed.
  const std::uint64_t changed = f.size(f.ids[4]);
  f.flip(f.ids[4], 0);
  const struct ::timespec later[2] = {{2, 0}, {2, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.store->object_path(f.ids[4]).c_str(), later, 0), 0);
  EXPECT_EQ(f.store->scrub(0, 0.0).value(), (ScrubReport{5, 0, 1, 1, changed}));
  EXPECT_EQ(f.store->objects().value().size(), 4u);

  // A touched but intact file is rehashed, its record refreshed, and the
  // next pass trusts it again.
  const fs::path kept = f.store->object_path(f.ids[0]);
  const struct ::timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), old, 0), 0);
  EXPECT_EQ(f.store->scrub(0, 0.0).value(), (ScrubReport{4, 0, 1, 0, f.size(f.ids[0])}));
  EXPECT_EQ(f.store->scrub(0, 0.0).value(), (ScrubReport{4, 0, 0, 0, 0}));
}

// A rehash that finds a blob as its record already says leaves the row
// alone, so a full scrub of an unchanged store takes no write lock: it ends
// while a stopped process holds that lock, where its threads used to queue
// on the lock to rewrite every row as it was. A blob touched since its
// record still has the record refreshed.
TEST(StoreScrub, AFullScrubOfAnUnchangedStoreTakesNoWriteLock) {
  // Forked before this process opens the catalog, which a child must not
  // inherit; it learns the catalog's path from a file.
  mvtest::Scratch dir;
  const fs::path told = dir / "catalog";
  mvtest::Child writer([told](mvtest::Child& self) {
    if (self.command() != 'h') ::_exit(1);
    std::string db;
    std::getline(std::ifstream(told), db);
    auto conn = catalog::connect(db);
    if (!conn || !conn->exec("BEGIN IMMEDIATE", "hold the write lock")) ::_exit(2);
    self.ready();
    self.command();
  });
  ScrubFixture f(8);
  std::ofstream(told) << (f.root() / catalog::kCatalogFile).native() << "\n";
  writer.send('h');
  ASSERT_TRUE(writer.wait_ready());
  writer.stop();

  auto full = f.store->scrub(0, 1.0);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->rehashed, 8u);

  writer.kill();
  const struct ::timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.store->object_path(f.ids[3]).c_str(), old, 0), 0);
  EXPECT_EQ(f.store->scrub(0, 1.0).value().rehashed, 8u);
  EXPECT_EQ(f.store->scrub(0, 0.0).value().rehashed, 0u);
}

// Enough blobs that the scrub shares them among threads: the report is the
// one a walk in order makes, refusals listed in the listing's order, and the
// records of every rehash written.
TEST(StoreScrub, ASharedScrubReportsAsAWalkInOrder) {
  ScrubFixture f(300);
  std::uint64_t total = 0;
  for (const auto& id : f.ids) total += f.size(id);
  // Damaged in place with their times put back (only a forced rehash can
  // tell), and links planted where three blobs were (refused, never followed).
  const std::vector<std::string> damaged = {f.ids[3], f.ids[101], f.ids[102], f.ids[250], f.ids[299]};
  const std::vector<std::string> linked = {f.ids[0], f.ids[150], f.ids[298]};
  for (const auto& id : damaged) ASSERT_NO_FATAL_FAILURE(f.flip_unseen(id, 5));
  for (const auto& id : linked) {
    total -= f.size(id);
    fs::remove(f.store->object_path(id));
    fs::create_symlink("/dev/null", f.store->object_path(id));
  }

  const ScrubReport r = f.store->scrub(0, 1.0).value();
  EXPECT_EQ(r.scanned, 300u);
  EXPECT_EQ(r.sampled, 300u);
  EXPECT_EQ(r.rehashed, 297u);
  EXPECT_EQ(r.corrupt_removed, damaged.size());
  EXPECT_EQ(r.bytes_hashed, total);
  std::vector<std::string> refused;
  for (const auto& [id, why] : r.refused) refused.push_back(id);
  EXPECT_EQ(refused, linked);
  for (const auto& id : damaged) EXPECT_FALSE(fs::exists(f.store->object_path(id))) << id;
  // Every sound blob's record was written: a read trusts it unhashed, and
  // a pass that samples nothing hashes nothing (the planted links are still
  // refused, never followed).
  for (const auto& id : {f.ids[1], f.ids[200]}) {
    const Verdict v = f.store->verify(id).value();
    ASSERT_TRUE(std::holds_alternative<verdict::Verified>(v)) << id;
    EXPECT_FALSE(std::get<verdict::Verified>(v).rehashed) << id;
  }
  const ScrubReport again = f.store->scrub(0, 0.0).value();
  EXPECT_EQ(again.scanned, 295u);
  EXPECT_EQ(again.rehashed, 0u);
  refused.clear();
  for (const auto& [id, why] : again.refused) refused.push_back(id);
  EXPECT_EQ(refused, linked);
  // Records read a batch at a time still have to match their files: a
  // touched blob is hashed again, and only that one.
  const struct ::timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.store->object_path(f.ids[200]).c_str(), old, 0), 0);
  const ScrubReport touched = f.store->scrub(0, 0.0).value();
  EXPECT_EQ(touched.rehashed, 1u);
  EXPECT_EQ(touched.bytes_hashed, f.size(f.ids[200]));
}

// A stray file where a fan-out directory belongs fails the scrub as it
// fails the listing; of two, the one first in the listing's order is told,
// whichever thread came to it first.
TEST(StoreScrub, AStrayFileAmongTheFanOutFailsTheScrubAtTheFirstInOrder) {
  ScrubFixture f(300);
  const fs::path blobs = f.store->root() / "blobs";
  const fs::path first = blobs / f.ids[40].substr(0, 2) / "zz", second = blobs / f.ids[260].substr(0, 2) / "zz";
  ASSERT_NE(first.parent_path(), second.parent_path());
  for (const auto& stray : {second, first}) std::ofstream(stray) << "not a directory";
  for (double rate : {0.0, 1.0}) {
    auto r = f.store->scrub(0, rate);
    ASSERT_FALSE(r) << rate;
    EXPECT_TRUE(r.error().detail.starts_with(fmt::format("read_dir {}", first.string()))) << r.error().detail;
  }
  fs::remove(first);
  fs::remove(second);
  EXPECT_EQ(f.store->scrub(0, 0.0).value().scanned, 300u);
}

// An observer that fails as an allocation does, in the middle of a hash.
class AllocationFails : public Progress {
 public:
  void moved(std::uint64_t) override { throw std::bad_alloc(); }
  void admitted() override {}
  void discarded(std::uint64_t) override {}
};

// A scrub short of memory, on the caller's thread (one part) or on its
// helpers' (many), is refused with a code and ends no process.
TEST(StoreScrub, AnAllocationThatFailsIsRefused) {
  for (int blobs : {1, 300}) {
    SCOPED_TRACE(blobs);
    ScrubFixture f(blobs);
    const Store s = f.store->observed(std::make_shared<AllocationFails>());
    auto r = s.scrub(0, 1.0);
    ASSERT_FALSE(r) << r->scanned;
    EXPECT_EQ(r.error(), (err::Refusal{err::Code::CAPACITY_EXHAUSTED, "scrub: out of memory"}));
    EXPECT_EQ(f.store->objects().value().size(), static_cast<std::size_t>(blobs)) << "nothing removed";
  }
}

TEST(StoreScrub, AnEmptyStoreScansNothing) {
  ScrubFixture f(0);
  EXPECT_EQ(f.store->scrub(0, 1.0).value(), ScrubReport{});
}

}  // namespace
}  // namespace morvelin_core::store
