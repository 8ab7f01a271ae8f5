#include "core/catalog/vrecord.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

const std::string kId(64, 'a');
const std::string kOtherHex(64, 'b');

struct stat status(std::uint64_t dev, std::uint64_t ino, std::int64_t size, std::int64_t sec, std::int64_t nsec) {
  struct stat st{};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_size = size;
  st.st_mtim.tv_sec = sec;
  st.st_mtim.tv_nsec = nsec;
  return st;
}

TEST(VRecord, OfTakesEveryFieldAndClampsNegativeTimes) {
  auto r = VRecord::of(kId, status(7, 42, 1000, 1700000000, 123));
  EXPECT_EQ(r, (VRecord{kId, 1000, 7, 42, 1700000000, 123}));
  auto before_epoch = VRecord::of(kId, status(7, 42, 10, -5, 9));
  EXPECT_EQ(before_epoch.mtime_s, 0u);
  EXPECT_EQ(before_epoch.mtime_ns, 9u);
  EXPECT_FALSE(r.disagreement(kId, status(7, 42, 1000, 1700000000, 123)));
}

TEST(VRecord, FirstDifferingFieldNamesTheDisagreement) {
  const auto base = status(7, 42, 1000, 1700000000, 5);
  const auto rec = VRecord::of(kId, base);
  struct Case {
    const char* what;
    std::string id;
    struct stat st;
    std::string sentence;
  };
  const Case cases[] = {
      {"device beats everything", kOtherHex, status(8, 43, 1, 1, 1), "file device 7 != 8"},
      {"id before inode", kOtherHex, status(7, 43, 1, 1, 1), "object id " + kId + " != " + kOtherHex},
      {"inode before size", kId, status(7, 43, 1001, 1700000000, 5), "file inode 42 != 43"},
      {"size", kId, status(7, 42, 999, 1700000000, 5), "size 1000 != 999"},
      {"nanoseconds padded to nine digits", kId, status(7, 42, 1000, 1700000000, 6),
       "change token 1700000000.000000005 != 1700000000.000000006"},
      {"seconds", kId, status(7, 42, 1000, 1700000001, 5),
       "change token 1700000000.000000005 != 1700000001.000000005"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec.disagreement(c.id, c.st).value_or("<none>"), c.sentence) << c.what;
}

TEST(VRecord, RealFileIdentityChangesAreSeen) {
  mvtest::Scratch dir;
  auto path = dir / "blob";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto rec = VRecord::of(kId, st);
  EXPECT_FALSE(rec.disagreement(kId, st));

  // Same size, but a new modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::futimens(fd, times), 0);
  struct stat later{};
  ASSERT_EQ(::fstat(fd, &later), 0);
  EXPECT_EQ(rec.disagreement(kId, later).value_or("").rfind("change token ", 0), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace morvelin_core::store
