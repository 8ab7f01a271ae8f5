/*
 * Turns a URL string into a list of socket addresses a connection may use, or a refusal. split_url
 * does the text work alone, and SourcePolicy::check builds on it: the allow-list test, then the
 * lookup, then a verdict on each resolved address from blocked. Addresses travel as raw
 * network-order bytes, so literals, resolver answers and the range tables are all compared in one
 * form. The state shared between calls is the policy's cache, filled by check under its mutex.
 * is_loopback_origin and base_host reuse the same grammar but consult neither the allow-list nor
 * the cache.
 */
#include "core/transport/http/policy.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/os/descriptors.hpp"
#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::policy {

namespace {

constexpr std::size_t kUrlCap = 16384;

// Host comparisons depend on both sides having passed through here: "Example.COM." and
// "example.com" become the same text. A host made only of dots becomes empty, which callers must
// handle.
std::string normal_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::lower(host);
}

// A blank or control byte would split the request line or a header line.
bool shapes_request(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

// Accepts decimal digits with one optional leading '+', so "+80" gives 80, while "" and "+" are
// refused for having no digit. Leading zeros do not change the value.
err::Result<std::uint16_t> port_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::uint32_t v = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v from wrapping on long input: v is at most 65535 before a
    // step, so it never exceeds 655359. "65536" stops at its last digit.
    if (v > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok)
    return err::refusef(err::Code::SOURCE_NOT_ALLOWED, "source URL port {} is not a 16-bit number", err::quote(text));
  return static_cast<std::uint16_t>(v);
}

