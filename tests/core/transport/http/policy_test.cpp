/*
 * Checks the rules that decide which source URLs the transport may connect to: how a URL is split,
 * which addresses count as non-public, which hosts are allowed, and how SourcePolicy::check
 * combines these with name resolution. The policy tests inject FakeNames as the resolver, so
 * outcomes do not depend on real DNS and lookups can be counted. The answers must be filled in
 * before resolver() is called, because it takes a copy. Refusal messages are compared in full, so
 * changing their wording means changing these tables.
 */
#include "core/transport/http/policy.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using morvelin_core::err::Code;
namespace policy = morvelin_core::transport::policy;
using policy::SourcePolicy;

TEST(Policy, UrlGrammar) {
  struct Case {
    std::string url;
    std::string host;  // empty: refused
    // Empty when the URL states no port. The splitter does not fill in a default; check() does
    // that later, giving 443 for https.
    std::optional<std::uint16_t> port;
    // Holds the expected path when host is set, and the refusal message when host is empty.
    std::string path_or_refusal;
  };
  const Case cases[] = {
      {"https://Hub.Example.COM./v1?x=1", "hub.example.com", std::nullopt, "/v1?x=1"},
      {"HTTPS://h", "h", std::nullopt, "/"},
      {"https://h?q=1", "h", std::nullopt, "/?q=1"},
      {"http://h:+8080/a", "h", 8080, "/a"},
      {"http://h:0/", "h", 0, "/"},
      {"https://[::1]:8443/x", "::1", 8443, "/x"},
      {"https://[2001:db8::1]/", "2001:db8::1", std::nullopt, "/"},
      {"", "", {}, "source URL is empty, over 16 KiB, or not ASCII"},
      {"https://h/\xc3\xa9", "", {}, "source URL is empty, over 16 KiB, or not ASCII"},
      {"ftp://h#x", "", {}, "source URL carries a fragment, which is not sent to a server"},
      {"h/path", "", {}, "source URL is not absolute"},
      {"FTP://h", "", {}, "ftp: not an allowed transport scheme (http/https only)"},
      {"://h", "", {}, ": not an allowed transport scheme (http/https only)"},
      {"https:///x", "", {}, "source URL authority is empty or carries userinfo; credentials belong in no host"},
      {"https://u@h/", "", {}, "source URL authority is empty or carries userinfo; credentials belong in no host"},
      {"https://[::1/", "", {}, "source URL IPv6 authority is unterminated"},
      {"https://[::1]x/", "", {}, "source URL authority is malformed after the IPv6 bracket"},
      {"https://[]/", "", {}, "source URL has no host"},
      {"https://.../", "", {}, "source URL has no host"},
      {"https://h:/", "", {}, "source URL port \"\" is not a 16-bit number"},
      {"https://h:65536/", "", {}, "source URL port \"65536\" is not a 16-bit number"},
      {"https://h:-1/", "", {}, "source URL port \"-1\" is not a 16-bit number"},
      // A request target or host that would add lines to the request.
      {"https://h/a b", "", {}, "source URL holds a blank or control byte in its host or request target, which would "
                                "change the request's shape"},
      {"https://h/a\r\nx-evil: 1", "", {}, "source URL holds a blank or control byte in its host or request target, "
                                            "which would change the request's shape"},
      {"https://h/a\x7f", "", {}, "source URL holds a blank or control byte in its host or request target, which would "
                                  "change the request's shape"},
      {"https://h\tx/", "", {}, "source URL holds a blank or control byte in its host or request target, which would "
                                "change the request's shape"},
  };
  for (const Case& c : cases) {
    auto s = policy::split_url(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().code, Code::SOURCE_NOT_ALLOWED);
      EXPECT_EQ(s.error().detail, c.path_or_refusal) << c.url;
    } else {
      ASSERT_TRUE(s) << c.url << ": " << s.error().text();
      EXPECT_EQ(s->host, c.host);
      EXPECT_EQ(s->port, c.port) << c.url;
      EXPECT_EQ(s->path, c.path_or_refusal);
    }
  }
  const std::string prefix = "https://h/";
  // The limit of 16 KiB counts the whole URL and is inclusive. The prefix takes 10 bytes, so 16374
  // letters reach exactly 16384 and pass, and one more is refused.
  EXPECT_TRUE(policy::split_url(prefix + std::string(16384 - prefix.size(), 'a')));
  EXPECT_FALSE(policy::split_url(prefix + std::string(16385 - prefix.size(), 'a')));
}

