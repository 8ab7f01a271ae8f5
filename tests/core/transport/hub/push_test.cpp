/*
 * Checks the upload of a stored object or manifest to the destination that an upload grant names.
 * The grant parser is tested on plain text; the other tests use a fixture with a fresh store
 * holding one 3 MiB blob and a scenario server that plays the object store. A push is judged
 * twice, by the outcome it returns and by the number of PUT requests in the server's log, which
 * shows whether it tried again or stopped before sending anything.
 */
#include "core/transport/hub/push.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scratch.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace push = morvelin_core::transport::push;
namespace hub = morvelin_core::transport::hub;
namespace policy = morvelin_core::transport::policy;
namespace ledger = morvelin_core::transport::ledger;
namespace store = morvelin_core::store;

TEST(Push, GrantText) {
  // Blank lines, CRLF endings and outer spaces are dropped. A header is split at its first colon,
  // so the value 2024:01 keeps its own.
  auto g = push::UploadGrant::parse("\n  https://store.example/k?sig=1  \r\n\r\nx-amz-date: 2024:01\r\n\n"
                                    "content-type: text/plain\n\n");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->url, "https://store.example/k?sig=1");
  EXPECT_EQ(g->headers, (morvelin_core::transport::http::Headers{{"x-amz-date", "2024:01"},
                                                                  {"content-type", "text/plain"}}));
  std::string exact = "https://s.example/\n";
  // Fills the grant to exactly 65536 bytes, the largest size accepted: 19 for the first line, 3
  // for "x: " and 65514 for the value. One more byte is refused below.
  exact += "x: " + std::string(65536 - exact.size() - 3, 'v');
  EXPECT_TRUE(push::UploadGrant::parse(exact));
  const auto over = push::UploadGrant::parse(exact + "v");
  EXPECT_EQ(over.error().code, Code::SIZE_CAP);
  EXPECT_EQ(over.error().detail, "65537 bytes is not an upload grant \u2014 one is a URL and a few headers");

  // The bare "u" passes as a destination here, so the rows after the first reach the header
  // checks. Lines end at \n alone: in the row with a lone \r, the text after it stays part of the
  // value of x-a, which is then refused, so it cannot pass as a second header.
  const std::pair<std::string, std::string> refused[] = {
      {" \n\r\n", "an upload grant is a destination on the first line, then one `name: value` per signed header"},
      {"u\nno colon", "upload grant line \"no colon\" is not `name: value`"},
      {"u\nX-Up: 1", "upload grant header \"X-Up\" is not one canonical lowercase name with a value \u2014 send the "
                     "grant's headers exactly as its signature spells them"},
      {"u\nx-a:  ", "upload grant header \"x-a\" is not one canonical lowercase name with a value \u2014 send the "
                    "grant's headers exactly as its signature spells them"},
      {"u\nx a: 1", "upload grant header \"x a\" is not one canonical lowercase name with a value \u2014 send the "
                    "grant's headers exactly as its signature spells them"},
      {"u\nx-a: 1\rx-b: 2", "upload grant header \"x-a\" is not one canonical lowercase name with a value \u2014 send "
                            "the grant's headers exactly as its signature spells them"},
      {"u\nx-a: 1\nx-a: 2", "upload grant repeats the signed header \"x-a\""},
      {"u\nhost: evil.example", "upload grant header \"host\" would set the request's framing or hop, which only the "
                                "exchange writes"},
      {"u\ntransfer-encoding: chunked", "upload grant header \"transfer-encoding\" would set the request's framing "
                                        "or hop, which only the exchange writes"},
      {"u\ncontent-length: 1", "upload grant header \"content-length\" would set the request's framing or hop, which "
                               "only the exchange writes"},
  };
  for (const auto& [text, detail] : refused) {
    auto r = push::UploadGrant::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, Code::SOURCE_NOT_ALLOWED);
    EXPECT_EQ(r.error().detail, detail);
  }
}

class PushTest : public ::testing::Test {
 protected:
  mvtest::Scratch dir;
  // Has to come after dir, since members are built in the order of declaration and the store lives
  // inside that directory.
  store::Store st = *store::Store::init(dir / "store");
  std::string digest;
  mvtest::ChildServer server{{"/usr/bin/python3", (mvtest::transport_scripts() / "scenario_server.py").string()}};
  policy::SourcePolicy policy = [] {
    policy::SourcePolicy p;
    p.allow_local = true;
    p.allowed_hosts = {"127.0.0.1"};
    return p;
  }();
  hub::Anonymous anonymous;