bool in_v4(const std::array<std::uint8_t, 16>& b, std::uint32_t net, int prefix) {
  const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// An empty result means no range matched. The ranges do not overlap, so stopping at the first
// match loses nothing.
std::string blocked_v4(const std::array<std::uint8_t, 16>& b) {
  struct Range {
    std::uint32_t net;
    int prefix;
    const char* reason;
  };
  static constexpr Range kRanges[] = {
      {v4(0, 0, 0, 0), 8, "private"},        {v4(10, 0, 0, 0), 8, "private"},
      {v4(100, 64, 0, 0), 10, "private"},    {v4(127, 0, 0, 0), 8, "loopback"},
      {v4(169, 254, 0, 0), 16, "link-local"}, {v4(172, 16, 0, 0), 12, "private"},
      {v4(192, 0, 0, 0), 24, "private"},     {v4(192, 0, 2, 0), 24, "private"},
      {v4(192, 168, 0, 0), 16, "private"},   {v4(198, 18, 0, 0), 15, "private"},
      {v4(198, 51, 100, 0), 24, "private"},  {v4(203, 0, 113, 0), 24, "private"},
      {v4(224, 0, 0, 0), 4, "multicast"},    {v4(240, 0, 0, 0), 4, "reserved"},
  };
  std::string out;
  for (const Range& r : kRanges)
    if (in_v4(b, r.net, r.prefix)) {
      out = r.reason;
      break;
    }
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) out += ", unspecified";
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Bounds the copy below; no valid address text is longer than this.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string t(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, t.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, t.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing first leaves the IPv6 flow information and scope at 0, along with the padding of the
  // IPv4 form.
  std::memset(&out, 0, sizeof out);
  if (ip.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::memcpy(&s->sin6_addr, ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  std::memcpy(&s->sin_addr, ip.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

// `addr` must point to a full structure of the family it names, since that many bytes are read.
// Copying into a local avoids relying on the alignment of the caller's buffer.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr) {
  SocketAddress out;
  if (addr->sa_family == AF_INET) {
    sockaddr_in s;
    std::memcpy(&s, addr, sizeof s);
    std::memcpy(out.ip.bytes.data(), &s.sin_addr, 4);
    out.port = ntohs(s.sin_port);
    return out;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 s;
    std::memcpy(&s, addr, sizeof s);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &s.sin6_addr, 16);
    out.port = ntohs(s.sin6_port);
    return out;
  }
  return std::nullopt;
}

std::expected<Addresses, ResolveError> resolve(std::string_view host, std::uint16_t port) {
  if (auto ip = IpAddress::parse(host)) return Addresses{SocketAddress{*ip, port}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, giving duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      // EAI_SYSTEM means the real cause is in errno, which is saved before any other call can
      // overwrite it. check later uses this number to pick its error code.
      const int e = errno;
      return std::unexpected(ResolveError{err::IoError::os(e).text(), e});
    }
    return std::unexpected(ResolveError{::gai_strerror(rc), 0});
  }
  Addresses out;
  // Entries of other families are skipped, so a successful lookup can still return an empty list;
  // callers test for that.
  for (addrinfo* a = res; a; a = a->ai_next)
    if (auto sa = SocketAddress::from_sockaddr(a->ai_addr)) {
      sa->port = port;
      out.push_back(*sa);
    }
  ::freeaddrinfo(res);
  return out;
}

// Works from the outside in: whole-text checks, scheme, then the split into authority and request
// target, then host and port. An absent port stays empty so that the caller can choose the
// default.
err::Result<SplitUrl> split_url(std::string_view url) {
  bool ascii = true;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the test.
  for (unsigned char c : url) ascii = ascii && c < 0x80;
  if (url.empty() || url.size() > kUrlCap || !ascii)
    return err::refuse(err::Code::SOURCE_NOT_ALLOWED, "source URL is empty, over 16 KiB, or not ASCII");
  if (url.find('#') != std::string_view::npos)
    return err::refuse(err::Code::SOURCE_NOT_ALLOWED, "source URL carries a fragment, which is not sent to a server");
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return err::refuse(err::Code::SOURCE_NOT_ALLOWED, "source URL is not absolute");
  SplitUrl out;
  out.scheme = text::lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https")
    return err::refusef(err::Code::SOURCE_NOT_ALLOWED, "{}: not an allowed transport scheme (http/https only)",
                        out.scheme);
  const std::string_view after = url.substr(sep + 3);
  const std::size_t end = after.find_first_of("/?");
  const std::string_view authority = after.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  if (rest.empty() || rest[0] == '?') out.path.push_back('/');
  out.path.append(rest);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return err::refuse(err::Code::SOURCE_NOT_ALLOWED,
                       "source URL authority is empty or carries userinfo; credentials belong in no host");
  std::string_view host;
  // Brackets must be handled before looking for a port, because an IPv6 address contains colons
  // itself. "[::1]:8080" gives host "::1" and tail ":8080".
  if (authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return err::refuse(err::Code::SOURCE_NOT_ALLOWED, "source URL IPv6 authority is unterminated");
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':')
        return err::refuse(err::Code::SOURCE_NOT_ALLOWED, "source URL authority is malformed after the IPv6 bracket");
      out.port = MV_TRY(port_number(tail.substr(1)));
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    // With no colon, npos as the length takes the whole authority.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) out.port = MV_TRY(port_number(authority.substr(colon + 1)));
  }
  out.host = normal_host(host);
  // Checked after normalising, so that a host such as "." is refused too.
  if (out.host.empty()) return err::refuse(err::Code::SOURCE_NOT_ALLOWED, "source URL has no host");
  // What comes from outside (presigned URLs, redirect targets) is written
  // into the request line and the host line as it is; a blank or control
  // byte there would let it add lines or split the request.
  if (shapes_request(out.host) || shapes_request(out.path))
    return err::refuse(err::Code::SOURCE_NOT_ALLOWED,
                       "source URL holds a blank or control byte in its host or request target, which would change "
                       "the request's shape");
  return out;
}

std::string CheckedUrl::url() const {
  const bool bracket = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}{}", tls ? "https" : "http", bracket ? "[" : "", host, bracket ? "]" : "", port,
                     path);
}

std::string blocked(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return blocked_v4(b);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kMapped, 12) == 0 || std::memcmp(b.data(), kNat64, 12) == 0) {
    std::array<std::uint8_t, 16> inner{};
    std::memcpy(inner.data(), b.data() + 12, 4);
    return blocked_v4(inner);
  }
  bool zero_head = true;
  // Covers the first 15 bytes only, so the last one tells ::1 from ::.
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if ((b[0] & 0xfe) == 0xfc) return "private";
  if (zero_head && b[15] == 1) return "loopback";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";
  if (b[0] == 0xff) return "multicast";
  if (zero_head && b[15] == 0) return "unspecified";
  // Only 2000::/3 counts as public. This must come after the named cases, which also lie outside
  // it: moved earlier, it would report ::1 as "reserved", and the callers that search for
  // "loopback" would miss it.
  if ((b[0] & 0xe0) != 0x20) return "reserved";
  return "";
}

bool SourcePolicy::allows_host(std::string_view host) const {
  const std::string h = normal_host(host);
  for (const std::string& raw : allowed_hosts) {
    const std::string entry = normal_host(raw);
    // A blank entry, or one of only dots, matches nothing.
    if (entry.empty()) continue;
    if (entry[0] == '.') {
      const std::string_view d = std::string_view(entry).substr(1);
      // For ".example.com", "a.example.com" matches. "example.com" is too short, and
      // "badexample.com" fails because the character before the suffix is not a dot.
      if (h.size() > d.size() + 1 && h.ends_with(d) && h[h.size() - d.size() - 1] == '.') return true;
    } else if (h == entry) {
      return true;
    }
  }
  return false;
}

