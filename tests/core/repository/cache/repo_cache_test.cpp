// The repository object cache on real directories: two stores sharing one
// cache, files planted at object names (links, named pipes, truncated and
// altered copies), processes racing one publication, a full tmpfs, and a
// store owned by another user.
#include "core/repository/cache/repo_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/base/values/stats.hpp"
#include "core/format/manifest.hpp"
#include "tests/support/child.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::repo_cache {
namespace {

using err::Code;

// A store under `base` with one blob and one manifest naming it, and a
// second empty store; both beside one cache directory path.
struct Shared {
  explicit Shared(const fs::path& base = "/tmp", std::size_t blob_bytes = 5000) : scratch(base) {
    a = store::Store::init(scratch / "a").value();
    b = store::Store::init(scratch / "b").value();
    blob_bytes_ = mvtest::payload(blob_bytes, 11);
    store::BytesReader r(blob_bytes_);
    blob = mvtest::ref_of(blob_bytes_);
    EXPECT_TRUE(a->put_stream(r, blob, store::Fault{}));
    auto m = manifest::Manifest::from_files({{"weights.bin", blob}}).value();
    manifest_bytes = m.canonical_bytes();
    manifest = mvtest::ref_of(manifest_bytes);
    EXPECT_TRUE(a->put_manifest(m));
  }
  RepoObjectCache cache() const { return RepoObjectCache(scratch / "cache"); }
  fs::path blob_file() const { return *cache().path(CacheKind::Blob, blob.sha256); }
  fs::path manifest_file() const { return *cache().path(CacheKind::Manifest, manifest.sha256); }

  mvtest::Scratch scratch;
  std::optional<store::Store> a, b;
  std::string blob_bytes_, manifest_bytes;
  ids::ObjectRef blob, manifest;
};

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The refusal's code, and a detail that begins with `starts`.
template <class T>
void expect_code(const err::Result<T>& r, Code code, std::string_view starts = "") {
  ASSERT_FALSE(r.has_value()) << "expected " << err::as_str(code);
  EXPECT_EQ(r.error().code, code) << r.error().text();
  EXPECT_TRUE(r.error().detail.starts_with(starts)) << r.error().text();
}

mode_t mode_of(const fs::path& p) {
  struct ::stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RepoCache, PathsFollowTheStoreFanOutAndRefuseMalformedNames) {
  const RepoObjectCache cache("/srv/cache");
  const std::string hex = "ab12" + std::string(60, 'c');
  EXPECT_EQ(*cache.path(CacheKind::Manifest, hex), fs::path("/srv/cache/manifests/ab/12") / (hex + ".json"));
  EXPECT_EQ(*cache.path(CacheKind::Blob, hex), fs::path("/srv/cache/blobs/ab/12") / hex);

  Shared s;
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "AB" + std::string(62, 'a')}) {
    const ids::ObjectRef ref{bad, 1};
    const std::string why = fmt::format("repo cache object: {} is not 64 lowercase hex", err::quote(bad));
    mvtest::expect_refusal(s.cache().path(CacheKind::Blob, bad), Code::MALFORMED_DIGEST, why);
    mvtest::expect_refusal(s.cache().read_blob(ref), Code::MALFORMED_DIGEST, why);
    mvtest::expect_refusal(s.cache().admit(*s.b, CacheKind::Blob, ref), Code::MALFORMED_DIGEST, why);
    mvtest::expect_refusal(s.cache().backfill_store(*s.a, CacheKind::Manifest, ref), Code::MALFORMED_DIGEST, why);
  }
  EXPECT_FALSE(fs::exists(s.scratch / "cache")) << "a refused name touches nothing";
}

