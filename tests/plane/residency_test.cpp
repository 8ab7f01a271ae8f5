// Device residency over two devices of the stand-in driver and a real
// store: requests and tickets, budgets and eviction order, drops, leases on
// a consumer stream, views, verification against the driver, faults
// (failed copies, unmaps, swapped mappings, a lost device, exhausted
// memory, leases dropped or released badly), the implicit close, and
// threads acquiring and releasing while budgets shrink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/plane/plane_rig.hpp"

namespace morvelin_plane::plane {
namespace {

using mvtest::plane::DeviceRig;
using mvtest::kMiB;
using mvtest::plane::kUnit;
using mvtest::plane::ThreeRegions;
using Regions = std::optional<std::vector<std::uint32_t>>;

std::vector<std::uint32_t> regions_of(const Trim& t) {
  std::vector<std::uint32_t> out;
  for (const auto& e : t.evicted) out.push_back(e.second);
  return out;
}

TEST(Residency, DeviceWantsCopyTheStoresBytesFromDiskOrFromThePinnedTier) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.add(p, "w");
  auto refused = p.want(w, 0, std::nullopt, 3, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{Error::BelowFloor{"vram", 8 * kMiB, 0}}));
  auto unserved = p.want(w, 7, std::nullopt, 0, false);
  EXPECT_EQ(unserved.error().display(), "invalid: device 7 is not served by this plane");

  // Device 0 from disk; then the pinned tier, and device 1 from it.
  auto trim = p.set_vram_budget(0, 8 * kMiB);
  ASSERT_TRUE(trim);
  EXPECT_EQ(trim->freed + trim->over_budget_unreleasable + trim->evicted.size() + trim->blockers.size(), 0u);
  auto t0 = p.want(w, 0, std::nullopt, 0, false);
  ASSERT_TRUE(t0) << t0.error().display();
  ASSERT_TRUE(t0->wait());
  ASSERT_TRUE(p.set_pinned_budget(8 * kMiB));
  ASSERT_TRUE(p.set_vram_budget(1, 8 * kMiB));
  auto tickets = p.replicate(w, {1}, std::nullopt, 0, false);
  ASSERT_TRUE(tickets) << tickets.error().display();
  ASSERT_EQ(tickets->size(), 2u);
  EXPECT_FALSE((*tickets)[0].tier());
  for (const Ticket& t : *tickets) ASSERT_TRUE(t.wait());
  for (std::int32_t dev : {0, 1}) {
    auto view = p.view(w, dev);
    ASSERT_TRUE(view);
    for (std::size_t r = 0; r < 3; ++r)
      EXPECT_EQ(rig.device(view->ptr() + ThreeRegions::offset[r], rig.bytes[r].size()), rig.bytes[r]) << dev << r;
    // One chunk per 2 MiB slab: 1 + 2 + 1.
    EXPECT_EQ(p.verify(w, dev).value(), 4u);
  }
  // Everything is resident: a new request copies nothing.
  const auto copies = rig.fake.calls("cuMemcpyHtoDAsync_v2");
  EXPECT_TRUE(p.want(w, 0, Regions{{2, 0}}, 0, false)->done().value());
  EXPECT_EQ(rig.fake.calls("cuMemcpyHtoDAsync_v2"), copies);

