/*
 * Runs the HTTP client's TLS path against loopback servers and checks how the set of trusted roots
 * grows or refuses to grow. Requests go through one helper, which takes a URL passed by a source
 * policy and picks the error code for a failed call. Roots are added with no client named, so they
 * and the generation counter are shared state that outlasts a test; the tests therefore compare
 * the counter with an earlier reading, not with a fixed number.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/transport/http.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace http = morvelin_core::transport::http;
namespace policy = morvelin_core::transport::policy;
namespace ledger = morvelin_core::transport::ledger;

// A file that cannot be opened yields an empty vector, which trust_roots refuses as holding no
// usable CA certificate.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The check result is dereferenced untested, so the policy has to accept the URL; that is why the
// host goes into the allowed list of the same policy that checks it.
policy::CheckedUrl tls_url(int port, std::string host = "127.0.0.1") {
  policy::SourcePolicy p;
  p.allow_local = true;
  p.allowed_hosts = {host};
  return *p.check(fmt::format("https://{}:{}/log/none", host, port));
}

morvelin_core::err::Result<http::Response> get(http::Client& client, const policy::CheckedUrl& url,
                                               http::CallKind kind = http::CallKind::Object,
                                               const ledger::Ledger& l = {}) {
  // An untrusted certificate still surfaces as TLS_UNTRUSTED although TRANSFER_FAILED is passed
  // here.
  const Code failure = kind == http::CallKind::Hub ? Code::HUB_UNREACHABLE : Code::TRANSFER_FAILED;
  return http::request(client, url, "GET", {}, std::nullopt, {}, l, kind, failure);
}

TEST(Tls, TheCompiledRootsAreTheBundleOfTheBuild) {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream text;
  text << in.rdbuf();
  std::size_t blocks = 0;
  // Stepping one past each match keeps find from returning the same header again.
  for (std::size_t at = 0; (at = text.str().find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
    ++blocks;
  EXPECT_EQ(http::web_roots().size(), blocks);
  // A missing bundle file would count zero blocks; this bound keeps that from passing as a match
  // with an empty root list.
  EXPECT_GT(blocks, 100u);
}

TEST(Tls, SelfSignedAndPrivateServersAreUntrustedUntilTheirRootIsAdded) {
  mvtest::Scratch dir;
  mvtest::TestCa ca(dir.path());
  // The self-signed round runs first and leaves its root trusted, so the second round also shows
  // that this trust does not extend to the server certificate of the CA.
  for (const bool self : {true, false}) {
    const auto cert = self ? ca.self_cert() : ca.server_cert();
    const auto key = self ? ca.self_key() : ca.server_key();
    mvtest::ChildServer server({"/usr/bin/python3", (mvtest::transport_scripts() / "scenario_server.py").string(),
                                "--tls", cert.string(), key.string()});
    ASSERT_GT(server.port(), 0);
    http::Client client;
    auto refused = get(client, tls_url(server.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::TLS_UNTRUSTED);
    EXPECT_TRUE(refused.error().detail.starts_with("127.0.0.1: TLS refused: ")) << refused.error().detail;
    EXPECT_TRUE(refused.error().detail.ends_with("; a private hub names its CA with --ca-file"));

    const auto generation = http::trust_generation();
    // A self-signed certificate is its own root; in the other round the issuing CA is added, not
    // the certificate the server presents. The client that was refused is used again below, so an
    // added root has to reach clients that already exist.
    auto added = http::trust_roots(file_bytes(self ? ca.self_cert() : ca.ca_cert()));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(*added, 1u);
    EXPECT_EQ(http::trust_generation(), generation + 1);
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto ok = get(client, tls_url(server.port(), host));
      ASSERT_TRUE(ok) << host << ": " << ok.error().text();
      EXPECT_EQ(ok->status, 200);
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
  // The count is the same although nothing was added, so it does not tell new roots from known
  // ones; only the generation does.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(http::trust_generation(), generation) << "nothing new, no new generation";

  std::vector<std::uint8_t> both = ca_pem;
  // One good CA does not save a bundle that also carries a server certificate: the whole bundle is
  // refused.
  both.insert(both.end(), leaf_pem.begin(), leaf_pem.end());
  std::string garbled(ca_pem.begin(), ca_pem.end());
  // An asterisk is outside the base64 alphabet, so this bundle fails in parsing and gets the other
  // refusal text.
  garbled[garbled.size() / 2] = '*';
  const struct {
    std::vector<std::uint8_t> pem;
    std::string refusal;
  } refused[] = {
      {both, "holds no usable CA certificate"},
      {{}, "holds no usable CA certificate"},
      {{'h', 'e', 'l', 'l', 'o'}, "holds no usable CA certificate"},
      {std::vector<std::uint8_t>(garbled.begin(), garbled.end()), "not a PEM certificate bundle: "},
  };
  for (const auto& c : refused) {
    auto r = http::trust_roots(c.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::UNKNOWN_FORMAT);
    EXPECT_TRUE(r.error().detail.starts_with(c.refusal)) << r.error().detail;
    EXPECT_EQ(http::trust_generation(), generation) << "a refused bundle adds nothing";
  }
}

TEST(Tls, HandshakesThatBreakOrGoSilent) {
  // The handler reads what the client sent and returns without answering. Closing a TCP socket
  // with unread bytes can cause a reset, which is not the orderly close expected here.
  mvtest::RawServer closer([](const mvtest::Conn& c, int) { c.read_head(300ms); }, 1);
  http::Client client;
  auto closed = get(client, tls_url(closer.port()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, Code::TRANSFER_FAILED);
  EXPECT_EQ(closed.error().detail, "origin closed the connection mid-handshake");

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
    // The server stays connected without writing for up to 5 s, so the client has to give up
    // first; otherwise it would see a closed connection instead of silence.
    mvtest::RawServer mute([](const mvtest::Conn& conn, int) { conn.wait_closed(5s); }, 1);
    auto r = get(client, tls_url(mute.port()), c.kind, ledger::Ledger::with_resolution(50ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().detail.starts_with(c.prefix)) << r.error().detail;
    EXPECT_NE(r.error().detail.find("TLS handshake"), std::string::npos);
  }
}

}  // namespace
