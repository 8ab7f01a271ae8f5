// The system's own HTTP/1.1 client: non-blocking connects to the addresses
// the URL policy checked, TLS through OpenSSL driven over memory buffers on
// our own socket, a hand-built request head, a strict response head parser,
// framed body readers, and a keyed pool of idle keep-alive connections.
//
// There is no fixed time-out anywhere: every blocking step waits at most one
// ledger resolution (less near the caller's deadline), then re-tests the
// stop signals, the deadline and the silence bound of its phase. The client
// follows no redirect and retries nothing; 3xx and 5xx answers go back to
// the caller, which decides.
//
// A Client is shared by every thread of a transfer: its pool and its TLS
// configuration each sit behind their own lock, held only for a lookup, an
// insertion or a refresh, never across network I/O. Lock order: a client's
// TLS lock, then the process-wide extra roots. A Response and its
// BodyReader belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/store/handle/paths.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace morvelin_core::transport::http {

using ledger::Deadline;
using ledger::Duration;
using ledger::Instant;
using ledger::Ledger;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How an exchange is judged. Every kind refuses one stream's silence after
// the ledger's patience in every phase, so no call waits without bound when
// its caller gave no deadline; Object and Upload refuse it as
// TRANSFER_FAILED, Hub and Api with the call's failure code. Hub calls
// also meet the stillness of the pull they serve. Only Object teaches gaps
// to the ledger and credits body bytes as payload.
enum class CallKind : std::uint8_t { Object = 0, Hub = 1, Upload = 2, Api = 3 };

// ---- Trust ------------------------------------------------------------------

// One built TLS client configuration (an SSL_CTX with its anchors); shared
// by the exchanges that use it, so a rebuild never disturbs a handshake.
class TlsConfig {
 public:
  explicit TlsConfig(ssl_ctx_st* ctx) noexcept : ctx_(ctx) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ssl_ctx_st* get() const noexcept { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};
using TlsConfigHandle = std::shared_ptr<const TlsConfig>;

// The compiled-in public Web PKI root set, DER-encoded, generated at build
// time; the operating system's store is never consulted.
std::span<const std::span<const std::uint8_t>> web_roots();

// Adds the CA certificates of a PEM bundle to the process-wide extra roots
// that every later TLS connection trusts, passing over the ones that can
// anchor no chain: neither a CA certificate nor self-signed (a server's own
// self-signed certificate is taken whatever its basic constraints say), as
// the leaf of a full chain. Returns how many anchors the bundle held (ones
// already present included). Refusals, which add nothing:
// UNKNOWN_FORMAT "not a PEM certificate bundle: {}" for a malformed block;
// UNKNOWN_FORMAT "holds no usable CA certificate: no PEM certificate in it"
// for a bundle without a certificate, and "holds no usable CA certificate:
// {n} certificate(s), none of them a CA certificate or self-signed" for one
// without an anchor. Safe from any thread.
err::Result<std::size_t> trust_roots(std::span<const std::uint8_t> pem);
// The cap of a PEM bundle read from a file: a whole system bundle holds
// well under 1 MiB.
inline constexpr std::size_t kTrustRootsCap = 16'777'216;
// Bumped each time the extra roots grow.
std::uint64_t trust_generation();
// A configuration trusting the web roots and `extra` (DER); an extra
// certificate the library does not take as an anchor is skipped.
err::Result<TlsConfigHandle> tls_config(std::span<const std::vector<std::uint8_t>> extra);

// ---- Connections --------------------------------------------------------------

// A step's I/O failure: "would block" (the step's time-out passed), a stop
// signal met inside a TLS read (kept as the refusal it is), or another error.
struct WireError {
  enum class Kind : std::uint8_t { WouldBlock, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  std::optional<err::Refusal> refusal;
  int os_error = 0;  // the system call's errno, when one failed