TEST(Policy, BlockedReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"8.8.8.8", ""},
      {"0.0.0.0", "private, unspecified"},
      {"0.1.2.3", "private"},
      {"10.1.1.1", "private"},
      {"100.64.0.1", "private"},
      {"100.128.0.1", ""},
      {"127.0.0.1", "loopback"},
      {"169.254.169.254", "link-local"},
      {"172.16.0.1", "private"},
      {"172.32.0.1", ""},
      {"192.0.0.8", "private"},
      {"192.0.2.1", "private"},
      {"192.168.1.1", "private"},
      {"198.19.255.255", "private"},
      {"198.51.100.1", "private"},
      {"203.0.113.9", "private"},
      {"224.0.0.1", "multicast"},
      {"255.255.255.255", "reserved"},
      {"240.0.0.1", "reserved"},
      {"::ffff:10.0.0.1", "private"},
      {"::ffff:8.8.8.8", ""},
      {"64:ff9b::7f00:1", "loopback"},
      {"64:ff9b::808:808", ""},
      {"fd00::1", "private"},
      {"::1", "loopback"},
      {"fe80::1", "link-local"},
      {"ff02::1", "multicast"},
      {"::", "unspecified"},
      {"::2", "reserved"},
      {"4000::1", "reserved"},
      {"fec0::1", "reserved"},
      {"2001:db8::1", ""},
      {"2606:4700::1111", ""},
  };
  for (const auto& [text, reasons] : cases) {
    auto ip = policy::IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(policy::blocked(*ip), reasons) << text;
  }
}