  const PlaneStats s = p.stats();
  ASSERT_EQ(s.devices.size(), 2u);
  const std::uint64_t data = kMiB + 5 + 3 * kMiB + 100 * 1024;
  EXPECT_EQ(s.devices[0].counters.copies, 3u);
  EXPECT_EQ(s.devices[0].counters.disk_copy_bytes, data);
  EXPECT_EQ(s.devices[0].counters.host_copy_bytes, 0u);
  EXPECT_EQ(s.devices[1].counters.host_copy_bytes, data);
  EXPECT_EQ(s.devices[1].counters.disk_copy_bytes, 0u);
  EXPECT_EQ(s.devices[1].mapped, 8 * kMiB);
  EXPECT_EQ(s.devices[1].reserved_va, 8 * kMiB);
  EXPECT_EQ(s.devices[0].uuid, "GPU-00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(s.sets[0].devices, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{0, data}, {1, data}}));
  EXPECT_EQ(s.registered_bytes, data);
}

TEST(Residency, LoweredDeviceBudgetsEvictInOrderAndReportWhatBlocked) {
  struct Case {
    const char* what;
    std::array<std::int64_t, 3> priority;
    std::array<bool, 3> pin;
    int leased;  // region under a live lease, or -1
    std::uint64_t budget;
    std::vector<std::uint32_t> evicted;
    std::uint64_t unreleasable;
    std::vector<std::string> blockers;
  };
  const Case cases[] = {
      {"equal priorities: higher region first", {0, 0, 0}, {}, -1, 4 * kMiB, {2, 1}, 0, {}},
      {"lowest priority first", {5, 1, 3}, {}, -1, 6 * kMiB, {1}, 0, {}},
      {"budget 0: pins and leases stay", {0, 0, 0}, {true, false, false}, 1, 0, {2}, 6 * kMiB, {"w#1@dev0"}},
      {"budget above committed", {0, 0, 0}, {}, -1, 10 * kMiB, {}, 0, {}},
  };
  for (const Case& c : cases) {
    DeviceRig rig;
    Plane& p = *rig.plane;
    const WsId w = rig.budgeted();
    for (std::uint32_t r = 0; r < 3; ++r) ASSERT_TRUE(p.want(w, 0, Regions{{r}}, c.priority[r], c.pin[r])->wait());
    std::optional<Lease> lease;
    if (c.leased >= 0) lease.emplace(p.acquire(w, 0, static_cast<std::uint32_t>(c.leased), rig.stream).value());
    auto trim = p.set_vram_budget(0, c.budget);
    ASSERT_TRUE(trim) << c.what << ": " << trim.error().display();
    EXPECT_EQ(regions_of(*trim), c.evicted) << c.what;
    EXPECT_EQ(trim->over_budget_unreleasable, c.unreleasable) << c.what;
    EXPECT_EQ(trim->blockers, c.blockers) << c.what;
    std::uint64_t spans = 0;
    for (std::uint32_t r : c.evicted) spans += ThreeRegions::span[r];
    // Idle chunks are kept up to the budget; the rest go to the driver.
    const std::uint64_t committed = c.budget >= 8 * kMiB ? 8 * kMiB : std::max(c.budget, 8 * kMiB - spans);
    EXPECT_EQ(trim->freed, 8 * kMiB - committed) << c.what;
    const PlaneStats s = p.stats();
    EXPECT_EQ(s.devices[0].counters.evictions, c.evicted.size()) << c.what;
    EXPECT_EQ(s.devices[0].mapped, 8 * kMiB - spans) << c.what;
    EXPECT_EQ(s.devices[0].committed, committed) << c.what;
    // However far over its budget the device is, a request for what stayed
    // mapped succeeds at once; it only sets priorities and pins.
    std::vector<std::uint32_t> kept;
    for (std::uint32_t r = 0; r < 3; ++r)
      if (std::ranges::find(c.evicted, r) == c.evicted.end()) kept.push_back(r);
    auto again = p.want(w, 0, kept, -1, false);
    ASSERT_TRUE(again) << c.what << ": " << again.error().display();
    EXPECT_TRUE(again->done().value()) << c.what;
    EXPECT_EQ(p.stats().devices[0].counters.evictions, c.evicted.size()) << c.what;
    if (lease) {
      ASSERT_TRUE(lease->release(rig.stream));
    }
  }
}

TEST(Residency, RequestsEvictStrictlyLowerPrioritiesOfAnyWeightSetLaterSetFirst) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId a = rig.add(p, "a"), b = rig.add(p, "b");
  ASSERT_TRUE(p.set_vram_budget(0, 8 * kMiB));
  ASSERT_TRUE(p.want(a, 0, Regions{{0, 2}}, 4, false)->wait());
  ASSERT_TRUE(p.want(b, 0, Regions{{0, 2}}, 4, false)->wait());
  // Equal priority: nothing to evict, and nothing blocked.
  auto equal = p.want(a, 0, Regions{{1}}, 4, false);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error(), (Error{Error::Shortfall{"vram", 4 * kMiB, 0, {}}}));
  // Higher: of the priority-4 regions the later weight set's higher region
  // goes first.
  auto higher = p.want(a, 0, Regions{{1}}, 5, false);
  ASSERT_TRUE(higher) << higher.error().display();
  ASSERT_TRUE(higher->wait());
  const auto events = p.events();
  std::vector<std::string> evicted;
  for (const Event& e : events)
    if (std::string_view(e.kind) == "evicted") evicted.push_back(fmt::format("{}#{}", *e.ws, *e.region));
  EXPECT_EQ(evicted, (std::vector<std::string>{"b#2", "b#0"}));
  // A ticket over an evicted region says so.
  auto gone = Ticket({0}, 0, p.inner(), b).done();
  EXPECT_EQ(gone.error().display(), "invalid: region 0 was evicted");
  // A filling region is a blocker, never evicted.
  ASSERT_TRUE(p.set_vram_budget(0, 10 * kMiB));
  rig.fake.set("copy_delay_us", 200000);
  auto slow = p.want(b, 0, Regions{{0}}, 0, false);
  ASSERT_TRUE(slow) << slow.error().display();
  auto blocked = p.set_vram_budget(0, 0);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->blockers, std::vector<std::string>{"b#0@dev0"});
  ASSERT_TRUE(slow->wait());
}

