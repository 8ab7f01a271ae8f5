// Cache-root provenance records in a real store.
#include "core/repository/documents/cache_roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::cache_roots {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::read_all;

// Exercises the small files that tie a repository name to the digest of the document bytes it was
// recorded with. The tests call record, then ask matches whether given bytes are still the
// recorded ones, and remove records through clear or reap. Reap is the one that looks at the
// repository documents themselves, so its tests write those first. The fixture's store keeps the
// records under tmp/cache-roots, in one folder for each org, and several tests plant files there
// by hand.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Inherits the constructors of FreshStore, so a test can name a base directory or take the
// default.
struct CacheRootsFixture : mvtest::FreshStore {
  using FreshStore::FreshStore;
  // Writes the repository document as a commit would.
  void document(std::string_view org, std::string_view name, std::string_view bytes) const {
    const fs::path p = store->repository_path(*repository::RepositoryName::make(org, name));
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // document is complete when document returns. The bytes are written unchecked; the reap tests
    // use plain words that are not JSON.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path dir() const { return store->root() / "tmp" / "cache-roots"; }
};

class Records : public ::testing::TestWithParam<const char*> {};

TEST_P(Records, RecordMatchesAndClear) {
  CacheRootsFixture f(GetParam());
  const std::string doc = R"({"name":"m"})";
  ASSERT_TRUE(record(*f.store, "org", "model", bytes_of(doc)));
  const fs::path p = path(f.store->root(), "org", "model");
  EXPECT_EQ(p, f.dir() / "org" / "model");
  // The record is the bare hex digest, with no newline; the malformed cases below depend on that
  // exact length.
  EXPECT_EQ(read_all(p), mvtest::oracle_hex(doc));
  struct ::stat st;
  // lstat does not follow links, so the mode and owner are those of the entry itself. The mask
  // 07777 also covers the setuid, setgid and sticky bits, which must be clear.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1)
      << "no temporary is left";

  EXPECT_EQ(matches(*f.store, "org", "model", bytes_of(doc)), true);
  std::string changed = doc;
  // Flips the lowest bit of the `a` in "name". The length stays the same, so only the digest can
  // tell the two documents apart.
  changed[3] ^= 1;
  EXPECT_EQ(matches(*f.store, "org", "model", bytes_of(changed)), false);
  // A repository without a record gives false, not an error.
  EXPECT_EQ(matches(*f.store, "org", "other", bytes_of(doc)), false);

  // A second record replaces the first.
  ASSERT_TRUE(record(*f.store, "org", "model", bytes_of(changed)));
  EXPECT_EQ(matches(*f.store, "org", "model", bytes_of(changed)), true);
  EXPECT_EQ(matches(*f.store, "org", "model", bytes_of(doc)), false);

  ASSERT_TRUE(clear(*f.store, "org", "model"));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(clear(*f.store, "org", "model")) << "clearing nothing succeeds";
  EXPECT_TRUE(clear(*f.store, "never", "recorded"));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, Records, ::testing::Values("/tmp", "/dev/shm"),
                         [](const auto& info) { return std::string(info.param[1] == 't' ? "ext4" : "tmpfs"); });

TEST(CacheRoots, MalformedRecordsNeverMatch) {
  CacheRootsFixture f;
  const std::string doc = "document";
  const std::string hex = mvtest::oracle_hex(doc);
  ASSERT_TRUE(record(*f.store, "org", "real", bytes_of(doc)));
  const fs::path org = f.dir() / "org";
  // One character too few, and below it a full digest with a newline, 65 bytes in total. Both must
  // give a plain false, since a bad record means no match and not a failure.
  std::ofstream(org / "short") << hex.substr(0, 63);
  std::ofstream(org / "long") << hex << "\n";
  // The link leads to a record that does match, so a reader that followed it would answer true.
  fs::create_symlink(org / "real", org / "link");
  fs::create_directory(org / "dir");
  for (const char* name : {"short", "long", "link", "dir"}) {
    auto m = matches(*f.store, "org", name, bytes_of(doc));
    ASSERT_TRUE(m) << name << ": " << m.error().text();
    EXPECT_FALSE(*m) << name;
  }
  EXPECT_EQ(matches(*f.store, "org", "real", bytes_of(doc)), true);
}

TEST(CacheRoots, NamesOutsideTheRepositoryGrammarAreRefused) {
  CacheRootsFixture f;
  // Covers parent and current folder names, a slash, an empty name, one of 129 characters and a
  // space. Record, matches and clear must refuse them alike, as the names become path components.
  for (const auto& [org, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "x"}, {"org", "."}, {"a/b", "x"}, {"org", ""}, {"org", std::string(129, 'n')}, {"o g", "x"}}) {
    auto r = record(*f.store, org, name, bytes_of("d"));
    ASSERT_FALSE(r) << org << "/" << name;
    EXPECT_EQ(r.error().code, Code::KEY_GRAMMAR);
    EXPECT_EQ(matches(*f.store, org, name, bytes_of("d")).error().code, Code::KEY_GRAMMAR);
    EXPECT_EQ(clear(*f.store, org, name).error().code, Code::KEY_GRAMMAR);
  }
  EXPECT_EQ(record(*f.store, "org", "a b", bytes_of("d")).error().detail,
            R"(Repository.name: "a b" leaves the ASCII name grammar)");
  EXPECT_FALSE(fs::exists(f.scratch / "x"));
}