  // The peer reset the connection or had already closed it.
  bool peer_gone() const noexcept;
};

// One connection: a TCP socket, plain or with its TLS state (the library's
// records pass through memory buffers that this class moves to and from the
// socket). Move-only; closes the socket when dropped.
class Wire {
 public:
  Wire() = default;
  explicit Wire(sys::Fd fd) : fd_(std::move(fd)) {}
  Wire(Wire&& o) noexcept;
  Wire& operator=(Wire&& o) noexcept;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire();

  bool valid() const noexcept { return fd_.valid(); }
  bool tls() const noexcept { return ssl_ != nullptr; }
  int fd() const noexcept { return fd_.get(); }
  ssl_st* ssl() const noexcept { return ssl_; }
  // Takes ownership of a TLS state whose buffers are memory BIOs.
  void attach_tls(ssl_st* ssl) noexcept { ssl_ = ssl; }

  // Socket time-outs for the next read or write (at least 1 ms); a value
  // equal to the one set before costs no system call.
  void read_timeout(Duration d);
  void write_timeout(Duration d);

  // One read: plain, up to buf.size() bytes; TLS, decrypted bytes, reading
  // records until some arrive. 0 at the end of the stream. WouldBlock once
  // the read time-out passed without decrypted bytes, also when record
  // bytes kept arriving meanwhile (a record dripped in must not hold the
  // caller past its own verdicts and deadline); last_in tells those apart.
  std::expected<std::size_t, WireError> read_step(std::span<std::byte> buf, const Ledger& ledger);
  // When bytes last came in from the socket (records or plain); the epoch
  // before any did.
  Instant last_in() const noexcept { return last_in_; }
  // Records the TLS library produced and the socket has not taken yet.
  bool records_pending() const;
  // Writes pending records; Ok(true) when none remain, WouldBlock when the
  // socket time-out passed first. `moved` is set when some bytes went out.
  std::expected<bool, WireError> flush_records(bool& moved);
  // Reads what the socket has into the TLS state; 0 at end of stream.
  std::expected<std::size_t, WireError> pull_records();
  bool peer_eof() const noexcept { return peer_eof_; }
  // Both directions shut, so a stalled peer's connection cannot be reused.
  void shutdown() noexcept;
  void close() noexcept;

 private:
  sys::Fd fd_;
  ssl_st* ssl_ = nullptr;               // owns its memory BIOs
  std::vector<std::uint8_t> out_;       // records drawn from the library, not yet written
  std::size_t out_pos_ = 0;
  std::vector<std::uint8_t> in_;        // socket scratch for records
  bool peer_eof_ = false;
  Instant last_in_{};
  Duration read_timeout_{-1};
  Duration write_timeout_{-1};
};

// What makes two requests share a pooled connection.
struct IdleKey {
  std::string host;
  std::array<std::uint8_t, 32> digest{};  // SHA-256 over the identifying headers
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const IdleKey&) const = default;

  static IdleKey of(const policy::CheckedUrl& url, const Headers& identifying);
};

struct Idle {
  IdleKey key;
  Wire wire;
};

// A client's idle connections, oldest first, at most kIdleCap.
struct Pool {
  static constexpr std::size_t kIdleCap = 32;
  std::mutex mutex;
  std::deque<Idle> idle;  // guarded by mutex

  // Appends, closing the oldest entry when full.
  void put(IdleKey key, Wire wire);
  // The newest entry of `key`, removed, if its peer is one of `addrs` and
  // it is still quiet (nothing buffered, no end of stream); an entry that
  // fails is closed and nothing is returned.
  std::optional<Wire> take(const IdleKey& key, const std::vector<policy::SocketAddress>& addrs);
  std::size_t size();
};

class Client {
 public:
  // Reads the trust generation; the configuration is built at the first
  // TLS connection (and built again, its failure reported, while it cannot
  // be), so a client that only speaks plain HTTP never loads the TLS
  // library.
  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<Pool>& pool() const noexcept { return pool_; }
  // The configuration for a new TLS connection, rebuilt first when the
  // extra roots grew since it was built.
  err::Result<TlsConfigHandle> tls_setup();