TEST(RepoCache, OneStoreBackfillsAndAnotherAdmitsAtItsOwnPace) {
  Shared s;
  const auto cache = s.cache();
  for (CacheKind kind : {CacheKind::Blob, CacheKind::Manifest}) {
    const ids::ObjectRef& ref = kind == CacheKind::Blob ? s.blob : s.manifest;
    EXPECT_EQ(*cache.admit(*s.b, kind, ref), CacheAdmission::Missing);
    EXPECT_EQ(*cache.backfill_store(*s.a, kind, ref), BackfillOutcome::Stored);
    EXPECT_EQ(*cache.backfill_store(*s.a, kind, ref), BackfillOutcome::Present);
    for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(*cache.admit(*s.b, kind, ref), CacheAdmission::Hit);
  }
  EXPECT_EQ(mvtest::read_all(s.blob_file()), s.blob_bytes_);
  EXPECT_EQ(mvtest::read_all(s.manifest_file()), s.manifest_bytes);
  EXPECT_EQ(mode_of(s.blob_file()), 0444);
  EXPECT_EQ(mode_of(s.blob_file().parent_path()), 0755 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // No temporary is left beside either name.
  EXPECT_EQ(names_in(s.blob_file().parent_path()), std::vector<std::string>{s.blob.sha256});
  EXPECT_EQ(names_in(s.manifest_file().parent_path()), std::vector<std::string>{s.manifest.sha256 + ".json"});
  // The second store holds verified copies of its own.
  EXPECT_EQ(mvtest::read_all(s.b->object_path(s.blob.sha256)), s.blob_bytes_);
  EXPECT_TRUE(s.b->read_manifest(s.manifest));
  EXPECT_EQ(*cache.read_blob(s.blob), std::vector<std::uint8_t>(s.blob_bytes_.begin(), s.blob_bytes_.end()));

  // The empty object is an object like any other.
  store::BytesReader none(std::string_view{});
  ASSERT_TRUE(s.a->put_stream(none, mvtest::ref_of(""), store::Fault{}));
  EXPECT_EQ(*cache.backfill_store(*s.a, CacheKind::Blob, mvtest::ref_of("")), BackfillOutcome::Stored);
  EXPECT_EQ(*cache.admit(*s.b, CacheKind::Blob, mvtest::ref_of("")), CacheAdmission::Hit);
  EXPECT_TRUE(cache.read_blob(mvtest::ref_of(""))->empty());

  // A store that lacks the object leaves the cache as it was.
  const ids::ObjectRef absent = mvtest::ref_of("never stored");
  EXPECT_EQ(*cache.backfill_store(*s.b, CacheKind::Blob, absent), BackfillOutcome::Unavailable);
  EXPECT_FALSE(fs::exists(*cache.path(CacheKind::Blob, absent.sha256)));
  EXPECT_TRUE(names_in(cache.path(CacheKind::Blob, absent.sha256)->parent_path()).empty());
}

// What stands at an object's cache name, and what each reader makes of it.
TEST(RepoCache, PlantedFilesAreJudgedOnTheDescriptorAndNeverFollowed) {
  Shared s;
  const auto cache = s.cache();
  const fs::path file = s.blob_file();
  const fs::path elsewhere = s.scratch / "elsewhere";
  mvtest::write_file(elsewhere, s.blob_bytes_);
  std::string altered = s.blob_bytes_;
  altered[100] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> plant;
    CacheAdmission admitted;
    Code read_code;
    std::string read_message;
    BackfillOutcome by_size;  // a backfill trusting sizes
  };
  const std::string id = s.blob.id();
  const Case cases[] = {
      {"link to the right bytes", [&] { fs::create_symlink(elsewhere, file); }, CacheAdmission::Unavailable,
       Code::IO_FAILED, id + ": the cache cannot answer for it", BackfillOutcome::Unavailable},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, CacheAdmission::Unavailable,
       Code::IO_FAILED, id + ": the cache cannot answer for it", BackfillOutcome::Unavailable},
      {"one byte short", [&] { mvtest::write_file(file, s.blob_bytes_.substr(1)); }, CacheAdmission::Corrupt,
       Code::OBJECT_CORRUPT, id + ": the cache cannot answer for it", BackfillOutcome::Stored},
      {"one byte changed", [&] { mvtest::write_file(file, altered); }, CacheAdmission::Corrupt, Code::OBJECT_CORRUPT,
       id + ": the cached bytes are not the object named", BackfillOutcome::Present},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s.scratch / "cache");
    fs::create_directories(file.parent_path());
    c.plant();
    EXPECT_EQ(*cache.admit(*s.b, CacheKind::Blob, s.blob), c.admitted);
    EXPECT_FALSE(s.b->contains(s.blob.sha256)) << "nothing unproven is admitted";
    mvtest::expect_refusal(cache.read_blob(s.blob), c.read_code, c.read_message);
    EXPECT_EQ(*cache.backfill_store(*s.a, CacheKind::Blob, s.blob), c.by_size);
    // A regular file proven wrong is replaced by rename; a link or a pipe is
    // left standing.
    EXPECT_EQ(fs::is_symlink(file), c.name.starts_with("link"));
    EXPECT_EQ(fs::is_fifo(fs::symlink_status(file)), c.name == "named pipe");
    if (c.by_size == BackfillOutcome::Stored) {
      EXPECT_EQ(mvtest::read_all(file), s.blob_bytes_);
      EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{s.blob.sha256});
    }
    if (c.name == "one byte changed") {
      // Trusting sizes took it; re-hashing proves it wrong and replaces it.
      EXPECT_EQ(*cache.backfill_observed(*s.a, CacheKind::Blob, s.blob, CacheTrust::Rehash, nullptr),
                BackfillOutcome::Stored);
      EXPECT_EQ(mvtest::read_all(file), s.blob_bytes_);
      EXPECT_EQ(*cache.admit(*s.b, CacheKind::Blob, s.blob), CacheAdmission::Hit);
      ASSERT_TRUE(s.b->remove_corrupt_blob(s.blob.sha256));
    }
  }
}

