#include "core/catalog/reserve.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/vfs.hpp"
#include "tests/support/mounts.hpp"

namespace morvelin_core::catalog {
namespace {

namespace fs = std::filesystem;
using err::Code;

// Writes `path` until the filesystem under it has at most `leave` bytes free.
void fill_leaving(const fs::path& path, std::uint64_t leave) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  static const std::string chunk(64 << 10, 'x');
  for (;;) {
    struct ::statvfs st{};
    ASSERT_EQ(::statvfs(path.c_str(), &st), 0);
    const std::uint64_t free = st.f_bavail * st.f_frsize;
    if (free <= leave) break;
    const std::size_t n = std::min<std::uint64_t>(chunk.size(), free - leave);
    if (::write(fd, chunk.data(), n) <= 0) break;
  }
  ::close(fd);
}

// While the store's reserve is missing, the owner's writes leave its room
// free, whichever of them it is: the bytes of a new object, or a catalog
// write. Collection takes that room; and the first write of the owner's
// that finds room for the reserve makes it again.
TEST(Reserve, WhileMissingTheOwnersWritesLeaveItsRoom) {
  mvtest::Tmpfs volume("size=4m");
  if (!volume.mounted) GTEST_SKIP() << volume.why;
  const reserve::testing::Size size{256 << 10};
  const fs::path root = volume.path() / "store";
  fs::create_directories(root);
  // The catalog's first write makes the reserve, there being room for it.
  ASSERT_TRUE(Catalog::initialize(root));
  const fs::path kept = reserve::path(root);
  ASSERT_EQ(fs::file_size(kept), 256u << 10);

  // Given up, as a collection short of room gives it up, and the room it
  // freed taken but for less than its size.
  ASSERT_TRUE(reserve::release(root));
  fill_leaving(volume.path() / "filler", 128 << 10);
  const fs::path catalog = root / kCatalogFile;
  auto conn = connect(catalog);
  ASSERT_TRUE(conn) << conn.error().text();
  int row = 0;
  auto insert = [&] {
    const std::string sql =
        fmt::format("INSERT INTO morvelin_operations VALUES('op{}','o','n','m')", ++row);
    return conn->exec(sql.c_str(), "insert operation");
  };
  const std::string kept_text = fmt::format(" B of the filesystem are left and the last 262144 B are kept for "
                                            "collection while the store's reserve {} is missing",
                                            sys::show(kept));
  struct Case {
    const char* name;
    std::function<err::Result<void>()> write;
    std::string step;
  };
  const Case cases[] = {
      {"the bytes of a new object", [&] { return vfs::room_for(catalog, 4096, "write temp"); }, "write temp: "},
      {"a catalog write", insert, "insert operation: database or disk is full: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::CAPACITY_EXHAUSTED);
    EXPECT_TRUE(refused.error().detail.starts_with(c.step)) << refused.error().detail;
    EXPECT_TRUE(refused.error().detail.ends_with(kept_text)) << refused.error().detail;
  }
  EXPECT_FALSE(fs::exists(kept));

  // Collection writes in that room: it is what frees more.
  {
    const vfs::Collecting collecting;
    auto collected = insert();
    EXPECT_TRUE(collected) << collected.error().text();
  }

  // Room again: the next write of the owner's makes the reserve first.
  fs::remove(volume.path() / "filler");
  auto written = insert();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(fs::file_size(kept), 256u << 10);
  EXPECT_EQ(reserve::shortfall(root), 0u);
}

}  // namespace
}  // namespace morvelin_core::catalog
