// The pinned tier of a plane serving no device: fills from a real store into
// the weight set's memory file, budgets and eviction order, drops, failed
// and adopted fills, regions shared with a second process, statistics and
// close; and a process of its own showing the driver is never loaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/plane/peer.hpp"
#include "tests/plane/plane_rig.hpp"

namespace morvelin_plane::plane {
namespace {

using mvtest::kMiB;
using mvtest::plane::kUnit;
using mvtest::plane::ThreeRegions;

std::string pinned_bytes(int fd, std::uint64_t offset, std::uint64_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  return out;
}

struct Pinned : ThreeRegions {
  Plane plane = Plane::open(mvtest::plane::options({})).value();
  ~Pinned() { EXPECT_TRUE(plane.close()); }
};

TEST(PinnedTier, WantFillsTheMemoryFileFromTheStoreUnderItsBudget) {
  Pinned p;
  const WsId w = p.add(p.plane, "w");
  EXPECT_TRUE(p.plane.devices().empty());
  // Every budget starts at 0: nothing becomes resident before one is set.
  auto refused = p.plane.want(w, std::nullopt, std::nullopt, 0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{Error::BelowFloor{"pinned", 8 * kMiB, 0}}));
  ASSERT_TRUE(p.plane.set_pinned_budget(8 * kMiB));
  auto t = p.plane.want(w, std::nullopt, std::nullopt, 0, false);
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_TRUE(t->wait());
  EXPECT_TRUE(t->done().value());
  const int fd = p.plane.host_fd(w).value();
  for (std::size_t r = 0; r < 3; ++r)
    EXPECT_EQ(pinned_bytes(fd, ThreeRegions::offset[r], p.bytes[r].size()), p.bytes[r]) << r;
  // Resident regions are not read again.
  ASSERT_TRUE(p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{0, 0, 2}, 0, false)->done().value());
  const PlaneStats s = p.plane.stats();
  EXPECT_EQ(s.used, 8 * kMiB);
  EXPECT_EQ(s.budget, 8 * kMiB);
  EXPECT_EQ(s.fills, 3u);
  EXPECT_EQ(s.fill_bytes, kMiB + 5 + 3 * kMiB + 100 * 1024);
  EXPECT_EQ(s.ready_bytes, s.fill_bytes);
  EXPECT_EQ(s.registered_bytes, 0u);
  EXPECT_EQ(s.cached_bytes + s.direct_bytes + s.buffered_bytes, s.fill_bytes);
  ASSERT_EQ(s.sets.size(), 1u);
  EXPECT_EQ(s.sets[0].host_ready_bytes, s.fill_bytes);
  EXPECT_GE(s.sets[0].host_memfd_bytes, s.fill_bytes);
  EXPECT_TRUE(s.sets[0].devices.empty());
  std::vector<std::string> details;
  for (const Event& e : p.plane.events()) details.push_back(std::string(e.kind) + ":" + e.detail);
  EXPECT_EQ(details, (std::vector<std::string>{"budget:pinned; freed 0", "fill_done:pinned<-disk",
                                               "fill_done:pinned<-disk", "fill_done:pinned<-disk"}));
  EXPECT_TRUE(p.plane.events().empty());
}

