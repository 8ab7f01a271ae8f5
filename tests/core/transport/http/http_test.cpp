/*
 * Drives the HTTP client end to end against small in-process servers on loopback, and calls its
 * head parser, framing, date and keep-alive helpers directly. Tests that reach a server build a
 * checked URL with local_url, send through http::request or http::send, and then consume the
 * response by reading or discarding it. Reading matters to more than the body text, because a
 * connection returns to the client's pool only after its body is finished, and several tests judge
 * the client by pool size or by the server's count of accepted connections. Refusals are compared
 * by code and by message, so rewording a message in the client breaks these tables.
 */
#include "core/transport/http/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using morvelin_core::err::Code;
namespace http = morvelin_core::transport::http;
namespace policy = morvelin_core::transport::policy;
namespace ledger = morvelin_core::transport::ledger;
using mvtest::Conn;
using mvtest::RawServer;

// Plaintext http to a loopback address passes check() only because allow_local is set. The allowed
// hosts are written without brackets, since the URL splitter strips them from "[::1]" before the
// list is consulted. The path is pasted straight after the port, so it needs its leading slash:
// "p" would turn port 8080 into "8080p". The result is dereferenced at once, so callers must pass
// only URLs the policy accepts.
policy::CheckedUrl local_url(int port, std::string path = "/p", bool v6 = false) {
  policy::SourcePolicy p;
  p.allow_local = true;
  p.allowed_hosts = {"127.0.0.1", "::1"};
  const std::string host = v6 ? "[::1]" : "127.0.0.1";
  return *p.check(fmt::format("http://{}:{}{}", host, port, path));
}

// Takes the response by rvalue because reading uses it up; callers must std::move it in and not
// touch it again. The cap is 1 MiB, far above the bodies read through here, and a failed read is
// not expected, as the result is dereferenced unchecked.
std::string body_of(http::Response&& r) { return *std::move(r).read_capped(1 << 20); }

TEST(Http, RequestHeadsAreExactlyWhatTheClientWrites) {
  // The server echoes the request back as the response body, so the test can compare the exact
  // bytes the client put on the wire, header order included.
  RawServer server([](const Conn& c, int) {
    const std::string head = c.read_head();
    const std::size_t cl = head.find("content-length: ");
    std::string body;
    // read_head may already have returned body bytes along with the head. The "+ 16" skips the
    // text "content-length: ", and the bytes present after the blank line are subtracted from the
    // declared length. With 7 declared and 3 already read, 4 more are awaited; asking for all 7
    // would wait for bytes that never come.
    if (cl != std::string::npos) body = c.read_n(std::stoul(head.substr(cl + 16)) - (head.size() - head.find("\r\n\r\n") - 4));
    c.write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(head.size() + body.size()) + "\r\n\r\n" + head + body);
  });
  http::Client client;
  const ledger::Ledger l;
  const auto url = local_url(server.port(), "/p?q=1");
  // An Object GET without a body asks for keep-alive and carries no content-length line. The
  // caller's headers follow the client's own, in the order given.
  auto get = http::request(client, url, "GET", {{"x-a", "1"}, {"range", "bytes=0-1"}}, std::nullopt, {}, l,
                           http::CallKind::Object, Code::TRANSFER_FAILED);
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(body_of(std::move(*get)), fmt::format("GET /p?q=1 HTTP/1.1\r\nhost: 127.0.0.1:{}\r\nconnection: "
                                                  "keep-alive\r\naccept-encoding: identity\r\nx-a: 1\r\nrange: "
                                                  "bytes=0-1\r\n\r\n",
                                                  server.port()));
  const std::string payload = "{\"a\":1}";
  // The Hub POST goes out with "connection: close", and its content-length comes after the
  // caller's headers. The payload is 7 bytes long, which is the number expected on that line.
  auto post = http::request(client, url, "POST", {{"content-type", "application/json"}},
                            std::as_bytes(std::span(payload)), {}, l, http::CallKind::Hub, Code::HUB_UNREACHABLE);
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(body_of(std::move(*post)),
            fmt::format("POST /p?q=1 HTTP/1.1\r\nhost: 127.0.0.1:{}\r\nconnection: close\r\naccept-encoding: "
                        "identity\r\ncontent-type: application/json\r\ncontent-length: 7\r\n\r\n{{\"a\":1}}",
                        server.port()));
  // A caller's own Connection header is recognised whatever its letter case. It turns the client's
  // line from keep-alive to close, and it is still sent as written, so the head holds both lines.
  auto own = http::request(client, url, "GET", {{"Connection", "close"}}, std::nullopt, {}, l, http::CallKind::Object,
                           Code::TRANSFER_FAILED);
  ASSERT_TRUE(own);
  EXPECT_EQ(body_of(std::move(*own)),
            fmt::format("GET /p?q=1 HTTP/1.1\r\nhost: 127.0.0.1:{}\r\nconnection: close\r\naccept-encoding: "
                        "identity\r\nConnection: close\r\n\r\n",
                        server.port()));
  EXPECT_EQ(client.pool()->size(), 1u) << "only the keep-alive GET's connection went back to the pool";
}

