// Waits a peer states (Retry-After) at every place that reads one: an object
// GET, a ranged stream, range lanes, a PUT to an upload grant and a source
// download. Each is told to come back in a second again and again, or in an
// hour. The rows of a table spend their time waiting, so they run side by
// side, each against a scenario server of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/transport/engine/source_download.hpp"
#include "core/transport/hub/push.hpp"
#include "core/transport/objects/ranged.hpp"
#include "tests/core/transport/object_peer.hpp"

namespace morvelin_core::transport {
namespace {

using err::Code;
using ledger::Clock;
using namespace std::chrono_literals;

constexpr std::size_t kSmall = 300'000;            // fetched or put whole
constexpr std::uint64_t kRanged = 2 * 1'048'576;   // two 1 MiB parts
constexpr std::uint64_t kPart = 1'048'576;
// The "waiting" scenarios' one-second waits before they serve.
constexpr std::size_t kWaits = 11;

// A place that reads a stated wait: one transfer of its kind against a
// scenario of the peer, and how many asks the peer answered from the
// object's first byte (the ranged reads' one-byte probe aside).
// The store a transfer runs against is made (and, for a PUT, given the
// object) before the row's clock starts: on a loaded machine a store's
// making can take longer than the waits the rows time.
struct Place {
  const char* name;
  const char* stating;  // the scenario that states an hour on every such ask
  bool holds_object;    // the store holds the object before the transfer
  std::function<err::Result<void>(const mvtest::FreshStore&, const mvtest::ObjectPeer&, const char* scenario,
                                  const pull::Road&)>
      run;
  std::function<std::size_t(const mvtest::ObjectPeer&, const char* scenario)> asks;
};

std::size_t gets_from_the_first_byte(const mvtest::ObjectPeer& peer, const char* scenario) {
  std::size_t n = 0;
  for (const std::string& range : peer.ranges(scenario))
    n += range.empty() || (range.starts_with("bytes=0-") && range != "bytes=0-0");
  return n;
}

err::Result<void> object_get(const mvtest::FreshStore& store, const mvtest::ObjectPeer& peer, const char* scenario,
                             const pull::Road& road) {
  std::atomic<std::uint32_t> attempts{0};
  MV_TRY(pull::fetch_with_attempts(*store.store, mvtest::blob_grant(mvtest::pattern_ref(kSmall)),
                                   pull::fixed_url(peer.url(scenario, kSmall)), road, nullptr, attempts, true,
                                   pull::shared_client()));
  EXPECT_EQ(attempts.load(), 1u) << "waits the object store asked for use no attempt up";
  return {};
}

err::Result<void> ranged_read(const mvtest::FreshStore& store, const mvtest::ObjectPeer& peer, const char* scenario,
                              const pull::Road& road, std::uint64_t lanes) {
  MV_TRY(ranged::fetch_ranged(*store.store, mvtest::blob_grant(mvtest::pattern_ref(kRanged)),
                              peer.url(scenario, kRanged), road, lanes, kPart, nullptr));
  return {};
}

err::Result<void> upload(const mvtest::FreshStore& store, const mvtest::ObjectPeer& peer, const char* scenario,
                         const pull::Road& road) {
  const ids::ObjectRef object = mvtest::pattern_ref(kSmall);
  const auto grant = push::UploadGrant::to(fmt::format("{}/{}/objects/x", peer.base(), scenario));
  MV_TRY(push::push_object(*store.store, object.sha256, false, grant, road.policy, road.credential, "", road.deadline,
                           road.ledger));
  return {};
}

err::Result<void> source_download(const mvtest::FreshStore& store, const mvtest::ObjectPeer& peer,
                                  const char* scenario, const pull::Road& road) {
  const std::vector<prefix::SourceJob> jobs{
      {fetch::DeliveryGrant{"source-test", mvtest::pattern_ref(kSmall), fetch::Target::Blob},
       peer.url(scenario, kSmall)}};
  prefix::SourceDownload one;
  one.streams = 1;
  MV_TRY(prefix::fetch_sources(*store.store, "sha256:" + std::string(64, 'a'), jobs, road.policy, road.credential,
                               road.deadline, road.ledger, one, 0, {}));
  return {};
}

const Place kPlaces[] = {
    {"object GET", "stating", false, object_get, gets_from_the_first_byte},
    {"ranged stream", "stating-ranges", false,
     [](const mvtest::FreshStore& st, const mvtest::ObjectPeer& p, const char* s, const pull::Road& r) {
       return ranged_read(st, p, s, r, 1);
     },
     gets_from_the_first_byte},
    {"range lanes", "stating-ranges", false,
     [](const mvtest::FreshStore& st, const mvtest::ObjectPeer& p, const char* s, const pull::Road& r) {
       return ranged_read(st, p, s, r, 2);
     },
     gets_from_the_first_byte},
    {"PUT", "stating", true, upload, [](const mvtest::ObjectPeer& p, const char* s) { return p.count(s, "PUT"); }},
    {"source download", "stating", false, source_download, gets_from_the_first_byte},
};

// A store for `place`'s transfer, ready before any clock starts.
std::unique_ptr<mvtest::FreshStore> store_for(const Place& place) {
  auto store = std::make_unique<mvtest::FreshStore>();
  if (place.holds_object) store->put(mvtest::pattern(kSmall));
  return store;
}

// Runs `row` for every index on threads of its own and joins them.
void side_by_side(std::size_t rows, const std::function<void(std::size_t)>& row) {
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < rows; ++i) threads.emplace_back(row, i);
}

// A peer that says "come back in a second" eleven times before it serves
// is waited for each time, a whole second each although the ledger's
// patience is 0.6 s, and the transfer then completes: a wait the peer asked
// for never uses an attempt up.
TEST(StatedWaits, AreWaitedWholeAsOftenAsThePeerAsks) {
  side_by_side(std::size(kPlaces), [](std::size_t i) {
    const Place& place = kPlaces[i];
    SCOPED_TRACE(place.name);
    mvtest::ObjectPeer peer;
    mvtest::Road road;
    ASSERT_LT(road.ledger.patience(), 1s);
    const auto store = store_for(place);
    const auto start = Clock::now();
    const auto got = place.run(*store, peer, "waiting", road.road());
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got) << place.name << ": " << got.error().text();
    EXPECT_EQ(place.asks(peer, "waiting"), kWaits + 1) << place.name;
    EXPECT_GE(took, std::chrono::seconds(kWaits)) << place.name;
  });
}

