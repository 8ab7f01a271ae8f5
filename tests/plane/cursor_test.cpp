// Streaming cursors over the stand-in driver and a real store: ring sizes,
// window exhaustion, skipping ahead, demand and home leases, endless
// schedules, dropped cursors finished by their last release, the ring's
// memory counted once, and ring bytes never overwritten before the
// consumer's release event.
#include <gtest/gtest.h>

#include <future>

#include "tests/plane/plane_rig.hpp"

namespace morvelin_plane::plane {
namespace {

using mvtest::plane::DeviceRig;
using mvtest::kMiB;
using mvtest::plane::kUnit;
using Regions = std::optional<std::vector<std::uint32_t>>;

// The arena's books agree with the driver's own count of live chunk bytes.
void expect_books_match_driver(DeviceRig& rig) {
  const PlaneStats s = rig.plane->stats();
  std::uint64_t committed = 0;
  for (const DevStats& d : s.devices) committed += d.committed;
  EXPECT_EQ(static_cast<long long>(committed), rig.fake.count("chunk_bytes"));
}

std::string ring_bytes_of(DeviceRig& rig, const Lease& l) {
  EXPECT_EQ(rig.fake.driver().stream_synchronize(rig.stream), 0);
  return rig.device(l.ptr(), l.nbytes());
}

TEST(Cursor, RingSizesAndArguments) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  ASSERT_TRUE(p.set_vram_budget(0, 10 * kMiB));
  EXPECT_EQ(p.stream(w, 0, {}, 1, 1, 0, "t").error().display(),
            "invalid: stream needs a non-empty order and window >= 1");
  EXPECT_EQ(p.stream(w, 0, {0}, 0, 1, 0, "t").error().display(),
            "invalid: stream needs a non-empty order and window >= 1");
  EXPECT_EQ(p.stream(w, 0, {3}, 1, 1, 0, "t").error().display(), "invalid: region 3 of 3");
  EXPECT_EQ(p.stream(w, 0, {1}, 1, 1, 0, "t", kMiB).error().display(),
            "invalid: a 1048576-byte ring cannot hold the largest streamed region (3145728 bytes)");
  {
    auto c = p.stream(w, 0, {0, 2}, 1, 1, 0, "t", kUnit + 1);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->ring_nbytes(), 2 * kUnit);
    // Default: window times the largest streamed region, in 2 MiB units.
    auto d = p.stream(w, 0, {0, 1}, 2, 1, 0, "t");
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->ring_nbytes(), 6 * kMiB);
    expect_books_match_driver(rig);
    // No room for a third ring under the budget, and nothing to evict.
    auto e = p.stream(w, 0, {1}, 1, 1, 0, "t");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().index(), 3u) << e.error().display();
  }
  // Every region resident: no ring, every position served in place.
  ASSERT_TRUE(p.want(w, 0, std::nullopt, 0, false)->wait());
  auto all = p.stream(w, 0, {0, 1, 2}, 1, 1, 0, "t");
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->ring_ptr(), 0u);
  EXPECT_EQ(all->home(), (std::vector<bool>{true, true, true}));
  auto held = p.set_vram_budget(0, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->blockers, (std::vector<std::string>{"w#0@dev0", "w#1@dev0", "w#2@dev0"}));
  ASSERT_TRUE(all->close());
  ASSERT_TRUE(all->close());
  EXPECT_EQ(all->position(), 0u);
  ASSERT_TRUE(p.set_vram_budget(0, 0));
  expect_books_match_driver(rig);
  EXPECT_EQ(p.stats().devices[0].committed, 0u);
}

TEST(Cursor, WindowOneExhaustsUntilTheLeaseIsReleased) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  auto c = p.stream(w, 0, {0, 1, 2}, 1, 1, 0, "denoise");
  ASSERT_TRUE(c) << c.error().display();
  auto l0 = c->acquire(0, rig.stream);
  ASSERT_TRUE(l0) << l0.error().display();
  EXPECT_EQ(ring_bytes_of(rig, *l0), rig.bytes[0]);
  auto early = c->acquire(1, rig.stream);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(),
            "invalid: ring exhausted: streamed position 1 needs leased ring bytes released first");
  auto refused = c->close();
  EXPECT_EQ(refused.error(), (Error{Error::LeaseViolation{"close cursor", 1, 0, "streamed leases or ring views"}}));
  ASSERT_TRUE(l0->release(rig.stream));
  for (std::uint32_t r : {1u, 2u}) {
    auto l = c->acquire(r, rig.stream);
    ASSERT_TRUE(l) << r << ": " << l.error().display();
    EXPECT_EQ(ring_bytes_of(rig, *l), rig.bytes[r]);
    ASSERT_TRUE(l->release(rig.stream));
  }
  EXPECT_EQ(c->position(), 3u);
  EXPECT_EQ(c->passes(), 1u);
  const PlaneStats s = p.stats();
  EXPECT_EQ(s.devices[0].reserved_va, 8 * kMiB + 4 * kMiB);
  ASSERT_EQ(s.stages.size(), 1u);
  EXPECT_EQ(std::get<2>(s.stages[0]), "denoise");
  EXPECT_EQ(std::get<3>(s.stages[0]).acquires, 3u);
  EXPECT_EQ(std::get<3>(s.stages[0]).streamed_bytes, rig.bytes[0].size() + rig.bytes[1].size() + rig.bytes[2].size());
  expect_books_match_driver(rig);
  ASSERT_TRUE(c->close());
  expect_books_match_driver(rig);
}

