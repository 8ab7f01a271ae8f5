#include "core/store/objects/sync_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

std::size_t filesystem_syncs(const sys::testing::SyncRecorder& rec) {
  const auto events = rec.events();
  return static_cast<std::size_t>(std::ranges::count_if(
      events, [](const sys::testing::SyncEvent& e) { return e.kind == sys::testing::SyncKind::Filesystem; }));
}

// Two members reaching durable() a moment apart. Putting small objects,
// the first to arrive waits for the other before it starts the sync, so one
// sync serves both; without that wait the first would sync alone and the
// second wait for a sync of its own. A leader putting a large object starts
// at once, and so does one whose only other member is putting a large one.
TEST(SyncGroup, ALeaderOfASmallObjectWaitsForTheMemberStillComing) {
  mvtest::Scratch scratch;
  auto a = SyncGroup::join(scratch.path());
  auto b = SyncGroup::join(scratch.path());
  ASSERT_TRUE(a && b);
  struct Case {
    std::uint64_t length;
    bool other_large;  // last: a member stays marked
    std::size_t syncs;
  };
  int round = 0;
  for (const Case& c : {Case{4096, false, 1}, Case{kGatherBelow, false, 2}, Case{4096, true, 2}}) {
    // The leader waits at most twice the last sync's time: a sync with
    // 128 MiB to write makes that window far longer than the gap below.
    mvtest::write_file(scratch / fmt::format("dirty-{}", round++), std::string(std::size_t{128} << 20, '\7'));
    ASSERT_TRUE(a->durable(c.length));
    if (c.other_large) a->large();

    sys::testing::SyncRecorder rec;
    err::Result<void> first = err::refuse(err::Code::IO_FAILED, "not run");
    std::jthread leader([&] { first = b->durable(c.length); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(a->durable(c.length));
    leader.join();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(filesystem_syncs(rec), c.syncs) << c.length << (c.other_large ? " beside a large put" : "");
  }
}

}  // namespace
}  // namespace morvelin_core::store