TEST(PinnedTier, LoweredBudgetsEvictLowestPriorityThenLaterSetThenHigherRegion) {
  struct Case {
    const char* what;
    std::array<std::int64_t, 3> priority;
    std::array<bool, 3> pin;
    std::uint64_t budget;
    std::vector<std::uint32_t> evicted;
    std::uint64_t unreleasable;
  };
  const Case cases[] = {
      {"equal priorities: higher region first", {0, 0, 0}, {}, 4 * kMiB, {2, 1}, 0},
      {"lowest priority first", {5, 1, 3}, {}, 6 * kMiB, {1}, 0},
      {"pins stay and show as unreleasable", {0, 0, 0}, {false, true, false}, 0, {2, 0}, 4 * kMiB},
      {"budget above use evicts nothing", {0, 0, 0}, {}, 9 * kMiB, {}, 0},
  };
  for (const Case& c : cases) {
    Pinned p;
    const WsId w = p.add(p.plane, "w");
    ASSERT_TRUE(p.plane.set_pinned_budget(8 * kMiB));
    for (std::uint32_t r = 0; r < 3; ++r)
      ASSERT_TRUE(p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{r}, c.priority[r], c.pin[r])->wait());
    auto trim = p.plane.set_pinned_budget(c.budget);
    ASSERT_TRUE(trim) << c.what << ": " << trim.error().display();
    std::vector<std::uint32_t> evicted;
    std::uint64_t spans = 0;
    for (const auto& [name, r] : trim->evicted) {
      EXPECT_EQ(name, "w");
      evicted.push_back(r);
      spans += ThreeRegions::span[r];
    }
    EXPECT_EQ(evicted, c.evicted) << c.what;
    EXPECT_EQ(trim->freed, spans) << c.what;
    EXPECT_EQ(trim->over_budget_unreleasable, c.unreleasable) << c.what;
    EXPECT_TRUE(trim->blockers.empty()) << c.what;
    const PlaneStats s = p.plane.stats();
    EXPECT_EQ(s.used, 8 * kMiB - spans) << c.what;
    EXPECT_EQ(s.evictions, evicted.size()) << c.what;
    EXPECT_EQ(s.sets[0].evicted_bytes, spans) << c.what;
    // A punched region reads as zeros and comes back with the next want.
    for (std::uint32_t r : evicted)
      EXPECT_EQ(pinned_bytes(p.plane.host_fd(w).value(), ThreeRegions::offset[r], 4096), std::string(4096, '\0'));
    // However far over its budget the tier is, a request for what stayed
    // resident succeeds at once and only sets priorities and pins: unpinned,
    // those regions give way to the same budget set again.
    std::vector<std::uint32_t> kept;
    for (std::uint32_t r = 0; r < 3; ++r)
      if (std::ranges::find(evicted, r) == evicted.end()) kept.push_back(r);
    auto again = p.plane.want(w, std::nullopt, kept, 0, false);
    ASSERT_TRUE(again) << c.what << ": " << again.error().display();
    EXPECT_TRUE(again->done().value()) << c.what;
    EXPECT_EQ(p.plane.stats().evictions, evicted.size()) << c.what;
    EXPECT_EQ(p.plane.set_pinned_budget(c.budget)->over_budget_unreleasable, 0u) << c.what;
  }
}

TEST(PinnedTier, RequestsEvictOnlyStrictlyLowerPriorities) {
  Pinned p;
  const WsId w = p.add(p.plane, "w");
  ASSERT_TRUE(p.plane.set_pinned_budget(6 * kMiB));
  ASSERT_TRUE(p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{0, 1}, 5, false)->wait());
  auto equal = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{2}, 5, false);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error(), (Error{Error::Shortfall{"pinned", kUnit, 0, {}}}));
  // The refused request's priority and pin stay: region 2 was given 5.
  auto higher = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{2}, 6, false);
  ASSERT_TRUE(higher) << higher.error().display();
  ASSERT_TRUE(higher->wait());
  // Of the two at priority 5 the higher region went.
  EXPECT_TRUE(p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{0}, 5, false)->done().value());
  auto gone = Ticket({1}, std::nullopt, p.plane.inner(), w).done();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "invalid: region 1 left the pinned tier");
  // An empty list acts on nothing and is done at once.
  EXPECT_TRUE(p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{}, 0, false)->done().value());
  auto bad = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{3}, 0, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid: region 3 of 3");
}

TEST(PinnedTier, AFailedFillGivesItsBytesBackAndIsRetried) {
  Pinned p;
  const WsId w = p.add(p.plane, "w");
  ASSERT_TRUE(p.plane.set_pinned_budget(8 * kMiB));
  // The object's file changes length under the lease: its reads fail and
  // the store removes the corrupt object; once its bytes are back (in the
  // file the lease holds and under its name), the next request fills the
  // region anew.
  const auto path = p.store.store->object_path(p.objects[1].sha256);
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  const morvelin_core::sys::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::ftruncate(file.get(), 10), 0);
  auto t = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{1}, 0, false);
  ASSERT_TRUE(t);
  auto failed = t->wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(t->done().error(), failed.error());
  EXPECT_EQ(p.plane.stats().used, 0u);
  const auto events = p.plane.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_STREQ(events[1].kind, "fill_failed");
  EXPECT_EQ(events[1].detail, failed.error().display());
  ASSERT_EQ(::pwrite(file.get(), p.bytes[1].data(), p.bytes[1].size(), 0), static_cast<ssize_t>(p.bytes[1].size()));
  EXPECT_EQ(p.store.put(p.bytes[1]), p.objects[1]);
  auto again = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{1}, 0, false);
  ASSERT_TRUE(again);
  auto refilled = again->wait();
  ASSERT_TRUE(refilled) << refilled.error().display() << " / " << failed.error().display();
  EXPECT_EQ(pinned_bytes(p.plane.host_fd(w).value(), ThreeRegions::offset[1], p.bytes[1].size()), p.bytes[1]);
  EXPECT_EQ(p.plane.stats().used, 2 * kUnit);
}