TEST(CacheRoots, ReapRemovesStaleRecordsAndTemporaries) {
  CacheRootsFixture f;
  f.document("org", "kept", "same");
  ASSERT_TRUE(record(*f.store, "org", "kept", bytes_of("same")));
  f.document("org", "changed", "new commit");
  ASSERT_TRUE(record(*f.store, "org", "changed", bytes_of("old commit")));
  ASSERT_TRUE(record(*f.store, "org", "deleted", bytes_of("gone")));  // no document at all
  ASSERT_TRUE(record(*f.store, "solo", "deleted", bytes_of("gone")));
  // A leftover temporary goes even though the record for `kept` beside it is current. The next two
  // files have names outside the repository grammar, so reap leaves them alone.
  std::ofstream(f.dir() / "org" / ".cache-root-kept-123") << "partial";
  std::ofstream(f.dir() / "org" / "has space") << std::string(64, 'a');
  std::ofstream(f.dir() / "org" / std::string(129, 'n')) << std::string(64, 'a');
  fs::create_directory(f.dir() / "org" / "subdir");
  std::ofstream(f.dir() / "stray-file") << "not an org";

  auto n = reap(*f.store, 128);
  ASSERT_TRUE(n) << n.error().text();
  // The count covers files; pruning the emptied solo folder does not add to it.
  EXPECT_EQ(*n, 4u);  // changed, deleted, the temporary, solo/deleted
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.dir() / "org")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"has space", "kept", std::string(129, 'n'), "subdir"}));
  EXPECT_FALSE(fs::exists(f.dir() / "solo")) << "an org directory left empty is pruned";
  EXPECT_TRUE(fs::exists(f.dir() / "stray-file"));
  EXPECT_EQ(matches(*f.store, "org", "kept", bytes_of("same")), true);

  EXPECT_EQ(reap(*f.store, 0), 0u);
  // The first run left nothing stale, so a repeat finds no work and `kept` survives.
  EXPECT_EQ(reap(*f.store, 128), 0u);
}

TEST(CacheRoots, ReapWorksThroughManyRecordsWithinItsLimit) {
  CacheRootsFixture f;
  // No documents are written, so the 200 records are stale from the start. With a limit of 128,
  // two runs take 128 and then 72.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(record(*f.store, "org", fmt::format("r{:03}", i), bytes_of("x")));
  auto first = reap(*f.store, 128);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 128u);
  // The org folder still holds 72 records here. It is pruned once the second run empties it, while
  // the cache-roots folder above it stays.
  EXPECT_TRUE(fs::exists(f.dir() / "org"));
  auto second = reap(*f.store, 128);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 72u);
  EXPECT_FALSE(fs::exists(f.dir() / "org"));
  EXPECT_TRUE(fs::exists(f.dir()));
}

TEST(CacheRoots, ReapWithoutAnyRecordDirectory) {
  CacheRootsFixture f;
  // A fresh store has no cache-roots folder yet; reap treats that as nothing to do.
  EXPECT_EQ(reap(*f.store, 128), 0u);
}

}  // namespace
}  // namespace morvelin_core::cache_roots
