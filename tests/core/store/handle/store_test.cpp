// The store root: creating, opening and ensuring stores, the binding files,
// owned public directories and the preparation for other users.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/store/handle/store.hpp"
#include "core/store/handle/unsynced.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::write_file;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask keeps
// the sticky bit, which the 01733 check on tmp/leases needs. If lstat fails, the expectation
// records it and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// False for a link to a directory, because lstat does not follow it, and false without a test
// failure for a path that is missing. That lets the tests use it for absence checks too.
bool real_dir(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::vector<std::string> kSix = {"repos", "manifests", "blobs", "checkouts", "staging", "tmp"};

TEST(StoreInit, CreatesMissingParentsTheSixDirectoriesAndTheCatalog) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "a/b/store";
  auto s = Store::init(root);
  ASSERT_TRUE(s) << s.error().text();
  for (const auto& d : kSix) EXPECT_TRUE(real_dir(root / d)) << d;
  EXPECT_TRUE(fs::is_regular_file(root / "morvelin.sqlite"));
  EXPECT_EQ(s->root(), root);
  // The default scratch directory has to lie on ext4 for this to hold; the tests that need another
  // class of filesystem pass /dev/shm explicitly.
  EXPECT_EQ(s->filesystem().name, "ext4");
  EXPECT_EQ(s->fs_class(), disk::FsClass::Persistent);
  EXPECT_FALSE(s->disk_budget());
  EXPECT_FALSE(s->repo_cache());
  EXPECT_TRUE(s->trust());
  EXPECT_FALSE(s->progress());
  // No binding file was written and syncing() was not called, so budget, cache and epoch are all
  // empty. The trust object is there from the start.
  EXPECT_FALSE(s->epoch());

  // An existing empty directory is initialised too; one holding only a
  // binding file is not empty.
  ASSERT_TRUE(fs::create_directory(scratch / "empty"));
  EXPECT_TRUE(Store::init(scratch / "empty"));
  ASSERT_TRUE(fs::create_directory(scratch / "budgeted"));
  // The content is a valid budget, so the refusal comes from the directory not being empty and not
  // from a bad file.
  write_file(scratch / "budgeted/disk-budget", "7\n");
  auto r = Store::init(scratch / "budgeted");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::STORE_ERA);
  EXPECT_EQ(r.error().detail, (scratch / "budgeted").string() +
                                  " is not empty; use Store::ensure or Store::open for an existing Store");
  // Init of an existing store is refused the same way.
  EXPECT_EQ(Store::init(root).error().code, Code::STORE_ERA);
}

// A new store outlives a power cut only when its layout's entries and each
// level init made are synced in the directory above them.
TEST(StoreInit, SyncsTheRootAndEveryLevelItMade) {
  mvtest::Scratch disk;
  // A tmpfs root goes through the same loop as the ext4 ones, to show that nothing is synced where
  // a sync would prove nothing.
  mvtest::Scratch shm("/dev/shm");
  ASSERT_TRUE(fs::create_directory(disk / "empty"));
  struct Case {
    fs::path root;
    bool ensure;
    std::vector<fs::path> dirs;
  };
  // The expected lists run from the new root upwards and end at the first directory that already
  // existed, since that one received a new entry. For a/b/store this gives store, b, a and then
  // the scratch directory. The root "empty" existed before, so its parent gained no entry and is
  // not listed.
  const std::vector<Case> cases = {
      {disk / "a/b/store", false, {disk / "a/b/store", disk / "a/b", disk / "a", disk.path()}},
      {disk / "c/d/store", true, {disk / "c/d/store", disk / "c/d", disk / "c", disk.path()}},
      {disk / "empty", false, {disk / "empty"}},
      {shm / "store", false, {}},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case keeps the syncs of one root out of the next one's list.
    sys::testing::SyncRecorder rec;
    ASSERT_TRUE(c.ensure ? Store::ensure(c.root) : Store::init(c.root)) << c.root;
    std::vector<fs::path> dirs;
    for (const auto& e : rec.events()) {
      EXPECT_EQ(e.kind, sys::testing::SyncKind::Directory) << e.path;
      dirs.push_back(e.path);
    }
    // Compared as an ordered list, so a repeated sync or a parent synced before its child fails
    // the case as well as a missing one.
    EXPECT_EQ(dirs, c.dirs) << c.root;
  }
}