 private:
  std::shared_ptr<Pool> pool_;
  std::mutex tls_mutex_;
  TlsConfigHandle config_;    // guarded by tls_mutex_; null until a connection needs it, or when its build failed
  std::uint64_t generation_;  // guarded by tls_mutex_
};

// ---- Verdicts and steps ---------------------------------------------------------

// check_running, then one stream's silence since `since` against patience.
err::Result<void> stream_verdict(CallKind kind, const Ledger& ledger, Instant since, std::string_view what,
                                 err::Code failure);
// The response head as one unit: bytes that do not finish it are no
// progress, so a peer that drips a head a few bytes at a time is held to the
// same patience, counted from `asked` (the request written), as one that
// sends nothing. The caller's deadline does not replace it.
err::Result<void> head_verdict(CallKind kind, const Ledger& ledger, Instant asked, err::Code failure);
// The TLS handshake as one unit, held to the same patience as a head,
// counted from `started` (the connection made): a peer that drips its
// handshake records is no livelier than one that sends none.
err::Result<void> handshake_verdict(CallKind kind, const Ledger& ledger, Instant started, err::Code failure);
// Hub calls only: the stillness of the pull the call serves, once it has
// credited bytes and both its stillness and the call's wait exceed it.
err::Result<void> transfer_verdict(CallKind kind, const Ledger& ledger, Instant since, std::string_view what);
// How long the next blocking step may wait: one resolution, less near the
// deadline; DEADLINE_EXCEEDED once the deadline has passed.
err::Result<Duration> step_wait(const Ledger& ledger, const Deadline& deadline);

// Writes all of `bytes` (TLS: through the library, then its records).
err::Result<void> write_all(Wire& wire, std::span<const std::byte> bytes, const Deadline& deadline,
                            const Ledger& ledger, CallKind kind, Instant call_start,
                            std::optional<Duration> write_bound, err::Code failure);

// A fresh TCP connection to the first of the URL's checked addresses that
// accepts one, configured (blocking, no delay, keep-alive probes from the
// resolution).
err::Result<Wire> connect(const policy::CheckedUrl& url, const Deadline& deadline, const Ledger& ledger,
                          CallKind kind, err::Code failure);
// TLS over a connected wire: server name, configuration, handshake.
err::Result<void> tls_connect(Client& client, const policy::CheckedUrl& url, Wire& wire, const Deadline& deadline,
                              const Ledger& ledger, CallKind kind, Instant call_start, err::Code failure);

// ---- Exchange ---------------------------------------------------------------

struct NoBody {};
struct BytesBody {
  std::span<const std::byte> bytes;
};
// An open file sent from offset 0, `length` bytes, read in 1 MiB pieces.
struct FileBody {
  int fd = -1;
  std::uint64_t length = 0;
};
using Body = std::variant<NoBody, BytesBody, FileBody>;

struct Framing {
  enum class Mode : std::uint8_t { Length, Chunked, UntilClose };
  Mode mode = Mode::UntilClose;
  std::uint64_t remaining = 0;  // Length: bytes left; Chunked: left in this chunk
  bool done = false;            // Chunked: the last chunk and trailer were read
};

// Where a completely read keep-alive connection goes back to.
struct ReturnTicket {
  std::shared_ptr<Pool> pool;
  IdleKey key;
};

// A response body under its framing. Reads credit the ledger (Object:
// payload; other kinds: liveness); a length-framed body hands its
// connection back to the pool as soon as its last byte is delivered.
// Dropping the reader closes a connection it still holds.
class BodyReader {
 public:
  BodyReader(Wire wire, std::vector<std::byte> start, Framing framing, Ledger ledger, Deadline deadline,
             CallKind kind, err::Code failure, std::optional<ReturnTicket> ticket);
  BodyReader(BodyReader&&) noexcept = default;
  BodyReader& operator=(BodyReader&&) noexcept = default;
  ~BodyReader();

