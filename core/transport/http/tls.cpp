// Trust roots, TLS configurations and the handshake over our own socket.

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "core/transport/http/http.hpp"
#include "core/transport/http/tls_lib.hpp"
#include "core/transport/http/web_roots.hpp"

namespace morvelin_core::transport::http {

namespace {

using tls_lib::lib;

// Extra trust anchors added at run time: only grows, no two equal.
struct ExtraRoots {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> der;  // guarded by mutex
};

ExtraRoots& extra_roots() {
  static ExtraRoots* roots = new ExtraRoots;  // process-wide, never destroyed
  return *roots;
}

std::atomic<std::uint64_t> TRUST_GENERATION{0};

struct X509Free {
  void operator()(X509* x) const noexcept { lib().X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The web roots decoded once; kept for the life of the process.
const std::vector<X509*>& decoded_web_roots() {
  static const std::vector<X509*>* roots = [] {
    auto* v = new std::vector<X509*>;
    for (std::size_t i = 0; i < detail::kWebRootCount; ++i) {
      const unsigned char* p = detail::kWebRoots[i].der;
      if (X509* x = lib().d2i_X509(nullptr, &p, static_cast<long>(detail::kWebRoots[i].length))) v->push_back(x);
    }
    lib().ERR_clear_error();
    return v;
  }();
  return *roots;
}

// Whether a certificate can anchor a chain: a CA certificate, or a
// self-signed one whatever its constraints say, which anchors the chain
// made of itself alone (a server's own certificate named as trusted, as
// `openssl verify -CAfile` and curl's --cacert take it). Self-signed is
// the verifier's own test, so nothing is kept that it would not use.
bool anchors(X509* x) { return lib().X509_check_ca(x) != 0 || lib().X509_self_signed(x, 0) == 1; }

// The refusal of a bundle none of whose `held` certificates anchors a
// chain, saying what it held so that the user knows which file to look for.
std::unexpected<err::Refusal> no_anchor(std::size_t held) {
  if (held == 0)
    return err::refuse(err::Code::UNKNOWN_FORMAT, "holds no usable CA certificate: no PEM certificate in it");
  return err::refusef(err::Code::UNKNOWN_FORMAT,
                      "holds no usable CA certificate: {} certificate(s), none of them a CA certificate or self-signed",
                      held);
}

std::vector<std::vector<std::uint8_t>> extra_snapshot() {
  ExtraRoots& roots = extra_roots();
  std::lock_guard lock(roots.mutex);
  return roots.der;
}

// A TLS server name: an IP literal, or a DNS name of letters, digits,
// hyphens and underscores in labels of 1 to 63 bytes, at most 253 in all.
bool server_name(std::string_view host) {
  if (policy::IpAddress::parse(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Whether the library's refusal is about trust or compatibility: no or a
// bad certificate, an unsupported name, nothing in common to speak.
bool untrusted_reason(int reason) {
  switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_SUITABLE_KEY_SHARE:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_UNRECOGNIZED_NAME:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
      return true;
    default:
      return false;
  }
}

// The refusal of a handshake the library gave up on, after one attempt to
// send the alert it produced.
err::Refusal handshake_refusal(Wire& wire, std::string_view host, err::Code failure) {
  const long verify = lib().SSL_get_verify_result(wire.ssl());
  const unsigned long e = lib().ERR_peek_error();
  std::string text;
  bool untrusted = false;
  if (verify != X509_V_OK) {
    text = fmt::format("certificate verify failed: {}", lib().X509_verify_cert_error_string(verify));
    untrusted = true;
    lib().ERR_clear_error();
  } else {
    untrusted = e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && untrusted_reason(ERR_GET_REASON(e));
    text = detail::tls_error_text();
  }
  bool moved = false;
  (void)wire.flush_records(moved);
  if (untrusted)
    return err::Refusal{err::Code::TLS_UNTRUSTED,
                        fmt::format("{}: TLS refused: {}; a private hub names its CA with --ca-file", host, text)};
  return err::Refusal{failure, fmt::format("{}: TLS handshake failed: {}", host, text)};
}

}  // namespace

TlsConfig::~TlsConfig() { lib().SSL_CTX_free(ctx_); }

std::string detail::tls_error_text() {
  const unsigned long e = lib().ERR_get_error();
  lib().ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  lib().ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::span<const std::span<const std::uint8_t>> web_roots() {
  static const std::vector<std::span<const std::uint8_t>>* roots = [] {
    auto* v = new std::vector<std::span<const std::uint8_t>>;
    for (std::size_t i = 0; i < detail::kWebRootCount; ++i)
      v->emplace_back(detail::kWebRoots[i].der, detail::kWebRoots[i].length);
    return v;
  }();
  return *roots;
}

std::uint64_t trust_generation() { return TRUST_GENERATION.load(); }

err::Result<std::size_t> trust_roots(std::span<const std::uint8_t> pem) {
  if (pem.empty()) return no_anchor(0);
  if (pem.size() > INT_MAX)
    return err::refuse(err::Code::UNKNOWN_FORMAT, "not a PEM certificate bundle: larger than a bundle can be");
  MV_TRY(tls_lib::load());
  lib().ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(lib().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), lib().BIO_free);
  if (!bio) return err::refusef(err::Code::UNKNOWN_FORMAT, "not a PEM certificate bundle: {}", detail::tls_error_text());
  std::vector<X509Ptr> certs;
  for (;;) {
    X509* x = lib().PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x) {
      certs.emplace_back(x);
      continue;
    }
    const unsigned long e = lib().ERR_peek_last_error();
    if (e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
      lib().ERR_clear_error();
      break;
    }
    return err::refusef(err::Code::UNKNOWN_FORMAT, "not a PEM certificate bundle: {}", detail::tls_error_text());
  }
  // A file of trust anchors is often a whole chain, the server's own
  // certificate beside the CA that issued it: the certificates that can
  // anchor a chain are taken and the others passed over, since trusting a
  // leaf as an anchor would add nothing the CA does not already vouch for.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> scratch(lib().X509_STORE_new(), lib().X509_STORE_free);
  std::vector<std::vector<std::uint8_t>> der;
  for (const X509Ptr& x : certs) {
    const int len = lib().i2d_X509(x.get(), nullptr);
    if (!scratch || !anchors(x.get()) || len <= 0 || lib().X509_STORE_add_cert(scratch.get(), x.get()) != 1) {
      lib().ERR_clear_error();
      continue;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len));
    unsigned char* p = bytes.data();
    lib().i2d_X509(x.get(), &p);
    der.push_back(std::move(bytes));
  }
  if (der.empty()) return no_anchor(certs.size());
  ExtraRoots& roots = extra_roots();
  std::lock_guard lock(roots.mutex);
  bool grew = false;
  for (auto& d : der)
    if (std::find(roots.der.begin(), roots.der.end(), d) == roots.der.end()) {
      roots.der.push_back(std::move(d));
      grew = true;
    }
  if (grew) TRUST_GENERATION.fetch_add(1);
  return der.size();
}

err::Result<TlsConfigHandle> tls_config(std::span<const std::vector<std::uint8_t>> extra) {
  MV_TRY(tls_lib::load());
  lib().ERR_clear_error();
  SSL_CTX* ctx = lib().SSL_CTX_new(lib().TLS_client_method());
  if (!ctx) return err::refusef(err::Code::IO_FAILED, "TLS setup: {}", detail::tls_error_text());
  auto config = std::make_shared<const TlsConfig>(ctx);
  lib().SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  lib().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = lib().SSL_CTX_get_cert_store(ctx);
  for (X509* x : decoded_web_roots()) lib().X509_STORE_add_cert(store, x);
  for (const auto& d : extra) {
    const unsigned char* p = d.data();
    X509Ptr x(lib().d2i_X509(nullptr, &p, static_cast<long>(d.size())));
    if (x && anchors(x.get())) lib().X509_STORE_add_cert(store, x.get());
  }
  lib().ERR_clear_error();
  return TlsConfigHandle(config);
}

Client::Client() : pool_(std::make_shared<Pool>()), generation_(TRUST_GENERATION.load()) {}

err::Result<TlsConfigHandle> Client::tls_setup() {
  std::lock_guard lock(tls_mutex_);
  const std::uint64_t generation = TRUST_GENERATION.load();
  if (!config_ || generation != generation_) {
    config_ = MV_TRY(tls_config(extra_snapshot()));
    generation_ = generation;
  }
  return config_;
}

err::Result<void> tls_connect(Client& client, const policy::CheckedUrl& url, Wire& wire, const Deadline& deadline,
                              const Ledger& ledger, CallKind kind, Instant call_start, err::Code failure) {
  if (!server_name(url.host))
    return err::refusef(err::Code::SOURCE_NOT_ALLOWED, "{}: not a valid TLS server name", url.host);
  auto config = client.tls_setup();
  if (!config) return err::refusef(failure, "{}", config.error().detail);
  lib().ERR_clear_error();
  SSL* ssl = lib().SSL_new((*config)->get());
  if (!ssl) return err::refusef(failure, "TLS setup: {}", detail::tls_error_text());
  BIO* rbio = lib().BIO_new(lib().BIO_s_mem());
  BIO* wbio = lib().BIO_new(lib().BIO_s_mem());
  if (!rbio || !wbio) {
    lib().BIO_free(rbio);
    lib().BIO_free(wbio);
    lib().SSL_free(ssl);
    return err::refusef(failure, "TLS setup: {}", detail::tls_error_text());
  }
  // An empty read buffer means "not yet", never the end of the stream: the
  // end is seen on the socket.
  lib().BIO_set_mem_eof_return(rbio, -1);
  lib().SSL_set_bio(ssl, rbio, wbio);
  wire.attach_tls(ssl);
  lib().SSL_set_connect_state(ssl);
  const std::string host = url.host;
  const bool ip = policy::IpAddress::parse(host).has_value();
  const bool named = ip ? lib().X509_VERIFY_PARAM_set1_ip_asc(lib().SSL_get0_param(ssl), host.c_str()) == 1
                        : lib().SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && lib().SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) return err::refusef(failure, "TLS setup: {}", detail::tls_error_text());