// A peer that states an hour is not asked again before it: the caller's
// deadline or cancellation is what ends the transfer, and nothing else.
// The one ask is awaited rather than sampled at a fixed instant, and the
// end comes at least four patiences after it, so a transfer that asked
// again at its own patience is seen whatever the machine's load.
TEST(StatedWaits, OfAnHourEndOnlyWithTheCallersDeadlineOrCancellation) {
  constexpr auto kEnd = 5s;  // when the caller's deadline passes
  side_by_side(2 * std::size(kPlaces), [&](std::size_t i) {
    const Place& place = kPlaces[i / 2];
    const bool cancels = i % 2 == 1;
    const std::string name = fmt::format("{}, {}", place.name, cancels ? "cancelled" : "deadline");
    SCOPED_TRACE(name);
    mvtest::ObjectPeer peer;
    mvtest::Road road;
    const auto patience = road.ledger.patience();
    const auto cancel = std::make_shared<ledger::PullCancellation>();
    road.ledger.attach_cancellation(cancel);
    const auto store = store_for(place);
    const auto start = Clock::now();
    if (!cancels) road.deadline = ledger::Deadline{start + kEnd};
    err::Result<void> got;
    std::atomic<bool> ended{false};
    Clock::time_point asked_at{};
    Clock::time_point end_at{};
    {
      std::jthread transfer([&] {
        got = place.run(*store, peer, place.stating, road.road());
        ended = true;
      });
      while (!ended && place.asks(peer, place.stating) == 0 && Clock::now() < start + 60s)
        std::this_thread::sleep_for(20ms);
      asked_at = Clock::now();
      if (cancels) {
        std::this_thread::sleep_until(asked_at + 4 * patience);
        end_at = Clock::now();
        cancel->cancel();
      } else {
        end_at = start + kEnd;
      }
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(place.asks(peer, place.stating), 1u) << name;
    ASSERT_FALSE(got) << name;
    if (cancels) {
      EXPECT_EQ(got.error().code, Code::TRANSFER_FAILED) << name;
      EXPECT_NE(got.error().detail.find("the pull was cancelled by its caller"), std::string::npos)
          << name << ": " << got.error().text();
    } else {
      // The ask came early enough that a second one at the patience would
      // have fallen before the deadline.
      EXPECT_LT(asked_at + 2 * patience, end_at) << name << ": the first ask came too late to tell";
      EXPECT_EQ(got.error().code, Code::DEADLINE_EXCEEDED) << name << ": " << got.error().text();
    }
    EXPECT_GE(Clock::now(), end_at) << name;
    EXPECT_LT(took, kEnd + 20s) << name;
  });
}

}  // namespace
}  // namespace morvelin_core::transport
