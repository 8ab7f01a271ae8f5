// One HTTP/1.1 exchange: connection, request head and body, response head.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/transport/http/http.hpp"
#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::http {

namespace {

// Carries a request out and its response head back over one connection, then passes that
// connection on with the unread body. request decides whether pooling applies and calls send,
// which checks the headers, takes a pooled connection or opens one, writes the request, and
// collects bytes until the blank line that ends the head. The detail functions turn that text into
// a status, headers, a framing and a verdict on reuse. Body bytes that arrived with the head go
// into the BodyReader together with the wire, the framing and, when reuse is possible, a return
// ticket. Until then the wire belongs to send, so any refusal on the way closes it.
constexpr std::size_t kHeadStep = 8192;
constexpr std::size_t kHeadCap = 65536;
constexpr std::size_t kFilePiece = 1 << 20;

bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the string's own terminator, so NUL has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the port.
// Host "::1" on TLS port 8443 gives "[::1]:8443"; port 443 with TLS, or 80 without, is left out.
std::string host_line(const policy::CheckedUrl& url) {
  const bool bracket = url.host.find(':') != std::string::npos;
  const bool default_port = url.port == (url.tls ? 443 : 80);
  std::string line = bracket ? "[" + url.host + "]" : url.host;
  if (!default_port) line += fmt::format(":{}", url.port);
  return line;
}

err::Result<void> write_file_body(Wire& wire, const FileBody& file, const Deadline& deadline, const Ledger& ledger,
                                  CallKind kind, Instant call_start, std::optional<Duration> write_bound,
                                  err::Code failure) {
  // Sized to the file when that is shorter than a piece. A length of 2500000 goes out as 1048576,
  // 1048576 and 402848 bytes; a length of 0 writes nothing.
  std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kFilePiece)));
  std::uint64_t off = 0;
  while (off < file.length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file.length - off, kFilePiece));
    std::size_t got = 0;
    // pread may return less than asked, so a piece is filled completely before it is written. It
    // reads at an explicit offset and leaves the descriptor's own position alone.
    while (got < want) {
      const ssize_t n = ::pread(file.fd, piece.data() + got, want - got, static_cast<off_t>(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err::refusef(err::Code::IO_FAILED, "read request body at byte {}: {}", off, err::IoError::last().text());
      // A file that ends before its announced length would leave the peer
      // waiting for bytes that never come.
      if (n == 0) return err::refusef(err::Code::IO_FAILED, "read request body at byte {}: the file ended early", off);
      got += static_cast<std::size_t>(n);
    }
    MV_TRY(write_all(wire, std::span<const std::byte>(piece.data(), want), deadline, ledger, kind, call_start,
                     write_bound, failure));
    off += want;
  }
  return {};
}

}  // namespace

namespace detail {

err::Result<void> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // An empty name fails, while an empty value passes. Once false, ok stays false for the rest of
    // the pair.
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && token_char(c);
    for (char c : value) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok)
      return err::refusef(err::Code::SOURCE_NOT_ALLOWED,
                          "request header {} is not a token name with a value free of CR, LF and NUL; written as it "
                          "is, it would change the request's shape",
                          err::quote(name));
  }
  return {};
}

