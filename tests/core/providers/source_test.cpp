/*
 * Checks the text rules the providers rest on, without starting a server. A source text is parsed
 * to a canonical form, the parsed source then picks which hosts an Endpoints policy admits, and
 * separate helpers judge member paths, digests and suffixes. The tables place accepted values
 * beside refused neighbours, so a limit that moves by one shows up. The expected messages are
 * compared too, which fixes which rule answers when several could.
 */
#include "core/providers/source.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/providers/member.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace providers = morvelin_core::providers;
using morvelin_core::err::Code;

// A revision is 40 hex digits in lower case; the table below refuses one with a capital A and one
// with 41 digits.
const std::string kRev(40, 'a');
const char* const kShape = "civitai source is civitai://<model-version-id>";
const char* const kInvalid = "civitai model version id is invalid";
const char* const kGrammar = "hf source names or revision are outside the grammar";
const char* const kForeign = "a foreign source is hf://\u2026 or civitai://\u2026";

TEST(SourceUri, ParsesToCanonicalTextOrRefusesWithItsMessage) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused with `message`
    std::string message;
  };
  // The organisation may have 128 characters but not 129, and may not start with '-', '.' or '_'.
  // Schemes match in lower case only. A Civitai id must fit in 64 bits: 18446744073709551615
  // passes, and one more gets the shape message, as do letters, spaces and minus signs. Zero and
  // leading zeros do read as numbers and get the invalid-id message.
  const Case cases[] = {
      {"hf://org/repo@" + kRev, "hf://org/repo@" + kRev, ""},
      {"hf://O-1/r.e_p@" + kRev, "hf://O-1/r.e_p@" + kRev, ""},
      {"hf://" + std::string(128, 'o') + "/r@" + kRev, "hf://" + std::string(128, 'o') + "/r@" + kRev, ""},
      {"hf://" + std::string(129, 'o') + "/r@" + kRev, "", kGrammar},
      {"hf://org/repo@" + std::string(39, 'a') + "A", "", kGrammar},
      {"hf://org/repo@" + kRev + "0", "", kGrammar},
      {"hf://-org/repo@" + kRev, "", kGrammar},
      {"hf://.org/repo@" + kRev, "", kGrammar},
      {"hf://_org/repo@" + kRev, "", kGrammar},
      {"hf://org/re/po@" + kRev, "", kGrammar},
      {"hf://org/repo@" + kRev + "@x", "", kGrammar},
      {"hf://org/repo", "", "hf source must pin a 40-hex revision with @"},
      {"hf://org", "", "hf source is hf://<org>/<repo>@<40-hex revision>"},
      {"HF://org/repo@" + kRev, "", kForeign},
      {"Civitai://7", "", kForeign},
      {"hf:/", "", kForeign},
      {" civitai://7", "", kForeign},
      {"civitai://123", "civitai://123", ""},
      {"civitai://+7", "civitai://7", ""},
      {"civitai://18446744073709551615", "civitai://18446744073709551615", ""},
      {"civitai://18446744073709551616", "", kShape},
      {"civitai://", "", kShape},
      {"civitai://+", "", kShape},
      {"civitai://-", "", kShape},
      {"civitai://-5", "", kShape},
      {"civitai://12a", "", kShape},
      {"civitai://++5", "", kShape},
      {"civitai://7 ", "", kShape},
      {"civitai://0", "", kInvalid},
      {"civitai://0123", "", kInvalid},
      // The sign does not make a leading zero acceptable.
      {"civitai://+07", "", kInvalid},
      {"civitai://+0", "", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = providers::SourceUri::parse(c.text);
    // An empty canonical text marks a refusal; all refusals share one code, so only the message
    // tells them apart.
    if (c.canonical.empty()) {
      mvtest::expect_refusal(parsed, Code::SOURCE_NOT_ALLOWED, c.message);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->text(), c.canonical);
      EXPECT_EQ(providers::SourceUri::parse(parsed->text()), *parsed);
    }
  }
  // Counts bytes, not characters: each ellipsis takes 3 in UTF-8, so the sum is 20 + 5 + 3 + 4 +
  // 10 + 3 = 45.
  EXPECT_EQ(std::string_view(kForeign).size(), 45u);
}