// The checked URL stores an IPv6 host without brackets, so the client has to put them back in the
// host line. Without them the colon before the port could not be told from those in the address.
TEST(Http, Ipv6HostsAreBracketed) {
  RawServer server([](const Conn& c, int) {
    const std::string head = c.read_head();
    c.write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(head.size()) + "\r\n\r\n" + head);
  }, 1, true);
  http::Client client;
  auto r = http::request(client, local_url(server.port(), "/", true), "GET", {}, std::nullopt, {}, {},
                         http::CallKind::Api, Code::TRANSFER_FAILED);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(body_of(std::move(*r)).find(fmt::format("host: [::1]:{}\r\n", server.port())), std::string::npos);
}

TEST(Http, HeadersFromOutsideCannotReshapeTheRequest) {
  RawServer server([](const Conn&, int) {}, 1, false, 500ms);
  http::Client client;
  // Each entry would break the header grammar: a line break inside or at the end of a value, a NUL
  // byte, and names that are empty or hold a blank or a colon. The explicit length 3 keeps the
  // NUL, as a plain literal would end at "a".
  const http::Headers bad[] = {{{"x-a", "1\r\nx-injected: 1"}}, {{"x-a", std::string("a\0b", 3)}},
                               {{"x a", "1"}}, {{"", "1"}}, {{"x:a", "1"}}, {{"x-a", "1\n"}}};
  for (const auto& h : bad) {
    auto r = http::request(client, local_url(server.port()), "GET", h, std::nullopt, {}, {}, http::CallKind::Object,
                           Code::TRANSFER_FAILED);
    ASSERT_FALSE(r);
    // The refusal carries SOURCE_NOT_ALLOWED and not the TRANSFER_FAILED the caller passed, since
    // the request is turned down before any transfer starts.
    EXPECT_EQ(r.error().code, Code::SOURCE_NOT_ALLOWED);
  }
  EXPECT_EQ(server.accepted(), 0) << "nothing was sent";
}

