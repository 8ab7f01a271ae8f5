/*
 * Checks the hub client from both ends: what it makes of an answer, and what it really sent. The
 * fixture starts a scenario server whose first path segment selects the behaviour; a test calls
 * closure_all or presign against it and then fetches /log/<scenario> to count and inspect the
 * requests. That log grows with each call, so counts have to be taken before the same scenario is
 * asked again. The last two tests need no server and feed text straight to the credential and
 * answer parsers.
 */
#include "core/transport/hub/hub.hpp"

#include <gtest/gtest.h>

#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace hub = morvelin_core::transport::hub;
namespace http = morvelin_core::transport::http;
namespace policy = morvelin_core::transport::policy;
namespace ledger = morvelin_core::transport::ledger;
namespace canon = morvelin_core::canon;
namespace jcs = morvelin_core::jcs;

// Padding with zeros to 64 digits gives the shape of a SHA-256 digest and makes text order the
// same as number order, which the sorting checks rely on.
std::string hex(int i) { return fmt::format("{:064x}", i); }

// The scenario server, and a hub call context against it at 0.05 s resolution.
class HubTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each test has its own server and starts with
  // empty logs.
  mvtest::ChildServer server{{"/usr/bin/python3", (mvtest::transport_scripts() / "scenario_server.py").string()}};
  http::Client client;
  policy::SourcePolicy policy = [] {
    policy::SourcePolicy p;
    p.allow_local = true;
    p.allowed_hosts = {"127.0.0.1"};
    return p;
  }();
  // The member has the same name as the namespace alias. Lookup of a name before :: passes over
  // variables, so ledger:: still means the namespace after this line.
  ledger::Ledger ledger = ledger::Ledger::with_resolution(50ms);
  hub::Anonymous anonymous;

  std::string base(std::string_view scenario) { return fmt::format("http://127.0.0.1:{}/{}", server.port(), scenario); }
  // A null creds means the anonymous provider. No deadline is passed, so a call ends by an answer,
  // by the patience or by running out of asks; the test that needs a deadline calls
  // hub::closure_all itself.
  morvelin_core::err::Result<hub::Closure> closure_all(std::string_view scenario,
                                                       const hub::CredentialProvider* creds = nullptr) {
    return hub::closure_all(client, base(scenario), "org/model", "main", creds ? *creds : anonymous, policy, {},
                            ledger);
  }
  // The requests the server logged for a scenario.
  std::vector<jcs::Json> log(std::string_view scenario) {
    // The log is fetched with the fixture's own client and policy, from the same server that
    // recorded the requests.
    const auto url = *policy.check(fmt::format("http://127.0.0.1:{}/log/{}", server.port(), scenario));
    auto r = http::request(client, url, "GET", {}, std::nullopt, {}, {}, http::CallKind::Api, Code::TRANSFER_FAILED);
    const auto json = *jcs::parse(*std::move(*r).read_capped(1 << 20), 1 << 20);
    return *json.as_array();
  }
};

TEST_F(HubTest, ClosureOfOnePageIsSortedUniqueWithoutTheManifest) {
  // The surplus spaces are deliberate: the header checked below has to come out as "Bearer
  // s3cret", with a single space and a capital B.
  auto creds = *hub::credential_from_spec(" bearer  s3cret ", {"127.0.0.1"});
  auto c = closure_all("ok", &creds);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->model, "m");
  EXPECT_EQ(c->release, "r1");
  EXPECT_EQ(c->lane, "main");
  EXPECT_EQ(c->scope, "runtime");
  EXPECT_EQ(c->manifest.sha256, std::string(64, 'a'));
  ASSERT_EQ(c->objects.size(), 2u);
  EXPECT_EQ(c->objects[0].sha256, hex(1));
  EXPECT_EQ(c->objects[1].length, 102u);
  EXPECT_EQ(c->presign_max_digests, 2u);
  const auto entries = log("ok");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(*entries[0].find("path")->as_string(), "/ok/v1/morvelin/closure");
  // The body is compared as exact text: no spaces, and the keys in sorted order, "lane" before
  // "ref".
  EXPECT_EQ(*entries[0].find("body")->as_string(), "{\"lane\":\"main\",\"ref\":\"org/model\"}");
  bool authorized = false;
  // The log gives each header as a [name, value] pair, with the name in lower case.
  for (const auto& h : *entries[0].find("headers")->as_array())
    authorized = authorized || (*(*h.as_array())[0].as_string() == "authorization" &&
                                *(*h.as_array())[1].as_string() == "Bearer s3cret");
  EXPECT_TRUE(authorized);

  // The same secret bound to another host. The call still succeeds, since the credential is left
  // out and not treated as an error.
  auto elsewhere = *hub::credential_from_spec("bearer s3cret", {"hub.example"});
  ASSERT_TRUE(closure_all("ok", &elsewhere));
  const auto second = log("ok");
  // Entry 0 belongs to the first closure, entry 1 to this one.
  for (const auto& h : *second.at(1).find("headers")->as_array())
    EXPECT_NE(*(*h.as_array())[0].as_string(), "authorization") << "a credential only goes to its own hosts";
}

