/*
 * Parses the text of a foreign source into a typed value, writes that value back as text, and
 * derives from it the base address and the host policy for requests. Parsing is strict enough that
 * a value holds only names, revisions or ids inside the grammar, and the later steps rely on that
 * without checking again. Every refusal of the parse carries the same code and differs only in its
 * message.
 */
#include "core/providers/source.hpp"

#include <fmt/format.h>

#include "core/base/values/decimal.hpp"

namespace morvelin_core::providers {

namespace {

using err::Code;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool name_ok(std::string_view s) {
  if (s.empty() || s.size() > 128 || !ascii_alnum(s.front())) return false;
  for (char c : s)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool revision_ok(std::string_view s) {
  // The length is exact and only lower-case hex passes, so an abbreviated commit, a branch name or
  // an upper-case revision is refused.
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

err::Result<SourceUri> SourceUri::parse(std::string_view text) {
  constexpr std::string_view hf = "hf://";
  constexpr std::string_view civitai = "civitai://";
  if (text.starts_with(hf)) {
    std::string_view rest = text.substr(hf.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
      return err::refuse(Code::SOURCE_NOT_ALLOWED, "hf source is hf://<org>/<repo>@<40-hex revision>");
    const std::string_view org = rest.substr(0, slash);
    const std::string_view remainder = rest.substr(slash + 1);
    const std::size_t at = remainder.find('@');
    if (at == std::string_view::npos)
      return err::refuse(Code::SOURCE_NOT_ALLOWED, "hf source must pin a 40-hex revision with @");
    const std::string_view repo = remainder.substr(0, at);
    const std::string_view revision = remainder.substr(at + 1);
    if (!name_ok(org) || !name_ok(repo) || !revision_ok(revision))
      return err::refuse(Code::SOURCE_NOT_ALLOWED, "hf source names or revision are outside the grammar");
    return SourceUri(HuggingFace{std::string(org), std::string(repo), std::string(revision)});
  }
  if (text.starts_with(civitai)) {
    std::string_view rest = text.substr(civitai.size());
    constexpr std::string_view shape = "civitai source is civitai://<model-version-id>";
    if (rest.empty() || rest == "+" || rest == "-") return err::refuse(Code::SOURCE_NOT_ALLOWED, shape);
    // One leading plus sign is tolerated, so "+7" and "7" parse to the same id.
    if (rest.front() == '+') rest.remove_prefix(1);
    // decimal::parse_u64 would take a second "+"; the id has at most one.
    if (rest.empty() || rest.front() == '+') return err::refuse(Code::SOURCE_NOT_ALLOWED, shape);
    const std::optional<std::uint64_t> id = decimal::parse_u64(rest);
    if (!id) return err::refuse(Code::SOURCE_NOT_ALLOWED, shape);
    // A leading zero is refused after the sign too: "+07" and "7" would
    // otherwise be two texts of one source.
    if (*id == 0 || rest.front() == '0')
      return err::refuse(Code::SOURCE_NOT_ALLOWED, "civitai model version id is invalid");
    return SourceUri(Civitai{*id});
  }
  return err::refuse(Code::SOURCE_NOT_ALLOWED, "a foreign source is hf://\u2026 or civitai://\u2026");
}

std::string SourceUri::text() const {
  if (const auto* h = huggingface()) return fmt::format("hf://{}/{}@{}", h->org, h->repo, h->revision);
  return fmt::format("civitai://{}", civitai()->model_version_id);
}

std::string Endpoints::base(const SourceUri& source) const {
  // All trailing slashes of the configured endpoint are dropped, so a path starting with "/" can
  // be appended without doubling the slash.
  return std::string(trim_slashes(source.is_huggingface() ? huggingface : civitai));
}

transport::policy::SourcePolicy Endpoints::policy(const SourceUri& source) const {
  transport::policy::SourcePolicy p;
  if (source.is_huggingface()) {
    p.allowed_hosts = {std::string(kHuggingFaceHost), fmt::format(".{}", kHuggingFaceHost),
                       std::string(kHuggingFaceShortHost), fmt::format(".{}", kHuggingFaceShortHost)};
  } else {
    p.allowed_hosts = {std::string(kCivitaiHost), fmt::format(".{}", kCivitaiHost), std::string(kCivitaiDeliveryHost)};
  }
  // The host of the configured base joins the list when no entry equals it, so an endpoint set to
  // another host, such as a mirror, is allowed by its own policy. If the base does not split as a
  // URL, the list keeps just the built-in hosts.
  if (auto split = transport::policy::split_url(base(source))) {
    bool listed = false;
    for (const auto& h : p.allowed_hosts) listed = listed || h == split->host;
    if (!listed) p.allowed_hosts.push_back(split->host);
  }
  p.max_hops = kProviderHops;
  p.allow_local = allow_local;
  return p;
}

}  // namespace morvelin_core::providers
