// Writing the binding files of a store root and the repository-cache
// overlap rule, on real directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/store/handle/store.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::read_all;
using mvtest::write_file;

// Entries of `tmp` whose name starts with `prefix`.
std::vector<std::string> temps(const fs::path& root, std::string_view prefix) {
  // Temporaries have a varying part after the binding's name, hence the match by prefix. A root
  // without a `tmp` directory makes the iterator throw.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root / "tmp"))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

TEST(StoreBindDiskBudget, WritesReplacesAndClearsTheFile) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  Store s = Store::init(root).value();
  // The mask is fixed so that the mode expected below does not depend on the caller's environment.
  // It is put back right after the call, before an ASSERT can leave the test.
  const mode_t old_mask = ::umask(022);
  // Binding takes the handle by move and returns a new one that carries the budget. Later calls go
  // through the returned handle or a freshly opened one, not through `s`.
  auto bound = std::move(s).bind_disk_budget(5'000'000'000u);
  ::umask(old_mask);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->disk_budget(), 5'000'000'000u);
  EXPECT_EQ(read_all(root / "disk-budget"), "5000000000\n");
  // lstat does not follow links, so a link placed under this name would show its own mode and not
  // that of its target.
  struct ::stat st{};
  ASSERT_EQ(::lstat((root / "disk-budget").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A fresh open has to read the budget back from the file, which shows that it does not live in
  // the returned handle alone.
  EXPECT_EQ(Store::open(root)->disk_budget(), 5'000'000'000u);

  // The largest 64-bit value must be written in full, all 20 digits, and it replaces an existing
  // file here, whereas the first call created one.
  bound = std::move(*bound).bind_disk_budget(UINT64_MAX);
  ASSERT_TRUE(bound);
  EXPECT_EQ(read_all(root / "disk-budget"), "18446744073709551615\n");

  // Zero is refused and the file stays as it was.
  auto zero = Store::open(root).value().bind_disk_budget(0u);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, Code::NUMBER_RANGE);
  EXPECT_EQ(zero.error().detail, "a disk budget of zero admits nothing; clear it instead of setting it to 0");
  EXPECT_EQ(read_all(root / "disk-budget"), "18446744073709551615\n");

  // nullopt removes the file instead of writing an empty one, and both the returned handle and a
  // later open then report no budget.
  auto cleared = std::move(*bound).bind_disk_budget(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->disk_budget());
  EXPECT_FALSE(fs::exists(root / "disk-budget"));
  EXPECT_FALSE(Store::open(root)->disk_budget());
  // Clearing what was never set succeeds.
  EXPECT_TRUE(std::move(*cleared).bind_disk_budget(std::nullopt));
  EXPECT_EQ(temps(root, "disk-budget"), std::vector<std::string>{});
}

TEST(StoreBindDiskBudget, KeepsTheRestOfTheHandle) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  ASSERT_TRUE(Store::init(root));
  // Written by hand before the open, so the handle starts with a cache binding that the budget
  // call could lose. The newline ends the line and is not part of the path read back.
  write_file(root / "repo-cache", "/srv/cache\n");
  Store s = Store::open(root).value();
  auto trust = s.trust();
  auto bound = std::move(s).bind_disk_budget(42u);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->trust(), trust);
  EXPECT_EQ(bound->repo_cache(), fs::path("/srv/cache"));
  EXPECT_EQ(bound->root(), root);
  // The other direction: clearing the cache binding must leave the budget of 42 and the trust in
  // place.
  auto cached = std::move(*bound).bind_repo_cache(std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->disk_budget(), 42u);
  EXPECT_EQ(cached->trust(), trust);
  EXPECT_FALSE(cached->repo_cache());
}

// The file must outlive a power loss even where the store's own objects are
// never synced, and the rename must be made durable by a sync of the root.
TEST(StoreBindDiskBudget, SyncsTheFileAndTheRootOnEveryFilesystem) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    SCOPED_TRACE(base);
    mvtest::Scratch scratch(base);
    const fs::path root = scratch / "s";
    Store s = Store::init(root).value();
    // Created after init, so the syncs that init may make are not among the events counted below.
    sys::testing::SyncRecorder rec;
    auto bound = std::move(s).bind_disk_budget(7u);
    ASSERT_TRUE(bound);
    auto bound_cache = std::move(*bound).bind_repo_cache(scratch / "cache");
    ASSERT_TRUE(bound_cache);
    const auto events = rec.events();
    // Two events for each binding, in this order: the temporary file, then the root directory.
    // Were the rename made durable before the contents, a power loss could leave the new name on
    // an empty or partial file.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, sys::testing::SyncKind::File);
    // The temporary carries the process id: for process 1234 the name starts with
    // "disk-budget.1234.". It lies in `tmp` under the same root, so the rename stays within one
    // filesystem.
    EXPECT_TRUE(events[0].path.filename().string().starts_with(fmt::format("disk-budget.{}.", ::getpid())));
    EXPECT_EQ(events[0].path.parent_path(), root / "tmp");
    EXPECT_EQ(events[1].kind, sys::testing::SyncKind::Directory);
    EXPECT_EQ(events[1].path, root);
    EXPECT_TRUE(events[2].path.filename().string().starts_with(fmt::format("repo-cache.{}.", ::getpid())));
    EXPECT_EQ(events[3].path, root);
  }
}