TEST(Residency, DropsUnmapUntilAUsedRegionThenRefuse) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  ASSERT_TRUE(p.want(w, 0, std::nullopt, 0, true)->wait());
  auto lease = p.acquire(w, 0, 2, rig.stream).value();
  auto refused = p.drop_regions(w, 0, Regions{{0, 1, 2}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{Error::LeaseViolation{"drop", 1, 0, "region 2 on device 0"}}));
  // The region list is judged before the tier.
  EXPECT_EQ(p.drop_regions(w, 7, Regions{{9}}).error().display(), "invalid: region 9 of 3");
  const auto events = p.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(fmt::format("{}#{}", events[events.size() - 2].kind, *events[events.size() - 2].region), "evicted#0");
  EXPECT_EQ(fmt::format("{}#{}", events.back().kind, *events.back().region), "evicted#1");
  // Unmapped regions only lose their pin; a dropped pinned-tier region that
  // was never there frees nothing.
  EXPECT_EQ(p.drop_regions(w, 0, Regions{{0}}).value(), 0u);
  EXPECT_EQ(p.drop_regions(w, std::nullopt, std::nullopt).value(), 0u);
  auto close = p.close_ws(w);
  EXPECT_EQ(close.error(), (Error{Error::LeaseViolation{"close", 1, 0, "weight set w"}}));
  ASSERT_TRUE(lease.release(rig.stream));
  EXPECT_EQ(p.drop_regions(w, 0, std::nullopt).value(), 2 * kMiB);
  EXPECT_EQ(p.stats().devices[0].mapped, 0u);
}

TEST(Residency, LeasesOrderTheConsumerStreamAndReleasesGateReuse) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  // An absent region is filled on demand and counted as a miss.
  auto lease = p.acquire(w, 0, 1, rig.stream);
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_EQ(lease->nbytes(), rig.bytes[1].size());
  ASSERT_EQ(rig.fake.driver().stream_synchronize(rig.stream), 0);
  EXPECT_EQ(rig.device(lease->ptr(), rig.bytes[1].size()), rig.bytes[1]);
  EXPECT_TRUE(lease->verify_bytes().value().empty());
  auto made = lease->view();
  ASSERT_TRUE(made);
  std::optional<LeaseView> lv(std::move(*made));
  EXPECT_EQ(lv->ptr, lease->ptr());
  EXPECT_FALSE(lv->stale());
  ASSERT_TRUE(lease->release(rig.stream));
  EXPECT_EQ(lease->release(rig.stream).error().display(), "invalid: lease released twice");
  // A resident region: no stream wait, one acquire more.
  const auto waits = rig.fake.calls("cuStreamWaitEvent");
  auto again = p.acquire(w, 0, 1, rig.stream).value();
  EXPECT_EQ(rig.fake.calls("cuStreamWaitEvent"), waits);
  ASSERT_TRUE(again.release(rig.stream));
  // The eviction makes the earlier view stale.
  ASSERT_TRUE(p.set_vram_budget(0, 0));
  EXPECT_TRUE(lv->stale());
  lv.reset();
  const PlaneStats s = p.stats();
  EXPECT_EQ(s.devices[0].counters.misses, 1u);
  ASSERT_EQ(s.stages.size(), 1u);
  EXPECT_EQ(std::get<2>(s.stages[0]), "");
  EXPECT_EQ(std::get<3>(s.stages[0]).acquires, 2u);
  EXPECT_EQ(std::get<3>(s.stages[0]).misses, 1u);
  ASSERT_EQ(s.regions.size(), 1u);
  EXPECT_EQ(std::get<4>(s.regions[0]).uses, 2u);
  // Acquire and release reuse pooled events: none created after warm-up.
  ASSERT_TRUE(p.set_vram_budget(0, 8 * kMiB));
  ASSERT_TRUE(p.want(w, 0, Regions{{0}}, 0, false)->wait());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.acquire(w, 0, 0, rig.stream)->release(rig.stream));
  ASSERT_EQ(rig.fake.driver().stream_synchronize(rig.stream), 0);
  (void)p.stats();
  const auto created = rig.fake.calls("cuEventCreate");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(p.acquire(w, 0, 0, rig.stream)->release(rig.stream));
    ASSERT_EQ(rig.fake.driver().stream_synchronize(rig.stream), 0);
    (void)p.stats();
  }
  EXPECT_EQ(rig.fake.calls("cuEventCreate"), created);
}