TEST(StoreInit, TmpfsRootIsEphemeral) {
  mvtest::Scratch scratch("/dev/shm");
  auto s = Store::init(scratch / "store");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->filesystem().name, "tmpfs");
  EXPECT_EQ(s->fs_class(), disk::FsClass::Ephemeral);
  EXPECT_EQ(s->sync_action(), SyncAction::Skip);
}

TEST(StoreOpen, SymbolicLinksAndFilesAreNotStores) {
  mvtest::Scratch scratch;
  ASSERT_TRUE(Store::init(scratch / "real"));
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  write_file(scratch / "file", "x");
  // A link names the folder it leads to, links on the way resolved.
  const std::string real = fs::canonical(scratch / "real").string();
  for (const fs::path& p : {scratch / "link", scratch / "file"}) {
    const std::string want = p == scratch / "link" ? fmt::format("{} is a symbolic link to {}, not a real Store "
                                                                 "directory; name {} itself",
                                                                 p.string(), real, real)
                                                   : p.string() + " is not a real Store directory";
    // The three calls all run while the list is built, before the first check. Each has to refuse
    // the path with the same code and text, so a caller gets the same answer whichever entry point
    // it used.
    for (auto r : {Store::init(p), Store::ensure(p), Store::open(p)}) {
      ASSERT_FALSE(r) << p;
      EXPECT_EQ(r.error().code, Code::STORE_ERA);
      EXPECT_EQ(r.error().detail, want);
    }
  }
}

TEST(StoreOpen, NamesTheFirstMissingNamespace) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  ASSERT_TRUE(Store::init(root));
  fs::remove_all(root / "repos");
  // Two namespaces are gone but the message names repos, which fixes the order of the check: repos
  // is looked at before blobs.
  fs::remove_all(root / "blobs");
  auto r = Store::open(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::STORE_ERA);
  EXPECT_EQ(r.error().detail, root.string() + " lacks a real repos/ namespace: not a Morvelin Store");

  fs::create_directory(root / "repos");
  fs::create_directory(scratch / "elsewhere");
  // The link leads to a real directory and is refused all the same. With repos back in place the
  // check gets as far as blobs.
  fs::create_directory_symlink(scratch / "elsewhere", root / "blobs");
  r = Store::open(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, root.string() + " lacks a real blobs/ namespace: not a Morvelin Store");

  // A root that does not exist is an I/O failure, unlike one that exists and is no store. What
  // follows the colon is left unchecked.
  r = Store::open(scratch / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("stat Store root " + (scratch / "nope").string() + ": "))
      << r.error().detail;
}

TEST(StoreOpen, RecreatesTmpAndKeepsTheRootAsPassed) {
  mvtest::Scratch scratch;
  ASSERT_TRUE(Store::init(scratch / "s"));
  fs::remove_all(scratch / "s/tmp");
  // The working directory belongs to the whole process, so it is moved back to / right after the
  // open and before s is checked. A failed open then cannot leave later tests inside the scratch
  // directory.
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  auto s = Store::open("s");
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(s) << s.error().text();
  // The root stays the relative path it was given. After the chdir it no longer leads to the
  // store, which is why the next check goes through the scratch path.
  EXPECT_EQ(s->root(), fs::path("s"));
  EXPECT_TRUE(real_dir(scratch / "s/tmp"));
}

