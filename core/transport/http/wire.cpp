// Connections: connect, socket options, read steps, complete writes, the
// idle pool and the silence verdicts every blocking step consults.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "core/base/os/descriptors.hpp"
#include "core/base/values/sha256.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/http/tls_lib.hpp"

namespace morvelin_core::transport::http {

// Only wires with TLS attached call the library, and attaching it took a
// loaded library.
using tls_lib::lib;

namespace {

// This is the most write_all offers to one send or SSL_write, so timeouts and verdicts are worked
// out afresh between pieces. A body of 150000 bytes is offered as 65536, 65536 and 18928 when each
// piece is taken whole.
constexpr std::size_t kPiece = 65536;
// Capacity of the buffer for one pull_records receive. It holds several full TLS records and stays
// well inside the int that BIO_write takes.
constexpr std::size_t kRecordScratch = 128 * 1024;

// The raw errno is kept beside the text because WireError::peer_gone tells a reset from other
// failures by it.
WireError os_failure(int e) { return WireError{WireError::Kind::Failed, err::IoError::os(e).text(), std::nullopt, e}; }

// Once connected, the sockets block under SO_RCVTIMEO and SO_SNDTIMEO, and an expired timeout
// comes back as EAGAIN. It is therefore reported as "nothing yet", and callers ask the verdicts
// whether to go on.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }

// A result of 0 is the peer's end of stream, not a time-out. An interrupted call is simply
// repeated, which starts its socket timeout again.
std::expected<std::size_t, WireError> recv_step(int fd, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int e = errno;
    if (e == EINTR) continue;
    if (would_block(e)) return std::unexpected(WireError{WireError::Kind::WouldBlock, "timed out", std::nullopt});
    return std::unexpected(os_failure(e));
  }
}

std::expected<std::size_t, WireError> send_step(int fd, const void* buf, std::size_t len) {
  for (;;) {
    // Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE, which by default kills the
    // process. With it the send fails with EPIPE, which peer_gone recognises.
    const ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int e = errno;
    if (e == EINTR) continue;
    if (would_block(e)) return std::unexpected(WireError{WireError::Kind::WouldBlock, "timed out", std::nullopt});
    return std::unexpected(os_failure(e));
  }
}

void set_timeout(int fd, int option, Duration d) {
  // A zero timeval means "no timeout" to the kernel, so a tiny or negative duration is raised to 1
  // ms rather than left to block forever.
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s.count());
  // The remainder after whole seconds goes in microseconds: 2.5 s becomes tv_sec 2 and tv_usec
  // 500000.
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(d - s).count());
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void configure_keepalive(int fd, Duration resolution) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const auto k = detail::keepalive(resolution);
  // The order must match the array from detail::keepalive: idle time, probe interval, probe count.
  const int options[3] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT};
  // A value too large for an int, such as the UINT64_MAX that keepalive gives on overflow, is
  // skipped and leaves the system's own setting in force.
  for (int i = 0; i < 3; ++i)
    if (k[i] <= static_cast<std::uint64_t>(INT_MAX)) {
      const int v = static_cast<int>(k[i]);
      (void)::setsockopt(fd, IPPROTO_TCP, options[i], &v, sizeof v);
    }
}

// Rounds up, so that a positive fraction of a second never becomes 0: 1.5 s gives 2, and exactly 2
// s gives 2.
std::uint64_t ceil_seconds(Duration d) {
  const std::int64_t ns = d.count();
  return static_cast<std::uint64_t>(ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0));
}

}  // namespace

// ---- Wire ---------------------------------------------------------------------

bool WireError::peer_gone() const noexcept { return os_error == ECONNRESET || os_error == EPIPE; }