// A consumer may name one of the context's default streams for its work:
// the null stream, or the handles tensor libraries pass for the legacy
// default stream (1) and the calling thread's own (2). A lease is ordered
// after its fill and released on it like on a stream of its own.
TEST(Residency, LeasesOnTheDefaultStreamHandles) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  for (std::uintptr_t v : {0u, 1u, 2u}) {
    SCOPED_TRACE(v);
    const auto s = reinterpret_cast<api::Stream>(v);
    // Evicted first, so each acquire fills the region and waits for it.
    ASSERT_TRUE(p.set_vram_budget(0, 0));
    ASSERT_TRUE(p.set_vram_budget(0, 8 * kMiB));
    rig.fake.set("copy_delay_us", 20'000);
    auto lease = p.acquire(w, 0, 1, s);
    rig.fake.set("copy_delay_us", 0);
    ASSERT_TRUE(lease) << lease.error().display();
    // Work on a default stream is ordered after the fill: the bytes are in
    // place as soon as the acquire returns.
    EXPECT_EQ(rig.device(lease->ptr(), rig.bytes[1].size()), rig.bytes[1]);
    auto view = lease->view();
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_TRUE(view->wait_fills(s));
    ASSERT_TRUE(lease->release(s));
  }
  EXPECT_EQ(p.stats().stages.size(), 1u);
}

TEST(Residency, FaultsFailTheRegionOrPoisonThePlaneWithTheFirstReason) {
  struct Case {
    const char* what;
    const char* entry;
    int result;
    std::string expect;  // display text of the want/wait outcome
    bool poisons;
  };
  const Case cases[] = {
      {"failed copy", "cuMemcpyHtoDAsync_v2", 999, "cuda driver: cuMemcpyHtoDAsync failed with CUDA_ERROR_UNKNOWN (999)", false},
      {"out of memory", "cuMemCreate", 2, "budget exceeded in vram: requested 2097152 bytes, 0 available", false},
  };
  for (const Case& c : cases) {
    DeviceRig rig;
    Plane& p = *rig.plane;
    const WsId w = rig.budgeted();
    rig.fake.fail(c.entry, 1, c.result);
    auto t = p.want(w, 0, Regions{{0}}, 0, false);
    const auto outcome = t ? t->wait() : Result<void>(fail(t.error()));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().display(), c.expect) << c.what;
    // The failure stays with the region for tickets; the next request
    // retries it.
    auto retry = p.want(w, 0, Regions{{0}}, 0, false);
    ASSERT_TRUE(retry) << c.what << ": " << retry.error().display();
    ASSERT_TRUE(retry->wait()) << c.what;
    EXPECT_FALSE(p.stats().poisoned) << c.what;
  }
}