TEST(Http, HeadParsingTable) {
  struct Case {
    // Head text as the parser receives it, without the blank line that ends it on the wire.
    std::string head;
    std::string refusal;  // empty: parses
    std::uint16_t status = 0;
    http::Framing::Mode mode = http::Framing::Mode::UntilClose;
    // Body bytes still to come, compared with the framing before anything is read. It stays 0 for
    // chunked and until-close bodies, whose length is not known from the head.
    std::uint64_t length = 0;
    // Whether the connection may serve another request once this body is complete.
    bool reusable = false;
  };
  using M = http::Framing::Mode;
  // Statuses 100, 204 and 304 have no body, so a declared length of 10 on a 204 still gives 0.
  // Chunked coding wins over content-length, but a head with both is not reusable, nor is one that
  // repeats content-length, even with equal values. HTTP/1.0 and a "Close" among several
  // connection tokens also rule reuse out. Number parsing takes a plus sign and surrounding
  // blanks, so "  +5 " is 5, while 70000 fails because the status must fit 16 bits.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length:  +5 ", "", 200, M::Length, 5, true},
      {"HTTP/1.1 200", "", 200, M::UntilClose},
      {"HTTP/1.0 200 OK\r\ncontent-length: 3", "", 200, M::Length, 3, false},
      {"HTTP/1.1 204 No\r\ncontent-length: 10", "", 204, M::Length, 0, true},
      {"HTTP/1.1 100 Continue", "", 100, M::Length, 0, false},
      {"HTTP/1.1 304 x\r\ncontent-length: 1", "", 304, M::Length, 0, true},
      {"HTTP/1.1 304 x", "", 304, M::Length, 0, false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\ncontent-length: 4", "", 200, M::Chunked, 0, false},
      {"HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: keep-alive, Close", "", 200, M::Length, 4, false},
      {"HTTP/1.1 200 OK\r\ncontent-length: 4\r\ncontent-length: 4", "", 200, M::Length, 4, false},
      {"HTTP/1.1 200 OK\r\ncontent-encoding: IDENTITY\r\ncontent-length: 1", "", 200, M::Length, 1, true},
      {"HTTP/1.1 200 OK\r\nno colon line\r\ncontent-length: 0", "", 200, M::Length, 0, true},
      {"HTTP/2 200", "not an HTTP/1.x status line: \"HTTP/2 200\""},
      {"HTTP/1.1", "not an HTTP/1.x status line: \"HTTP/1.1\""},
      {"HTTP/1.1 abc", "not an HTTP/1.x status line: \"HTTP/1.1 abc\""},
      {"HTTP/1.1 70000 x", "not an HTTP/1.x status line: \"HTTP/1.1 70000 x\""},
      {"http/1.1 200 OK", "not an HTTP/1.x status line: \"http/1.1 200 OK\""},
      {"HTTP/1.1 404 x\r\ncontent-encoding: gzip",
       "origin transformed an exact-byte response with content-encoding \"gzip\" against `accept-encoding: identity`"},
      {"HTTP/1.1 200 x\r\ntransfer-encoding: gzip, chunked", "transfer-encoding \"gzip, chunked\" is not chunked"},
      {"HTTP/1.1 200 x\r\ncontent-length: 5, 5", "content-length \"5, 5\" is not a number"},
  };
  for (const Case& c : cases) {
    auto head = http::detail::parse_head(c.head, Code::HUB_UNREACHABLE);
    // A parse failure is carried over into the framing result, so refusals from either stage meet
    // the same checks below.
    morvelin_core::err::Result<http::Framing> framing =
        head ? http::detail::framing_of(*head, Code::HUB_UNREACHABLE) : std::unexpected(head.error());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(framing) << c.head;
      EXPECT_EQ(framing.error().code, Code::HUB_UNREACHABLE);
      EXPECT_EQ(framing.error().detail, c.refusal);
      // A refused row has no status, mode or length to compare, and head itself may hold an error,
      // so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(framing) << c.head << ": " << framing.error().text();
    EXPECT_EQ(head->status, c.status) << c.head;
    EXPECT_EQ(framing->mode, c.mode) << c.head;
    EXPECT_EQ(framing->remaining, c.length) << c.head;
    EXPECT_EQ(http::detail::reusable(*head, *framing), c.reusable) << c.head;
  }
  // Blanks around both the name and the value are trimmed and the name is lowercased. The blank
  // inside "v a" is kept.
  auto h = http::detail::parse_head("HTTP/1.1 200 OK\r\n X-Name :  v a  ", Code::TRANSFER_FAILED);
  ASSERT_EQ(h->headers.size(), 1u);
  EXPECT_EQ(h->headers[0], (std::pair<std::string, std::string>{"x-name", "v a"}));
}

// Serves one canned answer per connection, recording each request head.
RawServer canned(std::vector<std::string> answers) {
  // The handler keeps its own copy of the answers, because the parameter is gone once this
  // function returns while the server still needs them. The index wraps round, so with two answers
  // connection 3 gets answers[1]. The list must not be empty, or the modulo would divide by zero.
  return RawServer(
      [answers](const Conn& c, int i) {
        // The request is read before answering. Closing a socket that still holds unread input can
        // reset the connection, and the client might then lose the answer.
        c.read_head();
        c.write(answers[static_cast<std::size_t>(i) % answers.size()]);
      },
      static_cast<int>(answers.size()) * 4);
}