TEST(RepoCache, ManifestsAreVerifiedWholeWhateverTheTrust) {
  Shared s;
  const auto cache = s.cache();
  const fs::path file = s.manifest_file();
  fs::create_directories(file.parent_path());
  // Hashes right, but is not canonical JSON: never a manifest.
  const std::string loose = "{ " + s.manifest_bytes.substr(1);
  mvtest::write_file(*cache.path(CacheKind::Manifest, mvtest::oracle_hex(loose)), loose);
  EXPECT_EQ(*cache.admit(*s.b, CacheKind::Manifest, mvtest::ref_of(loose)), CacheAdmission::Corrupt);

  // The right length with one byte changed is replaced even by a backfill
  // that trusts sizes.
  std::string altered = s.manifest_bytes;
  altered[altered.size() - 3] ^= 1;
  mvtest::write_file(file, altered);
  EXPECT_EQ(*cache.admit(*s.b, CacheKind::Manifest, s.manifest), CacheAdmission::Corrupt);
  EXPECT_EQ(*cache.backfill_store(*s.a, CacheKind::Manifest, s.manifest), BackfillOutcome::Stored);
  EXPECT_EQ(mvtest::read_all(file), s.manifest_bytes);
  EXPECT_EQ(*cache.admit(*s.b, CacheKind::Manifest, s.manifest), CacheAdmission::Hit);

  // Past the document cap a manifest is corrupt without being read; at the
  // cap it is read (and here found wrong by its digest).
  for (const std::uint64_t length : {kDocumentCap + 1, kDocumentCap}) {
    const ids::ObjectRef big{std::string(64, 'e'), length};
    const fs::path p = *cache.path(CacheKind::Manifest, big.sha256);
    fs::create_directories(p.parent_path());
    { std::ofstream(p).flush(); }
    fs::resize_file(p, length);
    const auto reads = stats::REPO_CACHE_VERIFIED_READS.load();
    EXPECT_EQ(*cache.admit(*s.b, CacheKind::Manifest, big), CacheAdmission::Corrupt);
    EXPECT_EQ(stats::REPO_CACHE_VERIFIED_READS.load(), reads + 1);
    // As a blob it is absent (the name is a manifest's), or past the cap.
    expect_code(cache.read_blob(big), length > kDocumentCap ? Code::SIZE_CAP : Code::OBJECT_ABSENT, big.id());
  }
}