TEST(Residency, AFailedUnmapPoisonsAndEveryLaterRequestNamesIt) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  ASSERT_TRUE(p.want(w, 0, std::nullopt, 0, false)->wait());
  rig.fake.fail("cuMemUnmap", 1, 999);
  auto trim = p.set_vram_budget(0, 6 * kMiB);
  ASSERT_FALSE(trim);
  const std::string reason = "unmap of w#2 failed: cuda driver: cuMemUnmap failed with CUDA_ERROR_UNKNOWN (999)";
  EXPECT_EQ(trim.error(), (Error{Error::Poisoned{reason}}));
  EXPECT_EQ(p.want(w, 1, std::nullopt, 0, false).error(), (Error{Error::Poisoned{reason}}));
  EXPECT_EQ(p.stats().poisoned, reason);
  // A later reason never replaces the first.
  { auto dropped = p.inner()->acquire_home(w, 0, 0, rig.stream, "", {}); EXPECT_FALSE(dropped); }
  EXPECT_EQ(p.check().error(), (Error{Error::Poisoned{reason}}));
  // Closing still works: the region left mapped is unmapped now.
  ASSERT_TRUE(p.close_ws(w));
}

TEST(Residency, AMappingSwappedBehindThePlaneIsFoundAndPoisons) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  ASSERT_TRUE(p.want(w, 0, std::nullopt, 0, false)->wait());
  EXPECT_EQ(p.verify(w, 1).value(), 0u);  // never used on device 1
  const auto base = p.view(w, 0)->ptr();
  ASSERT_EQ(rig.fake.swap(base + ThreeRegions::offset[0], base + ThreeRegions::offset[2]), 0);
  const std::string reason = "the driver's mapping of region 0 disagrees with the books";
  EXPECT_EQ(p.verify(w, 0).error(), (Error{Error::Poisoned{reason}}));
  {
    // A lease dropped unreleased would poison too; the first reason stays.
    auto lease = p.inner()->acquire_home(w, 0, 1, rig.stream, "", {});
    EXPECT_EQ(lease.error(), (Error{Error::Poisoned{reason}}));
  }
  EXPECT_EQ(p.verify(w, 0).error(), (Error{Error::Poisoned{reason}}));
  ASSERT_EQ(rig.fake.swap(base + ThreeRegions::offset[0], base + ThreeRegions::offset[2]), 0);
}

TEST(Residency, ALeaseDroppedUnreleasedPoisons) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  { auto lease = p.acquire(w, 0, 0, rig.stream).value(); }
  const Error poisoned{Error::Poisoned{"lease on region 0 dropped without release(stream)"}};
  EXPECT_EQ(p.check().error(), poisoned);
  EXPECT_EQ(p.want(w, 0, std::nullopt, 0, false).error(), poisoned);
  // The region stays leased: closing refuses, so the plane is left open
  // and its threads are stopped by the rig's close failing… then by hand.
  EXPECT_EQ(p.close_ws(w).error(), (Error{Error::LeaseViolation{"close", 1, 0, "weight set w"}}));
  ASSERT_TRUE(p.inner()->stop_threads());
  rig.plane.reset();
}

TEST(Residency, AFailedReleaseCountsAsTheOneReleaseAndKeepsTheRegionLeased) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  auto lease = p.acquire(w, 0, 0, rig.stream).value();
  rig.fake.fail("cuEventRecord", 1, 999);
  auto released = lease.release(rig.stream);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().display(), "cuda driver: cuEventRecord failed with CUDA_ERROR_UNKNOWN (999)");
  EXPECT_EQ(lease.release(rig.stream).error().display(), "invalid: lease released twice");
  // Nothing orders the consumer's work before reuse, so the region stays
  // leased: never evicted, never dropped, its weight set never closed. The
  // rest of the plane is not poisoned and goes on serving.
  const PlaneStats s = p.stats();
  EXPECT_FALSE(s.poisoned);
  EXPECT_EQ(s.devices[0].leased_bytes, kUnit);
  auto trim = p.set_vram_budget(0, 0);
  ASSERT_TRUE(trim) << trim.error().display();
  EXPECT_EQ(trim->blockers, std::vector<std::string>{"w#0@dev0"});
  EXPECT_EQ(p.close_ws(w).error(), (Error{Error::LeaseViolation{"close", 1, 0, "weight set w"}}));
  ASSERT_TRUE(p.set_vram_budget(0, 8 * kMiB));
  const WsId other = rig.add(p, "other");
  ASSERT_TRUE(p.want(other, 0, Regions{{2}}, 0, false)->wait());
  auto served = p.acquire(other, 0, 2, rig.stream);
  ASSERT_TRUE(served) << served.error().display();
  ASSERT_TRUE(served->release(rig.stream));
  ASSERT_TRUE(p.close_ws(other));
  // Dropping the lease does not poison either: it was released once.
  { Lease gone = std::move(lease); }
  EXPECT_TRUE(p.check());
  ASSERT_TRUE(p.inner()->stop_threads());
  rig.plane.reset();
}