// The source gives up its session pointer, otherwise both destructors would free it. The session
// reads and writes memory buffers, not the descriptor, so nothing in it has to be rebound when the
// Wire moves.
Wire::Wire(Wire&& o) noexcept
    : fd_(std::move(o.fd_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      out_(std::move(o.out_)),
      out_pos_(std::exchange(o.out_pos_, 0)),
      in_(std::move(o.in_)),
      peer_eof_(o.peer_eof_),
      last_in_(o.last_in_),
      read_timeout_(o.read_timeout_),
      write_timeout_(o.write_timeout_) {}

Wire& Wire::operator=(Wire&& o) noexcept {
  if (this != &o) {
    // The current session and descriptor must go first: ssl_ is a raw pointer, and overwriting it
    // would leak the session. The self-assignment test above keeps this from destroying the very
    // state about to be moved.
    close();
    fd_ = std::move(o.fd_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    out_ = std::move(o.out_);
    out_pos_ = std::exchange(o.out_pos_, 0);
    in_ = std::move(o.in_);
    peer_eof_ = o.peer_eof_;
    last_in_ = o.last_in_;
    read_timeout_ = o.read_timeout_;
    write_timeout_ = o.write_timeout_;
  }
  return *this;
}

Wire::~Wire() { close(); }

// SSL_free also releases the two memory buffers attached to the session. Clearing ssl_ makes a
// second call harmless, as when the destructor follows an explicit close. No TLS close notice is
// sent.
void Wire::close() noexcept {
  if (ssl_) lib().SSL_free(ssl_);
  ssl_ = nullptr;
  fd_.reset();
}

// Ends both directions but keeps the descriptor and session, so a blocked receive returns while
// the descriptor number cannot yet be reused for something else.
void Wire::shutdown() noexcept {
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

// The stepping loops set the timeout on every turn, so an unchanged value skips the system call.
// The remembered value is also the bound that read_step applies to a record that arrives in
// pieces.
void Wire::read_timeout(Duration d) {
  if (d == read_timeout_) return;
  set_timeout(fd_.get(), SO_RCVTIMEO, d);
  read_timeout_ = d;
}

void Wire::write_timeout(Duration d) {
  if (d == write_timeout_) return;
  set_timeout(fd_.get(), SO_SNDTIMEO, d);
  write_timeout_ = d;
}

// Outgoing ciphertext can wait in two places: the unsent tail of out_ and the session's write
// buffer. A plain connection has neither, so the answer is false.
bool Wire::records_pending() const {
  return ssl_ && (out_pos_ < out_.size() || lib().BIO_ctrl_pending(lib().SSL_get_wbio(ssl_)) > 0);
}

// Needs an attached session. Sends until both out_ and the write buffer are empty. `moved` is set
// once any bytes leave and is never cleared here, so it holds even when an error follows. If 3000
// of 5000 bytes go before a time-out, out_pos_ stays at 3000 and the next call sends the other
// 2000 before fetching newer records; their order must not change.
std::expected<bool, WireError> Wire::flush_records(bool& moved) {
  for (;;) {
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      BIO* wbio = lib().SSL_get_wbio(ssl_);
      const std::size_t pending = lib().BIO_ctrl_pending(wbio);
      if (pending == 0) return true;
      out_.resize(pending);
      const int n = lib().BIO_read(wbio, out_.data(), static_cast<int>(std::min<std::size_t>(pending, INT_MAX)));
      out_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      continue;
    }
    auto n = send_step(fd_.get(), out_.data() + out_pos_, out_.size() - out_pos_);
    if (!n) return std::unexpected(n.error());
    // Treated as a failure, since retrying a send that accepts nothing would spin here without
    // end.
    if (*n == 0) return std::unexpected(WireError{WireError::Kind::Failed, "the connection accepted no bytes", {}});
    out_pos_ += *n;
    moved = true;
  }
}

// One receive, handed undecrypted to the session's read buffer. The count is of ciphertext, so a
// positive result does not promise that SSL_read has anything to give yet.
std::expected<std::size_t, WireError> Wire::pull_records() {
  if (in_.size() != kRecordScratch) in_.resize(kRecordScratch);
  auto n = recv_step(fd_.get(), in_.data(), in_.size());
  if (!n) return n;
  if (*n == 0) {
    peer_eof_ = true;
    return 0;
  }
  last_in_ = ledger::Clock::now();
  // A short write would lose part of the record stream, and decryption could not continue past the
  // gap, so it ends the connection.
  if (lib().BIO_write(lib().SSL_get_rbio(ssl_), in_.data(), static_cast<int>(*n)) != static_cast<int>(*n))
    return std::unexpected(WireError{WireError::Kind::Failed, detail::tls_error_text(), std::nullopt});
  return n;
}

// `buf` must not be empty, because a result of 0 means the end of the stream. A plain connection
// does one receive; TLS repeats flush, decrypt and pull until it has plaintext, an end, a time-out
// or a failure.
std::expected<std::size_t, WireError> Wire::read_step(std::span<std::byte> buf, const Ledger& ledger) {
  if (!ssl_) {
    auto n = recv_step(fd_.get(), buf.data(), buf.size());
    if (n && *n > 0) last_in_ = ledger::Clock::now();
    return n;
  }
  const Instant entered = ledger::Clock::now();
  for (;;) {
    // One call may pull many times before a record is whole, so the ledger is asked on each turn
    // and its refusal is carried inside the WireError.
    if (auto running = ledger.check_running(); !running)
      return std::unexpected(WireError{WireError::Kind::Refused, running.error().text(), running.error()});
    bool moved = false;
    // SSL_read can itself produce records, such as a reply to a key update. They are sent before
    // waiting, as the peer may be holding back until it gets them.
    if (auto flushed = flush_records(moved); !flushed) return std::unexpected(flushed.error());
    // SSL_get_error also looks at the thread's error queue, so a leftover entry would make an
    // ordinary "need more bytes" look like a failure.
    lib().ERR_clear_error();
    const int n = lib().SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    const int e = lib().SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return std::unexpected(WireError{WireError::Kind::Failed, detail::tls_error_text(), std::nullopt});
    // The socket has ended and the session still wants more, so whatever had arrived in whole
    // records is already read out.
    if (peer_eof_) return 0;
    // The socket timeout restarts with each receive, so a peer trickling one record could hold
    // this loop indefinitely. With a 2 s timeout and bytes arriving 0.5, 1.2 and 2.1 s after
    // entry, the third arrival ends the step. The partial record stays in the session's buffer for
    // the next call. Before anything arrives, last_in_ is older than `entered` and the test is
    // false.
    if (read_timeout_ > Duration(0) && last_in_ - entered >= read_timeout_)
      return std::unexpected(WireError{WireError::Kind::WouldBlock, "no whole record yet", std::nullopt});
    auto pulled = pull_records();
    if (!pulled) return std::unexpected(pulled.error());
    if (*pulled == 0) return 0;
  }
}

// ---- Pool -------------------------------------------------------------------

IdleKey IdleKey::of(const policy::CheckedUrl& url, const Headers& identifying) {
  sha256::Sha256 h;
  // Each text is hashed behind its length as 8 bytes, lowest first (300 gives 44, 1, then six
  // zeros). Without the lengths, "ab" with "c" and "a" with "bc" would feed the hash the same
  // bytes and share a key.
  auto field = [&](std::string_view text) {
    std::uint8_t len[8];
    std::uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.update(std::span<const std::uint8_t>(len, 8));
    h.update(text);
  };
  // Names are folded to lower case but values are taken as they are, and order counts: the same
  // headers in another order give another digest, hence no reuse.
  for (const auto& [name, value] : identifying) {
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    field(lower);
    field(value);
  }
  IdleKey key;
  key.host = url.host;
  const auto d = h.finish();
  std::copy(d.begin(), d.end(), key.digest.begin());
  key.port = url.port;
  key.tls = url.tls;
  return key;
}

void Pool::put(IdleKey key, Wire wire) {
  // Declared before the lock so that it is destroyed after the lock is released; closing the
  // evicted connection then does not hold up other users of the pool.
  std::optional<Wire> evicted;
  std::lock_guard lock(mutex);
  // New entries go to the back, so the front is the one that has been idle longest.
  if (idle.size() >= kIdleCap) {
    evicted = std::move(idle.front().wire);
    idle.pop_front();
  }
  idle.push_back(Idle{std::move(key), std::move(wire)});
}

std::size_t Pool::size() {
  std::lock_guard lock(mutex);
  return idle.size();
}

std::optional<Wire> Pool::take(const IdleKey& key, const std::vector<policy::SocketAddress>& addrs) {
  std::lock_guard lock(mutex);
  // Searches from the back, so the most recently parked match is tried first. That one is removed
  // before it is tested; if a test fails it is closed on return and older matches are not tried.
  for (auto it = idle.end(); it != idle.begin();) {
    --it;
    if (!(it->key == key)) continue;
    Wire wire = std::move(it->wire);
    idle.erase(it);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The connection must lead to one of the addresses given for this request. A host name that
    // now resolves elsewhere does not get a connection made to its former address.
    if (::getpeername(wire.fd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    auto addr = policy::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer));
    if (!addr || std::find(addrs.begin(), addrs.end(), *addr) == addrs.end()) return std::nullopt;
    if (wire.tls()) {
      // Nothing decrypted may wait and no close notice may have come.
      lib().ERR_clear_error();
      char c;
      // An empty read buffer answers "retry", so WANT_READ is the one quiet outcome: waiting
      // plaintext gives n > 0, and a close notice gives a different error.
      const int n = lib().SSL_peek(wire.ssl(), &c, 1);
      const bool quiet = n <= 0 && lib().SSL_get_error(wire.ssl(), n) == SSL_ERROR_WANT_READ;
      lib().ERR_clear_error();
      if (!quiet) return std::nullopt;
    }
    char c;
    // The socket is a blocking one, hence MSG_DONTWAIT. Only "nothing to read" passes: 0 means the
    // peer has closed, and a waiting byte belongs to no request. Under TLS this also sees records
    // not yet pulled into the session.
    const ssize_t n = ::recv(wire.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return std::nullopt;
    return wire;
  }
  return std::nullopt;
}

// ---- Verdicts and steps ----------------------------------------------------------

err::Result<void> stream_verdict(CallKind kind, const Ledger& ledger, Instant since, std::string_view what,
                                 err::Code failure) {
  // Asked before the silence is measured, so a stopped run is reported as that and not as a silent
  // peer.
  MV_TRY(ledger.check_running());
  const Instant now = ledger::Clock::now();
  const Duration elapsed = now > since ? now - since : Duration(0);
  const Duration patience = ledger.patience();
  // `since` is moved forward by callers as bytes pass, so this measures one gap, not the whole
  // exchange. A gap exactly equal to the patience still passes.
  if (elapsed <= patience) return {};
  // For these two kinds the code is fixed and the caller's `failure` is not used.
  if (kind == CallKind::Object || kind == CallKind::Upload)
    return err::refusef(err::Code::TRANSFER_FAILED,
                        "the object stream stopped during {}: silent {} s against the {} s this pull's measured pace "
                        "allows",
                        what, ledger::secs(elapsed), ledger::secs(patience));
  return err::refusef(failure, "the peer was silent {} s during {} against the {} s this pull's measured pace allows",
                      ledger::secs(elapsed), what, ledger::secs(patience));
}

namespace {

// A part of the exchange that must be whole within one patience from
// `since`, however its bytes trickle in: `phase` and `whole` name it in the
// object stream's refusal, `unfinished` in the peer's.
err::Result<void> whole_verdict(CallKind kind, const Ledger& ledger, Instant since, std::string_view phase,
                                std::string_view whole, std::string_view unfinished, err::Code failure) {
  // Here `since` stays put while bytes arrive. With a patience of 30 s, a peer sending one byte
  // every 5 s keeps passing stream_verdict but is refused here after 30 s. The ledger's running
  // state is not checked, so callers do that separately.
  const Instant now = ledger::Clock::now();
  const Duration elapsed = now > since ? now - since : Duration(0);
  const Duration patience = ledger.patience();
  if (elapsed <= patience) return {};
  if (kind == CallKind::Object || kind == CallKind::Upload)
    return err::refusef(err::Code::TRANSFER_FAILED,
                        "the object stream stopped during {}: {} s without {} against the {} s this pull's measured "
                        "pace allows",
                        phase, ledger::secs(elapsed), whole, ledger::secs(patience));
  return err::refusef(failure, "the peer took {} s without finishing {} against the {} s this pull's measured pace "
                               "allows",
                      ledger::secs(elapsed), unfinished, ledger::secs(patience));
}

}  // namespace

err::Result<void> head_verdict(CallKind kind, const Ledger& ledger, Instant asked, err::Code failure) {
  return whole_verdict(kind, ledger, asked, "response head", "a whole head", "a response head", failure);
}

err::Result<void> handshake_verdict(CallKind kind, const Ledger& ledger, Instant started, err::Code failure) {
  return whole_verdict(kind, ledger, started, "TLS handshake", "a finished handshake", "a TLS handshake", failure);
}

err::Result<void> transfer_verdict(CallKind kind, const Ledger& ledger, Instant since, std::string_view what) {
  MV_TRY(ledger.check_running());
  // Only Hub calls are judged by the progress of the pull they serve; other kinds get just the
  // running check above.
  if (kind != CallKind::Hub) return {};
  const auto [bytes, since_last] = ledger.still();
  // Before the first byte has landed there is no transfer that could have stopped.
  if (bytes == 0) return {};
  const Duration stillness = ledger.stillness();
  const Instant now = ledger::Clock::now();
  const Duration waited = now > since ? now - since : Duration(0);
  // Both must be exceeded, so a call begun during a lull still gets a full term. With a stillness
  // of 60 s and the last byte 90 s ago, a call that has waited 10 s passes and one that has waited
  // 61 s is refused.
  if (since_last > stillness && waited > stillness)
    return err::refusef(err::Code::TRANSFER_FAILED,
                        "the transfer this call serves has stopped: {} s waiting for {}, {} B landed in this pull and "
                        "none of them for {} s, against the {} s this pull's own measured pace allows (8 times the "
                        "longest it has ever gone still and recovered, and never less than one stream's own term)",
                        ledger::secs(waited), what, bytes, ledger::secs(since_last), ledger::secs(stillness));
  return {};
}

// Caps one blocking step so that the caller returns to its verdicts at least once per resolution.
// With a resolution of 1 s and 300 ms left the wait is 300 ms; at or past the deadline it is a
// refusal, never a zero wait.
err::Result<Duration> step_wait(const Ledger& ledger, const Deadline& deadline) {
  if (!deadline.at) return ledger.resolution();
  const Instant now = ledger::Clock::now();
  if (now >= *deadline.at) return std::unexpected(ledger::deadline_refusal());
  return std::min(ledger.resolution(), Duration(*deadline.at - now));
}

err::Result<void> write_all(Wire& wire, std::span<const std::byte> bytes, const Deadline& deadline,
                            const Ledger& ledger, CallKind kind, Instant call_start,
                            std::optional<Duration> write_bound, err::Code failure) {
  // Time of the last progress, moved on as bytes are accepted; `call_start` stays fixed for the
  // transfer verdict.
  Instant t_write = ledger::Clock::now();
  MV_TRY(transfer_verdict(kind, ledger, call_start, "a request write"));
  std::size_t off = 0;
  for (;;) {
    const Duration wait = MV_TRY(step_wait(ledger, deadline));
    wire.write_timeout(wait);
    bool progress = false;
    std::optional<WireError> failed;
    // Every byte has been accepted, though under TLS some may still be unsent records. Success is
    // returned only from such a turn, after the deadline has been checked once more; an empty body
    // starts here.
    const bool flushing = off == bytes.size();
    if (!wire.tls()) {
      if (flushing) return {};
      auto n = send_step(wire.fd(), bytes.data() + off, std::min(kPiece, bytes.size() - off));
      if (!n) {
        failed = n.error();
      } else if (*n == 0) {
        return err::refuse(failure, "the connection accepted no bytes");
      } else {
        off += *n;
        progress = true;
      }
    } else {
      // Older records go out before more plaintext is encrypted, which keeps their order and
      // limits what is buffered to about one piece.
      auto flushed = wire.flush_records(progress);
      if (!flushed) {
        failed = flushed.error();
      } else if (!flushing) {
        lib().ERR_clear_error();
        const std::size_t piece = std::min(kPiece, bytes.size() - off);
        const int n = lib().SSL_write(wire.ssl(), bytes.data() + off, static_cast<int>(piece));
        // SSL_write fills a memory buffer, so a full socket cannot be what made it fail.
        if (n <= 0) return err::refusef(failure, "the connection failed mid-write: {}", detail::tls_error_text());
        // These bytes are encrypted but perhaps not sent, so they must not be offered again; what
        // remains of them is tracked by the Wire's pending records.
        off += static_cast<std::size_t>(n);
        progress = true;
        // A time-out here leaves the accepted bytes pending; they go first
        // at the next step.
        if (auto again = wire.flush_records(progress); !again) failed = again.error();
      } else {
        return {};
      }
    }
    // A time-out falls through: if anything moved this turn the loop goes on, otherwise the
    // silence checks below decide.
    if (failed && failed->kind != WireError::Kind::WouldBlock) {
      if (flushing) return err::refusef(failure, "the connection failed at flush: {}", failed->text);
      return err::refusef(failure, "the connection failed mid-write: {}", failed->text);
    }
    if (progress) {
      t_write = ledger::Clock::now();
      MV_TRY(transfer_verdict(kind, ledger, call_start, "a request write"));
      continue;
    }
    MV_TRY(stream_verdict(kind, ledger, t_write, "request write", failure));
    const Duration silent = ledger::Clock::now() - t_write;
    // A separate limit beside the patience, and the shorter one wins: with a patience of 30 s and
    // a bound of 10 s, the write ends once it has been silent for more than 10 s.
    if (write_bound && silent > *write_bound)
      return err::refusef(failure, "the socket moved nothing for {} s of a write (bound {} s)", ledger::secs(silent),
                          ledger::secs(*write_bound));
    MV_TRY(transfer_verdict(kind, ledger, call_start, "a request write"));
  }
}

err::Result<Wire> connect(const policy::CheckedUrl& url, const Deadline& deadline, const Ledger& ledger,
                          CallKind kind, err::Code failure) {
  std::string last_error;
  // Addresses are tried in order. A refusal or silence at one moves on to the next, while a
  // stopped run, a passed deadline, a stalled transfer or a lack of descriptors ends the whole
  // call.
  for (const policy::SocketAddress& addr : url.addrs) {
    MV_TRY(ledger.check_running());
    // Non-blocking, so that connect returns at once and the waiting is done in short polls with
    // the verdicts asked in between.
    const int raw = ::socket(addr.ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (raw < 0) {
      const err::IoError e = err::IoError::last();
      if (descriptors::exhausted(e))
        return err::refusef(err::Code::FD_HEADROOM, "{}: no descriptor for a socket ({})", url.host, e.text());
      last_error = e.text();
      continue;
    }
    // Owns the descriptor from here on, so each `continue` or early return below closes it.
    sys::Fd sock(raw);
    // Taken anew for each address, so a silent one does not use up the patience of the next.
    const Instant t = ledger::Clock::now();
    sockaddr_storage ss;
    const socklen_t len = addr.to_sockaddr(ss);
    bool connected = ::connect(raw, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (!connected && errno != EINPROGRESS) {
      last_error = err::IoError::last().text();
      continue;
    }
    while (!connected) {
      MV_TRY(transfer_verdict(kind, ledger, t, "a TCP connection"));
      if (auto silent = stream_verdict(kind, ledger, t, "TCP connect", failure); !silent) {
        // stream_verdict also fails when the run has stopped. Asking again separates the two, so
        // that a stop is returned instead of being noted as this address's error.
        MV_TRY(ledger.check_running());
        last_error = silent.error().detail;
        break;
      }
      const Duration wait = MV_TRY(step_wait(ledger, deadline));
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
      // The part below a second is in nanoseconds here: 1.25 s becomes {1, 250000000}.
      const timespec ts{static_cast<time_t>(s.count()), static_cast<long>((wait - s).count())};
      pollfd p{raw, POLLOUT, 0};
      const int rc = ::ppoll(&p, 1, &ts, nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        last_error = err::IoError::last().text();
        break;
      }
      if (rc == 0) continue;
      int so_error = 0;
      socklen_t so_len = sizeof so_error;
      // A failed connect also wakes the poll, so writability alone proves nothing; SO_ERROR holds
      // the real outcome, with 0 for connected.
      if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
      if (so_error != 0) {
        last_error = err::IoError::os(so_error).text();
        break;
      }
      connected = true;
    }
    if (!connected) continue;
    // Back to blocking mode, because the socket timeouts that the read and write steps rely on
    // have no effect on a non-blocking socket, and their loops would spin.
    const int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return err::refusef(failure, "configure connected socket: {}", err::IoError::last().text());
    configure_keepalive(raw, ledger.resolution());
    return Wire(std::move(sock));
  }
  return err::refusef(failure, "{}: no checked address accepted a connection ({})", url.host, last_error);
}

namespace detail {

std::array<std::uint64_t, 3> keepalive(Duration resolution) {
  Duration::rep six;
  // Idle time is six resolutions and the interval is one, both rounded up and at least 1, with six
  // probes. A resolution of 10 s gives {60, 10, 6}, and 1.5 s gives {9, 2, 6}. If the
  // multiplication overflows, UINT64_MAX stands for a time too long to set.
  const std::uint64_t idle = __builtin_mul_overflow(resolution.count(), 6, &six) ? UINT64_MAX : ceil_seconds(Duration(six));
  return {std::max<std::uint64_t>(1, idle), std::max<std::uint64_t>(1, ceil_seconds(resolution)), 6};
}

}  // namespace detail

}  // namespace morvelin_core::transport::http