// The working directory moved for one scope, and back at its end.
struct WorkingIn {
  explicit WorkingIn(const fs::path& dir) : was(fs::current_path()) { fs::current_path(dir); }
  ~WorkingIn() { fs::current_path(was); }
  fs::path was;
};

// The cache root of a handle is never the store, never inside it, never
// around it, however it is spelt; any other root serves, relative or not,
// its first folder new or not.
TEST(RepoCache, TheRootGivenWithAStoreIsNeverTheStore) {
  Shared s;
  const fs::path root = s.a->root();
  fs::create_symlink(root / "blobs", s.scratch / "into-store");
  const WorkingIn in(s.scratch.path());
  const fs::path here = fs::current_path();
  const std::pair<fs::path, std::optional<Code>> cases[] = {
      {root, Code::STORE_ERA},
      {root / "cache", Code::STORE_ERA},
      {root / "blobs", Code::STORE_ERA},
      {s.scratch.path(), Code::STORE_ERA},
      {s.scratch / "into-store", Code::STORE_ERA},
      {fs::relative(root / "cache", here), Code::STORE_ERA},
      {s.scratch / "missing" / ".." / root.filename() / "cache", Code::STORE_ERA},
      {fs::relative(s.scratch / "relative", here), std::nullopt},
      {s.scratch / "x" / ".." / "dotted", std::nullopt},
      {"newcache", std::nullopt},
      {"nest/cache", std::nullopt},
      {"s/../upcache", std::nullopt},
      {"./dotcache", std::nullopt},
  };
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path.string());
    const RepoObjectCache cache(path);
    if (code) {
      expect_code(cache.backfill_store(*s.a, CacheKind::Blob, s.blob), *code);
      expect_code(cache.admit(*s.a, CacheKind::Blob, s.blob), *code);
      continue;
    }
    auto stored = cache.backfill_store(*s.a, CacheKind::Blob, s.blob);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, BackfillOutcome::Stored);
    EXPECT_TRUE(cache.admit(*s.b, CacheKind::Blob, s.blob));
    EXPECT_TRUE(s.b->contains(s.blob.sha256));
  }
  EXPECT_TRUE(fs::exists(s.scratch / "relative" / "blobs"));
  EXPECT_TRUE(fs::exists(s.scratch / "dotted" / "blobs"));
  for (const char* made : {"newcache", "nest/cache", "upcache", "dotcache"})
    EXPECT_TRUE(fs::exists(s.scratch / made / "blobs")) << made;
  EXPECT_FALSE(fs::exists(s.scratch / "missing"));
  EXPECT_FALSE(fs::exists(root / "cache"));
  EXPECT_EQ(mvtest::read_all(s.a->object_path(s.blob.sha256)), s.blob_bytes_);
}

// An observer that plants a file at the final name while the publication
// copies, so that the link finds the name taken: the backfill lost the race.
class Planter final : public store::Progress {
 public:
  Planter(fs::path at, std::string bytes) : at_(std::move(at)), bytes_(std::move(bytes)) {}
  void moved(std::uint64_t) override {
    if (planted_) return;
    planted_ = true;
    mvtest::write_file(at_, bytes_);
  }
  void admitted() override {}
  void discarded(std::uint64_t) override {}

 private:
  fs::path at_;
  std::string bytes_;
  bool planted_ = false;
};

