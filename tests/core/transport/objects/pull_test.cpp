// Object GETs with attempts and presigned URL leases, against the scenario
// server's object store and hub, admitting into a real store.
#include "core/transport/objects/pull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/transport/http/policy.hpp"
#include "tests/core/transport/object_peer.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::transport::pull {
namespace {

using err::Code;
using mvtest::expect_refusal;
using namespace std::chrono_literals;

// Long enough that a body broken after 100000 bytes is plainly incomplete.
constexpr std::size_t kLength = 300'000;

// The state of one transfer. Tests make a new one per case so that the store starts empty and the
// attempt count starts at zero; reusing one carries the count over.
struct Get {
  mvtest::FreshStore store;
  mvtest::Road road;
  std::atomic<std::uint32_t> attempts{0};
  mvtest::FetchRecorder recorder;

  // The grant's digest is computed from the same pattern the server sends, so an admitted object
  // has matched real content. The attempts counter is the struct's own, which lets a test preset
  // it before the run or read it afterwards. Passing false for retry limits the run to a single
  // attempt.
  err::Result<Fetched> run(const UrlSource& source, std::size_t length = kLength, bool retry = true) {
    return fetch_with_attempts(*store.store, mvtest::blob_grant(mvtest::pattern_ref(length)), source, road.road(),
                               &recorder, attempts, retry, shared_client());
  }
  std::string stored(std::size_t length = kLength) const {
    return mvtest::read_all(store.store->object_path(mvtest::pattern_ref(length).sha256));
  }
};

std::string id(std::size_t length = kLength) { return "sha256:" + mvtest::pattern_ref(length).sha256; }

TEST(ObjectGet, AdmitsThroughRetriesCutsAndRedirectsOverHttpAndTls) {
  mvtest::Scratch dir;
  mvtest::TestCa ca(dir / "ca");
  std::ifstream pem(ca.ca_cert(), std::ios::binary);
  const std::vector<std::uint8_t> bundle((std::istreambuf_iterator<char>(pem)), {});
  // The test CA has to be trusted before the first request to the TLS peer, or its certificate
  // would not verify.
  ASSERT_TRUE(http::trust_roots(bundle));
  mvtest::ObjectPeer plain;
  mvtest::ObjectPeer tls(ca);
  struct Case {
    const char* scenario;
    std::uint32_t max_hops;
    std::uint32_t attempts;  // counted at the end
    std::size_t requests;
  };
  // Requests and attempts are counted apart. The pausing case sends four requests but ends with
  // one attempt used, and a followed redirect adds a request without adding an attempt.
  const Case cases[] = {
      {"plain", 0, 1, 1},
      {"flaky", 0, 3, 3},    // two 500s, then the body
      {"cut", 0, 2, 2},      // the first body breaks after 100000 bytes
      {"pausing", 0, 1, 4},  // three stated waits give their attempts back
      {"moving", 1, 1, 2},   // one redirect hop, followed under max_hops 1
  };
  for (const mvtest::ObjectPeer* peer : {&plain, &tls}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.scenario);
      Get g;
      g.road.policy = mvtest::loopback_policy(c.max_hops);
      auto got = g.run(fixed_url(peer->url(c.scenario, kLength)));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->bytes, kLength);
      EXPECT_TRUE(got->admitted.admitted);
      EXPECT_EQ(g.stored(), mvtest::pattern(kLength));
      EXPECT_EQ(g.attempts.load(), c.attempts);
      // In the cut case the last figure is 300000, not 400000: the bytes of the broken body are
      // not added on top of the full object.
      EXPECT_EQ(g.recorder.last_moved, kLength);
      // The observer hears of every request, including those that failed or were redirected.
      EXPECT_EQ(g.recorder.hops.size(), c.requests);
    }
  }
  // The moving case made two requests, but only the first is logged under that name.
  EXPECT_EQ(plain.ranges("moving").size(), 1u);
  EXPECT_EQ(plain.ranges("cut").size(), 2u);
}