TEST(PinnedTier, AFailedRegionLockTakeRestoresTheRegionAndTheBudget) {
  Pinned p;
  const WsId w = p.add(p.plane, "w");
  ASSERT_TRUE(p.plane.set_pinned_budget(8 * kMiB));
  ASSERT_TRUE(p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{0}, 0, false)->wait());
  // Region 1's fill fails (its object's file shrinks under the lease).
  const auto path = p.store.store->object_path(p.objects[1].sha256);
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  const morvelin_core::sys::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::ftruncate(file.get(), 10), 0);
  auto failed = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{1}, 0, false)->wait();
  ASSERT_FALSE(failed);

  // The memory file's descriptor is swapped behind the plane for a
  // write-only description of the same file: the kernel refuses a read
  // (shared) lock on it, so the region lock cannot be taken.
  const int fd = p.plane.host_fd(w).value();
  const morvelin_core::sys::Fd saved(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const morvelin_core::sys::Fd write_only(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(saved.valid() && write_only.valid());
  ASSERT_EQ(::dup3(write_only.get(), fd, O_CLOEXEC), fd);
  (void)p.plane.events();  // taken out: only what follows remains
  struct Case {
    std::uint32_t region;
    std::string ticket;  // what a ticket on the region reports afterwards
  };
  const Case cases[] = {
      {1, failed.error().display()},                     // failed before: its failure stays
      {2, "invalid: region 2 left the pinned tier"},  // absent before: still absent
  };
  for (const Case& c : cases) {
    auto refused = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{c.region}, 0, false);
    ASSERT_FALSE(refused) << c.region;
    EXPECT_EQ(refused.error().display(), fmt::format("io: OFD lock region {}: Bad file descriptor (os error 9)", c.region));
    EXPECT_EQ(p.plane.stats().used, kUnit) << c.region;
    // No fill is pending: a ticket on the region has its answer already.
    auto ticket = Ticket({c.region}, std::nullopt, p.plane.inner(), w).done();
    ASSERT_FALSE(ticket) << c.region;
    EXPECT_EQ(ticket.error().display(), c.ticket);
  }
  EXPECT_TRUE(p.plane.events().empty());  // nothing filled, nothing failed

  // With the descriptor back and the object whole again, both fill.
  ASSERT_EQ(::dup3(saved.get(), fd, O_CLOEXEC), fd);
  ASSERT_EQ(::pwrite(file.get(), p.bytes[1].data(), p.bytes[1].size(), 0), static_cast<ssize_t>(p.bytes[1].size()));
  EXPECT_EQ(p.store.put(p.bytes[1]), p.objects[1]);
  auto again = p.plane.want(w, std::nullopt, std::vector<std::uint32_t>{1, 2}, 0, false);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(again->wait());
  EXPECT_EQ(p.plane.stats().used, 8 * kMiB);
  for (std::uint32_t r : {1u, 2u})
    EXPECT_EQ(pinned_bytes(fd, ThreeRegions::offset[r], p.bytes[r].size()), p.bytes[r]) << r;
}