  // The next bytes of the body; 0 at its end. A refusal drops the return
  // ticket: the connection will be closed, never pooled.
  err::Result<std::size_t> read_refusing(std::span<std::byte> dst);
  // The byte-reader interface: read_refusing, keeping the refusal in `refusal`.
  err::Result<std::size_t> read(std::span<std::byte> dst);
  // read_refusing without crediting the ledger.
  err::Result<std::size_t> read_framed(std::span<std::byte> dst);

  const std::optional<err::Refusal>& refusal() const noexcept { return refusal_; }
  // The body was cut for silence.
  bool cut() const noexcept { return cut_; }
  const Framing& framing() const noexcept { return framing_; }
  // Whether the connection has gone back to the pool.
  bool handed_back() const noexcept { return !wire_.valid(); }

 private:
  err::Result<std::size_t> fill_raw();
  err::Result<std::string> raw_line();
  void recycle_if_consumed();

  std::vector<std::byte> buffer_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  std::optional<err::Refusal> refusal_;
  Wire wire_;
  Instant last_progress_;
  Instant call_start_;
  Deadline deadline_;
  Framing framing_;
  Ledger ledger_;
  std::optional<ReturnTicket> ticket_;
  bool cut_ = false;
  CallKind kind_;
  err::Code failure_;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // arrival order, names lower-cased, names and values trimmed
  BodyReader body;

  // The value of the first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
  // The whole body, at most `cap` bytes (SIZE_CAP beyond it).
  err::Result<std::string> read_capped(std::size_t cap) &&;
  // Drains at most 64 KiB so a short body frees its connection, then drops.
  void discard() &&;
};

// The wait a retry-after header states, in whole seconds: a number, or an
// HTTP date measured against the answer's own date header (never the local
// clock); none when absent or unreadable.
std::optional<std::uint64_t> stated_wait(const Headers& headers);
// Unix seconds of an IMF-fixdate; none when malformed or before 1970.
std::optional<std::int64_t> http_date(std::string_view text);

// One exchange. With `identifying` headers the exchange may take and give
// back a pooled connection ("connection: keep-alive"); without, it uses a
// fresh one ("connection: close"). Caller headers are written as given, but
// a name that is not an HTTP token or a value holding CR, LF or NUL is
// refused (SOURCE_NOT_ALLOWED) before anything is sent.
err::Result<Response> send(Client& client, const policy::CheckedUrl& url, std::string_view method,
                           const Headers& headers, const Body& body, const Headers* identifying,
                           const Deadline& deadline, const Ledger& ledger, CallKind kind,
                           std::optional<Duration> write_bound, err::Code failure);
// The common entry: keep-alive only for a body-less GET without a caller
// "connection" header; range headers do not separate pooled connections.
err::Result<Response> request(Client& client, const policy::CheckedUrl& url, std::string_view method,
                              const Headers& headers, std::optional<std::span<const std::byte>> body,
                              const Deadline& deadline, const Ledger& ledger, CallKind kind, err::Code failure);

// Internals exposed for tests and fuzzing.
namespace detail {
struct Head {
  std::uint16_t status = 0;
  bool http11 = false;
  Headers headers;
};
// The head text (before CR LF CR LF) parsed; the refusals carry `failure`.
err::Result<Head> parse_head(std::string_view head, err::Code failure);
// The framing the head decides, and whether the connection may be reused.
err::Result<Framing> framing_of(const Head& head, err::Code failure);
bool reusable(const Head& head, const Framing& framing);
// Header names must be tokens and values free of CR, LF and NUL.
err::Result<void> check_headers(const Headers& headers);
// The TLS library's error queue as one text, emptied.
std::string tls_error_text();
// TCP keep-alive settings from the resolution: (idle, interval, count).
std::array<std::uint64_t, 3> keepalive(Duration resolution);
}  // namespace detail

}  // namespace morvelin_core::transport::http
