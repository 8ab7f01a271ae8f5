/*
 * Exercises the HTTPS side of the client against local peers: a scenario server under several
 * certificates, raw sockets that break off or never answer a handshake, and a script that paces
 * its encrypted bytes. Each case builds a checked loopback URL, sends a GET and looks at the error
 * code and the wording of the detail, or at the body. Trust is set through free functions and not
 * on a client, so the tests compare the trust generation with an earlier reading instead of a
 * fixed number. Short ledger resolutions keep the cases that wait for a silent or slow peer quick.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/transport/http/http.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace http = morvelin_core::transport::http;
namespace policy = morvelin_core::transport::policy;
namespace ledger = morvelin_core::transport::ledger;

// Read in binary so the PEM bytes arrive unchanged. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The host goes into both the allow list and the URL, so a URL for "localhost" is checked by a
// policy that names localhost and not 127.0.0.1.
policy::CheckedUrl tls_url(int port, std::string host = "127.0.0.1") {
  policy::SourcePolicy p;
  p.allow_local = true;
  p.allowed_hosts = {host};
  return *p.check(fmt::format("https://{}:{}/log/none", host, port));
}

morvelin_core::err::Result<http::Response> get(http::Client& client, const policy::CheckedUrl& url,
                                               http::CallKind kind = http::CallKind::Object,
                                               const ledger::Ledger& l = {}) {
  // The code for a failed transfer follows the kind: Hub calls report HUB_UNREACHABLE, Object and
  // Api calls TRANSFER_FAILED. No deadline is passed, so what ends a call here is the ledger's
  // patience.
  const Code failure = kind == http::CallKind::Hub ? Code::HUB_UNREACHABLE : Code::TRANSFER_FAILED;
  return http::request(client, url, "GET", {}, std::nullopt, {}, l, kind, failure);
}

TEST(Tls, TheCompiledRootsAreTheBundleOfTheBuild) {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream text;
  text << in.rdbuf();
  std::size_t blocks = 0;
  // Resuming one character past each hit is what moves the search on; from the hit itself, find
  // would return the same position forever.
  for (std::size_t at = 0; (at = text.str().find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
    ++blocks;
  EXPECT_EQ(http::web_roots().size(), blocks);
  // Without this, a missing bundle file would count 0 blocks and could match an empty root list.
  EXPECT_GT(blocks, 100u);
}

TEST(Tls, SelfSignedAndPrivateServersAreUntrustedUntilTheirRootIsAdded) {
  mvtest::Scratch dir;
  mvtest::TestCa ca(dir.path());
  // A self-signed server's own certificate anchors it whatever its basic
  // constraints say; a private CA's server is trusted through the CA.
  const struct {
    // anchor is what trust_roots is given: the server's own certificate in the first three rows,
    // the issuing CA in the last.
    std::filesystem::path cert, key, anchor;
  } servers[] = {
      {ca.self_cert(), ca.self_key(), ca.self_cert()},
      {ca.self_signed("bare", ""), dir.path() / "bare.key", dir.path() / "bare.pem"},
      {ca.self_signed("not-ca", "basicConstraints=CA:FALSE\n"), dir.path() / "not-ca.key", dir.path() / "not-ca.pem"},
      {ca.server_cert(), ca.server_key(), ca.ca_cert()},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.cert.filename().string());
    mvtest::ChildServer server({"/usr/bin/python3", (mvtest::transport_scripts() / "scenario_server.py").string(),
                                "--tls", s.cert.string(), s.key.string()});
    ASSERT_GT(server.port(), 0);
    http::Client client;
    // The refusal has to be seen before the anchor is added below; nothing here takes a root away
    // again, so each row needs an anchor that no earlier row has added.
    auto refused = get(client, tls_url(server.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::TLS_UNTRUSTED);
    EXPECT_TRUE(refused.error().detail.starts_with("127.0.0.1: TLS refused: ")) << refused.error().detail;
    EXPECT_TRUE(refused.error().detail.ends_with("; a private hub names its CA with --ca-file"));

    // Read just before the call, so the step of 1 checked below belongs to this one bundle and not
    // to the rows before it.
    const auto generation = http::trust_generation();
    auto added = http::trust_roots(file_bytes(s.anchor));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(*added, 1u);
    EXPECT_EQ(http::trust_generation(), generation + 1);
    // The certificate has to hold for the address and for the name. The client is the one refused
    // above, so roots added later reach a client that already exists.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto ok = get(client, tls_url(server.port(), host));
      ASSERT_TRUE(ok) << host << ": " << ok.error().text();
      EXPECT_EQ(ok->status, 200);
      // No request was made under the scenario "none", so its log is an empty JSON array.
      EXPECT_EQ(*std::move(*ok).read_capped(1000), "[]");
    }
  }
}

TEST(Tls, TrustRootBundles) {
  mvtest::Scratch dir;
  mvtest::TestCa ca(dir.path());
  const auto ca_pem = file_bytes(ca.ca_cert());
  const auto leaf_pem = file_bytes(ca.server_cert());
  auto first = http::trust_roots(ca_pem);
  ASSERT_TRUE(first);
  const auto generation = http::trust_generation();
  auto again = http::trust_roots(ca_pem);
  ASSERT_TRUE(again);
  // The result counts the usable certificates in the bundle, not the newly added ones: the same
  // bundle gives the same count twice, while the generation stays put.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(http::trust_generation(), generation) << "nothing new, no new generation";

  // A full chain, the leaf first: its CA is taken (already present, so no
  // new generation) and the leaf passed over.
  std::vector<std::uint8_t> chain = leaf_pem;
  chain.insert(chain.end(), ca_pem.begin(), ca_pem.end());
  auto taken = http::trust_roots(chain);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, 1u);
  EXPECT_EQ(http::trust_generation(), generation);

  // The same leaf twice is reported as 2 certificates, so the count in the refusal does not merge
  // duplicates.
  std::vector<std::uint8_t> leaves = leaf_pem;
  leaves.insert(leaves.end(), leaf_pem.begin(), leaf_pem.end());
  std::string garbled(ca_pem.begin(), ca_pem.end());
  // An asterisk is outside the base64 alphabet, so the data in the middle of the file no longer
  // decodes although the BEGIN and END lines are still there.
  garbled[garbled.size() / 2] = '*';
  const std::string no_ca = "holds no usable CA certificate: ";
  const struct {
    std::vector<std::uint8_t> pem;
    std::string refusal;  // a prefix when it ends with ": "
  } refused[] = {
      // Issued, not self-signed: anchors no chain alone.
      {leaf_pem, no_ca + "1 certificate(s), none of them a CA certificate or self-signed"},
      {leaves, no_ca + "2 certificate(s), none of them a CA certificate or self-signed"},
      {{}, no_ca + "no PEM certificate in it"},
      {{'h', 'e', 'l', 'l', 'o'}, no_ca + "no PEM certificate in it"},
      {std::vector<std::uint8_t>(garbled.begin(), garbled.end()), "not a PEM certificate bundle: "},
  };
  for (const auto& c : refused) {
    auto r = http::trust_roots(c.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::UNKNOWN_FORMAT);
    if (c.refusal.ends_with(": "))
      EXPECT_TRUE(r.error().detail.starts_with(c.refusal)) << r.error().detail;
    else
      EXPECT_EQ(r.error().detail, c.refusal);
    // The generation is still the one read after the first bundle, through the chain above and all
    // the refusals.
    EXPECT_EQ(http::trust_generation(), generation) << "a refused bundle adds nothing";
  }
}

TEST(Tls, HandshakesThatBreakOrGoSilent) {
  // The origin closes after the client's hello, plainly or with a reset
  // (as a socket closed before the hello arrived answers it).
  mvtest::RawServer closer(
      [](const mvtest::Conn& c, int i) {
        // Taking in the hello first matters: closing a socket with unread data can itself send a
        // reset, and connection 0 is meant to end plainly.
        c.read_head(300ms);
        if (i == 1) {
          // Linger switched on with a timeout of zero makes close send a reset instead of an
          // orderly end.
          const linger abort{1, 0};
          ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
      },
      2);
  http::Client client;
  // Round 0 meets the plain close and round 1 the reset; the caller has to see the same code and
  // text for both.
  for (int i = 0; i < 2; ++i) {
    auto closed = get(client, tls_url(closer.port()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, Code::TRANSFER_FAILED) << i;
    EXPECT_EQ(closed.error().detail, "origin closed the connection mid-handshake") << i;
  }

  const struct {
    http::CallKind kind;
    Code code;
    std::string prefix;
  } silent[] = {
      {http::CallKind::Object, Code::TRANSFER_FAILED, "the object stream stopped during TLS handshake: silent "},
      {http::CallKind::Hub, Code::HUB_UNREACHABLE, "the peer was silent "},
      {http::CallKind::Api, Code::TRANSFER_FAILED, "the peer was silent "},
  };
  for (const auto& c : silent) {
    // The server holds the connection for up to 5 s, well past the client's patience of 0.3 s (six
    // times the 50 ms resolution), so it is the client that gives up.
    mvtest::RawServer mute([](const mvtest::Conn& conn, int) { conn.wait_closed(5s); }, 1);
    auto r = get(client, tls_url(mute.port()), c.kind, ledger::Ledger::with_resolution(50ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().detail.starts_with(c.prefix)) << r.error().detail;
    EXPECT_NE(r.error().detail.find("TLS handshake"), std::string::npos);
  }
}

// A peer that paces its encrypted bytes (tls_drip_server.py), trusted
// through the test CA; its port.
struct DripPeer {
  // Members are built in the order they are declared: the CA writes into the scratch directory,
  // and the server's command line names the CA's files, so this order has to stay.
  mvtest::Scratch dir;
  mvtest::TestCa ca{dir.path()};
  mvtest::ChildServer server;
  explicit DripPeer(const std::string& mode)
      : server({"/usr/bin/python3", (mvtest::transport_scripts() / "tls_drip_server.py").string(), mode,
                ca.server_cert().string(), ca.server_key().string()}) {
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(http::trust_roots(file_bytes(ca.ca_cert())));
  }
};

// The bytes run 7, 38, 69 and so on, wrapping at 251 (i = 8 gives 255 % 251 = 4), so a lost or
// swapped byte shows up in the comparison. The script has to send the same 500 bytes.
std::string drip_body() {
  std::string body;
  for (int i = 0; i < 500; ++i) body.push_back(static_cast<char>((i * 31 + 7) % 251));
  return body;
}

// A handshake or a head whose records come a byte at a time is never
// silent, yet never done: every kind refuses it once the patience from its
// start has passed, with a deadline far off as without one.
TEST(Tls, AHandshakeOrHeadDrippedInsideItsRecordsEndsAtThePatience) {
  const struct {
    std::string mode;
    http::CallKind kind;
    Code code;
    std::string prefix;
    std::string phase;
  } cases[] = {
      {"handshake", http::CallKind::Object, Code::TRANSFER_FAILED,
       "the object stream stopped during TLS handshake: ", "without a finished handshake"},
      {"handshake", http::CallKind::Hub, Code::HUB_UNREACHABLE, "the peer took ", "without finishing a TLS handshake"},
      {"head", http::CallKind::Object, Code::TRANSFER_FAILED, "the object stream stopped during response head: ",
       "without a whole head"},
      {"head", http::CallKind::Hub, Code::HUB_UNREACHABLE, "the peer took ", "without finishing a response head"},
  };
  for (const auto& c : cases) {
    DripPeer peer(c.mode);
    for (const bool deadline : {false, true}) {
      http::Client client;
      const Code failure = c.kind == http::CallKind::Hub ? Code::HUB_UNREACHABLE : Code::TRANSFER_FAILED;
      // A default Deadline means none. The other one is 60 s away, so it can neither cause the
      // refusal nor put it off.
      const auto d = deadline ? ledger::Deadline::after_seconds(60.0) : ledger::Deadline{};
      auto r = http::request(client, tls_url(peer.server.port()), "GET", {}, std::nullopt, d,
                             ledger::Ledger::with_resolution(50ms), c.kind, failure);
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().code, c.code) << r.error().text();
      EXPECT_TRUE(r.error().detail.starts_with(c.prefix)) << r.error().detail;
      EXPECT_NE(r.error().detail.find(c.phase), std::string::npos) << r.error().detail;
    }
  }
}

// A body whose record trickles in a byte at a time keeps moving and is
// read whole; the caller's deadline still ends it; a body that stops
// half-way is a stall for every kind.
TEST(Tls, ABodyTricklingInsideARecordIsNoStallButOneThatStopsIs) {
  {
    DripPeer peer("trickle");
    http::Client client;
    // The bytes take more than a second in all, as the deadline case below shows, which is far
    // beyond the 0.3 s patience; the read succeeds because each arriving byte ends the silence.
    auto whole = get(client, tls_url(peer.server.port()), http::CallKind::Object,
                     ledger::Ledger::with_resolution(50ms));
    ASSERT_TRUE(whole) << whole.error().text();
    auto body = std::move(*whole).read_capped(1000);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, drip_body());

    // A fresh client: the peer closes each connection after its answer.
    http::Client fresh;
    auto r = http::request(fresh, tls_url(peer.server.port()), "GET", {}, std::nullopt,
                           ledger::Deadline::after_seconds(1.0), ledger::Ledger::with_resolution(50ms),
                           http::CallKind::Object, Code::TRANSFER_FAILED);
    // The head arrives in time, so the request succeeds. The deadline given to it still governs
    // the later body read, which is where it strikes.
    ASSERT_TRUE(r) << r.error().text();
    auto cut = std::move(*r).read_capped(1000);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, Code::DEADLINE_EXCEEDED) << cut.error().text();
  }
  const struct {
    http::CallKind kind;
    Code code;
    std::string prefix;
  } stalls[] = {
      {http::CallKind::Object, Code::TRANSFER_FAILED, "the stream stopped moving bytes: silent "},
      {http::CallKind::Hub, Code::HUB_UNREACHABLE, "the peer was silent "},
  };
  DripPeer peer("stall");
  for (const auto& c : stalls) {
    http::Client client;
    // A named ledger, new for each row, because its stall count is read after the call.
    const ledger::Ledger l = ledger::Ledger::with_resolution(50ms);
    auto r = get(client, tls_url(peer.server.port()), c.kind, l);
    // The head comes whole, so the failure appears while the body is read, yet it still carries
    // the code that the request was given for its kind.
    ASSERT_TRUE(r) << r.error().text();
    auto body = std::move(*r).read_capped(1000);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code, c.code);
    EXPECT_TRUE(body.error().detail.starts_with(c.prefix)) << body.error().detail;
    // The stalled object stream is counted in the ledger, the stalled hub answer is not, although
    // both calls fail.
    EXPECT_EQ(l.stalls(), c.kind == http::CallKind::Object ? 1u : 0u);
  }
}

}  // namespace
