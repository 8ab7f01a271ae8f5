#include "core/store/sync_group.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "core/base/sys.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

std::size_t filesystem_syncs(const sys::testing::SyncRecorder& rec) {
  const auto events = rec.events();
  return static_cast<std::size_t>(std::ranges::count_if(
      events, [](const sys::testing::SyncEvent& e) { return e.kind == sys::testing::SyncKind::Filesystem; }));
}

// Two members reaching durable() a moment apart: the first to arrive waits
// for the other before it starts the sync, so one sync serves both. Without
// that wait the first would sync alone and the second wait for a sync of
// its own.
TEST(SyncGroup, AMemberArrivingWhileTheLeaderWaitsSharesItsSync) {
  mvtest::Scratch scratch;
  auto a = SyncGroup::join(scratch.path());
  auto b = SyncGroup::join(scratch.path());
  ASSERT_TRUE(a && b);
  // The leader waits at most twice the last sync's time: a first sync with
  // 256 MiB to write makes that window far longer than the gap below.
  {
    sys::Fd fd = sys::open(scratch / "dirty", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.valid());
    const std::vector<std::byte> chunk(1 << 20, std::byte{7});
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(sys::write_all(fd.get(), chunk));
  }
  ASSERT_TRUE(a->durable());

  sys::testing::SyncRecorder rec;
  err::Result<void> first = err::refuse(err::Code::IO_FAILED, "not run");
  std::jthread leader([&] { first = b->durable(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(a->durable());
  leader.join();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(filesystem_syncs(rec), 1u);
}

}  // namespace
}  // namespace morvelin_core::store