err::Result<Head> parse_head(std::string_view raw, err::Code failure) {
  // The views below point into this copy, so it must live until the function ends; whatever goes
  // into head is copied out of it.
  const std::string text = err::lossy(raw);
  std::string_view rest = text;
  const std::size_t eol = rest.find("\r\n");
  const std::string_view status_line = rest.substr(0, eol);
  // A head without header lines has no CR LF at all, because the caller cuts it off before the
  // closing blank line.
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  Head head;
  std::optional<std::uint16_t> status;
  // Nine characters is the length of the version and its space, so the substr(9) below stays in
  // range.
  if (status_line.size() >= 9 && (status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "))) {
    head.http11 = status_line.starts_with("HTTP/1.1");
    std::string_view after = text::trim(status_line.substr(9));
    // Drops the reason phrase: "404 Not Found" leaves "404", and a line that ends after the code
    // is kept whole.
    after = after.substr(0, after.find_first_of(text::kSpace));
    if (auto n = text::parse_u64(after); n && *n <= 65535) status = static_cast<std::uint16_t>(*n);
  }
  if (!status) return err::refusef(failure, "not an HTTP/1.x status line: {}", err::quote(status_line));
  head.status = *status;
  while (!rest.empty()) {
    // The last header line has no CR LF behind it for the same reason, so npos means it runs to
    // the end.
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Lower-casing here is what lets framing_of and reusable look names up by plain comparison.
    head.headers.emplace_back(text::lower(text::trim(line.substr(0, colon))),
                              std::string(text::trim(line.substr(colon + 1))));
  }
  return head;
}

// The order of the tests decides: a foreign content-encoding is refused first, then statuses
// without a body, then transfer-encoding, then content-length. With none of these, the default
// applies and the body runs until the connection closes.
err::Result<Framing> framing_of(const Head& head, err::Code failure) {
  const std::string* encoding = text::first(head.headers, "content-encoding");
  if (encoding && !encoding->empty() && !text::iequals(*encoding, "identity"))
    return err::refusef(failure,
                        "origin transformed an exact-byte response with content-encoding {} against "
                        "`accept-encoding: identity`",
                        err::quote(*encoding));
  Framing f;
  // These answers have no body whatever their headers say. A 304 with content-length 5000 gets
  // length framing with 0 remaining, so the reader does not wait for bytes that will not come.
  if (head.status == 204 || head.status == 304 || (head.status >= 100 && head.status <= 199)) {
    f.mode = Framing::Mode::Length;
    return f;
  }
  if (const std::string* te = text::first(head.headers, "transfer-encoding")) {
    if (!text::iequals(text::trim(*te), "chunked"))
      return err::refusef(failure, "transfer-encoding {} is not chunked", err::quote(*te));
    f.mode = Framing::Mode::Chunked;
    return f;
  }
  if (const std::string* cl = text::first(head.headers, "content-length")) {
    auto n = text::parse_u64(text::trim(*cl));
    if (!n) return err::refusef(failure, "content-length {} is not a number", err::quote(*cl));
    f.mode = Framing::Mode::Length;
    f.remaining = *n;
    return f;
  }
  return f;
}

bool reusable(const Head& head, const Framing& framing) {
  if (head.status < 200 || !head.http11 || framing.mode != Framing::Mode::Length) return false;
  std::size_t lengths = 0;
  for (const auto& [name, value] : head.headers) {
    if (name == "content-length") ++lengths;
    // Still needed after the mode test, because a 204 or 304 gets length framing even when it
    // carries this header.
    if (name == "transfer-encoding") return false;
    if (name == "connection") {
      std::string_view v = value;
      // The value is a comma-separated list, so each item is compared: "keep-alive, Close" counts
      // as close.
      while (true) {
        const std::size_t comma = v.find(',');
        if (text::iequals(text::trim(v.substr(0, comma)), "close")) return false;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
  }
  // Exactly one is required. Repeated lengths, or a 204 that states none, keep the connection out
  // of the pool.
  return lengths == 1;
}

}  // namespace detail

err::Result<Response> send(Client& client, const policy::CheckedUrl& url, std::string_view method,
                           const Headers& headers, const Body& body, const Headers* identifying,
                           const Deadline& deadline, const Ledger& ledger, CallKind kind,
                           std::optional<Duration> write_bound, err::Code failure) {
  MV_TRY(ledger.check_running());
  const Instant call_start = ledger::Clock::now();
  // Runs before a connection is taken or opened, so a bad header costs no pooled connection.
  MV_TRY(detail::check_headers(headers));

  Wire wire;
  std::optional<IdleKey> key;
  if (identifying) {
    key = IdleKey::of(url, *identifying);
    // take removes the entry from the pool, so no other exchange can use this connection
    // meanwhile. Its TLS state travels inside the Wire, which is why the handshake below is only
    // for fresh ones.
    if (auto pooled = client.pool()->take(*key, url.addrs)) wire = std::move(*pooled);
  }
  if (!wire.valid()) {
    wire = MV_TRY(connect(url, deadline, ledger, kind, failure));
    if (url.tls) MV_TRY(tls_connect(client, url, wire, deadline, ledger, kind, call_start, failure));
  }

  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(url.path).append(" HTTP/1.1\r\n");
  head.append("host: ").append(host_line(url)).append("\r\n");
  head.append(identifying ? "connection: keep-alive\r\n" : "connection: close\r\n");
  head.append("accept-encoding: identity\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  // A BytesBody of size 0 still states content-length: 0, while NoBody writes no length at all.
  if (const auto* b = std::get_if<BytesBody>(&body)) head += fmt::format("content-length: {}\r\n", b->bytes.size());
  if (const auto* f = std::get_if<FileBody>(&body)) head += fmt::format("content-length: {}\r\n", f->length);
  head.append("\r\n");
  // An in-memory body is appended to the head, so both go out in one write_all; a file body
  // follows separately, piece by piece.
  if (const auto* b = std::get_if<BytesBody>(&body))
    head.append(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
  MV_TRY(write_all(wire, std::as_bytes(std::span<const char>(head)), deadline, ledger, kind, call_start, write_bound,
                   failure));
  if (const auto* f = std::get_if<FileBody>(&body))
    MV_TRY(write_file_body(wire, *f, deadline, ledger, kind, call_start, write_bound, failure));

  std::vector<std::byte> got;
  std::vector<std::byte> step(kHeadStep);
  // asked stays fixed and bounds the whole head; last moves with arriving bytes and bounds the
  // silence between them.
  const Instant asked = ledger::Clock::now();
  Instant last = asked;
  std::size_t head_end = 0;
  for (;;) {
    MV_TRY(ledger.check_running());
    MV_TRY(transfer_verdict(kind, ledger, call_start, "a response head"));
    // Bytes that do not finish the head are no progress: a peer that drips
    // one is held to the patience from the request on (one that sent
    // nothing at all is told as silent, below).
    if (last != asked) MV_TRY(head_verdict(kind, ledger, asked, failure));
    const Duration wait = MV_TRY(step_wait(ledger, deadline));
    wire.read_timeout(wait);
    auto n = wire.read_step(step, ledger);
    if (!n) {
      if (n.error().kind == WireError::Kind::WouldBlock) {
        // Record bytes of a head still on its way are no silence.
        last = std::max(last, wire.last_in());
        MV_TRY(stream_verdict(kind, ledger, last, "response head", failure));
        MV_TRY(head_verdict(kind, ledger, asked, failure));
        continue;
      }
      if (n.error().refusal) return std::unexpected(*n.error().refusal);
      return err::refusef(failure, "the connection failed: {}", n.error().text);
    }
    if (*n == 0) return err::refuse(failure, "the origin closed the connection before a response head");
    const std::size_t before = got.size();
    got.insert(got.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(*n));
    last = ledger::Clock::now();
    const std::string_view seen(reinterpret_cast<const char*>(got.data()), got.size());
    // The blank line may be split across reads, so the search steps back three bytes. With 100
    // bytes held before, it starts at 97 and still finds CR LF CR followed by a new LF.
    const std::size_t at = seen.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (at != std::string_view::npos) {
      head_end = at;
      break;
    }
    // Tested after the search, so a head completed by the read that passes the cap is still taken;
    // only an unfinished one is refused.
    if (got.size() > kHeadCap) return err::refuse(failure, "response head passed 64 KiB");
  }

  const std::string_view head_text(reinterpret_cast<const char*>(got.data()), head_end);
  detail::Head parsed = MV_TRY(detail::parse_head(head_text, failure));
  // The time taught runs from the start of the call, so it includes any connect and handshake as
  // well as the wait for the head.
  if (kind == CallKind::Object) ledger.taught(ledger::Clock::now() - call_start);
  ledger.advance();
  const Framing framing = MV_TRY(detail::framing_of(parsed, failure));
  std::optional<ReturnTicket> ticket;
  // reusable reads the headers, so it must run before they are moved into the Response. key is
  // always set here, because it is filled whenever identifying is given.
  if (identifying && detail::reusable(parsed, framing)) ticket = ReturnTicket{client.pool(), std::move(*key)};
  // Skips the four bytes of the blank line. What follows has already left the socket, so the
  // reader must get it or the body would lose its beginning.
  std::vector<std::byte> start(got.begin() + static_cast<std::ptrdiff_t>(head_end + 4), got.end());
  return Response{parsed.status, std::move(parsed.headers),
                  BodyReader(std::move(wire), std::move(start), framing, ledger, deadline, kind, failure,
                             std::move(ticket))};
}

err::Result<Response> request(Client& client, const policy::CheckedUrl& url, std::string_view method,
                              const Headers& headers, std::optional<std::span<const std::byte>> body,
                              const Deadline& deadline, const Ledger& ledger, CallKind kind, err::Code failure) {
  // A body that is present but empty also rules out keep-alive, since the test is for presence and
  // not size.
  bool keep_alive = method == "GET" && !body;
  for (const auto& [name, value] : headers) keep_alive = keep_alive && !text::iequals(name, "connection");
  Headers identifying;
  if (keep_alive)
    for (const auto& h : headers)
      if (!text::iequals(h.first, "range")) identifying.push_back(h);
  const Body b = body ? Body(BytesBody{*body}) : Body(NoBody{});
  // identifying is passed by pointer and lives in this frame, which is enough because send only
  // uses it during the call.
  return send(client, url, method, headers, b, keep_alive ? &identifying : nullptr, deadline, ledger, kind,
              std::nullopt, failure);
}

}  // namespace morvelin_core::transport::http
