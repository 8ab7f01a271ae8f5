#include "core/base/os/disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <string>

#include "core/base/os/sys.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace disk = morvelin_core::disk;
using disk::Filesystem;
using disk::FsClass;

// The numbers come from the kernel's own header, not from a copy of the
// table under test: a mistyped magic there misclassifies a real
// filesystem (and its durability) and fails here. The four that the kernel
// does not define are their projects' published numbers.
TEST(Disk, ClassifiesTheKernelsMagicNumbers) {
  struct Case {
    std::uint64_t magic;
    Filesystem fs;
  };
  const Case cases[] = {
      {TMPFS_MAGIC, {"tmpfs", FsClass::Ephemeral}},
      {RAMFS_MAGIC, {"ramfs", FsClass::Ephemeral}},
      {OVERLAYFS_SUPER_MAGIC, {"overlayfs", FsClass::Ephemeral}},
      {EXT4_SUPER_MAGIC, {"ext4", FsClass::Persistent}},  // ext2 and ext3 share the number
      {XFS_SUPER_MAGIC, {"xfs", FsClass::Persistent}},
      {BTRFS_SUPER_MAGIC, {"btrfs", FsClass::Persistent}},
      {0x2FC12FC1, {"zfs", FsClass::Persistent}},
      {F2FS_SUPER_MAGIC, {"f2fs", FsClass::Persistent}},
      {NFS_SUPER_MAGIC, {"nfs", FsClass::Network}},
      {SMB_SUPER_MAGIC, {"smb", FsClass::Network}},
      {SMB2_SUPER_MAGIC, {"smb2", FsClass::Network}},
      {CIFS_SUPER_MAGIC, {"cifs", FsClass::Network}},
      {FUSE_SUPER_MAGIC, {"fuse", FsClass::Network}},
      {CEPH_SUPER_MAGIC, {"ceph", FsClass::Network}},
      {0x0BD00BD0, {"lustre", FsClass::Network}},
      {0x47504653, {"gpfs", FsClass::Network}},
      {AFS_SUPER_MAGIC, {"afs", FsClass::Network}},
      {AFS_FS_MAGIC, {"afs", FsClass::Network}},
      {0x01161970, {"gfs2", FsClass::Network}},
      {OCFS2_SUPER_MAGIC, {"ocfs2", FsClass::Network}},
      {CODA_SUPER_MAGIC, {"coda", FsClass::Network}},
      {V9FS_MAGIC, {"9p", FsClass::Network}},
      // statfs's f_type is a signed word on some ABIs: only the low 32 bits
      // count, so a sign-extended number still matches.
      {0xFFFFFFFF00000000ull | BTRFS_SUPER_MAGIC, {"btrfs", FsClass::Persistent}},
      {0x1234567800000000ull | EXT4_SUPER_MAGIC, {"ext4", FsClass::Persistent}},
      // Numbers the table does not know are persistent, never ephemeral.
      {NILFS_SUPER_MAGIC, {"other", FsClass::Persistent}},
      {PROC_SUPER_MAGIC, {"other", FsClass::Persistent}},
      {SYSFS_MAGIC, {"other", FsClass::Persistent}},
      {0, {"other", FsClass::Persistent}},
      {static_cast<std::uint64_t>(EXT4_SUPER_MAGIC) << 32, {"other", FsClass::Persistent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.magic);
    EXPECT_EQ(disk::classify_magic(c.magic), c.fs);
  }
}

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
  if (static_cast<std::uint32_t>(sf.f_type) != 0xEF53) GTEST_SKIP() << "/tmp is not ext2/3/4 here";
  EXPECT_EQ(disk::filesystem(local.path()), (Filesystem{"ext4", FsClass::Persistent}));
}

TEST(Disk, FilesystemFallsBackToPersistentUnknown) {
  const Filesystem unknown{"unknown", FsClass::Persistent};
  EXPECT_EQ(disk::filesystem("/nonexistent/morvelin/store"), unknown);
  EXPECT_EQ(disk::filesystem(std::string("/dev/shm\0x", 10)), unknown);
}

TEST(Disk, OverrideInjectsAClassForOnePath) {
  mvtest::Scratch a, b;
  const Filesystem nfs{"nfs", FsClass::Network};
  const Filesystem before = disk::filesystem(a.path());
  {
    disk::testing::Override injected(a.path(), nfs);
    EXPECT_EQ(disk::filesystem(a.path()), nfs);
    EXPECT_EQ(disk::filesystem(b.path()), before);  // other paths unaffected
  }
  EXPECT_EQ(disk::filesystem(a.path()), before);
}

// ramfs and a tmpfs of size=0 count no blocks (0 total, free and
// available): they set no limit, and a writer may take any number of
// bytes there. A tmpfs of a size counts its blocks and has what is left.
TEST(Disk, AFilesystemThatCountsNoBlocksSetsNoLimit) {
  if (const std::string why = mvtest::own_mount_namespace(); !why.empty())
    GTEST_SKIP() << "cannot have a mount namespace of its own: " << why;
  struct Case {
    const char* type;
    const char* options;
    bool bounded;
  };
  for (const Case& c : {Case{"ramfs", "", false}, Case{"tmpfs", "size=0", false}, Case{"tmpfs", "size=1m", true}}) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.options);
    mvtest::Tmpfs volume(c.options, "/tmp", c.type);
    if (!volume.mounted) GTEST_SKIP() << "cannot mount a " << c.type << ": " << volume.why;
    const auto space = disk::space(volume.path());
    ASSERT_TRUE(space) << space.error().text();
    EXPECT_EQ(space->bounded(), c.bounded);
    EXPECT_EQ(space->capacity_bytes, c.bounded ? 1u << 20 : 0u);
    const std::uint64_t room = c.bounded ? space->available_bytes : UINT64_MAX;
    EXPECT_EQ(space->room(), room);
    EXPECT_EQ(disk::available_bytes(volume.path()), room);
    const morvelin_core::sys::Fd dir = morvelin_core::sys::open(volume.path(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(disk::available_bytes_fd(dir.get()), room);
  }
  EXPECT_EQ(disk::space_of(0, 4096, 0, 0, 0, 0), (disk::Space{0, 0, 0, 0}));
  EXPECT_FALSE(disk::space("/nonexistent/morvelin/store"));
  EXPECT_EQ(disk::available_bytes("/nonexistent/morvelin/store"), std::nullopt);
}

TEST(Disk, BootIdOfThisMachine) {
  auto id = disk::boot_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(disk::boot_id(), id);  // stable within one boot
}

TEST(Disk, BootIdForm) {
  const std::string good = "d25c26ef-2812-4523-841f-32544f0ce6e1";
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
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
