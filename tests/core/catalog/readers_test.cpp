// Another user's reads of a catalog whose owner keeps opening, writing and
// closing it, so that the first of the owner's connections resets the WAL
// index again and again and rebuilds it: on a plain filesystem and on full
// ones, no read is refused.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::catalog {
namespace {

namespace fs = std::filesystem;

constexpr int kReads = 5000;  // the reader's catalog openings

// One pass of an owner's loop on a connection of its own: a write that adds
// to the log ("write"), or a read ("read"). A full filesystem may refuse the
// write; the opening is what counts.
void owner_pass(const fs::path& db, bool writes, int n) {
  auto conn = connect(db);
  if (!conn) return;
  if (writes) {
    auto txn = Txn::begin(*conn, "BEGIN IMMEDIATE", "begin");
    if (!txn) return;
    const std::string sql = fmt::format(
        "INSERT INTO morvelin_derived_transactions(id, bytes) VALUES('{}-{}', randomblob(3000))", ::getpid(), n);
    if (conn->exec(sql.c_str(), "write") && txn->commit("commit")) return;
    return;
  }
  if (auto stmt = conn->prepare("SELECT count(*) FROM morvelin_derived_transactions", "read")) (void)stmt->step();
}

// The filesystems the store lies on: the scratch folder's own, and full ones
// made for the test (a tmpfs, and ext4 with 1 KiB blocks, smaller than a
// memory page), filled to their last byte once the store is made.
struct Volume {
  const char* name;
  const char* kind;  // "" for the scratch folder's own filesystem
};
void PrintTo(const Volume& volume, std::ostream* os) { *os << volume.name; }

class AnotherUsersReads : public ::testing::TestWithParam<Volume> {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) (void)::umount2(mounted_.c_str(), MNT_DETACH);
  }

  // The folder the store goes in, on the filesystem of the case.
  fs::path place() {
    const std::string kind = GetParam().kind;
    if (kind.empty()) return scratch_.path();
    const fs::path point = scratch_ / "volume";
    fs::create_directory(point);
    int rc = -1;
    if (kind == "tmpfs") {
      rc = ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=8m");
    } else {
      const fs::path image = scratch_ / "ext4.img";
      std::ofstream(image).close();
      fs::resize_file(image, 8 << 20);
      rc = std::system(fmt::format("mkfs.ext4 -q -b 1024 -m 0 {0} >/dev/null 2>&1 && "
                                   "mount -o loop {0} {1} >/dev/null 2>&1",
                                   image.string(), point.string())
                           .c_str());
    }
    if (rc != 0) return {};
    mounted_ = point;
    ::chmod(point.c_str(), 0755);
    return point;
  }

  static void fill(const fs::path& point) {
    std::FILE* f = std::fopen((point / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    static const std::vector<char> block(1 << 20, 'x');
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}})
      while (std::fwrite(block.data(), 1, size, f) == size) {
      }
    std::fclose(f);
    struct ::statvfs st{};
    ASSERT_EQ(::statvfs(point.c_str(), &st), 0);
    EXPECT_EQ(st.f_bavail, 0u);
  }

  mvtest::Scratch scratch_;
  fs::path mounted_;
};

TEST_P(AnotherUsersReads, AreNeverRefusedWhileTheOwnerOpensWritesAndResetsTheCatalog) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  const fs::path point = place();
  if (point.empty()) GTEST_SKIP() << "cannot mount a " << GetParam().kind << " here";
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  // A store prepared for readers, as far as its catalog goes: readable by
  // all, with the sticky lease folder that says so to the owner's writers.
  const fs::path root = point / "store";
  fs::create_directories(root / "tmp" / "leases");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "tmp").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "tmp" / "leases").c_str(), 01777), 0);
  ASSERT_TRUE(Catalog::initialize(root));
  const fs::path db = root / kCatalogFile;
  owner_pass(db, true, 0);
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((db.string() + suffix).c_str(), 0644), 0);
  if (!mounted_.empty()) fill(point);

  // Two writing owners and a reading one, each a connection after another.
  const fs::path stop = scratch_ / "stop";
  std::vector<std::unique_ptr<mvtest::Child>> owners;
  for (bool writes : {true, true, false})
    owners.push_back(std::make_unique<mvtest::Child>([db, stop, writes](mvtest::Child& self) {
      self.ready();
      for (int n = 1; !fs::exists(stop); ++n) owner_pass(db, writes, n);
    }));
  for (auto& owner : owners) ASSERT_TRUE(owner->wait_ready());

  // The reader, uid 65534, opens and checks the catalog as every reader
  // does, each time on a connection of its own; it writes how many of its
  // openings were refused, then the first refusal.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto started = std::chrono::steady_clock::now();
  mvtest::Child reader([&](mvtest::Child&) {
    ::close(pipe_fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int refused = 0;
    std::string first;
    for (int i = 0; i < kReads; ++i) {
      if (auto conn = validated(db, Need::Reading); !conn) {
        if (refused++ == 0) first = conn.error().text();
      }
    }
    const std::string out = fmt::format("{}\n{}", refused, first);
    if (::write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::close(pipe_fds[1]);
  });
  ::close(pipe_fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  std::ofstream(stop).close();
  EXPECT_EQ(reader.join(), 0);
  for (auto& owner : owners) EXPECT_EQ(owner->join(), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s: %s of %d reads refused in %lld s\n", GetParam().name, said.substr(0, said.find('\n')).c_str(),
              kReads, static_cast<long long>(seconds));
  EXPECT_EQ(said.substr(0, said.find('\n')), "0") << said;
}

INSTANTIATE_TEST_SUITE_P(Filesystems, AnotherUsersReads,
                         ::testing::Values(Volume{"plain", ""}, Volume{"full tmpfs", "tmpfs"},
                                           Volume{"full ext4", "ext4"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace morvelin_core::catalog
