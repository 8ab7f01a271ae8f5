#include "core/base/os/confine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "tests/support/scratch.hpp"

namespace confine_test {

namespace confine = morvelin_core::confine;
namespace sys = morvelin_core::sys;

constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 5678;

unsigned fsuid_now() { return static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))); }

class ConfineAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "entering another user's store needs root";
  }
};

// Root in a user's store: the owner's ids with no group of root's on the
// entering thread and on a thread it starts, no link beneath the root
// followed, the caller's own ids back under AsCaller, and all of it undone
// when the entry is dropped.
TEST_F(ConfineAsRoot, RootActsAsTheOwnerAndFollowsNoLinkBeneathTheRoot) {
  mvtest::Scratch dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::filesystem::path root = dir / "store";
  std::filesystem::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), kOwner, kGroup), 0);
  const std::filesystem::path secret = dir / "secret";
  { const int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); ASSERT_GE(fd, 0); ::close(fd); }
  std::filesystem::create_symlink(secret, root / "link");
  std::filesystem::create_directory_symlink(dir.path(), root / "up");

  const std::filesystem::path other = dir / "other";
  std::filesystem::create_directory(other);
  ASSERT_EQ(::chown(other.c_str(), kOwner + 1, kGroup), 0);
  const int groups_before = ::getgroups(0, nullptr);
  {
    auto entered = confine::enter(root / "");  // a trailing slash names the same folder
    ASSERT_TRUE(entered.has_value()) << entered.error().text();
    EXPECT_TRUE(entered->active());
    EXPECT_TRUE(confine::entered());
    EXPECT_EQ(fsuid_now(), kOwner);
    EXPECT_EQ(::getgroups(0, nullptr), 0);
    for (const auto& through : {root / "link", root / "up" / "secret"}) {
      errno = 0;
      const sys::Fd fd = sys::open(through, O_RDONLY);
      EXPECT_FALSE(fd.valid()) << through;
      EXPECT_EQ(errno, ELOOP) << through;
      struct stat st{};
      EXPECT_NE(sys::path_stat(through.c_str(), &st), 0) << through;
    }
    // The store's own folder can still be written, as the owner.
    const sys::Fd made = sys::open(root / "made", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(made.valid());
    struct stat st{};
    ::fstat(made.get(), &st);
    EXPECT_EQ(st.st_uid, kOwner);
    unsigned on_thread = 0;
    std::thread([&] { on_thread = fsuid_now(); }).join();
    EXPECT_EQ(on_thread, kOwner);
    {
      const confine::AsCaller as_caller;
      EXPECT_EQ(fsuid_now(), 0u);
      EXPECT_EQ(::getgroups(0, nullptr), groups_before);
    }
    EXPECT_EQ(fsuid_now(), kOwner);
    // A second store of another user in the same entry is refused.
    auto second = confine::enter(other);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is_permission_denied());
  }
  EXPECT_FALSE(confine::entered());
  EXPECT_EQ(fsuid_now(), 0u);
  EXPECT_EQ(::getgroups(0, nullptr), groups_before);
}

// Root's own store and a root still to be made change nothing; a link at
// the root's name is refused (going on would walk every name beneath it by
// path, with root's ids), and so is a file.
TEST_F(ConfineAsRoot, RootsOwnStoreAndWhatIsNoFolderChangeNothing) {
  mvtest::Scratch dir;
  std::filesystem::create_directory(dir / "store");
  std::filesystem::create_directory_symlink(dir / "store", dir / "link");
  { std::ofstream(dir / "file") << "x"; }
  for (const auto& root : {dir / "store", dir / "absent"}) {
    auto entered = confine::enter(root);
    ASSERT_TRUE(entered.has_value()) << root;
    EXPECT_FALSE(entered->active()) << root;
    EXPECT_EQ(fsuid_now(), 0u);
  }
  for (const auto& root : {dir / "link", dir / "file"}) {
    auto entered = confine::enter(root);
    ASSERT_FALSE(entered.has_value()) << root;
    EXPECT_TRUE(entered.error().os_code == ELOOP || entered.error().os_code == ENOTDIR) << root;
    EXPECT_EQ(fsuid_now(), 0u);
  }
}