TEST(Endpoints, PolicyAdmitsTheProviderHostsAndTheConfiguredBase) {
  const auto hf = *providers::SourceUri::parse("hf://org/repo@" + kRev);
  const auto civitai = *providers::SourceUri::parse("civitai://9");
  const providers::Endpoints defaults;
  const auto p = defaults.policy(hf);
  // An entry with a leading dot stands for subdomains. It admits cdn.huggingface.co but not
  // evilhuggingface.co, which has no dot before the name.
  EXPECT_EQ(p.allowed_hosts, (std::vector<std::string>{"huggingface.co", ".huggingface.co", "hf.co", ".hf.co"}));
  EXPECT_EQ(p.max_hops, 5u);
  EXPECT_FALSE(p.allow_local);
  for (const char* host : {"huggingface.co", "cdn.huggingface.co", "hf.co", "x.hf.co"}) EXPECT_TRUE(p.allows_host(host)) << host;
  for (const char* host : {"civitai.com", "evilhuggingface.co", "127.0.0.1"}) EXPECT_FALSE(p.allows_host(host)) << host;
  EXPECT_TRUE(defaults.policy(civitai).allows_host(providers::kCivitaiDeliveryHost));
  // The two providers do not share hosts: a Civitai source may not be led to a HuggingFace one.
  EXPECT_FALSE(defaults.policy(civitai).allows_host("huggingface.co"));

  struct Case {
    std::string base;
    std::vector<std::string> added;
  };
  // Only the host of the base is added, in lower case and without port or trailing slashes. A base
  // that is no URL, or uses another scheme than http or https here, adds nothing.
  const Case cases[] = {
      {"http://127.0.0.1:8080", {"127.0.0.1"}},
      {"http://127.0.0.1:8080///", {"127.0.0.1"}},
      {"https://Mirror.Example/", {"mirror.example"}},
      {"https://hf.co", {}},  // already listed
      {"not a url", {}},
      {"ftp://mirror.example", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    providers::Endpoints e;
    e.huggingface = c.base;
    e.allow_local = true;
    const auto q = e.policy(hf);
    // Skips the four built-in hosts checked above, which works because the configured host is
    // appended after them.
    std::vector<std::string> added(q.allowed_hosts.begin() + 4, q.allowed_hosts.end());
    EXPECT_EQ(added, c.added);
    EXPECT_TRUE(q.allow_local);
    // The other provider's base is not the one a HuggingFace source uses.
    EXPECT_EQ(e.policy(civitai).allowed_hosts.size(), 3u);
  }
  // A loopback base passes the check only when local addresses are allowed.
  providers::Endpoints local;
  local.huggingface = "http://127.0.0.1:9/";
  EXPECT_EQ(local.policy(hf).check("http://127.0.0.1:9/api").error().code, Code::SOURCE_NOT_ALLOWED);
  local.allow_local = true;
  EXPECT_TRUE(local.policy(hf).check("http://127.0.0.1:9/api"));
}

TEST(MemberNames, GrammarDigestsSuffixesAndCivitaiNames) {
  struct Path {
    std::string path;
    bool ok;
  };
  // The limit is 1024 bytes. Empty segments, "." and ".." segments and a leading dot are refused,
  // as are backslashes and bytes outside ASCII, while spaces and '+' are allowed.
  const Path paths[] = {
      {"model.safetensors", true},   {"docs/my file.txt", true},  {"a+b-c_d.e/f", true},
      {std::string(1024, 'a'), true}, {std::string(1025, 'a'), false}, {"", false},
      {".hidden", false},            {"/abs", false},              {"a//b", false},
      {"a/", false},                 {"a/./b", false},             {"a/../b", false},
      {"a?b", false},                {"caf\xc3\xa9", false},        {"a\\b", false},
  };
  for (const Path& p : paths) EXPECT_EQ(providers::member_path(p.path), p.ok) << p.path;

  const std::string hex(64, 'a');
  // The prefix is optional and matched in any case, and the digits come back in lower case, so
  // differently written digests compare equal.
  EXPECT_EQ(providers::digest64("sha256:" + std::string(64, 'A')), hex);
  EXPECT_EQ(providers::digest64(hex), hex);
  EXPECT_EQ(providers::digest64("SHA256:" + hex), hex);
  // Covers one digit too few, one too many, a non-hex digit, a text shorter than the prefix, an
  // empty text and another algorithm's prefix.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "sha256:" + std::string(63, 'a') + "g",
                                std::string("sha25"), std::string(), "sha1:" + hex})
    EXPECT_EQ(providers::digest64(bad), std::nullopt) << bad;

  EXPECT_TRUE(providers::is_safetensors("m.SafeTensors"));
  // The index suffix contains ".safetensors" but does not end with it, so an index is never taken
  // for a tensor file.
  EXPECT_FALSE(providers::is_safetensors("m.safetensors.index.json"));
  EXPECT_TRUE(providers::is_index("a/M.SAFETENSORS.INDEX.JSON"));
  EXPECT_FALSE(providers::is_index("m.index.json"));

  for (const char* ok : {"civitai/files/42", "civitai/files/9007199254740991"})
    EXPECT_TRUE(providers::is_civitai_member(ok)) << ok;
  // The id is a plain decimal from 1 to 9007199254740991, which is 2^53 - 1; a sign, a leading
  // zero or a trailing letter is refused.
  for (const char* bad : {"civitai/files/042", "civitai/files/+42", "civitai/files/0", "civitai/files/",
                          "civitai/files/9007199254740992", "civitai/file/42", "civitai/files/4x"})
    EXPECT_FALSE(providers::is_civitai_member(bad)) << bad;

  // The shard is resolved against the index's own folder: from a/b, ".." leads to a, and
  // c/x.safetensors follows.
  EXPECT_EQ(providers::join_member("a/b/model.safetensors.index.json", "../c/x.safetensors"), "a/c/x.safetensors");
  // This index is at the root, so ".." has nowhere to go and there is no result.
  EXPECT_EQ(providers::join_member("m.index.json", "../x"), std::nullopt);
  // "." and empty segments are dropped while joining, leaving a, s and t.
  EXPECT_EQ(providers::join_member("a/i.json", "./s//t"), "a/s/t");
}

}  // namespace