TEST(StoreEnsure, InitialisesEmptyOpensExistingRefusesBadCatalog) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "new/store";
  auto made = Store::ensure(root);
  ASSERT_TRUE(made) << made.error().text();
  for (const auto& d : kSix) EXPECT_TRUE(real_dir(root / d)) << d;

  // A file of our own inside the store shows that the second ensure opens what is there and does
  // not lay it out afresh.
  write_file(root / "repos/keep.txt", "mine");
  auto again = Store::ensure(root);
  ASSERT_TRUE(again) << again.error().text();
  std::ifstream in(root / "repos/keep.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "mine");

  // A store whose catalog file is gone passes the file check, and then the
  // verification index cannot be loaded.
  fs::remove(root / "morvelin.sqlite");
  auto gone = Store::ensure(root);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, Code::DURABILITY_UNPROVEN) << gone.error().text();

  const fs::path bad = scratch / "bad";
  ASSERT_TRUE(Store::init(bad));
  fs::remove(bad / "morvelin.sqlite");
  // A directory in the catalog's place fails the file check itself and gets its fixed message,
  // while the missing catalog above got past that check.
  fs::create_directory(bad / "morvelin.sqlite");
  auto r = Store::ensure(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::DURABILITY_UNPROVEN);
  EXPECT_EQ(r.error().detail, (bad / "morvelin.sqlite").string() + " is not a real catalog file");

  // A non-empty directory that is no store.
  fs::create_directories(scratch / "junk/x");
  // The directory is not empty, so ensure treats it as an existing store and gives the message
  // that open gives for a missing repos.
  r = Store::ensure(scratch / "junk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, (scratch / "junk").string() + " lacks a real repos/ namespace: not a Morvelin Store");
}

TEST(StoreEnsure, CreationLockSerialisesCreatorsAcrossProcesses) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "store";
  // The root has to exist before creation_lock can be taken on it; the last check of this test
  // shows the failure for an absent one.
  ASSERT_TRUE(fs::create_directory(root));
  auto lock = creation_lock(root);
  ASSERT_TRUE(lock) << lock.error().text();
  // A second creator waits for the lock; it finishes once the lock goes,
  // and exactly one of init's and ensure's views of the empty root wins.
  mvtest::Child ensurer([&](mvtest::Child& c) {
    ::close(lock->get());  // the inherited copy would hold the parent's lock
    // Signalled before ensure is called, as the child is expected to block inside that call. The
    // parent's short sleep gives it time to get there.
    c.ready();
    ::_exit(Store::ensure(root) ? 0 : 1);
  });
  ASSERT_TRUE(ensurer.wait_ready());
  ::usleep(100'000);
  // A child that is slow to reach the lock leaves repos absent as well, so timing alone cannot
  // make this check fail.
  EXPECT_FALSE(real_dir(root / "repos")) << "ensure ran while the creation lock was held";
  // The lock is already held here, so the variant for a caller that holds it is used.
  auto initialised = Store::init_locked(root);
  ASSERT_TRUE(initialised) << initialised.error().text();
  // Releasing the lock lets the child go on. It then meets a finished store, and its ensure has to
  // succeed on that as well.
  lock->reset();
  EXPECT_EQ(ensurer.join(), 0);

  EXPECT_EQ(creation_lock(scratch / "absent").error().code, Code::IO_FAILED);
}

// ---- Binding files ------------------------------------------------------------

TEST(StoreBindings, DiskBudgetReading) {
  mvtest::Scratch scratch;
  const fs::path root = scratch.path();
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> want;
  };
  // The bounds are those of an unsigned 64-bit number: 18446744073709551615 is accepted and one
  // more is refused. Zero is a budget of its own and differs from no budget. In the last case 31
  // blanks and the 5 fill the 32 bytes that are read, so the junk behind them has no effect.
  const std::vector<Case> cases = {
      {"1048576\n", 1048576},
      {"  +7  ", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"\xc2\xa0" "12\xe2\x80\x83", 12},  // Unicode blanks around the number
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"1 2", std::nullopt},
      {"\xff" "1", std::nullopt},
      {std::string(40, '1'), std::nullopt},  // read to the 32nd byte: above 2^64-1
      {std::string(31, ' ') + "5" + "junk after the 32nd byte", 5},
  };
  for (const Case& c : cases) {
    write_file(root / "disk-budget", c.bytes);
    EXPECT_EQ(read_disk_budget(root), c.want) << err::quote(c.bytes);
  }
  fs::remove(root / "disk-budget");
  EXPECT_FALSE(read_disk_budget(root));
  write_file(scratch / "real-budget", "9");
  // The target holds a valid 9, so an empty result shows that the link was not followed.
  fs::create_symlink(scratch / "real-budget", root / "disk-budget");
  EXPECT_FALSE(read_disk_budget(root));
  fs::remove(root / "disk-budget");
  fs::create_directory(root / "disk-budget");
  EXPECT_FALSE(read_disk_budget(root));
  fs::remove(root / "disk-budget");
  // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((root / "disk-budget").c_str(), 0644), 0);
  EXPECT_FALSE(read_disk_budget(root));  // never blocks on a FIFO
}

