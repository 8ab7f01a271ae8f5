/*
 * Runs API reads, prefix reads and length probes against a scripted test provider, and parses Link
 * header values on their own. Each provider test registers its routes, starts the provider, takes
 * a policy from its endpoints and then makes its calls, checking both the results and what the
 * provider recorded being asked. Those tests run once per value of a flag handed to the provider,
 * and the record grows with each call, so checks on its last entry depend on call order.
 */
#include "core/providers/api.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "tests/core/providers/world.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace api = morvelin_core::transport::api;
namespace ledger = morvelin_core::transport::ledger;
using morvelin_core::err::Code;

using mvtest::kAnonymous;

// The doubled braces are fmt escapes for literal JSON braces. The location's placeholder has no
// quotes around it because json_str supplies them.
std::string redirect(const std::string& location) {
  return fmt::format(R"({{"status": 302, "headers": [["location", {}]]}})", mvtest::json_str(location));
}

// A redirect chain /<name>/0 → … → /<name>/<hops>, which answers "end";
// every other hop's location is a bare path.
void chain(mvtest::Provider& p, const std::string& name, int hops) {
  // With hops = 5, routes 0 to 4 redirect and route 5 answers, so reading it from 0 takes six
  // requests.
  for (int i = 0; i < hops; ++i) {
    const std::string next = fmt::format("/{}/{}", name, i + 1);
    // Even hops send an absolute URL and odd hops a bare path, so a chain passes only if both
    // forms are resolved. The text {base} goes into the route as it stands, for the provider to
    // fill in.
    p.add(fmt::format("/{}/{}", name, i), redirect(i % 2 ? next : "{base}" + next));
  }
  p.add(fmt::format("/{}/{}", name, hops), R"({"body": "end"})");
}

// The parameter is passed to the Provider constructor.
class Api : public ::testing::TestWithParam<bool> {};

TEST_P(Api, FollowsFiveHopsRefusesTheSixthAndHostsOffTheList) {
  mvtest::Provider p(GetParam());
  chain(p, "five", 5);
  chain(p, "six", 6);
  p.add("/away", redirect("http://localhost:1/x"));
  p.add("/nowhere", R"({"status": 301})");
  p.add("/unusable", redirect("//"));
  // The prev link comes first, so taking the first link without reading its rel would give p1 and
  // fail.
  p.add("/paged", R"({"body": "[]", "headers": [["link", "<{base}/p1>; rel=\"prev\", <{base}/p3>; rel=\"next\""]]})");
  p.add("/big", R"({"pattern": 2000})");
  p.start();
  const auto policy = p.endpoints().policy(mvtest::hf_source());
  const ledger::Ledger l;

  auto five = api::api_get(p.base() + "/five/0", policy, kAnonymous, 100, {}, l);
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(five->body, "end");
  EXPECT_EQ(five->next, std::nullopt);

  mvtest::expect_refusal(api::api_get(p.base() + "/six/0", policy, kAnonymous, 100, {}, l), Code::REDIRECT_REFUSED,
                         "more than 5 redirect hop(s); a longer chain is a loop or an evasion");
  // The fifth hop reaches /six/5, which is asked once and redirects again; the refusal comes
  // before /six/6 is requested.
  EXPECT_EQ(p.asked("/six/6"), 0u);
  EXPECT_EQ(p.asked("/six/5"), 1u);
  // The redirect's target is checked before anything is sent to it.
  auto away = api::api_get(p.base() + "/away", policy, kAnonymous, 100, {}, l);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().code, Code::SOURCE_NOT_ALLOWED);
  mvtest::expect_refusal(api::api_get(p.base() + "/nowhere", policy, kAnonymous, 100, {}, l), Code::REDIRECT_REFUSED,
                         "origin redirected with no Location");
  mvtest::expect_refusal(api::api_get(p.base() + "/unusable", policy, kAnonymous, 100, {}, l),
                         Code::REDIRECT_REFUSED, "origin redirected with an unusable Location");

  auto paged = api::api_get(p.base() + "/paged", policy, kAnonymous, 100, {}, l);
  ASSERT_TRUE(paged) << paged.error().text();
  EXPECT_EQ(paged->next, p.base() + "/p3");
  mvtest::expect_refusal(api::api_get(p.base() + "/missing", policy, kAnonymous, 100, {}, l), Code::TRANSFER_FAILED,
                         "origin answered HTTP 404 to an API read");
  // The body is 2000 bytes, one more than the cap.
  mvtest::expect_refusal(api::api_get(p.base() + "/big", policy, kAnonymous, 1999, {}, l), Code::SIZE_CAP,
                         "response body passed the 1999 B cap and was cut there");
}

