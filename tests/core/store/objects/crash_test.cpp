// Writers killed at every named point of a put, and processes racing for
// one object: after a reopen every admitted object is whole and recorded,
// and whatever a dead writer left is unlocked for the reapers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/store/handle/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using mvtest::payload;
using mvtest::ref_of;

// Expected state at one stop point. The two flags choose which lists of blobs and rows the test
// compares with, and in the table below recorded is set only where linked is too.
struct Point {
  std::string_view name;
  bool linked;    // the blob is in the fan-out when the writer stops
  bool recorded;  // and its row is committed
};

// Each case pairs a stop point with the base directory its scratch store is made under.
class KilledWriter : public ::testing::TestWithParam<std::tuple<Point, const char*>> {};

TEST_P(KilledWriter, LeavesOnlyWholeObjectsAndReapableLeftovers) {
  const auto& [point, base] = GetParam();
  mvtest::Scratch scratch(base);
  const fs::path root = scratch / "store";
  ASSERT_TRUE(Store::init(root));
  // The length is 3145745 bytes, so the object does not end on a MiB boundary. The seed is the
  // length of the point's name: "fsync" and "chmod" both get 5, which does no harm because each
  // case has its own store.
  const std::string bytes = payload((3u << 20) + 17, point.name.size());
  const auto ref = ref_of(bytes);
  const fs::path ready = scratch / "ready";

  // The child's exit codes are not read here. If its open fails it leaves with 2 without writing
  // the ready file, and the test then fails on the wait.
  mvtest::Child writer([&](mvtest::Child&) {
    auto s = Store::open(root);
    if (!s) ::_exit(2);
    BytesReader r(bytes);
    Fault fault{std::string(point.name), ready};
    auto put = s->put_stream(r, ref, fault);
    ::_exit(put ? 3 : 4);  // never reached: the point parks the writer
  });
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(30))) << point.name;
  // The file names both the point and the process, so a match shows that this child stopped where
  // this case wanted it.
  EXPECT_EQ(mvtest::read_all(ready), fmt::format("{} {}\n", point.name, writer.pid()));
  // The kill has to come before the reopen: the lock checks below hold only once the writer's
  // process is gone.
  writer.kill();

  auto s = Store::open(root);
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::string> bad;
  const auto blobs = mvtest::whole_blobs(root, &bad);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(bad.empty()) << "half-made blob: " << bad.front();
  EXPECT_EQ(blobs, point.linked ? std::vector<std::string>{ref.sha256} : std::vector<std::string>{});
  EXPECT_EQ(mvtest::verification_rows(root),
            point.recorded ? std::vector<std::string>{ref.sha256} : std::vector<std::string>{});

  // What the dead writer left: put temporaries and its registration marker,
  // all unlocked, so the reapers take them; nothing else.
  for (const auto& name : mvtest::tmp_files(root)) {
    EXPECT_TRUE(name.starts_with("put-")) << name;
    EXPECT_TRUE(mvtest::lock_free(root / "tmp" / name)) << name;
  }
  for (const auto& e : fs::directory_iterator(root / "tmp/writers")) {
    if (e.path().filename() == "recovery.lock") continue;
    EXPECT_TRUE(e.path().extension() == ".writer") << e.path();
    EXPECT_EQ(catalog::marker_is_live(e.path()), false);
  }
  // The result is a temporary dropped at the end of this statement, so it is gone before the put
  // below has to register as a writer.
  EXPECT_TRUE(catalog::WriterGuard::lock_rebuild(root)) << "no live writer keeps the store";

  // Only the "linked" point gets here. The rehash has to be looked for before the repeated put,
  // since after that put the test expects none.
  if (point.linked && !point.recorded) {
    auto vf = s->open_verified_reporting(ref.sha256);
    ASSERT_TRUE(vf) << vf.error().text();
    EXPECT_TRUE(vf->rehashed) << "a blob linked without its row is rehashed once";
  }
  // The put repeated succeeds, admitting only what was not linked.
  BytesReader again(bytes);
  auto put = s->put_stream(again, ref, Fault{});
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->admitted, !point.linked);
  EXPECT_TRUE(s->record_valid(ref.sha256)) << s->record_valid(ref.sha256).error();
  auto vf = s->open_verified_reporting(ref.sha256);
  ASSERT_TRUE(vf);
  EXPECT_FALSE(vf->rehashed);
}

