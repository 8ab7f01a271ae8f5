// The URL policy: every URL the system connects to (a hub endpoint, a
// presigned object URL, a redirect target, a provider page, an upload grant)
// is admitted here first. It parses the URL with a small grammar, allows
// only http and https, only hosts the deployment declared, resolves the host
// itself and refuses every answer that is not a public address unless the
// deployment declared itself local. Its output, a CheckedUrl, carries the
// exact socket addresses that were checked, and the exchange connects only
// to those, so no second lookup happens between check and connect.
//
// A SourcePolicy is read-only once built; clones share its resolution
// cache, whose lock is never held across a lookup, so `check` may run on any
// number of threads at once.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::transport::policy {

// An IPv4 or IPv6 address (IPv6 flow information and scope are always 0).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first 4

  // Dotted IPv4 or IPv6 text without brackets; nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted IPv4, or IPv6 in its standard compressed form.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // Fills `out`; returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  // Nothing for a family other than IPv4 and IPv6.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr);
  bool operator==(const SocketAddress&) const = default;
};

// A failed name lookup: the resolver's text, and the errno when the
// failure was a system error (0 otherwise).
struct ResolveError {
  std::string text;
  int os_code = 0;
};

using Addresses = std::vector<SocketAddress>;
using Resolver = std::function<std::expected<Addresses, ResolveError>(std::string_view host, std::uint16_t port)>;

// The system resolver for (host, port), every answer in resolver order; an
// IP literal yields exactly itself without any lookup.
std::expected<Addresses, ResolveError> resolve(std::string_view host, std::uint16_t port);

// A URL taken apart by the grammar, no lookup made.
struct SplitUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // trailing dots removed, ASCII lower case, no brackets
  std::optional<std::uint16_t> port;
  std::string path;    // the request target, always starting with "/"
};

// The grammar alone. SOURCE_NOT_ALLOWED for text that is empty, over
// 16 KiB or not ASCII, carries a fragment, is not absolute, has another
// scheme, an empty authority or userinfo, a malformed IPv6 authority, a
// port that is not a 16-bit number, no host, or a blank or control byte in
// its host or request target (which would change the request's shape).
err::Result<SplitUrl> split_url(std::string_view url);

// A URL the policy admitted, with every address its host resolved to.
struct CheckedUrl {
  std::string host;
  std::string path;
  std::vector<SocketAddress> addrs;  // non-empty, resolver order, all checked
  std::uint16_t port = 0;
  bool tls = false;

  // scheme://host:port/path, the port always written, an IPv6 host in
  // brackets: the form messages show.
  std::string url() const;
};

// Why `ip` is not a public address ("private", "loopback", "link-local",
// "multicast", "unspecified", "reserved", joined by ", "); empty when it is
// public. IPv4-mapped and NAT64 forms are judged as their IPv4 address.
std::string blocked(const IpAddress& ip);

struct SourcePolicy {
  // Host names or IP texts (exact match), or ".d" for proper subdomains of d.
  std::vector<std::string> allowed_hosts;
  // The resolution cache, shared by clones; give a fresh map for fresh answers.
  struct Cache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::uint16_t>, Addresses> entries;  // guarded by mutex
  };
  std::shared_ptr<Cache> resolved = std::make_shared<Cache>();
  // The most redirect hops a follower working under this policy may take.
  std::uint32_t max_hops = 0;
  // A declared-local deployment: plaintext http and non-public answers pass.
  bool allow_local = false;
  // Hosts (exact, normalised as the grammar does) that are local by what
  // they resolve to: plaintext http and their answers pass only when every
  // address the check is about to hand the connection is a loopback
  // address. A loopback hub's own host, without widening any other.
  std::vector<std::string> local_hosts;
  // The name lookup; the system resolver unless a test supplies another.
  Resolver resolver;

  // Grammar, scheme, allow-list, resolution and address check, in that
  // order (a local host's scheme after its resolution). SOURCE_NOT_ALLOWED
  // for the grammar, scheme, list and address;
  // HUB_UNREACHABLE for a failed or empty lookup (FD_HEADROOM when the
  // process or system ran out of descriptors).
  err::Result<CheckedUrl> check(std::string_view url) const;
  // The allow-list test alone.
  bool allows_host(std::string_view host) const;
};

// Whether every address the URL's host resolves to (directly, no cache) is
// a loopback address; false when the URL does not parse or resolve.
bool is_loopback_origin(std::string_view url, const Resolver& resolver = {});
// The normalised host of a base URL, or the grammar's refusal.
err::Result<std::string> base_host(std::string_view url);

}  // namespace morvelin_core::transport::policy