TEST_F(HubTest, PagedClosuresAreGatheredAndChecked) {
  auto c = closure_all("paged");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->complete);
  ASSERT_EQ(c->objects.size(), 5u);
  EXPECT_EQ(c->objects[4].sha256, hex(5));
  const auto entries = log("paged");
  ASSERT_EQ(entries.size(), 3u);
  // Each further page is asked for by the last digest received: after four objects the third ask
  // carries hex(4), and the fifth object comes with the last page.
  EXPECT_EQ(*entries[2].find("body")->as_string(), fmt::format("{{\"after\":\"{}\",\"lane\":\"main\",\"ref\":\"org/model\"}}", hex(4)));

  // A page that does not move past its "after" digest would otherwise be asked for again without
  // end.
  auto stuck = closure_all("stuck");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().detail, fmt::format("the closure page after {} does not advance past it", hex(2)));
  // The pages of one closure have to agree on what they describe, or the gathered list would mix
  // the objects of two manifests.
  auto drift = closure_all("drift");
  ASSERT_FALSE(drift);
  EXPECT_EQ(drift.error().code, Code::HUB_REFUSED);
  EXPECT_TRUE(drift.error().detail.starts_with("the closure changed identity between pages: m sha256:"));
}

TEST_F(HubTest, AnswersAndTheirOutcomes) {
  const struct {
    const char* scenario;
    // The number of requests the server should have logged: 1 where the first answer settles it, 4
    // where the client uses up its asks.
    std::size_t asks;
    // Not read for retry, chunked and http10, which succeed and leave the loop early.
    Code code;
    std::string detail;  // a prefix when it ends with "…"
  } cases[] = {
      {"retry", 3, Code::HUB_REFUSED, ""},
      {"busy", 4, Code::HUB_UNREACHABLE, "busy: try later \u2014 on all 4 asks"},
      {"unauth", 1, Code::CREDENTIAL_REQUIRED,
       "unauthorized: token expired \u2014 supply the credential and re-run; never a prompt"},
      {"missing", 1, Code::REF_NOT_FOUND,
       "no_such_ref: the hub answered HTTP 404 to /v1/morvelin/closure \u2014 check the name"},
      {"bare404", 4, Code::HUB_UNREACHABLE, ""},
      {"null", 1, Code::HUB_REFUSED, "the closure response carries no \"manifest\" field; update Kestrovin"},
      {"silent", 4, Code::HUB_UNREACHABLE, ""},
      {"drip", 4, Code::HUB_UNREACHABLE, ""},
      {"early", 4, Code::HUB_UNREACHABLE, ""},
      {"gzip", 4, Code::HUB_UNREACHABLE, ""},
      {"chunked", 1, Code::HUB_REFUSED, ""},
      {"http10", 1, Code::HUB_REFUSED, ""},
  };
  for (const auto& c : cases) {
    auto r = closure_all(c.scenario);
    // Counted directly after the single call. The extra calls below the loop add to the same logs,
    // so they have to stay after it.
    EXPECT_EQ(log(c.scenario).size(), c.asks) << c.scenario;
    // The views compare text; comparing the bare char pointers would compare addresses.
    if (std::string_view(c.scenario) == "retry" || std::string_view(c.scenario) == "chunked" ||
        std::string_view(c.scenario) == "http10") {
      ASSERT_TRUE(r) << c.scenario << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.scenario;
    EXPECT_EQ(r.error().code, c.code) << c.scenario << ": " << r.error().text();
    // An empty detail leaves the wording unchecked here; a given one has to match the whole text.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
    if (c.asks == 4) {
      EXPECT_TRUE(r.error().detail.ends_with(" \u2014 on all 4 asks")) << r.error().detail;
    }
  }
  // Two kinds of 404 are told apart. With the hub's envelope, as in "missing", it is a final
  // answer after one ask; without it, the hub is taken not to have answered, so it is asked 4
  // times and reported as unreachable.
  const std::string b = base("bare404");
  EXPECT_EQ(closure_all("bare404").error().detail,
            b + "/v1/morvelin/closure answered HTTP 404 with no hub envelope, so the hub did not write it; artifacts "
                "already in the local store are usable offline \u2014 on all 4 asks");
  const auto silent = closure_all("silent").error().detail;
  EXPECT_TRUE(silent.starts_with("the hub at " + base("silent") + " did not answer /v1/morvelin/closure \u2014 the peer "
                                 "was silent "))
      << silent;
  // A head that drips in is no answer either: asked again, then refused.
  const auto drip = closure_all("drip").error().detail;
  EXPECT_TRUE(drip.starts_with("the hub at " + base("drip") + " did not answer /v1/morvelin/closure \u2014 the peer "
                               "took "))
      << drip;
  EXPECT_NE(drip.find("without finishing a response head"), std::string::npos) << drip;
  EXPECT_NE(closure_all("gzip").error().detail.find("content-encoding \"gzip\""), std::string::npos);
  // The digests 7 and 9 differ from those of the other scenarios, so a match shows that this very
  // body was read.
  EXPECT_EQ(closure_all("chunked")->objects.at(0).sha256, hex(7));
  EXPECT_EQ(closure_all("http10")->objects.at(0).sha256, hex(9));
}

// A wait the hub states is kept whole, far longer than the ledger's 0.3 s
// patience: the next ask comes after it, or the caller's deadline ends the
// call first; it is never asked again early.
TEST_F(HubTest, StatedWaitsAreKeptUpToTheDeadline) {
  const struct {
    const char* scenario;  // its stated wait
    // Empty means no deadline; likewise an empty code below means that the call has to succeed.
    std::optional<double> deadline;
    std::size_t asks;
    std::optional<Code> code;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"retry", std::nullopt, 3, std::nullopt, 2000ms},             // 1 s, twice, then the closure
      {"later", 1.0, 1, Code::DEADLINE_EXCEEDED, 1000ms},          // 30 s
      {"far", 1.0, 1, Code::DEADLINE_EXCEEDED, 1000ms},            // about 127 years
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = hub::closure_all(client, base(c.scenario), "org/model", "main", anonymous, policy,
                              ledger::Deadline::after_seconds(c.deadline), ledger);
    // Taken before the log is fetched, so that request does not count towards the time.
    const auto took = std::chrono::steady_clock::now() - start;
    // For the endless wait the count of 1 matters most: a wait that overflowed into the past would
    // show up as an early second ask.
    EXPECT_EQ(log(c.scenario).size(), c.asks) << c.scenario;
    if (c.code) {
      ASSERT_FALSE(r) << c.scenario;
      EXPECT_EQ(r.error().code, *c.code) << c.scenario << ": " << r.error().text();
    } else {
      ASSERT_TRUE(r) << c.scenario << ": " << r.error().text();
    }
    EXPECT_GE(took, c.at_least) << c.scenario;
    // For "later" the limit is 1 s + 5 s = 6 s, well below its stated 30 s, so sitting out the
    // wait instead of stopping at the deadline fails here.
    EXPECT_LT(took, c.at_least + 5s) << c.scenario;
  }
}