TEST(Residency, ATicketReportsAFailedRegionWithoutWaitingForItsOtherFills) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  rig.fake.fail("cuMemcpyHtoDAsync_v2", 1, 999);
  ASSERT_FALSE(p.want(w, 0, Regions{{0}}, 0, false)->wait());
  // Region 1 fills from disk through the staging buffers, each slow copy
  // waited for before its buffer is reused: it stays filling for a while.
  rig.fake.set("copy_delay_us", 50000);
  ASSERT_TRUE(p.want(w, 0, Regions{{1}}, 0, false));
  const Ticket both({1, 0}, 0, p.inner(), w);
  const std::string failed = "cuda driver: cuMemcpyHtoDAsync failed with CUDA_ERROR_UNKNOWN (999)";
  for (bool wait : {false, true}) {
    auto r = both.check(wait);
    ASSERT_FALSE(r) << wait;
    EXPECT_EQ(r.error().display(), failed) << wait;
  }
  // The fill still under way was not waited for, and runs to its end.
  EXPECT_EQ(p.stats().devices[0].counters.copies, 0u);
  ASSERT_TRUE(Ticket({1}, 0, p.inner(), w).wait());
  EXPECT_EQ(p.stats().devices[0].counters.copies, 1u);
}

// Waits until no fill of the set is under way on any tier: the ticket of a
// lost device reports its first failure while its other fills still run,
// and those may call the driver, and fail, after the test has restored it.
bool fills_settled(Plane& p, WsId w) {
  const auto inner = p.inner();
  std::unique_lock l(inner->mu);
  return inner->cv.wait_for(l, std::chrono::seconds(30), [&] {
    const Ws* ws = inner->core.get(w).value();
    for (const HReg& h : ws->hregs)
      if (h.state == HState::Filling) return false;
    for (const auto& d : ws->devs)
      if (d)
        for (const DReg& r : d->dregs)
          if (r.state == DState::Filling) return false;
    return true;
  });
}

TEST(Residency, ALostDeviceFailsTheFillsUnderWay) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId w = rig.budgeted();
  rig.fake.set("copy_delay_us", 100000);
  auto t = p.want(w, 0, std::nullopt, 0, false);
  ASSERT_TRUE(t) << t.error().display();
  // The device is lost while the copies are under way.
  rig.fake.fail("*", 1, 999, 0);
  auto r = t->wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().index(), 0u) << r.error().display();
  ASSERT_TRUE(fills_settled(p, w));
  rig.fake.fail("*", 0, 0, 0);
  rig.fake.set("copy_delay_us", 0);
  auto again = p.want(w, 0, std::nullopt, 0, false);
  ASSERT_TRUE(again) << again.error().display();
  auto aw = again->wait();
  ASSERT_TRUE(aw) << aw.error().display();
}

TEST(Residency, TheImplicitCloseReportsItsFailureAndStopsTheThreads) {
  DeviceRig rig;
  const WsId w = rig.add(*rig.plane, "w");
  ASSERT_TRUE(rig.plane->set_vram_budget(0, 8 * kMiB));
  std::optional<View> view(rig.plane->view(w, 0).value());
  std::weak_ptr<Inner> inner = rig.plane->inner();
  testing::internal::CaptureStderr();
  rig.plane.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "morvelin-plane: implicit close failed: close refused: 1 live and 0 pending lease(s) cover "
                 "weight set w\n");
  ASSERT_FALSE(inner.expired());
  EXPECT_TRUE(inner.lock()->stopped);
  view.reset();
  EXPECT_TRUE(inner.expired());
}

