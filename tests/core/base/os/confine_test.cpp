#include "core/base/os/confine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "tests/support/scratch.hpp"

namespace confine_test {

namespace confine = morvelin_core::confine;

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
      const int fd = ::open(through.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_LT(fd, 0) << through;
      EXPECT_EQ(errno, ELOOP) << through;
      if (fd >= 0) ::close(fd);
    }
    // The store's own folder can still be written, as the owner.
    const int made = ::open((root / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    struct stat st{};
    ::fstat(made, &st);
    ::close(made);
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

TEST_F(ConfineAsRoot, RootsOwnStoreAndWhatIsNoFolderChangeNothing) {
  mvtest::Scratch dir;
  std::filesystem::create_directory(dir / "store");
  std::filesystem::create_directory_symlink(dir / "store", dir / "link");
  for (const auto& root : {dir / "store", dir / "link", dir / "absent"}) {
    auto entered = confine::enter(root);
    ASSERT_TRUE(entered.has_value()) << root;
    EXPECT_FALSE(entered->active()) << root;
    EXPECT_EQ(fsuid_now(), 0u);
  }
}

}  // namespace confine_test