// A lost race is reported "present" only once the winner's bytes are the
// object's, even for a backfill that otherwise trusts sizes.
TEST(RepoCache, ALostRaceChecksTheWinnersBytes) {
  Shared s;
  const auto cache = s.cache();
  std::string altered = s.blob_bytes_;
  altered[7] ^= 0x20;
  const std::pair<std::string, BackfillOutcome> winners[] = {
      {s.blob_bytes_, BackfillOutcome::Present},
      {altered, BackfillOutcome::Unavailable},
      {s.blob_bytes_.substr(3), BackfillOutcome::Unavailable},
  };
  for (const auto& [bytes, outcome] : winners) {
    fs::remove_all(s.scratch / "cache");
    Planter planter(s.blob_file(), bytes);
    EXPECT_EQ(*cache.backfill_observed(*s.a, CacheKind::Blob, s.blob, CacheTrust::Size, &planter), outcome);
    EXPECT_EQ(mvtest::read_all(s.blob_file()), bytes) << "the winner's file is never overwritten by a link";
    EXPECT_EQ(names_in(s.blob_file().parent_path()), std::vector<std::string>{s.blob.sha256});
  }
}

TEST(RepoCache, ProcessesRacingOneBackfillPublishItOnce) {
  Shared s("/tmp", 3u << 20);
  const fs::path a_root = s.a->root();
  const fs::path cache_root = s.scratch / "cache";
  const ids::ObjectRef blob = s.blob;
  const std::vector<int> codes = mvtest::race(6, [&](int) {
    auto store = store::Store::open(a_root);
    if (!store) return 10;
    auto got = RepoObjectCache(cache_root).backfill_store(*store, CacheKind::Blob, blob);
    if (!got) return 11;
    return *got == BackfillOutcome::Stored ? 0 : *got == BackfillOutcome::Present ? 1 : 12;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(mvtest::read_all(s.blob_file()), s.blob_bytes_);
  EXPECT_EQ(names_in(s.blob_file().parent_path()), std::vector<std::string>{blob.sha256});
}

TEST(RepoCache, AFullCacheFilesystemLeavesNoTrace) {
  mvtest::Tmpfs full("size=1m");
  if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << full.why;
  Shared s("/tmp", 2u << 20);
  const RepoObjectCache cache(full.dir.path());
  EXPECT_EQ(*cache.backfill_store(*s.a, CacheKind::Blob, s.blob), BackfillOutcome::Unavailable);
  const fs::path file = *cache.path(CacheKind::Blob, s.blob.sha256);
  EXPECT_TRUE(names_in(file.parent_path()).empty()) << "no partial file, no temporary";
  EXPECT_EQ(*cache.admit(*s.b, CacheKind::Blob, s.blob), CacheAdmission::Missing);
  // The manifest still fits.
  EXPECT_EQ(*cache.backfill_store(*s.a, CacheKind::Manifest, s.manifest), BackfillOutcome::Stored);
}

// Run as root for a store that belongs to someone else, a backfill creates
// the cache's directories and files as that owner, and is refused where the
// owner may not write.
TEST(RepoCache, BackfillsWriteAsTheStoreOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  Shared s;
  constexpr uid_t kOwner = 4242;
  constexpr gid_t kGroup = 4343;
  for (const auto& e : fs::recursive_directory_iterator(s.a->root()))
    ASSERT_EQ(::lchown(e.path().c_str(), kOwner, kGroup), 0) << e.path();
  ASSERT_EQ(::chown(s.a->root().c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(s.scratch.path().c_str(), 0755), 0);
  const fs::path shared = s.scratch / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const RepoObjectCache cache(shared / "cache");
  ASSERT_EQ(*cache.backfill_store(*store::Store::open(s.a->root()), CacheKind::Blob, s.blob),
            BackfillOutcome::Stored);
  for (fs::path p = *cache.path(CacheKind::Blob, s.blob.sha256); p != shared; p = p.parent_path()) {
    struct ::stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }
  // Root could write here, the owner cannot: the copy is not made.
  const fs::path closed = s.scratch / "closed";
  fs::create_directories(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  EXPECT_EQ(*RepoObjectCache(closed).backfill_store(*store::Store::open(s.a->root()), CacheKind::Blob, s.blob),
            BackfillOutcome::Unavailable);
  EXPECT_FALSE(fs::exists(closed / "blobs"));
}

}  // namespace
}  // namespace morvelin_core::repo_cache