// A prefix read yields either bytes or an Unranged answer carrying only the total, if one was
// stated. The table covers both, and the probes below reuse its routes.
TEST_P(Api, PrefixAndProbeReadWhatTheOriginStates) {
  mvtest::Provider p(GetParam());
  p.add("/ranged", R"({"pattern": 100000, "ranges": true})");
  p.add("/star", R"({"pattern": 100000, "ranges": true, "total": "*"})");
  p.add("/small", R"({"pattern": 1000})");
  p.add("/huge", R"({"head_only": true, "headers": [["content-length", "10000000000"]]})");
  p.add("/unstated", R"({"head_only": true})");
  // The body is one byte but Content-Range states 12345, so the probe below must take the total
  // from the header and not from the body's length.
  p.add("/one", R"({"status": 206, "body": "x", "headers": [["content-range", "bytes 0-0/12345"]]})");
  p.add("/hop", redirect("/ranged"));
  p.start();
  const auto policy = p.endpoints().policy(mvtest::hf_source());
  const ledger::Ledger l;
  const std::string pattern = mvtest::pattern(100000);

  struct Case {
    std::string target;
    std::uint64_t count;
    bool ranged;  // a Prefix answer, else Unranged
    std::optional<std::uint64_t> total;
    std::string bytes;
  };
  // /small has no range support, so the count decides: its 1000 bytes fit in 65536 and come back
  // as a prefix, while a count of 999 gives Unranged with the total still known. /star serves the
  // range but hides the total, so its bytes arrive with no total.
  const Case cases[] = {
      {"/ranged", 65536, true, 100000, pattern.substr(0, 65536)},
      {"/hop", 10, true, 100000, pattern.substr(0, 10)},
      {"/star", 65536, true, std::nullopt, pattern.substr(0, 65536)},
      {"/small", 65536, true, 1000, pattern.substr(0, 1000)},
      {"/small", 999, false, 1000, ""},
      {"/huge", 65536, false, 10000000000, ""},
      {"/unstated", 65536, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.count));
    auto got = api::fetch_prefix(p.base() + c.target, policy, kAnonymous, c.count, {}, l);
    ASSERT_TRUE(got) << got.error().text();
    if (c.ranged) {
      const auto* prefix = std::get_if<api::Prefix>(&*got);
      ASSERT_NE(prefix, nullptr);
      EXPECT_EQ(prefix->total, c.total);
      EXPECT_EQ(prefix->bytes, c.bytes);
    } else {
      const auto* unranged = std::get_if<api::Unranged>(&*got);
      ASSERT_NE(unranged, nullptr);
      EXPECT_EQ(unranged->total, c.total);
    }
  }
  // Byte ranges include both ends, so a count of 65536 asks for 0-65535. This reads the last
  // request logged, so it has to stay right after the loop, and the last row must keep that count.
  EXPECT_EQ(p.log().back().second, "bytes=0-65535");
  mvtest::expect_refusal(api::fetch_prefix(p.base() + "/ranged", policy, kAnonymous, 0, {}, l), Code::COUNT_CAP,
                         "a prefix read asks for at least one byte");
  mvtest::expect_refusal(api::fetch_prefix(p.base() + "/missing", policy, kAnonymous, 5, {}, l),
                         Code::TRANSFER_FAILED, "origin answered HTTP 404 to a prefix read");

  EXPECT_EQ(api::probe_length(p.base() + "/ranged", policy, kAnonymous, {}, l), 100000u);
  EXPECT_EQ(api::probe_length(p.base() + "/one", policy, kAnonymous, {}, l), 12345u);
  EXPECT_EQ(api::probe_length(p.base() + "/small", policy, kAnonymous, {}, l), 1000u);
  // An unknown total is acceptable to a prefix read, as the /star row shows, but a probe has
  // nothing else to return and refuses.
  mvtest::expect_refusal(api::probe_length(p.base() + "/star", policy, kAnonymous, {}, l), Code::TRANSFER_FAILED,
                         "origin did not state the object's total length");
  mvtest::expect_refusal(api::probe_length(p.base() + "/missing", policy, kAnonymous, {}, l), Code::TRANSFER_FAILED,
                         "origin answered HTTP 404 to a length probe");
  // Unlike a prefix read, a probe leaves the end of its range open.
  EXPECT_EQ(p.log().back().second, "bytes=0-");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Api, ::testing::Bool());

TEST(NextLink, TakesTheFirstPieceNamingNext) {
  // The rel value may be quoted or bare, and a stray extra < before the URL is tolerated. When two
  // pieces name next the first wins, a/2 over a/3, and a URL without angle brackets is not taken
  // as a link.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(<https://a/1>; rel="prev", <https://a/2>; rel="next")", "https://a/2"},
      {"<https://a/2>; rel=next", "https://a/2"},
      {"<<https://a/2>; rel=next, <https://a/3>; rel=next", "https://a/2"},
      {R"(<https://a/1>; rel="prev")", std::nullopt},
      {"", std::nullopt},
      {"https://a/1; rel=next", std::nullopt},
  };
  for (const auto& [value, next] : cases) EXPECT_EQ(api::next_link(value), next) << value;
}

}  // namespace