err::Result<CheckedUrl> SourcePolicy::check(std::string_view url) const {
  SplitUrl s = MV_TRY(split_url(url));
  const bool tls = s.scheme == "https";
  const auto plaintext = [&s] {
    return err::refusef(err::Code::SOURCE_NOT_ALLOWED,
                        "{}: plaintext http to a host outside a declared-local deployment \u2014 artifact bytes travel "
                        "over https",
                        s.host);
  };
  // Entries are compared as stored, unlike allowed_hosts, so they must already be lower case and
  // without trailing dots.
  const bool maybe_local =
      std::find(local_hosts.begin(), local_hosts.end(), s.host) != local_hosts.end();
  // Refuses before any lookup when no answer could make plaintext acceptable. A host in
  // local_hosts has to wait for its addresses and is tested again below.
  if (!tls && !allow_local && !maybe_local) return plaintext();
  if (!allows_host(s.host))
    return err::refusef(err::Code::SOURCE_NOT_ALLOWED,
                        "{} is not in this deployment's declared allowed-hosts ({}). The allowlist is a "
                        "deployment-wide declaration; nothing widens it at request time",
                        err::quote(s.host), err::debug_list(allowed_hosts));
  const std::uint16_t port = s.port.value_or(tls ? 443 : 80);
  // The port is part of the key because the cached socket addresses carry it.
  const auto key = std::make_pair(s.host, port);
  std::optional<Addresses> addrs;
  {
    std::lock_guard lock(resolved->mutex);
    // The list is copied out, so the lock can be released before the lookup and the address
    // checks.
    if (auto it = resolved->entries.find(key); it != resolved->entries.end()) addrs = it->second;
  }
  if (!addrs) {
    auto answer = resolver ? resolver(s.host, port) : resolve(s.host, port);
    if (!answer) {
      const err::Code code = descriptors::exhausted(err::IoError::os(answer.error().os_code))
                                 ? err::Code::FD_HEADROOM
                                 : err::Code::HUB_UNREACHABLE;
      return err::refusef(code,
                          "{}: name resolution failed ({}); an address this module cannot check is not an address it "
                          "will connect to",
                          s.host, answer.error().text);
    }
    if (answer->empty()) return err::refusef(err::Code::HUB_UNREACHABLE, "{} resolved to nothing", s.host);
    addrs = std::move(*answer);
    // Two threads that miss together may both look up; the later one replaces the entry, and each
    // judges its own answer. Failed and empty lookups are not stored, so the next call tries
    // again.
    std::lock_guard lock(resolved->mutex);
    resolved->entries[key] = *addrs;
  }
  // Judged on the very addresses the connection will use, so a name that
  // answers loopback once and something else later gains nothing.
  const bool local_here =
      maybe_local && std::all_of(addrs->begin(), addrs->end(),
                                 [](const SocketAddress& a) { return blocked(a.ip).find("loopback") != std::string::npos; });
  if (!tls && !allow_local && !local_here) return plaintext();
  // Runs for cached answers as well, since the cache holds addresses and not verdicts.
  if (!allow_local && !local_here)
    for (const SocketAddress& a : *addrs) {
      const std::string reasons = blocked(a.ip);
      if (!reasons.empty())
        return err::refusef(err::Code::SOURCE_NOT_ALLOWED,
                            "{} resolves to {}, which is {} and not a public address. EVERY answer is checked, not "
                            "the first: a name with one public answer and one 169.254.169.254 is the "
                            "metadata-service bypass with an extra step",
                            s.host, a.ip.text(), reasons);
    }
  return CheckedUrl{std::move(s.host), std::move(s.path), std::move(*addrs), port, tls};
}

bool is_loopback_origin(std::string_view url, const Resolver& resolver) {
  auto s = split_url(url);
  if (!s) return false;
  const std::uint16_t port = s->port.value_or(443);
  auto answer = resolver ? resolver(s->host, port) : resolve(s->host, port);
  // An empty answer must fail here, because the loop below would otherwise accept it without
  // testing anything.
  if (!answer || answer->empty()) return false;
  for (const SocketAddress& a : *answer)
    if (blocked(a.ip).find("loopback") == std::string::npos) return false;
  return true;
}

err::Result<std::string> base_host(std::string_view url) {
  SplitUrl s = MV_TRY(split_url(url));
  return s.host;
}

}  // namespace morvelin_core::transport::policy