TEST(Http, BodiesUnderTheirFraming) {
  struct Case {
    std::string answer;
    std::string body;     // expected when refusal is empty
    std::string refusal;
  };
  // The first row checks that a chunk extension and a trailer line are read past without reaching
  // the body. "until the end" has no length, so only the server's close marks its end. With
  // content-length 3, "abcXY" yields "abc", and the surplus shows that the connection is out of
  // step. The 1025 zeros pass the 1 KiB limit on a framing line by one byte.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4;name=v\r\nabcd\r\n2\nef\r\n0\r\nx-t: 1\r\n\r\n",
       "abcdef", ""},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end", ""},
      {"HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n0123456789", "",
       "the body ended short of its declared content-length \u2014 a short read is a refusal, not an empty file"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcXY", "abc", ""},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(1025, '0') + "\r\n", "",
       "chunked framing line over 1 KiB"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", "", "chunk size \"zz\" is not hex"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nabX\r\n", "", "chunk did not end at its own CRLF"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab", "", "the body ended inside a chunk"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n", "",
       "the body ended inside its chunked framing"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n\xff\r\n", "", "chunked framing line is not ASCII"},
      {"HTTP/1.1 200 OK\r\nx: " + std::string(80000, 'a') + "\r\n\r\n", "", "response head passed 64 KiB"},
      {"HTTP/1.1 200 OK\r\ncontent-le", "", "the origin closed the connection before a response head"},
  };
  // One client serves all rows, so the pool check after the loop covers every answer above it.
  http::Client client;
  for (const Case& c : cases) {
    RawServer server = canned({c.answer});
    auto r = http::request(client, local_url(server.port()), "GET", {}, std::nullopt, {}, {}, http::CallKind::Object,
                           Code::TRANSFER_FAILED);
    // Some rows are refused while the head is read and others only while the body is. Folding both
    // into one result lets the table state a single expected message.
    auto body = r ? std::move(*r).read_capped(1 << 20) : std::unexpected(r.error());
    if (c.refusal.empty()) {
      ASSERT_TRUE(body) << c.answer.substr(0, 60) << ": " << body.error().text();
      EXPECT_EQ(*body, c.body);
    } else {
      ASSERT_FALSE(body) << c.answer.substr(0, 60);
      EXPECT_EQ(body.error().code, Code::TRANSFER_FAILED);
      EXPECT_EQ(body.error().detail, c.refusal);
    }
  }
  EXPECT_EQ(client.pool()->size(), 0u) << "no short, long or unframed body left its connection in the pool";
  // A head that only just crosses 64 KiB in the read that brings its end is still read.
  RawServer edge = canned({"HTTP/1.1 200 OK\r\nx: " + std::string(65530, 'a') + "\r\ncontent-length: 0\r\n\r\n"});
  // This head is 65573 bytes long, 37 more than 64 KiB, yet it must pass. The 80000-byte header in
  // the table, by contrast, goes past the limit with its end still not in sight.
  EXPECT_TRUE(http::request(client, local_url(edge.port()), "GET", {}, std::nullopt, {}, {}, http::CallKind::Object,
                            Code::TRANSFER_FAILED));
}