TEST_F(HubTest, PresignAnswersEveryDigestOrIsRefused) {
  // Out of order on purpose: the answer has to keep the order of the question, so hex(3) comes
  // first below.
  const std::vector<std::string> digests = {hex(3), hex(1)};
  // The trailing slashes have to go before the path is joined on; the log below shows a single
  // one.
  auto p = hub::presign(client, base("ok") + "///", digests, anonymous, policy, {}, ledger);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->urls.size(), 2u);
  EXPECT_EQ(p->urls[0], (std::pair<std::string, std::string>{hex(3), "https://objects.example/" + hex(3)}));
  EXPECT_EQ(p->lifetime_seconds, 600u);
  EXPECT_EQ(*log("ok")[0].find("path")->as_string(), "/ok/v1/morvelin/presign");
  auto subset = hub::presign(client, base("subset"), digests, anonymous, policy, {}, ledger);
  ASSERT_FALSE(subset);
  // The refusal names the digest left out, here the second of the two asked for.
  EXPECT_EQ(subset.error().detail, "sha256:" + hex(1) +
                                       ": asked for and not answered \u2014 presign authorizes every digest it was "
                                       "asked or refuses, never a silent subset");
}

TEST(Hub, CredentialSpecifications) {
  const struct {
    std::string spec;
    http::Headers headers;
    bool ok;
  } cases[] = {
      {"", {}, true},
      {" \t ", {}, true},
      {"\tbearer \t zq9\t", {{"authorization", "Bearer zq9"}}, true},
      {"worker id-1 zq9", {{"x-vask-worker-id", "id-1"}, {"x-vask-worker-token", "zq9"}}, true},
      {"Bearer zq9", {}, false},
      {"bearer", {}, false},
      {"bearer zq9 b", {}, false},
      {"worker zq9", {}, false},
  };
  for (const auto& c : cases) {
    // The host is written in mixed case to show that matching ignores case. Otherwise it is exact:
    // a subdomain or a trailing dot gets no headers.
    auto s = hub::credential_from_spec(c.spec, {"Hub.example"});
    // Blank specifications are accepted and give no headers. The scheme word is case-sensitive,
    // and the number of words has to fit: two for bearer, three for worker.
    ASSERT_EQ(s.has_value(), c.ok) << c.spec;
    if (!c.ok) {
      EXPECT_EQ(s.error().code, Code::CREDENTIAL_REQUIRED);
      EXPECT_EQ(s.error().detail.find("zq9"), std::string::npos) << "the refusal never repeats the credential";
      continue;
    }
    EXPECT_EQ(s->headers("HUB.EXAMPLE"), c.headers);
    EXPECT_TRUE(s->headers("a.hub.example").empty());
    EXPECT_TRUE(s->headers("hub.example.").empty());
  }
}