TEST(StoreBindings, RepoCacheBinding) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "store";
  ASSERT_TRUE(Store::init(root));
  struct Case {
    std::string bytes;
    std::optional<fs::path> want;
  };
  // Only line ends are cut from the tail: a trailing blank and bytes that are not UTF-8 stay part
  // of the path. The explicit length 8 keeps the NUL inside "/srv/a\0b", which would otherwise end
  // the literal. The store itself, a path inside it and the directory above it are all refused, as
  // cache and store would overlap.
  const std::vector<Case> cases = {
      {"/srv/cache\r\n", fs::path("/srv/cache")},
      {"/srv/cache\n\n\r", fs::path("/srv/cache")},
      {"/srv/ca che ", fs::path("/srv/ca che ")},
      {"/srv/\xff\xfe", fs::path("/srv/\xff\xfe")},
      {"relative/cache\n", std::nullopt},
      {std::string("/srv/a\0b", 8), std::nullopt},
      {root.string() + "\n", std::nullopt},
      {(root / "blobs/cache").string(), std::nullopt},
      {scratch.path().string(), std::nullopt},
      {"\n", std::nullopt},
      {"/" + std::string(4096, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(root / "repo-cache", c.bytes);
    EXPECT_EQ(read_repo_cache_binding(root), c.want) << err::quote(c.bytes);
  }
  // The last case left an overlong path in the binding, so a good one is written before the store
  // is opened.
  write_file(root / "repo-cache", "/srv/cache\n");
  write_file(root / "disk-budget", "4096\n");
  auto s = Store::open(root);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->repo_cache(), fs::path("/srv/cache"));
  EXPECT_EQ(s->disk_budget(), 4096u);
}

TEST(StoreBindings, RepoCacheRootRefusals) {
  auto r = validate_repo_cache_root("cache", "/s");
  EXPECT_EQ(r.error().code, Code::KEY_GRAMMAR);
  EXPECT_EQ(r.error().detail, "repo cache root cache is not absolute");
  // One slash and 4096 letters make 4097 bytes. The length is refused with a code of its own,
  // before any question of overlap.
  r = validate_repo_cache_root("/" + std::string(4096, 'x'), "/s");
  EXPECT_EQ(r.error().code, Code::SIZE_CAP);
  EXPECT_EQ(r.error().detail, "repo cache root is longer than a filesystem path");
  // Overlap counts in both directions: /s/x lies in the store, and / contains it. "/s/./x" shows
  // that the path is normalised for the comparison, while the message quotes it as it was passed.
  for (auto [cache, store] : std::vector<std::pair<std::string, std::string>>{
           {"/s", "/s"}, {"/s/", "/s"}, {"/s/x", "/s"}, {"/", "/s"}, {"/s/./x", "/s"}}) {
    r = validate_repo_cache_root(cache, store);
    ASSERT_FALSE(r) << cache;
    EXPECT_EQ(r.error().code, Code::STORE_ERA);
    EXPECT_EQ(r.error().detail,
              "repo cache root " + cache + " overlaps the Store at " + store + "; the cache is never the Store");
  }
  // /st and /s2/x begin with the same characters as /s but are not below it. A plain string prefix
  // test would refuse them wrongly.
  EXPECT_TRUE(validate_repo_cache_root("/st", "/s"));
  EXPECT_TRUE(validate_repo_cache_root("/s2/x", "/s"));
}