  void SetUp() override {
    // The temporary stream is flushed and closed at the end of this statement, so put_file below
    // sees all 3145728 bytes.
    std::ofstream(dir / "blob") << std::string(3 << 20, 'b');
    auto put = st.put_file(dir / "blob", std::nullopt, store::Fault{});
    ASSERT_TRUE(put) << put.error().text();
    // The store names the blob by its hash; push_to uses this digest to say what to upload.
    digest = put->sha256;
  }
  std::string url(std::string_view scenario) {
    return fmt::format("http://127.0.0.1:{}/{}/objects/x", server.port(), scenario);
  }
  // A short resolution keeps the cases that wait between attempts quick;
  // it also bounds a stalled write at 6 of it, so a case that counts its
  // PUTs under load takes a longer one: a server process descheduled for
  // a moment must not read as a silent peer there.
  morvelin_core::err::Result<push::Pushed> push_to(std::string_view scenario,
                                                   ledger::Duration resolution = 50ms) {
    // The third argument tells an object from a manifest: false here, true in the manifest test.
    return push::push_object(st, digest, false, push::UploadGrant::parse(url(scenario) + "\ncontent-type: a/b").value(),
                             policy, anonymous, "", {}, ledger::Ledger::with_resolution(resolution));
  }
  // Counts the PUTs that the scenario has received since the server started, so it has to be read
  // before the scenario is used again.
  std::size_t puts(std::string_view scenario) {
    const auto checked = *policy.check(fmt::format("http://127.0.0.1:{}/log/{}", server.port(), scenario));
    morvelin_core::transport::http::Client client;
    auto r = morvelin_core::transport::http::request(client, checked, "GET", {}, std::nullopt, {}, {},
                                                     morvelin_core::transport::http::CallKind::Api,
                                                     Code::TRANSFER_FAILED);
    const std::string body = *std::move(*r).read_capped(64 << 20);
    std::size_t n = 0;
    // Searches the raw text of the log, so it relies on the server writing a space after the
    // colon. Stepping one character past each hit keeps the search moving.
    for (std::size_t at = 0; (at = body.find("\"method\": \"PUT\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

TEST_F(PushTest, OutcomesOfTheObjectStoresAnswers) {
  // The size of the blob written in SetUp.
  const std::uint64_t len = 3 << 20;
  const struct {
    const char* scenario;
    std::size_t puts;
    bool ok;
    std::uint16_t status;
    bool held;
    // A held answer does not imply zero: "held" is told at once and transfers nothing, while
    // "busy-then-held" reports the full 3145728 bytes, although its second PUT is answered 412 as
    // well.
    std::uint64_t transferred;
    // Compared for the refused rows, whose status, held and transferred values are not read.
    std::string refusal;
    ledger::Duration resolution;
  } cases[] = {
      {"created", 1, true, 201, false, len, "", 1s},
      {"held", 1, true, 412, true, 0, "", 1s},
      {"busy-then-held", 2, true, 412, true, len, "", 1s},
      {"busy", 4, false, 0, false, 0, "the object store answered HTTP 503 to every PUT", 50ms},
      {"moved-near", 1, false, 0, false, 0, "HTTP 301 tried to replace the exact granted URL", 1s},
  };
  for (const auto& c : cases) {
    auto r = push_to(c.scenario, c.resolution);
    EXPECT_EQ(puts(c.scenario), c.puts) << c.scenario;
    if (!c.ok) {
      ASSERT_FALSE(r) << c.scenario;
      EXPECT_EQ(r.error().detail, c.refusal);
      continue;
    }
    ASSERT_TRUE(r) << c.scenario << ": " << r.error().text();
    EXPECT_EQ(r->http_status, c.status);
    EXPECT_EQ(r->held, c.held);
    EXPECT_EQ(r->transferred, c.transferred);
    EXPECT_EQ(r->object.sha256, digest);
    EXPECT_EQ(r->object.length, len);
  }
  // Both redirects are refused, but for different reasons: "moved-near" because the granted URL
  // may not be exchanged for another, this one already by the source policy.
  auto moved = push_to("moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, Code::SOURCE_NOT_ALLOWED) << "the policy's refusal of the location";
}

TEST_F(PushTest, AManifestThatNoLongerHashesToItsNameIsRefusedBeforeAnyConnection) {
  const std::string fake = std::string(64, 'c');
  const auto path = st.manifest_path(fake);
  std::filesystem::create_directories(path.parent_path());
  // Written straight to the path and not through the store, which puts a file under a name that
  // its content does not hash to.
  std::ofstream(path) << "{}";
  auto r = push::push_object(st, fake, true, push::UploadGrant::to(url("created")), policy, anonymous, "", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::OBJECT_CORRUPT);
  // The SHA-256 of the two bytes "{}" written above.
  EXPECT_EQ(r.error().detail, fmt::format("manifest sha256:{} re-hashes to {}", fake,
                                          "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
  // The hash is checked before the upload starts: no PUT has reached the server, although the
  // grant points at a scenario that would have accepted it.
  EXPECT_EQ(puts("created"), 0u);
  // Nothing was ever stored under this digest, and that has to be told apart from a manifest that
  // is there but damaged.
  auto absent = push::push_object(st, std::string(64, 'd'), true, push::UploadGrant::to(url("created")), policy,
                                  anonymous, "", {}, {});
  EXPECT_EQ(absent.error().code, Code::OBJECT_ABSENT);
}

}  // namespace