TEST(Http, CompleteKeepAliveBodiesReuseTheirConnection) {
  // One connection answers up to three requests, so three sequential GETs fit on it if the client
  // reuses it. An empty head means no further request came, and the handler then leaves.
  RawServer server(
      [&](const Conn& c, int) {
        for (int i = 0; i < 3; ++i) {
          if (c.read_head(2s).empty()) return;
          c.write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        }
      },
      4);
  http::Client client;
  const auto url = local_url(server.port());
  for (int i = 0; i < 3; ++i) {
    // Only the range differs between rounds ("bytes=0-", "bytes=1-", "bytes=2-"). It must not take
    // part in matching a pooled connection, whereas the authorization value must.
    auto r = http::request(client, url, "GET", {{"authorization", "Bearer a"}, {"range", fmt::format("bytes={}-", i)}},
                           std::nullopt, {}, {}, http::CallKind::Object, Code::TRANSFER_FAILED);
    ASSERT_TRUE(r) << r.error().text();
    // Reading the body to its end is what hands the connection back. If it were left unread, the
    // next round would have to open a new one.
    EXPECT_EQ(body_of(std::move(*r)), "ok");
  }
  EXPECT_EQ(server.accepted(), 1) << "ranges of one origin and credential share the connection";
  auto other = http::request(client, url, "GET", {{"authorization", "Bearer b"}}, std::nullopt, {}, {},
                             http::CallKind::Object, Code::TRANSFER_FAILED);
  ASSERT_TRUE(other);
  EXPECT_EQ(body_of(std::move(*other)), "ok");
  EXPECT_EQ(server.accepted(), 2) << "another credential never takes that connection";
}

TEST(Http, DiscardFreesShortBodiesAndClosesLongOnes) {
  http::Client client;
  // The declared 102400 bytes are more than discard() is willing to read just to save a
  // connection, so it closes this one and the pool stays empty.
  RawServer server(
      [](const Conn& c, int) {
        c.read_head();
        c.write("HTTP/1.1 503 x\r\ncontent-length: 102400\r\n\r\n" + std::string(102400, 'z'));
      },
      1);
  auto r = http::request(client, local_url(server.port()), "GET", {}, std::nullopt, {}, {}, http::CallKind::Object,
                         Code::TRANSFER_FAILED);
  ASSERT_TRUE(r);
  std::move(*r).discard();
  EXPECT_EQ(client.pool()->size(), 0u);
  RawServer small(
      [](const Conn& c, int) {
        c.read_head();
        c.write("HTTP/1.1 503 x\r\ncontent-length: 1000\r\n\r\n" + std::string(1000, 'z'));
        // Holds the server's end open after the answer, so that the connection is still alive when
        // the client drains the 1000 bytes and pools it.
        c.wait_closed(1s);
      },
      1);
  auto s = http::request(client, local_url(small.port()), "GET", {}, std::nullopt, {}, {}, http::CallKind::Object,
                         Code::TRANSFER_FAILED);
  ASSERT_TRUE(s);
  std::move(*s).discard();
  EXPECT_EQ(client.pool()->size(), 1u);
}

TEST(Http, CappedBodies) {
  http::Client client;
  // The cap is inclusive: a body of 10 bytes passes a cap of 10, and 11 bytes are refused instead
  // of being returned cut short.
  for (const auto& [size, ok] : {std::pair{10, true}, std::pair{11, false}}) {
    RawServer server = canned({fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", size,
                                           std::string(static_cast<std::size_t>(size), 'x'))});
    auto r = http::request(client, local_url(server.port()), "GET", {}, std::nullopt, {}, {}, http::CallKind::Hub,
                           Code::HUB_UNREACHABLE);
    auto b = std::move(*r).read_capped(10);
    EXPECT_EQ(b.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(b.error().detail, "response body passed the 10 B cap and was cut there");
    }
  }
}