// ---- Owned public directories --------------------------------------------------

TEST(StoreDirectories, PreparesFanOutLevelsOwnedByTheRootOwner) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  auto s = Store::init(root);
  ASSERT_TRUE(s);
  ASSERT_TRUE(fs::create_directory(root / "blobs/ab"));
  // Giving files to another user needs root privileges, so this test has to run as root.
  ASSERT_EQ(::chown(root.c_str(), 1234, 5678), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((root / "blobs/ab").c_str(), 0700), 0);

  // Only cd is missing here. It has to take owner and group from the store root and not from the
  // process that creates it, or the store's owner could not manage it.
  ASSERT_TRUE(s->prepare_owned_directory(root / "blobs/ab/cd")) << "";
  struct stat st{};
  ASSERT_EQ(::lstat((root / "blobs/ab/cd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(mode_of(root / "blobs/ab"), 0700u) << "an existing level keeps its mode";

  ASSERT_TRUE(s->prepare_owned_directory(root / "tmp/cache-roots/org"));
  EXPECT_TRUE(real_dir(root / "tmp/cache-roots/org"));
  EXPECT_TRUE(s->prepare_owned_directory(root / "manifests/./01/23"));

  // Another owner at an existing level.
  ASSERT_TRUE(fs::create_directories(root / "blobs/ef"));
  auto r = s->prepare_owned_directory(root / "blobs/ef/01");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::STORE_ERA);
  EXPECT_EQ(r.error().detail,
            (root / "blobs/ef").string() + " owner differs from Store owner; explicit directory repair required");
  EXPECT_FALSE(fs::exists(root / "blobs/ef/01"));

  // A symbolic link at a level is refused, never followed.
  fs::create_directory_symlink(scratch.path(), root / "blobs/77");
  r = s->prepare_owned_directory(root / "blobs/77/88");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("open directory " + (root / "blobs/77").string() + ": "));

  struct Bad {
    fs::path dir;
    std::string message;
  };
  // tmp itself is refused although tmp/cache-roots/org was accepted above. The path blobs/../tmp
  // begins with a public name but leaves it again. A path outside the root gets a message of its
  // own even when its last part is blobs.
  for (const Bad& b : std::vector<Bad>{
           {root / "tmp/other", "directory is outside public Store namespaces"},
           {root / "tmp", "directory is outside public Store namespaces"},
           {root, "directory is outside public Store namespaces"},
           {root / "staging/x", "directory is outside public Store namespaces"},
           {root / "blobs/../tmp", "directory is outside public Store namespaces"},
           {scratch / "elsewhere/blobs", "public directory is outside the Store"},
       }) {
    r = s->prepare_owned_directory(b.dir);
    ASSERT_FALSE(r) << b.dir;
    EXPECT_EQ(r.error().code, Code::STORE_ERA);
    EXPECT_EQ(r.error().detail, b.message) << b.dir;
  }
}

TEST(StoreDirectories, ConcurrentCreatorsOfOneLevelBothSucceed) {
  mvtest::Scratch scratch;
  auto s = Store::init(scratch / "s");
  ASSERT_TRUE(s);
  for (int round = 0; round < 20; ++round) {
    // Both levels are new in each round, so the six threads race for the parent as well as for the
    // leaf.
    const fs::path dir = scratch / fmt::format("s/blobs/{:02x}/{:02x}", round, round);
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] { ok += s->prepare_owned_directory(dir) ? 1 : 0; });
    // Destroying the jthreads joins them, so ok is final when it is read. It also has to happen
    // here because ok is declared after threads and would be destroyed first at the end of the
    // round.
    threads.clear();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(mode_of(dir), 0755u);
  }
}