TEST(Policy, AllowList) {
  SourcePolicy p;
  EXPECT_FALSE(p.allows_host("a.example")) << "an empty list allows nothing";
  // A leading dot admits subdomains at any depth but not the bare domain, so "example.org" itself
  // stays out, and so does "xexample.org", which merely ends alike. An entry without the dot
  // matches that host exactly, ignoring case and a trailing dot. The empty entry matches nothing,
  // not even an empty host.
  p.allowed_hosts = {".example.org", "Hub.Example.", "", "10.0.0.1"};
  const std::pair<const char*, bool> cases[] = {
      {"a.example.org", true}, {"b.a.example.org", true}, {"example.org", false}, {"xexample.org", false},
      {"hub.example", true},   {"HUB.EXAMPLE.", true},    {"sub.hub.example", false}, {"10.0.0.1", true},
      {"", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(p.allows_host(host), allowed) << host;
}

// A resolver seam with fixed answers, counting its lookups.
struct FakeNames {
  std::map<std::string, std::vector<std::string>> answers;
  // Error number reported for names that are not in answers. It lets a test imitate a lookup that
  // failed for a local reason.
  int errno_for_missing = 0;
  // Shared by pointer because the resolver works on a copy of this object. A plain int would be
  // counted in the copy, and the test would always read 0.
  std::shared_ptr<int> lookups = std::make_shared<int>(0);
  policy::Resolver resolver() const {
    // Capturing *this by value lets the resolver outlive the FakeNames object. It also freezes the
    // answers, so later changes to them do not reach a resolver already made.
    return [*this](std::string_view host, std::uint16_t port) -> std::expected<policy::Addresses, policy::ResolveError> {
      ++*lookups;
      // A name missing from the map is a failed lookup, while a name with an empty list is a
      // successful lookup without addresses. The policy reports the two differently.
      auto it = answers.find(std::string(host));
      if (it == answers.end())
        return std::unexpected(policy::ResolveError{"Name or service not known", errno_for_missing});
      policy::Addresses out;
      // Each answer must be a valid address literal, since the parse result is dereferenced
      // without a check. The requested port is attached to every address.
      for (const auto& a : it->second) out.push_back({*policy::IpAddress::parse(a), port});
      return out;
    };
  }
};

TEST(Policy, CheckResolvesEveryAnswerThroughTheCache) {
  FakeNames names;
  names.answers = {{"hub.example", {"93.184.216.34", "2606:2800::1"}},
                   {"mixed.example", {"93.184.216.34", "169.254.169.254"}},
                   {"empty.example", {}},
                   {"inner.example", {"10.1.2.3"}}};
  SourcePolicy p;
  p.allowed_hosts = {"hub.example", "mixed.example", "empty.example", "inner.example", "gone.example"};
  p.resolver = names.resolver();

  auto ok = p.check("https://HUB.example./v1/x?y");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->host, "hub.example");
  EXPECT_EQ(ok->port, 443);
  EXPECT_TRUE(ok->tls);
  EXPECT_EQ(ok->path, "/v1/x?y");
  ASSERT_EQ(ok->addrs.size(), 2u);
  EXPECT_EQ(ok->addrs[1].ip.text(), "2606:2800::1");
  EXPECT_EQ(ok->url(), "https://hub.example:443/v1/x?y");
  // A different path on the same host and port must be served from the cache, so the counter stays
  // at 1.
  ASSERT_TRUE(p.check("https://hub.example/other"));
  EXPECT_EQ(*names.lookups, 1) << "one lookup per (host, port)";
  // Copying a policy copies its handle on the cache and not the cache itself, so a lookup made
  // through one copy spares the others.
  SourcePolicy clone = p;
  ASSERT_TRUE(clone.check("https://hub.example/"));
  EXPECT_EQ(*names.lookups, 1) << "clones share the cache";

  // The rows differ in code as well as text: a URL the policy forbids gives SOURCE_NOT_ALLOWED,
  // while a name that yields no usable answer gives HUB_UNREACHABLE. "mixed.example" is refused
  // although its first address is public, since one bad answer condemns the name. "hub.example"
  // passed over https above and fails here only because of plain http.
  const struct {
    const char* url;
    Code code;
    std::string detail;
  } refused[] = {
      {"https://mixed.example/", Code::SOURCE_NOT_ALLOWED,
       "mixed.example resolves to 169.254.169.254, which is link-local and not a public address. EVERY answer is "
       "checked, not the first: a name with one public answer and one 169.254.169.254 is the metadata-service bypass "
       "with an extra step"},
      {"http://hub.example/", Code::SOURCE_NOT_ALLOWED,
       "hub.example: plaintext http to a host outside a declared-local deployment \u2014 artifact bytes travel over "
       "https"},
      {"https://evil.example/", Code::SOURCE_NOT_ALLOWED,
       "\"evil.example\" is not in this deployment's declared allowed-hosts ([\"hub.example\", \"mixed.example\", "
       "\"empty.example\", \"inner.example\", \"gone.example\"]). The allowlist is a deployment-wide declaration; "
       "nothing widens it at request time"},
      {"https://empty.example/", Code::HUB_UNREACHABLE, "empty.example resolved to nothing"},
      {"https://gone.example/", Code::HUB_UNREACHABLE,
       "gone.example: name resolution failed (Name or service not known); an address this module cannot check is not "
       "an address it will connect to"},
      {"https://inner.example/", Code::SOURCE_NOT_ALLOWED,
       "inner.example resolves to 10.1.2.3, which is private and not a public address. EVERY answer is checked, not "
       "the first: a name with one public answer and one 169.254.169.254 is the metadata-service bypass with an extra "
       "step"},
  };
  for (const auto& c : refused) {
    auto r = p.check(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().code, c.code) << c.url;
    EXPECT_EQ(r.error().detail, c.detail);
  }
  // The loop has already looked up "empty.example" once. Had that empty result been cached, the
  // next check would leave the counter where it is.
  const int before = *names.lookups;
  EXPECT_FALSE(p.check("https://empty.example/"));
  EXPECT_EQ(*names.lookups, before + 1) << "empty answers are never cached";

  SourcePolicy local = p;
  local.allow_local = true;
  auto inner = local.check("http://inner.example:8080/");
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->port, 8080);
  EXPECT_FALSE(inner->tls);
}