TEST(PinnedTier, SharedMemoryFilesAdoptFillsAndKeepResidentRegionsFromOtherPunches) {
  ThreeRegions fx;
  Plane a = Plane::open(mvtest::plane::options({})).value();
  Plane b = Plane::open(mvtest::plane::options({})).value();
  const WsId wa = fx.add(a, "w");
  ASSERT_TRUE(a.set_pinned_budget(8 * kMiB));
  ASSERT_TRUE(a.want(wa, std::nullopt, std::nullopt, 0, false)->wait());

  // A second plane adopting the file finds the bytes filled: no disk read.
  const WsId wb = fx.add(b, "w", a.host_fd(wa).value());
  ASSERT_TRUE(b.set_pinned_budget(8 * kMiB));
  ASSERT_TRUE(b.want(wb, std::nullopt, std::vector<std::uint32_t>{0, 1}, 0, false)->wait());
  const PlaneStats sb = b.stats();
  EXPECT_EQ(sb.fills, 0u);
  EXPECT_EQ(sb.cached_bytes + sb.direct_bytes + sb.buffered_bytes, 0u);
  const auto events = b.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].detail, "pinned<-adopted");

  // Another process adopting the file cannot punch what a plane holds
  // resident: the device copies of that plane would read zeros.
  mvtest::plane::Peer peer;
  peer.give(a.host_fd(wa).value());
  const auto l = a.layout(wa).value();
  EXPECT_EQ(peer.ask(fmt::format("adopt {} {} {} {}", l->digest, kUnit, 2 * kUnit, kUnit)), "ok");
  EXPECT_EQ(peer.ask("punch 2"), "false");
  EXPECT_EQ(peer.ask("read 2"), fmt::format("1 {} 0", static_cast<int>(static_cast<unsigned char>(fx.bytes[2][0]))));

  // This plane's eviction finds the regions that plane b keeps resident
  // busy elsewhere and leaves them; region 2, held by no one else, goes.
  auto trim = a.set_pinned_budget(0);
  ASSERT_TRUE(trim);
  EXPECT_EQ(trim->blockers, (std::vector<std::string>{"w#1@pinned (filling elsewhere)", "w#0@pinned (filling elsewhere)"}));
  ASSERT_EQ(trim->evicted.size(), 1u);
  EXPECT_EQ(trim->evicted[0].second, 2u);
  EXPECT_EQ(trim->over_budget_unreleasable, 6 * kMiB);
  EXPECT_EQ(peer.ask("punch 2"), "true");

  // Once plane b lets go, the regions can be punched.
  ASSERT_TRUE(b.close());
  auto dropped = a.drop_regions(wa, std::nullopt, std::nullopt);
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(*dropped, 6 * kMiB);
  EXPECT_EQ(a.stats().used, 0u);
  EXPECT_EQ(peer.end(), 0);
  ASSERT_TRUE(a.close());
}

TEST(PinnedTier, WeightSetIdsAreNeverReusedAndTheEventRingIsBounded) {
  Pinned p;
  EXPECT_EQ(p.add(p.plane, "w"), 0u);
  EXPECT_EQ(p.add(p.plane, "w"), 1u);
  ASSERT_TRUE(p.plane.close_ws(0));
  EXPECT_EQ(p.add(p.plane, "x"), 2u);
  EXPECT_EQ(p.plane.layout(0).error(), (Error{Error::Closed{}}));
  EXPECT_EQ(p.plane.want(0, std::nullopt, std::nullopt, 0, false).error(), (Error{Error::Closed{}}));
  for (std::uint64_t i = 0; i <= kEventRing; ++i) ASSERT_TRUE(p.plane.set_pinned_budget(i));
  EXPECT_EQ(p.plane.stats().events_dropped, 1u);
  const auto events = p.plane.events();
  ASSERT_EQ(events.size(), kEventRing);
  EXPECT_EQ(events.front().bytes, 1u);
  EXPECT_EQ(p.plane.stats().events_dropped, 1u);
  // A source of another plane is refused before any memory file is made.
  Plane other = Plane::open(mvtest::plane::options({})).value();
  auto foreign = other.source(*p.store.store, p.store.meta, p.store.lease(p.objects));
  EXPECT_EQ(p.plane.register_ws("f", foreign, p.plan, p.regions).error().display(),
            "invalid: the source was made by another plane");
}

TEST(PinnedTier, APlaneWithoutDevicesNeverLoadsTheDriver) {
  mvtest::Scratch dir;
  const std::string out = mvtest::fake_cuda::run_with_library_path(
      MV_PINNED_PROBE, {(dir / "store").string()}, std::string(MV_BUILD_DIR) + "/fake-cuda");
  EXPECT_EQ(out, "pinned ok\ndriver not loaded\n");
}

}  // namespace
}  // namespace morvelin_plane::plane