// Silence: a head that never comes, a body that stops. Every kind is bounded
// by one stream's patience, whether or not the caller gave a deadline.
TEST(Http, SilenceIsRefusedAfterPatienceInEveryKind) {
  struct Case {
    http::CallKind kind;
    // Decides whether the server sends nothing at all or a complete head with part of the body.
    bool head;  // silent before the head, else in the body
    Code code;
    std::string prefix;
  };
  const Case cases[] = {
      {http::CallKind::Object, true, Code::TRANSFER_FAILED, "the object stream stopped during response head: silent "},
      {http::CallKind::Hub, true, Code::HUB_UNREACHABLE, "the peer was silent "},
      {http::CallKind::Api, true, Code::TRANSFER_FAILED, "the peer was silent "},
      {http::CallKind::Object, false, Code::TRANSFER_FAILED, "the stream stopped moving bytes: silent "},
      {http::CallKind::Hub, false, Code::HUB_UNREACHABLE, "the peer was silent "},
  };
  for (const Case& c : cases) {
    RawServer server(
        [&](const Conn& conn, int) {
          conn.read_head();
          // Three of the ten declared bytes are sent, so the client gets a valid response first
          // and then waits for seven that never arrive.
          if (!c.head) conn.write("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
          // The connection has to stay open while the client waits. An early close would be
          // reported as a short body or a missing head, not as silence.
          conn.wait_closed(5s);
        },
        1);
    http::Client client;
    // A resolution of 50 ms keeps the patience short enough for a test. No deadline is passed to
    // the request, so the refusal has to come from the patience alone.
    const ledger::Ledger l = ledger::Ledger::with_resolution(50ms);
    const auto failure = c.kind == http::CallKind::Hub ? Code::HUB_UNREACHABLE : Code::TRANSFER_FAILED;
    auto r = http::request(client, local_url(server.port()), "GET", {}, std::nullopt, {}, l, c.kind, failure);
    morvelin_core::err::Result<std::string> got =
        r ? std::move(*r).read_capped(100) : morvelin_core::err::Result<std::string>(std::unexpected(r.error()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_TRUE(got.error().detail.starts_with(c.prefix)) << got.error().detail;
    // The ledger counts a stall only when an Object body stops moving. Silence before the head,
    // and silence in Hub or Api calls, leaves the count at 0.
    EXPECT_EQ(l.stalls(), !c.head && c.kind == http::CallKind::Object ? 1u : 0u);
  }
}

// A head dripped a byte at a time is never silent, yet never ends: every
// kind refuses it once the patience from the request on has passed, with
// a deadline far off as without one.
TEST(Http, AHeadDrippedByteByByteEndsAtThePatience) {
  // There is no blank line at the end, so the head stays unfinished even if every byte is sent. It
  // has 1049 bytes, which at 10 ms each lasts over 10 seconds.
  const std::string head = "HTTP/1.1 200 OK\r\nx-slow: " + std::string(1024, 'a');
  const struct {
    http::CallKind kind;
    Code code;
    std::string prefix;
  } cases[] = {
      {http::CallKind::Object, Code::TRANSFER_FAILED, "the object stream stopped during response head: "},
      {http::CallKind::Hub, Code::HUB_UNREACHABLE, "the peer took "},
      {http::CallKind::Api, Code::TRANSFER_FAILED, "the peer took "},
  };
  for (const auto& c : cases)
    for (const bool deadline : {false, true}) {
      // Declared before the server so that it is destroyed after it: the handler holds a reference
      // and reads the flag between bytes.
      std::atomic<bool> done = false;
      RawServer server(
          [&](const Conn& conn, int) {
            conn.read_head();
            for (std::size_t i = 0; i < head.size() && !done; ++i) {
              conn.write(head.substr(i, 1));
              std::this_thread::sleep_for(10ms);
            }
          },
          1);
      http::Client client;
      const ledger::Ledger l = ledger::Ledger::with_resolution(50ms);
      // Sixty seconds is longer than the whole drip could take, so a refusal in these rounds
      // cannot come from the deadline.
      const auto d = deadline ? ledger::Deadline::after_seconds(60.0) : ledger::Deadline{};
      const auto failure = c.kind == http::CallKind::Hub ? Code::HUB_UNREACHABLE : Code::TRANSFER_FAILED;
      auto r = http::request(client, local_url(server.port()), "GET", {}, std::nullopt, d, l, c.kind, failure);
      // Set before the assertions, because a failing ASSERT leaves the test at once and the
      // handler would otherwise go on dripping.
      done = true;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_TRUE(r.error().detail.starts_with(c.prefix)) << r.error().detail;
      // The Object prefix also begins the message for a wholly silent peer, so the test looks
      // further into the detail as well.
      EXPECT_NE(r.error().detail.find("without"), std::string::npos) << r.error().detail;
    }
}

TEST(Http, AWriteToAPeerThatTakesNothingEndsAtItsBound) {
  // The peer accepts and never reads, and holds on until the client has
  // given up: a peer letting go first would end the write some other way.
  // (The client's close cannot tell it: its FIN waits behind unsent bytes.)
  std::atomic<bool> given_up = false;
  RawServer server(
      [&](const Conn&, int) {
        // The loop ends by itself after 1200 sleeps of 50 ms, about 60 seconds, in case the client
        // never gives up.
        for (int i = 0; i < 1200 && !given_up; ++i) std::this_thread::sleep_for(50ms);
      },
      1);
  http::Client client;
  // 64 MiB is meant to exceed what the socket buffers on both sides can absorb. A small body would
  // be taken by the kernel, and the write would finish although nobody reads.
  const std::vector<std::byte> big(64u << 20, std::byte{'x'});
  // The 200 ms argument is the bound on a write that makes no progress, and it appears in the
  // refusal as "bound 0.2 s".
  auto r = http::send(client, local_url(server.port()), "PUT", {}, http::BytesBody{big}, nullptr, {},
                      ledger::Ledger::with_resolution(50ms), http::CallKind::Upload, 200ms, Code::TRANSFER_FAILED);
  // Releases the server's handler before any assertion can leave the test.
  given_up = true;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("the socket moved nothing for ")) << r.error().detail;
  EXPECT_TRUE(r.error().detail.ends_with(" s of a write (bound 0.2 s)")) << r.error().detail;
}

TEST(Http, ConnectFailuresNameTheLastError) {
  // A port nobody listens on: bind one, close it.
  int port;
  {
    // The inner scope destroys the server, so the port number outlives its listener and a
    // connection attempt is refused by the system.
    RawServer gone([](const Conn&, int) {}, 0, false, 10ms);
    port = gone.port();
  }
  http::Client client;
  auto r = http::request(client, local_url(port), "GET", {}, std::nullopt, {}, {}, http::CallKind::Hub,
                         Code::HUB_UNREACHABLE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::HUB_UNREACHABLE);
  // Error 111 is ECONNREFUSED on Linux. The message names the host, the outcome over all checked
  // addresses, and the error of the last attempt.
  EXPECT_EQ(r.error().detail, "127.0.0.1: no checked address accepted a connection (Connection refused (os error 111))");
}

TEST(Http, StatedWaitsAndDates) {
  // Only the full fixed form is read: the month is case-sensitive, the zone must be GMT, seconds
  // are required and years before 1970 are refused. Day 37 of October counts on past the 31st to 6
  // November, which gives the same timestamp as the first line.
  EXPECT_EQ(http::http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http::http_date("Sun, 06 nov 1994 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(http::http_date("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
  EXPECT_EQ(http::http_date("Sun, 06 Nov 1969 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(http::http_date("Sun, 06 Nov 1994 08:49 GMT"), std::nullopt);
  EXPECT_EQ(http::http_date("Sun, 37 Oct 1994 08:49:37 GMT"), 784111777) << "days are not range-checked";
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // A date in retry-after is measured against the response's own date header, not the local clock.
  // From 08:49:37 to 08:51:07 is 90 seconds, a moment already past gives 0, and without a date
  // header there is no answer. Header names match in any letter case.
  const struct {
    http::Headers headers;
    std::optional<std::uint64_t> wait;
  } cases[] = {
      {{{"Retry-After", " 120 "}}, 120},
      {{{"retry-after", "Sun, 06 Nov 1994 08:51:07 GMT"}, {"date", date}}, 90},
      {{{"retry-after", "Sun, 06 Nov 1994 08:40:00 GMT"}, {"date", date}}, 0},
      {{{"retry-after", "Sun, 06 Nov 1994 08:51:07 GMT"}}, std::nullopt},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::stated_wait(c.headers), c.wait);
}

TEST(Http, KeepAliveProbesFollowTheResolution) {
  // The first two values are whole numbers that grow with the resolution and do not fall below 1,
  // even at 1 ms. The third stays at 6.
  EXPECT_EQ(http::detail::keepalive(300ms), (std::array<std::uint64_t, 3>{2, 1, 6}));
  EXPECT_EQ(http::detail::keepalive(5s), (std::array<std::uint64_t, 3>{30, 5, 6}));
  EXPECT_EQ(http::detail::keepalive(1ms), (std::array<std::uint64_t, 3>{1, 1, 6}));
}

}  // namespace
