// A 1 GiB GET from nginx on loopback, plain and over TLS, read to its end by
// the system's own HTTP client, side by side with `curl -o /dev/null` of the
// same URL. Compare the bytes_per_second of the two rows of each transport.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "core/transport/http/http.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace http = morvelin_core::transport::http;
namespace policy = morvelin_core::transport::policy;
// A local nginx serves one large object, and two benchmarks download it whole, one through the
// in-process client and one by running curl in a shell. The server, its test certificate authority
// and the object are set up on first use and shared by both. Argument 0 selects plain HTTP and 1
// selects TLS. Both count this size as the bytes moved per iteration, so the object must have
// exactly this length.
constexpr std::int64_t kSize = 1ll << 30;

struct Peer {
  mvtest::Scratch dir;
  std::unique_ptr<mvtest::TestCa> ca;
  std::unique_ptr<mvtest::Nginx> nginx;

  Peer() {
    std::filesystem::create_directories(dir / "ca");
    ca = std::make_unique<mvtest::TestCa>(dir / "ca");
    // The authority has to exist first, since the server is started with its certificate and key.
    nginx = std::make_unique<mvtest::Nginx>(dir / "nginx", 60, ca->server_cert(), ca->server_key());
    // The object is a hole, so the server's reads cost no disk.
    const int fd = ::open((nginx->www() / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, kSize) != 0) std::abort();
    ::close(fd);
    // The client is given the test authority's certificate as a trust root, the counterpart of the
    // --cacert option passed to curl.
    std::ifstream pem(ca->ca_cert(), std::ios::binary);
    const std::vector<std::uint8_t> bundle((std::istreambuf_iterator<char>(pem)), {});
    if (!http::trust_roots(bundle)) std::abort();
  }
  std::string url(bool tls) const {
    return fmt::format("{}://127.0.0.1:{}/big", tls ? "https" : "http", tls ? nginx->tls_port() : nginx->port());
  }
};

// Both benchmarks call this before their loops, so starting the server is not timed.
Peer& peer() {
  static Peer* p = new Peer;
  return *p;
}

void BM_Morvelin(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  policy::SourcePolicy p;
  // The server listens on loopback, so the policy has to admit local addresses and this host
  // before the URL is checked.
  p.allow_local = true;
  p.allowed_hosts = {"127.0.0.1"};
  const auto url = *p.check(peer().url(tls));
  http::Client client;
  std::vector<std::byte> buf(1 << 20);
  for (auto _ : state) {
    auto r = http::request(client, url, "GET", {}, std::nullopt, {}, {}, http::CallKind::Object,
                           morvelin_core::err::Code::TRANSFER_FAILED);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::int64_t total = 0;
    for (;;) {
      auto n = r->body.read_refusing(buf);
      if (!n) {
        state.SkipWithError(n.error().text().c_str());
        return;
      }
      // A read of zero bytes marks the end of the body; shorter reads than the buffer are simply
      // added up.
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
    }
    // A body that ended early would otherwise be credited with the full size and inflate the rate.
    if (total != kSize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Curl(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  // With -f curl exits with an error on an HTTP failure status, so an error page is not timed as a
  // download.
  const std::string command = fmt::format("curl -sf -o /dev/null --cacert '{}' '{}'", peer().ca->ca_cert().string(),
                                          peer().url(tls));
  for (auto _ : state)
    if (!mvtest::sh(command)) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Wall time is used because nginx, and curl in the other row, work in separate processes whose CPU
// time is not this one's.
BENCHMARK(BM_Morvelin)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