TEST(ObjectGet, RefusesWhatRetryingCannotMend) {
  mvtest::ObjectPeer peer;
  struct Case {
    const char* scenario;
    std::uint32_t max_hops;
    Code code;
    std::string detail;
    std::size_t requests;
  };
  // The request counts tell which answers are worth another try. A 503 is asked four times, while
  // a 404, an overlong body or a 403 on a fixed URL ends the transfer at once. With max_hops 2 the
  // looping case sends three requests, the first and two followed hops, and the third redirect is
  // refused.
  const Case cases[] = {
      {"gone", 0, Code::TRANSFER_FAILED, id() + ": the object store answered 404", 1},
      {"busy", 0, Code::TRANSFER_FAILED, id() + ": the object store answered 503 on every attempt", 4},
      {"long", 0, Code::LENGTH_MISMATCH, id() + ": object response exceeds its declared length", 1},
      {"moving", 0, Code::REDIRECT_REFUSED,
       id() + ": a presigned GET has no business redirecting, and following one would open a URL the predicate never "
              "saw",
       1},
      {"looping", 2, Code::REDIRECT_REFUSED,
       id() + ": more than 2 redirect hop(s); a longer chain is a loop or an evasion", 3},
      {"denied", 0, Code::TRANSFER_FAILED,
       id() + ": the object store answered 403 and re-authorizing was refused \u2014 the object store refused this URL "
              "and the caller supplied only one \u2014 re-run with a freshly minted URL",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Get g;
    g.road.policy = mvtest::loopback_policy(c.max_hops);
    expect_refusal(g.run(fixed_url(peer.url(c.scenario, kLength))), c.code, c.detail);
    EXPECT_EQ(peer.ranges(c.scenario).size(), c.requests);
    // A refusal must leave no object behind, even when some body bytes had arrived, as in the long
    // case.
    EXPECT_FALSE(std::filesystem::exists(g.store.store->object_path(mvtest::pattern_ref(kLength).sha256)));
  }
  // A head dripped in a byte at a time is asked for again, then refused.
  {
    Get g;
    auto dripped = g.run(fixed_url(peer.url("dripping", kLength)));
    ASSERT_FALSE(dripped);
    EXPECT_EQ(dripped.error().code, Code::TRANSFER_FAILED);
    EXPECT_NE(dripped.error().detail.find("without a whole head"), std::string::npos) << dripped.error().detail;
    // The exact number of tries is left open, since it depends on timing; more than one proves the
    // retry.
    EXPECT_GT(peer.ranges("dripping").size(), 1u);
  }
  // An encoded answer is refused, not stored.
  Get g;
  auto gz = g.run(fixed_url(peer.url("gzip", kLength)));
  ASSERT_FALSE(gz);
  EXPECT_EQ(gz.error().code, Code::TRANSFER_FAILED);
  EXPECT_TRUE(gz.error().detail.starts_with(id() + ": ")) << gz.error().detail;
}

TEST(ObjectGet, ReauthorizesThroughTheSourceUntilTheLastAttempt) {
  mvtest::ObjectPeer peer;
  // A source that mints: the fresh flags it was asked with are recorded.
  std::vector<bool> asked;
  auto minting = [&](const std::string& scenario) {
    // The scenario is captured by copy because the parameter refers to a temporary that is gone
    // when the source is called. The record and the peer outlive the source, so references suffice
    // for them.
    return [&, scenario](bool fresh, const Ledger&) -> err::Result<std::string> {
      asked.push_back(fresh);
      return peer.url(scenario, kLength);
    };
  };
  Get once;
  auto got = once.run(minting("denied-once"));
  ASSERT_TRUE(got) << got.error().text();
  // The first ask accepts a URL already at hand. The 403 that follows makes the second ask demand
  // a fresh one.
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  asked.clear();
  Get always;
  expect_refusal(always.run(minting("denied")), Code::TRANSFER_FAILED,
                 id() + ": the object store answered 403 on every attempt, re-authorizing between them");
  // Four attempts mean four asks. After the fourth 403 no further URL is requested, because no
  // attempt would be left to use it.
  EXPECT_EQ(asked, (std::vector<bool>{false, true, true, true}));
  // A whole hedge's single attempt is final: no re-authorization.
  asked.clear();
  Get hedge;
  expect_refusal(hedge.run(minting("denied"), kLength, false), Code::TRANSFER_FAILED,
                 id() + ": the object store answered 403 on every attempt, re-authorizing between them");
  EXPECT_EQ(asked, (std::vector<bool>{false}));
}

TEST(ObjectGet, SharesOneAttemptCounterAcrossCallers) {
  mvtest::ObjectPeer peer;
  Get g;
  // Three used attempts leave room for one of the four, so a single request is sent and its 503 is
  // already final.
  g.attempts = 3;  // other racers of the object used three
  expect_refusal(g.run(fixed_url(peer.url("busy", kLength))), Code::TRANSFER_FAILED,
                 id() + ": the object store answered 503 on every attempt");
  EXPECT_EQ(peer.ranges("busy").size(), 1u);
  // With all four used there is no attempt to make, and so no status to quote in the refusal.
  g.attempts = 4;
  expect_refusal(g.run(fixed_url(peer.url("busy", kLength))), Code::TRANSFER_FAILED,
                 id() + ": the object store did not answer");
}

TEST(ObjectGet, ResolvesLocations) {
  const auto p = mvtest::loopback_policy();
  policy::CheckedUrl at;
  at.host = "example.org";
  at.port = 443;
  at.tls = true;
  // The slash inside the query is there on purpose. A relative location must resolve against the
  // directory /a/, so "c?d" gives /a/c?d; searching the whole string for the last slash would pick
  // the one in the query.
  at.path = "/a/b?x=/y";
  policy::CheckedUrl odd = at;
  odd.port = 8443;
  odd.tls = true;
  struct Case {
    const policy::CheckedUrl* from;
    const char* location;
    std::optional<std::string> want;
  };
  // A location starting with two slashes takes only the scheme from its base, and one that names
  // no host or is blank yields nothing. The default port 443 is left out of the result while 8443
  // is kept, and blanks around a location are trimmed.
  const Case cases[] = {
      {&at, "http://other.example/z", "http://other.example/z"},
      {&at, "//cdn.example/o", "https://cdn.example/o"},
      {&at, "//", std::nullopt},
      {&at, "   ", std::nullopt},
      {&at, "/root", "https://example.org/root"},
      {&at, "c?d", "https://example.org/a/c?d"},
      {&odd, " rel ", "https://example.org:8443/a/rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(absolute_location(*c.from, c.location), c.want);
  }
}

// ---- Leases ------------------------------------------------------------------

struct Minting {
  // Sets up the hub and ten objects for the lease tests. The scenario name becomes part of the
  // hub's base URL, which is how each Leases object selects the server's behaviour and how its
  // requests are found in the log.
  mvtest::ObjectPeer hub;
  hub::Anonymous anonymous;
  Ledger ledger = Ledger::with_resolution(20ms);
  std::vector<ids::ObjectRef> wanted;

  Minting() {
    // The index padded to 64 hex digits gives each object a distinct digest, with sizes from 100
    // to 109.
    for (int i = 0; i < 10; ++i) wanted.push_back(ids::ObjectRef{fmt::format("{:064x}", i), 100u + i});
  }
  Leases leases(std::string_view scenario, std::uint64_t batch) {
    return Leases({}, shared_client(), fmt::format("{}/{}", hub.base(), scenario), anonymous,
                  mvtest::loopback_policy(), ledger, wanted, batch);
  }
};

TEST(Leases, MintsBatchesFromTheFirstObjectThatNeedsAUrl) {
  Minting m;
  Leases leases = m.leases("ok", 4);
  // A batch of four starting at index 8 wraps past the end of the list and covers 8, 9, 0 and 1.
  auto url = leases.url_for(8, m.wanted[8], false);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "https://objects.example/" + m.wanted[8].sha256);
  for (const int covered : {8, 9, 0, 1}) EXPECT_TRUE(leases.fresh(m.wanted[covered].sha256)) << covered;
  for (const int missing : {2, 7}) EXPECT_FALSE(leases.fresh(m.wanted[missing].sha256)) << missing;
  // The next batch skips the fresh ones and fills from after them.
  ASSERT_TRUE(leases.mint_from(0, m.ledger));
  for (const int covered : {2, 3, 4, 5}) EXPECT_TRUE(leases.fresh(m.wanted[covered].sha256)) << covered;
  EXPECT_FALSE(leases.fresh(m.wanted[6].sha256));
  // Every lease is reused while fresh: no further presign.
  for (const int i : {0, 1, 2, 3, 4, 5, 8, 9}) ASSERT_TRUE(leases.url_for(i, m.wanted[i], false));
  EXPECT_EQ(m.hub.count("ok", "POST"), 2u);
  const std::string log = m.hub.log("ok");
  // The log is JSON that holds the request body as a string, so the body's quotes appear with a
  // backslash before them and the needle must carry them too. It also fixes the order of the
  // digests, with the object asked for first.
  const std::string first = fmt::format("\\\"digests\\\":[\\\"{}\\\",\\\"{}\\\",\\\"{}\\\",\\\"{}\\\"]",
                                        m.wanted[8].sha256, m.wanted[9].sha256, m.wanted[0].sha256, m.wanted[1].sha256);
  EXPECT_NE(log.find(first), std::string::npos) << log;
  EXPECT_EQ(leases.declared_lifetime(m.wanted[0].sha256), std::chrono::seconds(600));
}

TEST(Leases, RefusesToReMintAYoungUrlAndAnUnusableOne) {
  Minting m;
  Leases leases = m.leases("ok", 4);
  ASSERT_TRUE(leases.url_for(0, m.wanted[0], false));
  // Passing true says the URL just granted was refused. It is far younger than its declared 600 s,
  // so the answer is an error instead of a new mint.
  expect_refusal(leases.url_for(0, m.wanted[0], true), Code::TRANSFER_FAILED,
                 "sha256:" + m.wanted[0].sha256 +
                     ": the object store refused a URL minted moments ago, with most of the life the hub declared for "
                     "it still to run \u2014 that is a fact about the object, not about time, and re-minting would "
                     "ask the same question");
  // The refused lease is gone, and the hub was not asked again.
  EXPECT_FALSE(leases.fresh(m.wanted[0].sha256));
  EXPECT_EQ(m.hub.count("ok", "POST"), 1u);
  // This hub grants a life of 0 s, so the URL is stale on arrival and must not be handed out.
  Leases spent = m.leases("spent", 4);
  expect_refusal(spent.url_for(3, m.wanted[3], false), Code::HUB_REFUSED,
                 "sha256:" + m.wanted[3].sha256 +
                     ": the mint answered but the URL was unusable on arrival; the hub declared a life of 0 s for it, "
                     "and a URL whose declared life is already spent when it is granted authorizes nothing");
}

TEST(Leases, AUrlIsUsedOnlyInTheFirstHalfOfItsLife) {
  const Instant t0 = ledger::Clock::now();
  // With a life of 60 s the URL is fresh at 29 s and no longer at 30 s, so the halfway point
  // itself is excluded. By the same rule a life of zero is not fresh even at the instant of
  // minting.
  const Lease lease{"u", t0, std::chrono::seconds(60)};
  EXPECT_TRUE(lease.fresh_at(t0 + std::chrono::seconds(29)));
  EXPECT_FALSE(lease.fresh_at(t0 + std::chrono::seconds(30)));
  EXPECT_FALSE((Lease{"u", t0, Duration(0)}.fresh_at(t0)));
}

TEST(Leases, ConcurrentAsksMakeOnePresignCall) {
  Minting m;
  // A batch of ten covers the whole list, so whichever thread mints first also serves the other
  // five.
  Leases leases = m.leases("ok", 10);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      if (leases.url_for(i, m.wanted[i], false)) ok.fetch_add(1);
    });
  // Destroying the jthreads joins them, so the counts below are read only after every ask has
  // finished.
  threads.clear();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(m.hub.count("ok", "POST"), 1u);
  // Every digest is covered by the one batch.
  for (const auto& w : m.wanted) EXPECT_TRUE(leases.fresh(w.sha256));
}

}  // namespace
}  // namespace morvelin_core::transport::pull