TEST(StoreBindDiskBudget, FailedStepsLeaveTheOldStateAndNoTemporary) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  Store s = Store::init(root).value();
  // Store(s) binds a copy, so `s` stays usable for the calls further down. This first binding is
  // the old state that the last line of the test expects to find again.
  ASSERT_TRUE(Store(s).bind_repo_cache(scratch / "cache"));

  // The rename cannot replace a directory: the temporary goes again.
  fs::create_directories(root / "disk-budget" / "x");
  // A file cannot be renamed over a directory, and the entry "x" inside keeps the directory from
  // being removed as an empty one, so both setting and clearing fail. Opening the store still
  // succeeds with a directory in the file's place.
  auto refused = Store::open(root).value().bind_disk_budget(10u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::IO_FAILED);
  EXPECT_TRUE(refused.error().detail.starts_with("install disk budget: ")) << refused.error().detail;
  EXPECT_EQ(temps(root, "disk-budget"), std::vector<std::string>{});
  // Nor can clearing remove it.
  refused = Store::open(root).value().bind_disk_budget(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail.starts_with("clear disk budget: ")) << refused.error().detail;
  // Taken away so that the later check for a missing budget file tests the next failure and not
  // this leftover.
  fs::remove_all(root / "disk-budget");

  // Without a `tmp` directory no temporary can be made; nothing changes.
  fs::rename(root / "tmp", root / "tmp.away");
  // A plain file now stands where the directory was, so opening a temporary below it fails.
  write_file(root / "tmp", "not a directory");
  // Both results are only collected here and asserted after `tmp` is back, because a failing
  // ASSERT returns at once and would leave the store without it.
  refused = Store(s).bind_disk_budget(11u);
  auto cache = Store(s).bind_repo_cache(scratch / "other");
  fs::remove(root / "tmp");
  fs::rename(root / "tmp.away", root / "tmp");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail.starts_with("open disk budget temp: ")) << refused.error().detail;
  ASSERT_FALSE(cache);
  EXPECT_TRUE(cache.error().detail.starts_with("open repo cache binding temp: ")) << cache.error().detail;
  EXPECT_FALSE(fs::exists(root / "disk-budget"));
  EXPECT_EQ(read_all(root / "repo-cache"), (scratch / "cache").native() + "\n");
}

TEST(StoreBindRepoCache, WritesThePathAsGivenAndRefusesOverlaps) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  Store s = Store::init(root).value();
  // The name has a space and a byte that is not valid UTF-8. Both must reach the file and come
  // back unchanged, so the path is handled as raw bytes and not as text.
  const fs::path cache = scratch / "ca che\xff";
  auto bound = std::move(s).bind_repo_cache(cache);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->repo_cache(), cache);
  EXPECT_EQ(read_all(root / "repo-cache"), cache.native() + "\n");
  EXPECT_EQ(Store::open(root)->repo_cache(), cache);
  // The cache directory itself is never looked at.
  EXPECT_FALSE(fs::exists(cache));

  struct Case {
    fs::path cache;
    Code code;
  };
  // Overlap counts both ways: the store itself, a directory inside it, its parent and "/" are all
  // refused. A relative path gets a different code, as it breaks the form of the path and not the
  // overlap rule.
  const std::vector<Case> cases = {
      {"relative", Code::KEY_GRAMMAR},
      {root, Code::STORE_ERA},
      {root / "blobs" / "c", Code::STORE_ERA},
      {scratch.path(), Code::STORE_ERA},
      {"/", Code::STORE_ERA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache.native());
    // Each case opens its own handle, so `bound` stays intact for the clearing below. The file
    // must keep the first binding through all the refusals.
    auto refused = Store::open(root).value().bind_repo_cache(c.cache);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(read_all(root / "repo-cache"), cache.native() + "\n");
  }
  auto cleared = std::move(*bound).bind_repo_cache(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(fs::exists(root / "repo-cache"));
  EXPECT_TRUE(std::move(*cleared).bind_repo_cache(std::nullopt));
  EXPECT_EQ(temps(root, "repo-cache"), std::vector<std::string>{});
}

