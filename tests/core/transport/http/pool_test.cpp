// Pooled reuse against a real HTTP server: nginx on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/transport/http/http.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace http = morvelin_core::transport::http;
namespace policy = morvelin_core::transport::policy;

// A log line holds the connection, the request's number on it and the path, so "7 6 /b" gives "7".
// A line without a space comes back whole.
std::string connection_of(const std::string& line) { return line.substr(0, line.find(' ')); }

morvelin_core::err::Result<std::string> get(http::Client& client, int port, const std::string& path, bool tls = false) {
  policy::SourcePolicy p;
  p.allow_local = true;
  p.allowed_hosts = {"127.0.0.1"};
  const auto url = *p.check(fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path));
  auto r = http::request(client, url, "GET", {}, std::nullopt, {}, {}, http::CallKind::Object, Code::TRANSFER_FAILED);
  if (!r) return std::unexpected(r.error());
  // The body is read to its end, up to 1 MiB, before the next call; an HTTP/1.1 connection can
  // carry another request only once the previous answer is consumed.
  return std::move(*r).read_capped(1 << 20);
}

TEST(Pool, KeepAliveAnswersShareOneConnectionPlainAndTls) {
  mvtest::Scratch dir;
  mvtest::TestCa ca(dir / "ca");
  mvtest::Nginx nginx(dir / "nginx", 60, ca.server_cert(), ca.server_key());
  std::ofstream(nginx.www() / "a") << "alpha";
  std::ofstream(nginx.www() / "b") << "beta";
  std::ifstream pem(ca.ca_cert(), std::ios::binary);
  const std::vector<std::uint8_t> bundle((std::istreambuf_iterator<char>(pem)), {});
  // The server's certificate comes from the test CA, so its root has to be in place before the TLS
  // round.
  ASSERT_TRUE(http::trust_roots(bundle));
  http::Client client;
  for (const bool tls : {false, true}) {
    const int port = tls ? nginx.tls_port() : nginx.port();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(get(client, port, "/a", tls).value_or("?"), "alpha");
      EXPECT_EQ(get(client, port, "/b", tls).value_or("?"), "beta");
    }
    // One client serves both rounds, and the plain connection stays pooled while the TLS one joins
    // it: 1, then 2.
    EXPECT_EQ(client.pool()->size(), tls ? 2u : 1u);
  }
  const auto log = nginx.log(12);
  ASSERT_EQ(log.size(), 12u);
  // Three passes over two paths make six requests per scheme: entries 0 to 5 are plain, 6 to 11
  // are TLS.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(connection_of(log[i]), connection_of(log[0])) << log[i];
  for (std::size_t i = 7; i < 12; ++i) EXPECT_EQ(connection_of(log[i]), connection_of(log[6])) << log[i];
  EXPECT_NE(connection_of(log[0]), connection_of(log[6]));
  EXPECT_EQ(log[11], connection_of(log[6]) + " 6 /b");
}

TEST(Pool, AStalePooledConnectionIsReplacedWithoutAnError) {
  mvtest::Scratch dir;
  mvtest::Nginx nginx(dir / "nginx", 1);
  std::ofstream(nginx.www() / "a") << "alpha";
  http::Client client;
  ASSERT_EQ(get(client, nginx.port(), "/a").value_or("?"), "alpha");
  // The pool still counts the connection, so the second request starts with one that nginx has
  // closed by then.
  EXPECT_EQ(client.pool()->size(), 1u);
  // nginx closes the idle connection after its one-second keep-alive.
  std::this_thread::sleep_for(1600ms);
  auto again = get(client, nginx.port(), "/a");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "alpha");
  const auto log = nginx.log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(connection_of(log[0]), connection_of(log[1]));
}

}  // namespace