TEST(Cursor, SkippingAheadHomePositionsDemandLeasesAndEndlessSchedules) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  ASSERT_TRUE(p.want(w, 0, Regions{{1}}, 0, false)->wait());
  auto c = p.stream(w, 0, {0, 1, 2}, 2, 1, 0, "t");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->home(), (std::vector<bool>{false, true, false}));
  auto l2 = c->acquire(2, rig.stream);
  ASSERT_TRUE(l2) << l2.error().display();
  EXPECT_EQ(ring_bytes_of(rig, *l2), rig.bytes[2]);
  EXPECT_EQ(c->position(), 3u);
  // Not due any more: a demand lease at the region's home, position kept.
  auto l1 = c->acquire(1, rig.stream);
  ASSERT_TRUE(l1) << l1.error().display();
  EXPECT_EQ(ring_bytes_of(rig, *l1), rig.bytes[1]);
  EXPECT_EQ(c->position(), 3u);
  ASSERT_TRUE(l1->release(rig.stream));
  ASSERT_TRUE(l2->release(rig.stream));
  const auto stages = p.stats().stages;
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(std::get<3>(stages[0]).skipped, 2u);
  EXPECT_EQ(std::get<3>(stages[0]).acquires, 2u);
  ASSERT_TRUE(c->close());

  auto endless = p.stream(w, 0, {2}, 1, 0, 0, "loop");
  ASSERT_TRUE(endless) << endless.error().display();
  for (int i = 0; i < 5; ++i) {
    auto l = endless->acquire(2, rig.stream);
    ASSERT_TRUE(l) << l.error().display();
    ASSERT_TRUE(l->release(rig.stream));
  }
  EXPECT_EQ(endless->passes(), 5u);
}

TEST(Cursor, ADroppedCursorIsFinishedByItsLastRelease) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  std::optional<Lease> lease;
  std::optional<LeaseView> view;
  {
    // Window 1: once region 0 is leased no copy is in flight, so the
    // release and the view's drop are what finish the cursor.
    auto c = p.stream(w, 0, {0, 2}, 1, 1, 0, "t");
    ASSERT_TRUE(c);
    lease.emplace(c->acquire(0, rig.stream).value());
    auto v = lease->view();
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_FALSE(v->stale());
    view.emplace(std::move(*v));
  }
  EXPECT_EQ(p.stats().devices[0].reserved_va, 8 * kMiB + 2 * kMiB);
  EXPECT_EQ(p.close_ws(w).error(), (Error{Error::LeaseViolation{"close", 1, 0, "an open cursor"}}));
  ASSERT_TRUE(lease->release(rig.stream));
  EXPECT_EQ(p.stats().devices[0].reserved_va, 8 * kMiB + 2 * kMiB);
  ASSERT_TRUE(std::holds_alternative<RingView>(view->holder));
  view.reset();
  EXPECT_EQ(p.stats().devices[0].reserved_va, 8 * kMiB);
  EXPECT_FALSE(p.stats().poisoned);
  expect_books_match_driver(rig);
  ASSERT_TRUE(p.close_ws(w));
}

TEST(Cursor, NoRingByteIsOverwrittenBeforeItsReleaseEvent) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  const auto& drv = rig.fake.driver();
  // Region 1 does not fit behind region 0 in a 4 MiB ring: it wraps onto
  // region 0's bytes.
  auto c = p.stream(w, 0, {0, 1}, 2, 1, 0, "t", 4 * kMiB);
  ASSERT_TRUE(c) << c.error().display();
  auto l0 = c->acquire(0, rig.stream).value();
  EXPECT_EQ(ring_bytes_of(rig, l0), rig.bytes[0]);
  EXPECT_EQ(c->acquire(1, rig.stream).error().display(),
            "invalid: ring exhausted: streamed position 1 needs leased ring bytes released first");
  // The consumer's stream is held behind a gate the test opens; its
  // release is recorded behind the gate.
  api::Stream gate = nullptr;
  api::Event open = nullptr;
  auto guard = mvtest::fake_cuda::current();
  ASSERT_EQ(drv.stream_create(&gate, api::kStreamNonBlocking), 0);
  ASSERT_EQ(drv.event_create(&open, 0), 0);
  std::promise<void> opened;
  auto wait_open = opened.get_future();
  ASSERT_EQ(drv.launch_host_func(gate, [](void* f) { static_cast<std::future<void>*>(f)->wait(); }, &wait_open), 0);
  ASSERT_EQ(drv.event_record(open, gate), 0);
  ASSERT_EQ(drv.stream_wait_event(rig.stream, open, 0), 0);
  ASSERT_TRUE(l0.release(rig.stream));
  // The copy of region 1 is issued but waits for the release.
  std::thread consumer([&] {
    auto l1 = c->acquire(1, rig.stream);
    ASSERT_TRUE(l1) << l1.error().display();
    EXPECT_EQ(ring_bytes_of(rig, *l1), rig.bytes[1]);
    ASSERT_TRUE(l1->release(rig.stream));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.device(c->ring_ptr(), rig.bytes[0].size()), rig.bytes[0]);
  opened.set_value();
  consumer.join();
  ASSERT_EQ(drv.stream_destroy(gate), 0);
  ASSERT_EQ(drv.event_destroy(open), 0);
  ASSERT_TRUE(c->close());
}

}  // namespace
}  // namespace morvelin_plane::plane