TEST(Residency, ThreadsAcquireAndReleaseWhileBudgetsShrinkAndGrow) {
  DeviceRig rig;
  Plane& p = *rig.plane;
  const WsId a = rig.add(p, "a"), b = rig.add(p, "b");
  ASSERT_TRUE(p.set_pinned_budget(8 * kMiB));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> used{0};
  auto consumer = [&](WsId w, std::int32_t dev) {
    api::Stream s = nullptr;
    {
      auto guard = mvtest::fake_cuda::current(dev);
      ASSERT_EQ(rig.fake.driver().stream_create(&s, api::kStreamNonBlocking), 0);
    }
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      auto lease = p.acquire(w, dev, i % 3, s);
      if (!lease) {
        // Only budget pressure or an eviction between fill and use may
        // refuse; anything else is a fault.
        const auto k = lease.error().index();
        EXPECT_TRUE(k == 2 || k == 3 || k == 4 || k == 7) << lease.error().display();
        continue;
      }
      // The stream waits for the fill; the host looks once it has drained.
      ASSERT_EQ(rig.fake.driver().stream_synchronize(s), 0);
      ASSERT_EQ(rig.device(lease->ptr(), 64), rig.bytes[i % 3].substr(0, 64));
      ASSERT_TRUE(lease->release(s));
      used.fetch_add(1);
    }
    ASSERT_EQ(rig.fake.driver().stream_synchronize(s), 0);
    ASSERT_EQ(rig.fake.driver().stream_destroy(s), 0);
  };
  std::vector<std::thread> threads;
  for (std::int32_t dev : {0, 1})
    for (WsId w : {a, b}) threads.emplace_back(consumer, w, dev);
  // The pinned fills these wants start may still run when the consumers
  // stop; the plane refuses to close under a fill, so the test waits them out.
  std::vector<Ticket> wanted;
  for (int round = 0; round < 30 || used.load() < 200; ++round) {
    for (std::int32_t dev : {0, 1}) {
      auto t = p.set_vram_budget(dev, (round % 5) * 2 * kUnit);
      ASSERT_TRUE(t) << t.error().display();
    }
    if (auto t = p.want(a, std::nullopt, std::nullopt, round % 3, false)) wanted.push_back(std::move(*t));
    ASSERT_TRUE(p.set_pinned_budget((round % 4) * 2 * kUnit));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (const Ticket& t : wanted) (void)t.wait();  // evicted or refused fills end too
  const PlaneStats s = p.stats();
  EXPECT_FALSE(s.poisoned);
  for (const DevStats& d : s.devices) {
    EXPECT_EQ(d.leased_bytes, 0u);
    EXPECT_LE(d.mapped, d.committed);
  }
  for (std::int32_t dev : {0, 1}) {
    ASSERT_TRUE(p.set_vram_budget(dev, 0));
    EXPECT_EQ(p.stats().devices[static_cast<std::size_t>(dev)].committed, 0u);
  }
}

// A ticket reports the first evicted region of its request at once while
// the request's other fills run on, so the caller has nothing left to wait
// on when it closes: the close waits those fills out instead of refusing.
// The stand-in's delay knob keeps region 1's fill under way meanwhile.
TEST(Residency, CloseWaitsOutTheFillsOfATicketThatReportedAnEviction) {
  struct Case {
    std::optional<std::int32_t> tier;
    const char* slow;  // the knob that holds region 1's fill up
    std::int64_t us;
    const char* reported;
  };
  const Case cases[] = {
      {std::nullopt, "register_delay_us", 300'000, "invalid: region 0 left the pinned tier"},
      {0, "copy_delay_us", 20'000, "invalid: region 0 was evicted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow);
    DeviceRig rig;
    Plane& p = *rig.plane;
    const WsId w = rig.budgeted();
    ASSERT_TRUE(p.set_pinned_budget(8 * kMiB));
    auto first = p.want(w, c.tier, std::vector<std::uint32_t>{0}, 0, false);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->wait());
    rig.fake.set(c.slow, c.us);
    auto both = p.want(w, c.tier, std::vector<std::uint32_t>{0, 1}, 0, false);
    ASSERT_TRUE(both) << both.error().display();
    ASSERT_TRUE(p.drop_regions(w, c.tier, std::vector<std::uint32_t>{0}));
    auto waited = both->wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), c.reported);
    auto closed = p.close();
    EXPECT_TRUE(closed) << closed.error().display();
  }
}

}  // namespace
}  // namespace morvelin_plane::plane
