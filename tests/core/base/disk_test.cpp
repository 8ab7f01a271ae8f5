/*
 * Tests what the disk module learns from the machine: the filesystem a path lies on, with its
 * durability class, and the boot id. The number table and the id parser run on literal inputs, so
 * their edge cases do not depend on the host. The other lookups ask the running system and need a
 * tmpfs at /dev/shm.
 */
#include "core/base/disk.hpp"

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <string>

#include "tests/support/scratch.hpp"

namespace {

namespace disk = morvelin_core::disk;
using disk::Filesystem;
using disk::FsClass;

TEST(Disk, MagicTable) {
  struct Case {
    std::uint64_t magic;
    Filesystem fs;
  };
  // Truncation works both ways: 0x123456780000EF53 keeps 0xEF53 and is ext4, while 0xEF5300000000
  // keeps 0 and falls to "other", which counts as persistent.
  const Case cases[] = {
      {0x01021994, {"tmpfs", FsClass::Ephemeral}},
      {0x858458F6, {"ramfs", FsClass::Ephemeral}},
      {0x794C7630, {"overlayfs", FsClass::Ephemeral}},
      {0xEF53, {"ext4", FsClass::Persistent}},
      {0x58465342, {"xfs", FsClass::Persistent}},
      {0x9123683E, {"btrfs", FsClass::Persistent}},
      {0x2FC12FC1, {"zfs", FsClass::Persistent}},
      {0xF2F52010, {"f2fs", FsClass::Persistent}},
      {0x6969, {"nfs", FsClass::Network}},
      {0x517B, {"smb", FsClass::Network}},
      {0xFE534D42, {"smb2", FsClass::Network}},
      {0xFF534D42, {"cifs", FsClass::Network}},
      {0x65735546, {"fuse", FsClass::Network}},
      {0x00C36400, {"ceph", FsClass::Network}},
      {0x0BD00BD0, {"lustre", FsClass::Network}},
      {0x47504653, {"gpfs", FsClass::Network}},
      {0x5346414F, {"afs", FsClass::Network}},
      {0x6B414653, {"afs", FsClass::Network}},
      {0x01161970, {"gfs2", FsClass::Network}},
      {0x7461636F, {"ocfs2", FsClass::Network}},
      {0x73757245, {"coda", FsClass::Network}},
      {0x01021997, {"9p", FsClass::Network}},
      // Only the low 32 bits count: a sign-extended word still matches.
      {0xFFFFFFFF9123683Eull, {"btrfs", FsClass::Persistent}},
      {0x123456780000EF53ull, {"ext4", FsClass::Persistent}},
      // Numbers the table does not know.
      {0x3434, {"other", FsClass::Persistent}},   // nilfs
      {0x9FA0, {"other", FsClass::Persistent}},   // proc
      {0, {"other", FsClass::Persistent}},
      {0xEF5300000000ull, {"other", FsClass::Persistent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.magic);
    EXPECT_EQ(disk::classify_magic(c.magic), c.fs);
  }
}

// `qor store` prints these words on its durability line, so a change here changes that output.
TEST(Disk, ClassTextForms) {
  EXPECT_EQ(disk::as_str(FsClass::Ephemeral), "ephemeral");
  EXPECT_EQ(disk::as_str(FsClass::Persistent), "persistent");
  EXPECT_EQ(disk::as_str(FsClass::Network), "network");
}

TEST(Disk, FilesystemOfRealDirectories) {
  mvtest::Scratch shm("/dev/shm");
  EXPECT_EQ(disk::filesystem(shm.path()), (Filesystem{"tmpfs", FsClass::Ephemeral}));

  mvtest::Scratch local;
  struct statfs sf;
  ASSERT_EQ(::statfs(local.path().c_str(), &sf), 0);
  // ext2, ext3 and ext4 share this number, hence the one name "ext4" below. The tmpfs check above
  // has already run when this skips.
  if (static_cast<std::uint32_t>(sf.f_type) != 0xEF53) GTEST_SKIP() << "/tmp is not ext2/3/4 here";
  EXPECT_EQ(disk::filesystem(local.path()), (Filesystem{"ext4", FsClass::Persistent}));
}

TEST(Disk, FilesystemFallsBackToPersistentUnknown) {
  const Filesystem unknown{"unknown", FsClass::Persistent};
  EXPECT_EQ(disk::filesystem("/nonexistent/morvelin/store"), unknown);
  // The explicit length 10 keeps the NUL and the "x" after the 8 characters of /dev/shm. A lookup
  // that stopped at the NUL would answer tmpfs.
  EXPECT_EQ(disk::filesystem(std::string("/dev/shm\0x", 10)), unknown);
}

TEST(Disk, OverrideInjectsAClassForOnePath) {
  mvtest::Scratch a, b;
  const Filesystem nfs{"nfs", FsClass::Network};
  // Taken from the host, not written as a literal, because the scratch directory's filesystem
  // differs between machines.
  const Filesystem before = disk::filesystem(a.path());
  {
    // Lives only to the end of this block; the last check needs it destroyed first.
    disk::testing::Override injected(a.path(), nfs);
    EXPECT_EQ(disk::filesystem(a.path()), nfs);
    EXPECT_EQ(disk::filesystem(b.path()), before);  // other paths unaffected
  }
  EXPECT_EQ(disk::filesystem(a.path()), before);
}

TEST(Disk, BootIdOfThisMachine) {
  auto id = disk::boot_id();
  ASSERT_TRUE(id.has_value());
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(disk::boot_id(), id);  // stable within one boot
}

TEST(Disk, BootIdForm) {
  const std::string good = "d25c26ef-2812-4523-841f-32544f0ce6e1";
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // Surrounding whitespace is trimmed and letter case kept. Then only the length of 36 and the
  // character set count, not where hyphens stand: 36 hyphens pass, while "g", "_" or an inner
  // space fails.
  const Case cases[] = {
      {good + "\n", good},
      {"  \t" + good + " \r\n", good},
      {"D25C26EF-2812-4523-841F-32544F0CE6E1\n", "D25C26EF-2812-4523-841F-32544F0CE6E1"},
      {"------------------------------------", "------------------------------------"},
      {good.substr(1) + "\n", std::nullopt},          // 35
      {good + "0\n", std::nullopt},                   // 37
      {"g" + good.substr(1), std::nullopt},
      {good.substr(0, 8) + "_" + good.substr(9), std::nullopt},
      {good.substr(0, 8) + " " + good.substr(9), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(disk::parse_boot_id(c.text), c.id) << c.text;
}

}  // namespace
