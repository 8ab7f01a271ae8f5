/*
 * Tables of inputs and expected results pin down how a pull is set up from its caller's wishes:
 * how many streams it may use, how finely its ledger resolves time, and which hosts its policy
 * admits.
 */
#include "core/transport/engine/engine.hpp"
#include "tests/support/sizes.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace morvelin_core::transport::pull {
namespace {

using mvtest::kMiB;

// The first bound is the stream limit, held between 1 and 128 and lowered by scarce memory or
// descriptors; unknown resources do not lower it. The second is the start, held between 1 and that
// limit. The third is twice the limit but at most the number wanted, and at least 1: 10 wanted
// with 8 streams gives min(10, 16) = 10.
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
  for (const auto& c : cases) EXPECT_EQ(pull_ledger(nullptr, c.seconds).resolution(), c.resolution) << c.seconds;
}

// The hub's host, without its port, joins the allowed list unless already there, and becomes the
// only local host. A hub that does not parse as a URL adds nothing, and allow_local stays off
// throughout.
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