TEST(Hub, AnswerReadingTables) {
  auto conv = [](std::string_view text) { return hub::read_json::value(*jcs::parse(text, 1 << 20)); };
  // Nulls and fractions are dropped wherever they stand: "a" goes, [1,null,2.5,"x",true] becomes
  // [1,"x",true], and "B" loses its 0.5 but stays as an empty object. Keys are written in byte
  // order, so "B" precedes "b".
  EXPECT_EQ(canon::write(*conv("{\"b\":[1,null,2.5,\"x\",true],\"a\":null,\"B\":{\"k\":0.5}}")),
            "{\"B\":{},\"b\":[1,\"x\",true]}");
  // Whole numbers beyond 64 bits are clamped to the nearest limit, not dropped or wrapped.
  EXPECT_EQ(*hub::read_json::value(*jcs::Json::number(1e300)), canon::Value::integer(INT64_MAX));
  EXPECT_EQ(*hub::read_json::value(*jcs::Json::number(-1e300)), canon::Value::integer(INT64_MIN));
  EXPECT_FALSE(conv("null"));

  auto row = [&](std::string_view text) { return hub::object_row("closure.objects", *conv(text)); };
  // These rows also fix the order of the checks: the type, then the presence of both fields, then
  // their form. So {"sha256":"x"} is reported for its missing length and not for its bad digest.
  EXPECT_EQ(row("[1]").error().detail, "closure.objects.row: expected object, got array");
  EXPECT_EQ(row("{\"length\":1}").error().detail, "closure.objects: row carries no sha256");
  EXPECT_EQ(row("{\"sha256\":\"x\"}").error().detail, "closure.objects: row carries no length");
  EXPECT_EQ(row("{\"sha256\":\"ab\",\"length\":1}").error().code, Code::MALFORMED_DIGEST);
  EXPECT_EQ(row(fmt::format("{{\"sha256\":\"{}\",\"length\":-1}}", hex(1))).error().code, Code::WRONG_TYPE);

  using Ref = morvelin_core::ids::ObjectRef;
  // Equal rows collapse into one, so three entries become two. The same digest with two lengths is
  // a contradiction and is refused, with the smaller length named first whatever the input order.
  auto merged = hub::sorted_unique({Ref{hex(2), 5}, Ref{hex(1), 3}, Ref{hex(2), 5}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (std::vector<Ref>{Ref{hex(1), 3}, Ref{hex(2), 5}}));
  EXPECT_EQ(hub::sorted_unique({Ref{hex(2), 7}, Ref{hex(2), 5}}).error().detail,
            fmt::format("closure names sha256:{} at 5 B and at 7 B", hex(2)));

  // The doubled braces survive formatting as literal {scope}, {max} and {complete} marks for the
  // lambda below; the single pair takes the digest.
  const std::string page = fmt::format(
      "{{\"model\":\"m\",\"release\":\"r\",\"lane\":\"l\",\"scope\":\"{{scope}}\",\"manifest\":{{\"sha256\":\"{}\","
      "\"length\":1}},\"objects\":[],\"presign_max_digests\":{{max}},\"complete\":{{complete}}}}",
      hex(1));
  auto with = [&](std::string scope, std::string max, std::string complete) {
    // Works on a copy, so each call starts with all three marks in place. The numbers below are
    // the lengths of the marks: 7, 5 and 10.
    std::string t = page;
    t.replace(t.find("{scope}"), 7, scope);
    t.replace(t.find("{max}"), 5, max);
    t.replace(t.find("{complete}"), 10, complete);
    return hub::closure_page(*conv(t));
  };
  EXPECT_TRUE(with("runtime", "1", "true"));
  EXPECT_EQ(with("full", "1", "true").error().detail,
            "closure scope \"full\" is not one this build proves; runtime only");
  EXPECT_EQ(with("runtime", "0", "true").error().detail,
            "the hub declared presign_max_digests = 0, which authorizes no ask at all");
  // The mark for "complete" stands without quotes, so "1" puts the number 1 into the page, which
  // is not accepted in place of true.
  EXPECT_EQ(with("runtime", "1", "1").error().detail, "closure.complete is \"1\", not a boolean");
  EXPECT_EQ(hub::closure_page(*conv("[]")).error().detail, "closure.response: expected object, got array");
}

}  // namespace