TEST(StoreReaders, PrepareReadersIsIdempotent) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "s";
  auto s = Store::init(root);
  ASSERT_TRUE(s);
  ::umask(077);
  // Under the 077 umask a plain mkdir would give 0700, so these modes have to be set explicitly.
  // The second round finds everything in place and must end in the same state.
  for (int i = 0; i < 2; ++i) {
    auto r = s->prepare_readers();
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& d : kSix) EXPECT_EQ(mode_of(root / d), 0755u) << d;
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_EQ(mode_of(root / "tmp/leases"), 01733u);
    EXPECT_EQ(mode_of(root / "tmp/writers"), 0755u);
    // Readers' holds share it; only the owner can write it, and so hold it
    // exclusively.
    EXPECT_EQ(mode_of(root / "tmp/writers/recovery.lock"), 0644u);
  }
  ::umask(022);

  fs::remove(root / "tmp/writers/recovery.lock");
  // A pipe in place of the lock file must be reported by its kind and not waited on or used as a
  // lock.
  ASSERT_EQ(::mkfifo((root / "tmp/writers/recovery.lock").c_str(), 0666), 0);
  auto r = s->prepare_readers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::NOT_REGULAR_FILE);
  EXPECT_EQ(r.error().detail, (root / "tmp/writers/recovery.lock").string() + " is not a regular file");
}

TEST(StoreHandle, CopiesShareTrustObserverAndEpochSyncingRebinds) {
  mvtest::Scratch scratch;
  auto s = Store::init(scratch / "s");
  ASSERT_TRUE(s);
  // The boot id and the filesystem class are passed in, so the epoch does not depend on the
  // machine. The threshold of 1 GiB is far beyond anything this test admits.
  auto epoch = unsynced::Epoch::begin_at(s->root(), disk::FsClass::Persistent, std::string("boot"), 1u << 30);
  ASSERT_TRUE(epoch && *epoch);
  // syncing() returns a new handle and leaves s as it was. With an epoch the handle defers its
  // syncs, and without one on a persistent filesystem it syncs at once.
  Store bound = s->syncing(*epoch);
  EXPECT_EQ(bound.epoch(), *epoch);
  EXPECT_EQ(bound.trust(), s->trust());
  EXPECT_EQ(bound.sync_action(), SyncAction::Defer);
  EXPECT_FALSE(s->epoch());
  EXPECT_EQ(s->sync_action(), SyncAction::Sync);
  Store unbound = bound.syncing(nullptr);
  EXPECT_FALSE(unbound.epoch());
  EXPECT_EQ(unbound.sync_action(), SyncAction::Sync);
  EXPECT_EQ(s->repository_path(*morvelin_core::repository::RepositoryName::make("org", "name")), scratch / "s/repos/org/name.json");
  ASSERT_TRUE((*epoch)->finish());
}

// A copy of a borrowed reader or writer borrows the same object, so it
// outlives the handle it was copied from (a by-value parameter, say).
TEST(BorrowedRefs, CopiesBorrowTheUnderlyingObject) {
  std::string text = "abc";
  BytesReader reader(text);
  std::optional<ReaderRef> kept;
  {
    ReaderRef first(reader);
    // If the copy wrapped first instead of what first borrows, kept would refer to a dead object
    // once this block ends.
    kept.emplace(first);
  }
  std::array<std::byte, 3> buf{};
  auto n = kept->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(static_cast<char>(buf[2]), 'c');

  std::vector<std::byte> out;
  VecWriter sink(out);
  std::optional<WriterRef> held;
  {
    WriterRef first(sink);
    held.emplace(first);
  }
  ASSERT_TRUE(held->write(std::span<const std::byte>(buf)));
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace morvelin_core::store

namespace {

// A copy of a type-erased reader must read from the original reader, even
// when the copy is made from a non-const reference.
TEST(ReaderRefCopy, CopyReadsTheOriginalReader) {
  std::string text = "abc";
  morvelin_core::store::BytesReader bytes{std::string_view(text)};
  morvelin_core::store::ReaderRef a(bytes);
  // The source is deliberately not const: a constructor template taking any reader by reference
  // could match it better than the copy constructor does.
  morvelin_core::store::ReaderRef b(a);
  // Larger than the text, so the read has to report the 3 bytes it delivered and not the size of
  // the buffer.
  std::array<std::byte, 8> buf{};
  auto n = b.read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
}

}  // namespace