// Paths that a component-wise comparison as passed cannot see through.
TEST(StoreBindRepoCache, ResolvedFormsMustNotOverlapEither) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  ASSERT_TRUE(Store::init(root));
  // `link` leads into the store from outside, while `up` lies inside the store and leads out to
  // its parent.
  fs::create_directory_symlink(root, scratch / "link");
  fs::create_directory_symlink(scratch.path(), root / "tmp" / "up");
  const std::string top = scratch.path().native();

  struct Case {
    std::string cache;
    std::string store;
    std::optional<Code> code;
  };
  // The form of the cache path is judged before any overlap: "/x/../s" names the store itself and
  // still gets KEY_GRAMMAR. For "/link/new/deeper" the existing part resolves to the store and the
  // rest is added to it, giving s/new/deeper. "/s2" is accepted because whole components are
  // compared, so sharing the characters "/s" with the store is no overlap.
  const std::vector<Case> cases = {
      {top + "/link/cache", root.native(), Code::STORE_ERA},        // a link into the store
      {top + "/link", root.native(), Code::STORE_ERA},              // the store under another name
      {top + "/link/new/deeper", root.native(), Code::STORE_ERA},   // not yet existing below the link
      {top + "/s/tmp/up", root.native(), Code::STORE_ERA},          // lexically inside anyway
      {top + "/x/../s", root.native(), Code::KEY_GRAMMAR},          // names the store through ".."
      {top + "/./cache", root.native(), Code::KEY_GRAMMAR},
      {top + "/cache/..", root.native(), Code::KEY_GRAMMAR},
      {top + "/cache", top + "/link", std::nullopt},                // a store root given through a link
      {top + "/s/c", top + "/link", Code::STORE_ERA},
      {top + "/sibling", root.native(), std::nullopt},
      {top + "/s2", root.native(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache + " vs " + c.store);
    auto r = validate_repo_cache_root(c.cache, c.store);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, *c.code);
    // The message quotes both paths as they were passed, not in resolved form, so the caller
    // recognises what was typed.
    if (*c.code == Code::STORE_ERA)
      EXPECT_EQ(r.error().detail, "repo cache root " + c.cache + " overlaps the Store at " + c.store +
                                      "; the cache is never the Store");
    else
      EXPECT_EQ(r.error().detail,
                "repo cache root " + c.cache + " has a \".\" or \"..\" component; name the cache by its plain path");
  }

  // A store root relative to the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is restored before the first ASSERT, so
  // a failure here cannot leave later tests in a scratch directory that is gone.
  fs::current_path(scratch.path());
  auto inside = validate_repo_cache_root(root / "c", "s");
  // A "." component is refused in the cache path but allowed in the store path, so this call gets
  // as far as the overlap rule and finds the store inside the cache.
  auto around = validate_repo_cache_root(scratch.path(), "./s");
  auto beside = validate_repo_cache_root(scratch / "c", "s");
  fs::current_path(cwd);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().code, Code::STORE_ERA);
  ASSERT_FALSE(around);
  EXPECT_EQ(around.error().code, Code::STORE_ERA);
  EXPECT_TRUE(beside);

  // A binding file that names the store through a link reads as no binding.
  write_file(root / "repo-cache", top + "/link/cache\n");
  // Writing the file by hand goes round the check made when binding, so reading has to apply the
  // overlap rule again.
  EXPECT_FALSE(read_repo_cache_binding(root));
  write_file(root / "repo-cache", top + "/cache\n");
  EXPECT_EQ(read_repo_cache_binding(root), fs::path(top + "/cache"));
}

}  // namespace
}  // namespace morvelin_core::store
