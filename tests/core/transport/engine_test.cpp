/*
 * Checks the limits a pull works under, then a whole fetch that runs out of file descriptors. The
 * first three tests are tables over functions that turn the caller's wishes into stream bounds, a
 * ledger resolution and a source policy. The last one runs the fetch in a child process against a
 * local object server, since it lowers the process's descriptor limit. The child reports through
 * its exit code, and the parent then checks the store both of them use.
 */
#include "core/transport/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "core/base/descriptors.hpp"
#include "tests/core/transport/object_peer.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sizes.hpp"

namespace morvelin_core::transport::pull {
namespace {

using mvtest::kMiB;
using namespace std::chrono_literals;

// Every object at the scenario server's URL for its length.
class PeerUrls final : public ObjectUrls {
 public:
  explicit PeerUrls(const mvtest::ObjectPeer& peer) : peer_(peer) {}
  err::Result<std::string> url_for_while(std::size_t, const ids::ObjectRef& o, bool, const Ledger&) override {
    return peer_.url("plain", o.length);
  }
  err::Result<std::string> url_for(std::size_t, const ids::ObjectRef& o, bool) override {
    return peer_.url("plain", o.length);
  }

 private:
  // Held by reference, so the peer must outlive this object.
  const mvtest::ObjectPeer& peer_;
};

// The first bound is the stream count, at most 128 and lowered by the caller, memory or
// descriptors, whichever is tightest. The second is the start level, kept between 1 and the first.
// The third is twice the first but no more than the objects wanted: 10 wanted with 8 streams gives
// min(10, 16) = 10. Even zero inputs leave each bound at 1 or more.
TEST(FetchBounds, StreamsAreBoundedByTheCallerMemoryAndDescriptors) {
  const std::optional<std::uint64_t> unknown;
  const struct {
    std::uint64_t wanted, start, streams;
    std::optional<std::uint64_t> memory, descriptors;
    Bounds bounds;
  } cases[] = {
      {1, 16, 128, unknown, unknown, {128, 16, 1}},
      {300, 16, 16, unknown, unknown, {16, 16, 32}},
      {300, 16, 500, unknown, unknown, {128, 16, 256}},
      {300, 16, 128, unknown, 30, {2, 2, 4}},
      {300, 16, 128, 3 * kMiB, unknown, {1, 1, 2}},
      {300, 16, 128, 0, 0, {1, 1, 2}},
      {10, 0, 8, unknown, unknown, {8, 1, 10}},
      {0, 5, 0, unknown, unknown, {1, 1, 1}},
      {300, 20, 8, 64 * kMiB, 1200, {8, 8, 16}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch_bounds(c.wanted, c.start, c.streams, c.memory, c.descriptors), c.bounds)
        << c.wanted << " " << c.start << " " << c.streams;
}

TEST(PullLedger, ResolutionIsClampedToAMillisecondAndAnHour) {
  const struct {
    double seconds;
    Duration resolution;
  } cases[] = {
      {0, std::chrono::milliseconds(1)},
      {-3, std::chrono::milliseconds(1)},
      {0.25, std::chrono::milliseconds(250)},
      {10'000, std::chrono::seconds(3600)},
  };
  // Zero and negative seconds both rise to the lower bound, and 10,000 s is cut to 3600 s.
  for (const auto& c : cases) EXPECT_EQ(pull_ledger(nullptr, c.seconds).resolution(), c.resolution) << c.seconds;
}

TEST(PullPolicy, TheHubHostIsAllowedAndLocalWithoutWideningTheCallers) {
  policy::SourcePolicy caller;
  caller.allowed_hosts = {"objects.example"};
  caller.max_hops = 3;
  struct Case {
    const char* hub;
    std::vector<std::string> allowed;
    std::vector<std::string> local;
  } cases[] = {
      {"http://127.0.0.1:9000/base", {"objects.example", "127.0.0.1"}, {"127.0.0.1"}},
      {"https://objects.example/", {"objects.example"}, {"objects.example"}},
      {"not a url", {"objects.example"}, {}},
  };
  // A hub host already in the caller's list is not added twice, and a hub that does not parse adds
  // no host at all. Local access is granted by host name only: allow_local stays false.
  for (const auto& c : cases) {
    const policy::SourcePolicy p = pull_policy_for(caller, c.hub);
    EXPECT_EQ(p.allowed_hosts, c.allowed) << c.hub;
    EXPECT_EQ(p.local_hosts, c.local) << c.hub;
    EXPECT_FALSE(p.allow_local) << c.hub;
    EXPECT_EQ(p.max_hops, 3u);
    EXPECT_NE(p.resolved, caller.resolved) << "a fresh resolution cache";
  }
}

}  // namespace
}  // namespace morvelin_core::transport::pull

namespace morvelin_core::transport::pull {
namespace {

// The process runs out of descriptors in the middle of a fetch: after the
// first object lands every free descriptor is taken, and given back only
// once some stream has met the exhaustion. The objects that met it back
// off, wait and are fetched again; the fetch ends with every object held.
TEST(FetchWanted, ObjectsThatRanOutOfDescriptorsAreRetriedAfterABackOff) {
  mvtest::FreshStore f;
  mvtest::ObjectPeer peer;
  std::vector<ids::ObjectRef> objects;
  // The peer's URLs depend on length alone, so each object needs a length of its own.
  for (std::size_t i = 0; i < 24; ++i) objects.push_back(mvtest::pattern_ref(20'000 + i));
  mvtest::Child child([&](mvtest::Child&) {
    // The raise is spent first, so the limit set here holds: room for
    // several streams beyond the reserve, a table small enough to fill.
    descriptors::raise();
    const std::uint64_t held = descriptors::held().value_or(0);
    // Soft and hard limits are both lowered, so the soft limit cannot simply be raised back to its
    // old value during the fetch.
    const rlimit lim{held + 200, held + 200};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(10);
    auto plan = fetch::FetchPlan::of_objects(*f.store, "s", objects);
    if (!plan) ::_exit(11);
    PeerUrls urls(peer);
    mvtest::Road road;
    std::vector<int> taken;
    std::jthread giver;
    std::once_flag fill;
    std::atomic<bool> ended{false};
    // Taken before the fetch, so any later difference means a stream met the exhaustion. The raw
    // open calls below do not touch this counter.
    const std::uint64_t exhausted = descriptors::EXHAUSTED.load();
    const OnObject on_object = [&](const ids::ObjectRef&, std::uint64_t, ObjectSource) {
      // The callback runs for every object, but the table may be filled only once: a second fill
      // would change taken while giver reads it and replace the running thread.
      std::call_once(fill, [&] {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        // Waiting for the counter to move guarantees that some stream fails before descriptors
        // come back. The ended flag lets the thread finish if none does.
        giver = std::jthread([&taken, &ended, exhausted] {
          while (descriptors::EXHAUSTED.load() == exhausted && !ended.load()) std::this_thread::sleep_for(1ms);
          for (const int fd : taken) ::close(fd);
        });
      });
    };
    auto got = fetch_wanted_bounded(*f.store, *plan, urls, road.policy, road.credential, road.deadline, road.ledger,
                                    8, 8, on_object, repo_cache::CacheWriteReceipt{});
    // Must come before the join, which would otherwise hang when the counter never moved. If no
    // object landed, giver was never started and is not joinable.
    ended = true;
    if (giver.joinable()) giver.join();
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      ::_exit(12);
    }
    if (descriptors::EXHAUSTED.load() == exhausted) ::_exit(13);  // the table was never exhausted
    // Success alone is not enough: the pace must also have backed off at least once.
    if (got->pace.backoffs == 0) ::_exit(14);
    if (got->fetched != objects.size()) ::_exit(15);
  });
  // Codes 10 to 15 tell which step in the child failed.
  EXPECT_EQ(child.join(), 0);
  for (const ids::ObjectRef& o : objects) EXPECT_TRUE(f.store->record_valid(o.sha256)) << o.length;
}

}  // namespace
}  // namespace morvelin_core::transport::pull
