/*
 * Checks the guard that for_store_root returns by reading the filesystem ids back from the kernel
 * and by looking at who owns newly created files. As root, a folder owned by 1234:5678 gives an
 * active guard until its scope ends, a root-owned folder an inactive one, and a link or missing
 * folder an error. The last test runs without root in a child, where the guard must stay inactive.
 */
#include "core/base/os/filesystem_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::filesystem_identity::linux::FilesystemIdentity;

constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 5678;

// The call returns the previous id whether or not it succeeds, and -1 is no valid id, so this
// reads the current one without changing it.
unsigned fsuid_now() { return static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))); }
unsigned fsgid_now() { return static_cast<unsigned>(::setfsgid(static_cast<gid_t>(-1))); }

// Creates a file and returns its owner and group, or (-1, -1).
std::pair<long, long> create_owner(const std::filesystem::path& p) {
  // O_EXCL makes an existing file fail, so the owner reported is that of a file made just now.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {-1, -1};
  struct stat st;
  ::fstat(fd, &st);
  ::close(fd);
  return {static_cast<long>(st.st_uid), static_cast<long>(st.st_gid)};
}

class FilesystemIdentityAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching filesystem ids needs root";
  }
};

TEST_F(FilesystemIdentityAsRoot, FilesCreatedUnderTheGuardBelongToTheRootOwner) {
  mvtest::Scratch dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the owner must reach the root
  std::filesystem::path root = dir / "store";
  std::filesystem::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), kOwner, kGroup), 0);
  {
    auto guard = FilesystemIdentity::for_store_root(root);
    ASSERT_TRUE(guard.has_value()) << guard.error().text();
    EXPECT_TRUE(guard->active());
    EXPECT_EQ(fsuid_now(), kOwner);
    EXPECT_EQ(fsgid_now(), kGroup);
    EXPECT_EQ(create_owner(root / "catalog"), (std::pair<long, long>{kOwner, kGroup}));
    // Moving the guard hands over the one restore.
    FilesystemIdentity moved = std::move(*guard);
    EXPECT_FALSE(guard->active());
    EXPECT_TRUE(moved.active());
  }
  // Both guards have been destroyed here, and only the moved-to one was still active.
  EXPECT_EQ(fsuid_now(), 0u);
  EXPECT_EQ(fsgid_now(), 0u);
  EXPECT_EQ(create_owner(root / "after"), (std::pair<long, long>{0, 0}));
}

TEST_F(FilesystemIdentityAsRoot, RootOwnedStoreNeedsNoSwitch) {
  mvtest::Scratch dir;
  auto guard = FilesystemIdentity::for_store_root(dir.path());
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(guard->active());
}

TEST_F(FilesystemIdentityAsRoot, RefusesWhatIsNotARealDirectory) {
  mvtest::Scratch dir;
  std::filesystem::create_directory(dir / "real");
  // With a foreign owner on the target, following the link would switch ids, which the fsuid check
  // below would show.
  ASSERT_EQ(::chown((dir / "real").c_str(), kOwner, kGroup), 0);
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto link = FilesystemIdentity::for_store_root(dir / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is_permission_denied());
  // Zero marks a refusal without an errno, unlike the missing folder below, which carries ENOENT.
  EXPECT_EQ(link.error().os_code, 0);
  EXPECT_EQ(link.error().text(), "cannot enter Store filesystem identity");
  EXPECT_EQ(fsuid_now(), 0u);

  auto missing = FilesystemIdentity::for_store_root(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST(FilesystemIdentity, InactiveForAnyOtherUser) {
  mvtest::Scratch dir;
  std::filesystem::path root = dir / "theirs";
  std::filesystem::create_directory(root);
  if (::geteuid() == 0) {
    // Root owns the scratch; hand the root to someone else and run as a
    // third user.
    ASSERT_EQ(::chown(root.c_str(), kOwner, kGroup), 0);
    ::chmod(dir.path().c_str(), 0755);
  }
  int rc = mvtest::in_child([&] {
    // The group goes first, since giving up uid 0 also gives up the right to change groups.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      return 30;
    unsigned uid = fsuid_now(), gid = fsgid_now();
    auto guard = FilesystemIdentity::for_store_root(root);
    if (!guard || guard->active()) return 31;
    if (fsuid_now() != uid || fsgid_now() != gid) return 32;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