TEST(Policy, DescriptorExhaustionDuringResolutionIsHeadroom) {
  FakeNames names;
  // EMFILE means the process has run out of file descriptors. It has to be set before resolver()
  // copies the object, and it must surface as FD_HEADROOM, not as an unreachable hub, because the
  // shortage is on this side.
  names.errno_for_missing = EMFILE;
  SourcePolicy p;
  p.allowed_hosts = {"x.example"};
  p.resolver = names.resolver();
  auto r = p.check("https://x.example/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::FD_HEADROOM);
}

TEST(Policy, LiteralsResolveToThemselvesAndLoopbackOrigins) {
  // An address literal comes back as itself with the given port attached. It is written without
  // brackets here, unlike in a URL.
  auto a = policy::resolve("::1", 9);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].ip.text(), "::1");
  EXPECT_EQ((*a)[0].port, 9);
  EXPECT_TRUE(policy::is_loopback_origin("http://127.0.0.1:8080"));
  EXPECT_TRUE(policy::is_loopback_origin("https://[::1]/"));
  EXPECT_FALSE(policy::is_loopback_origin("https://8.8.8.8/"));
  // Text that cannot be split as a URL counts as not loopback and raises no error.
  EXPECT_FALSE(policy::is_loopback_origin("not a url"));
  FakeNames names;
  names.answers = {{"both.example", {"127.0.0.1", "8.8.8.8"}}};
  EXPECT_FALSE(policy::is_loopback_origin("https://both.example", names.resolver()));
  EXPECT_EQ(*policy::base_host("https://Hub.Example.:8443/api/"), "hub.example");
  // The host is stored bare, so url() has to add the brackets again. It also derives the scheme
  // from the last field, where false gives http.
  const policy::CheckedUrl v6{"::1", "/p", {}, 8080, false};
  EXPECT_EQ(v6.url(), "http://[::1]:8080/p");
}

}  // namespace

namespace {

TEST(Policy, ALocalHostIsLocalOnlyWhileEveryAnswerIsLoopback) {
  FakeNames names;
  names.answers = {{"hub.local", {"127.0.0.1", "::1"}},
                   {"half.local", {"127.0.0.1", "10.0.0.7"}},
                   {"inner.local", {"10.0.0.7"}},
                   {"other.local", {"127.0.0.1"}}};
  SourcePolicy p;
  p.allowed_hosts = {"hub.local", "half.local", "inner.local", "other.local"};
  p.local_hosts = {"hub.local", "half.local", "inner.local"};
  p.resolver = names.resolver();
  const struct {
    const char* url;
    bool passes;
  } cases[] = {
      {"http://hub.local:8080/v1", true},    {"https://hub.local/v1", true},
      {"http://half.local/x", false},        {"https://half.local/x", false},
      {"http://inner.local/x", false},       {"https://inner.local/x", false},
      {"http://other.local/x", false},       {"https://other.local/x", false},
  };
  for (const auto& c : cases) {
    auto checked = p.check(c.url);
    EXPECT_EQ(checked.has_value(), c.passes) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().code, Code::SOURCE_NOT_ALLOWED) << c.url;
    }
  }
}

}  // namespace