  const Instant started = ledger::Clock::now();
  Instant t_peer = started;
  bool heard = false;  // some bytes of the peer's came in
  int rc = lib().SSL_do_handshake(ssl);
  for (;;) {
    if (rc == 1) return {};
    const int e = lib().SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return std::unexpected(handshake_refusal(wire, host, failure));
    MV_TRY(transfer_verdict(kind, ledger, call_start, "a TLS handshake"));
    // A peer that answers a byte at a time is never silent; the handshake
    // as a whole is held to the patience (one that sends nothing is told
    // as silent, below).
    if (heard) MV_TRY(handshake_verdict(kind, ledger, started, failure));
    const Duration wait = MV_TRY(step_wait(ledger, deadline));
    wire.read_timeout(wait);
    wire.write_timeout(wait);
    if (wire.records_pending()) {
      bool moved = false;
      auto flushed = wire.flush_records(moved);
      if (moved) t_peer = ledger::Clock::now();
      if (!flushed) {
        // A peer that closed before our records reached it answers them
        // with a reset: it closed mid-handshake all the same.
        if (flushed.error().peer_gone()) break;
        if (flushed.error().kind != WireError::Kind::WouldBlock)
          return err::refusef(failure, "TLS handshake write: {}", flushed.error().text);
        MV_TRY(stream_verdict(kind, ledger, t_peer, "TLS handshake", failure));
      }
      continue;
    }
    if (wire.peer_eof()) break;
    auto pulled = wire.pull_records();
    if (!pulled) {
      if (pulled.error().peer_gone()) break;
      if (pulled.error().kind != WireError::Kind::WouldBlock)
        return err::refusef(failure, "TLS handshake read: {}", pulled.error().text);
      MV_TRY(stream_verdict(kind, ledger, t_peer, "TLS handshake", failure));
      continue;
    }
    if (*pulled == 0) break;
    t_peer = ledger::Clock::now();
    heard = true;
    lib().ERR_clear_error();
    rc = lib().SSL_do_handshake(ssl);
  }
  return err::refuse(failure, "origin closed the connection mid-handshake");
}

}  // namespace morvelin_core::transport::http