// The flags only go from false to true down the put's order: nothing is visible before the link,
// and the row follows it.
const Point kPoints[] = {
    {"open", false, false},   {"partial", false, false}, {"written", false, false}, {"fsync", false, false},
    {"chmod", false, false},  {"linked", true, false},   {"record", true, true},
};

// Seven points on two bases give fourteen cases, with names such as open_ext4 and linked_tmpfs.
INSTANTIATE_TEST_SUITE_P(EveryPoint, KilledWriter,
                         ::testing::Combine(::testing::ValuesIn(kPoints), ::testing::Values("/tmp", "/dev/shm")),
                         [](const auto& info) {
                           // The suffix stands in for the path because a gtest parameter name may
                           // hold only letters, digits and underscores.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::string(std::get<1>(info.param)) == "/tmp" ? "_ext4" : "_tmpfs");
                         });

TEST(KilledWriterChmod, LeavesAReadOnlyTemporaryAndNoBlob) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "store";
  ASSERT_TRUE(Store::init(root));
  const fs::path ready = scratch / "ready";
  mvtest::Child writer([&](mvtest::Child&) {
    auto s = Store::open(root);
    BytesReader r("stopped after chmod");
    (void)s->put_stream(r, std::nullopt, Fault{std::string("chmod"), ready});
    ::_exit(3);
  });
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(30)));
  auto left = mvtest::tmp_files(root);
  // This has to be an ASSERT, since left[0] is read right after it.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(mvtest::lock_free(root / "tmp" / left[0])) << "locked while its writer lives";
  struct stat st{};
  ASSERT_EQ(::lstat((root / "tmp" / left[0]).c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, so a stray setuid or
  // sticky bit would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  writer.kill();
  // No code in the child ran to unlock the file; the lock went with the process.
  EXPECT_TRUE(mvtest::lock_free(root / "tmp" / left[0]));
}

// A put registers as a writer once: streaming and admission share one
// marker, so a put parked anywhere holds exactly one.
TEST(KilledWriterMarkers, OnePutHoldsOneWriterMarker) {
  // One point lies before the link and one after it, so a second marker taken for the admission
  // would show at "linked".
  for (const char* point : {"fsync", "linked"}) {
    mvtest::Scratch scratch;
    const fs::path root = scratch / "store";
    ASSERT_TRUE(Store::init(root));
    const fs::path ready = scratch / "ready";
    mvtest::Child writer([&](mvtest::Child&) {
      auto s = Store::open(root);
      const std::string bytes = std::string("parked put at ") + point;
      BytesReader r(bytes);
      (void)s->put_stream(r, std::nullopt, Fault{std::string(point), ready});
      ::_exit(3);
    });
    ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(30))) << point;
    std::vector<std::string> markers;
    for (const auto& e : fs::directory_iterator(root / "tmp" / "writers"))
      if (e.path().extension() == ".writer") markers.push_back(e.path().filename().string());
    ASSERT_EQ(markers.size(), 1u) << point;
    EXPECT_FALSE(mvtest::lock_free(root / "tmp" / "writers" / markers[0])) << "locked while its writer lives";
    writer.kill();
  }
}

TEST(RacingProcesses, ExactlyOneAdmitsEachObject) {
  mvtest::Scratch scratch;
  const fs::path root = scratch / "store";
  ASSERT_TRUE(Store::init(root));
  for (int round = 0; round < 6; ++round) {
    // Length and seed both change with the round, so every round races for an object the store
    // does not have yet.
    const std::string bytes = payload((2u << 20) + round, 7000 + round);
    const auto ref = ref_of(bytes);
    // The codes tell the outcomes apart: 2 for a failed open, 1 for a refused put, 10 for the put
    // that admitted the object and 11 for one that found it present.
    const auto codes = mvtest::race(2, [&](int) {
      auto s = Store::open(root);
      if (!s) return 2;
      BytesReader r(bytes);
      auto put = s->put_stream(r, ref, Fault{});
      return !put ? 1 : put->admitted ? 10 : 11;
    });
    EXPECT_EQ(codes, (std::vector<int>{10, 11})) << "round " << round;
  }
  std::vector<std::string> bad;
  const auto blobs = mvtest::whole_blobs(root, &bad);
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(blobs.size(), 6u);
  EXPECT_EQ(mvtest::verification_rows(root), blobs);
  EXPECT_EQ(mvtest::tmp_files(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvelin_core::store