// The door: a root is opened once, and every path beneath it is resolved from
// that descriptor, for any caller: a name swapped at the root afterwards (a
// link to another folder) is never walked into, and a hard link beneath the
// root is never written through.
TEST(ConfineDoor, NamesBeneathARootResolveFromItsDescriptor) {
  mvtest::Scratch dir;
  const std::filesystem::path root = dir / "store", elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(root);
  std::filesystem::create_directory(elsewhere);
  { const sys::Fd f = sys::open(elsewhere / "file", O_WRONLY | O_CREAT, 0600); ASSERT_TRUE(f.valid()); }
  auto door = confine::door(root);
  ASSERT_TRUE(door.has_value());
  // The owner swaps the root for a link to another folder.
  std::filesystem::rename(root, dir / "moved");
  std::filesystem::create_directory_symlink(elsewhere, root);
  struct stat st{};
  errno = 0;
  EXPECT_NE(sys::path_stat((root / "file").c_str(), &st), 0) << "resolved through the new name";
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(sys::path_mkdir((root / "tmp").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "moved" / "tmp"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "tmp"));
  // A hard link beneath the root to a file elsewhere is refused for writing,
  // before anything is truncated; reading it is the kernel's to judge.
  ASSERT_EQ(::link((elsewhere / "file").c_str(), (dir / "moved" / "linked").c_str()), 0);
  { const sys::Fd f = sys::open(elsewhere / "file", O_WRONLY); ASSERT_TRUE(sys::write_all(f.get(), "kept")); }
  errno = 0;
  EXPECT_FALSE(sys::open(root / "linked", O_WRONLY | O_TRUNC).valid());
  EXPECT_EQ(errno, EMLINK);
  EXPECT_EQ(std::filesystem::file_size(elsewhere / "file"), 4u);
  EXPECT_TRUE(sys::open(root / "linked", O_RDONLY).valid());
  // Renames and removals beneath it act in it.
  ASSERT_EQ(sys::path_rename((root / "tmp").c_str(), (root / "tmp2").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "moved" / "tmp2"));
  ASSERT_EQ(sys::path_rmdir((root / "tmp2").c_str()), 0);
  // Once the door is dropped, the name is walked again as any path is.
  door->reset();
  EXPECT_EQ(sys::path_stat((root / "file").c_str(), &st), 0);
}

// Each call's shortest way to a name beneath a root (one call on the root's
// descriptor for a name right in it, one walk for a descriptor that reads
// nothing) refuses what the longer way refuses: no link followed at the
// name or on the way to it, nothing reached above the root.
TEST(ConfineDoor, EveryWayToANameFollowsNoLink) {
  mvtest::Scratch dir;
  const std::filesystem::path root = dir / "store", outside = dir / "outside";
  std::filesystem::create_directories(root / "dir");
  std::filesystem::create_directory(outside);
  for (const auto& f : {root / "file", root / "dir" / "file", outside / "x"}) {
    const sys::Fd made = sys::open(f, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(made.valid()) << f;
  }
  std::filesystem::create_symlink(outside / "x", root / "link");
  std::filesystem::create_symlink(outside / "x", root / "dir" / "link");
  std::filesystem::create_directory_symlink(outside, root / "dirlink");
  auto door = confine::door(root);
  ASSERT_TRUE(door.has_value());

  enum Call { Stat, Lstat, OpenPath, OpenPathNoFollow, Statfs };
  // What each call gives: 0 and the kind found, or the errno.
  struct Case {
    Call call;
    const char* rel;
    int err;
    mode_t kind;
  };
  const Case cases[] = {
      {Stat, "file", 0, S_IFREG},          {Stat, "dir/file", 0, S_IFREG},
      {Stat, "", 0, S_IFDIR},              {Stat, "link", ELOOP, 0},
      {Stat, "dir/link", ELOOP, 0},        {Stat, "dirlink/x", ELOOP, 0},
      {Stat, "absent", ENOENT, 0},         {Stat, "..", EXDEV, 0},
      {Lstat, "link", 0, S_IFLNK},         {Lstat, "dir/link", 0, S_IFLNK},
      {Lstat, "dirlink", 0, S_IFLNK},      {Lstat, "dirlink/x", ELOOP, 0},
      {OpenPath, "file", 0, S_IFREG},      {OpenPath, "dir", 0, S_IFDIR},
      {OpenPath, "link", 0, S_IFLNK},      {OpenPath, "dir/link", 0, S_IFLNK},
      {OpenPath, "dirlink/x", ELOOP, 0},   {OpenPath, "..", EXDEV, 0},
      {OpenPath, "dir/..", EXDEV, 0},      {OpenPath, "", 0, S_IFDIR},
      {OpenPathNoFollow, "link", 0, S_IFLNK}, {OpenPathNoFollow, "dirlink/x", ELOOP, 0},
      {Statfs, "", 0, 0},                  {Statfs, "dir/file", 0, 0},
      {Statfs, "dirlink/x", ELOOP, 0},     {Statfs, "..", EXDEV, 0},
  };
  for (const Case& c : cases) {
    const std::string path = c.rel[0] == '\0' ? root.native() : (root / c.rel).native();
    struct stat st{};
    int rc = -1;
    errno = 0;
    switch (c.call) {
      case Stat:
        rc = sys::path_stat(path.c_str(), &st);
        break;
      case Lstat:
        rc = sys::path_lstat(path.c_str(), &st);
        break;
      case OpenPath:
      case OpenPathNoFollow: {
        const sys::Fd fd = sys::open(path.c_str(), O_PATH | (c.call == OpenPathNoFollow ? O_NOFOLLOW : 0));
        rc = fd.valid() ? ::fstat(fd.get(), &st) : -1;
        break;
      }
      case Statfs: {
        struct statfs sf{};
        rc = sys::path_statfs(path.c_str(), &sf);
        break;
      }
    }
    const int e = errno;
    const std::string what = fmt::format("call {} on \"{}\"", static_cast<int>(c.call), c.rel);
    if (c.err == 0) {
      ASSERT_EQ(rc, 0) << what << ": errno " << e;
      if (c.kind != 0) {
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << what;
      }
    } else {
      EXPECT_EQ(rc, -1) << what;
      EXPECT_EQ(e, c.err) << what;
    }
  }
}

}  // namespace confine_test
