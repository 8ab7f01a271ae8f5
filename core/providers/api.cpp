/*
 * Reads small answers from remote origins over HTTP: a whole API page, the first bytes of an
 * object, or just its total length. The three readers share open_following_with, which follows
 * redirects itself, checks every URL against the source policy and returns the first response that
 * is not a redirect. Each reader then judges the status and takes what it needs from the headers
 * before the body is consumed. Paging is left to the caller, who passes the next link of one page
 * to a new api_get call.
 */
#include "core/providers/api.hpp"

#include <fmt/format.h>

#include "core/base/values/decimal.hpp"
#include "core/transport/objects/pull.hpp"

namespace morvelin_core::transport::api {

namespace {

using err::Code;

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Returns a view into s, so the underlying text must outlive it. Text that is empty or all
// whitespace gives an empty view; " 12 " has its first and last kept characters at 1 and 2, so the
// length is 2 - 1 + 1 = 2.
std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A null pointer means the header was absent. Absent and unparsable values both come back empty,
// so callers treat them alike.
std::optional<std::uint64_t> total_of(const std::string* value) {
  if (!value) return std::nullopt;
  return decimal::parse_u64(trim(*value));
}

// The text after the last "/" of a content-range value; "*" reads as none.
std::optional<std::uint64_t> range_total(const std::string* value) {
  if (!value) return std::nullopt;
  const std::string_view v = trim(*value);
  const std::size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "bytes 0-99/1234" the slash is at index 10 and the result is 1234.
  return decimal::parse_u64(trim(v.substr(slash + 1)));
}

}  // namespace

http::Client& client() {
  // A local static is initialised once even if threads race for the first call. Never destroying
  // it keeps the reference usable while the process exits.
  static http::Client* const kClient = new http::Client;  // process-wide, never destroyed
  return *kClient;
}

// The response may carry any status outside 300 to 399, with its body still unread, so callers
// must check the status themselves. The extra headers are sent again on every hop, which is how a
// range request reaches the final host.
err::Result<http::Response> open_following_with(std::string_view url, const policy::SourcePolicy& policy,
                                                const hub::CredentialProvider& credential,
                                                const ledger::Deadline& deadline, const ledger::Ledger& ledger,
                                                const http::Headers& extra) {
  std::string current(url);
  std::uint32_t hops = 0;
  for (;;) {
    // Checked inside the loop, so a redirect target passes the same policy as the starting URL
    // before any request goes to it.
    const policy::CheckedUrl checked = MV_TRY(policy.check(current));
    // Built afresh for the host of this hop. Reusing the previous list would send one host's
    // credential headers to another.
    http::Headers headers = credential.headers(checked.host);
    headers.insert(headers.end(), extra.begin(), extra.end());
    http::Response response = MV_TRY(http::request(client(), checked, "GET", headers, std::nullopt, deadline, ledger,
                                                   http::CallKind::Api, Code::TRANSFER_FAILED));
    // The whole 3xx range counts as a redirect, so a 304 without a Location is refused below and
    // not returned.
    if (response.status < 300 || response.status > 399) return response;
    const std::string* location = response.header("location");
    if (!location) return err::refuse(Code::REDIRECT_REFUSED, "origin redirected with no Location");
    std::optional<std::string> next = pull::absolute_location(checked, *location);
    if (!next) return err::refuse(Code::REDIRECT_REFUSED, "origin redirected with an unusable Location");
    // Tested before counting: with max_hops of 2, two redirects are followed and the third is
    // refused, which makes at most three requests. With 0 the first redirect is refused.
    if (hops == policy.max_hops)
      return err::refusef(Code::REDIRECT_REFUSED, "more than {} redirect hop(s); a longer chain is a loop or an evasion",
                          policy.max_hops);
    ++hops;
    current = std::move(*next);
    // The redirect's body is dropped unread: the connection closes with it.
  }
}

// Splits the value at commas and returns the target of the first entry whose parameters, after the
// closing bracket, contain rel=next, quoted or not. An entry marked prev is passed over, and a
// list without a match gives nothing.
std::optional<std::string> next_link(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = trim(value.substr(0, comma));
    const std::size_t gt = piece.find('>');
    if (gt != std::string_view::npos) {
      const std::string_view params = piece.substr(gt + 1);
      if (params.find("rel=next") != std::string_view::npos ||
          params.find("rel=\"next\"") != std::string_view::npos) {
        std::string_view target = piece.substr(0, gt);
        while (!target.empty() && target.front() == '<') target.remove_prefix(1);
        return std::string(target);
      }
    }
    // Must come before the advance: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would never end.
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 1);
  }
}

err::Result<Page> api_get(std::string_view url, const policy::SourcePolicy& policy,
                          const hub::CredentialProvider& credential, std::size_t cap,
                          const ledger::Deadline& deadline, const ledger::Ledger& ledger) {
  http::Response response = MV_TRY(open_following_with(url, policy, credential, deadline, ledger, {}));
  if (response.status != 200)
    return err::refusef(Code::TRANSFER_FAILED, "origin answered HTTP {} to an API read", response.status);
  Page page;
  // Read before the body, because read_capped consumes the moved response. Without a next entry
  // page.next stays empty, which marks the last page.
  if (const std::string* link = response.header("link")) page.next = next_link(*link);
  page.body = MV_TRY(std::move(response).read_capped(cap));
  return page;
}

err::Result<PrefixAnswer> fetch_prefix(std::string_view url, const policy::SourcePolicy& policy,
                                       const hub::CredentialProvider& credential, std::uint64_t count,
                                       const ledger::Deadline& deadline, const ledger::Ledger& ledger) {
  // Also keeps count - 1 in the range header below from wrapping around.
  if (count == 0) return err::refuse(Code::COUNT_CAP, "a prefix read asks for at least one byte");
  // Held in memory, so the ask never passes what one buffer can hold.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX - 1));
  // Range ends are inclusive: a count of 100 asks for bytes=0-99.
  http::Response response = MV_TRY(open_following_with(
      url, policy, credential, deadline, ledger, {{"range", fmt::format("bytes=0-{}", count - 1)}}));
  if (response.status == 200) {
    // With a count of 100, stated lengths of 80 and 100 are read in full, while 101 comes back as
    // Unranged with that total.
    const std::optional<std::uint64_t> total = total_of(response.header("content-length"));
    // An origin that ignores ranges would send the whole object: a stated
    // length over the ask, or none, is not read at all.
    if (!total || *total > count) return PrefixAnswer{Unranged{total}};
    std::string bytes = MV_TRY(std::move(response).read_capped(cap));
    return PrefixAnswer{Prefix{total, std::move(bytes)}};
  }
  if (response.status == 206) {
    // The total may be unknown here and the bytes are still returned, so callers must handle a
    // Prefix without one.
    const std::optional<std::uint64_t> total = range_total(response.header("content-range"));
    std::string bytes = MV_TRY(std::move(response).read_capped(cap));
    return PrefixAnswer{Prefix{total, std::move(bytes)}};
  }
  return err::refusef(Code::TRANSFER_FAILED, "origin answered HTTP {} to a prefix read", response.status);
}

// Sends a GET for an open-ended range and looks only at the headers; the body is dropped unread
// with the response.
err::Result<std::uint64_t> probe_length(std::string_view url, const policy::SourcePolicy& policy,
                                        const hub::CredentialProvider& credential,
                                        const ledger::Deadline& deadline, const ledger::Ledger& ledger) {
  http::Response response =
      MV_TRY(open_following_with(url, policy, credential, deadline, ledger, {{"range", "bytes=0-"}}));
  std::optional<std::uint64_t> total;
  if (response.status == 200) {
    total = total_of(response.header("content-length"));
  } else if (response.status == 206) {
    // In a 206 the content-length covers just the part being sent, so the full size has to come
    // from content-range.
    total = range_total(response.header("content-range"));
  } else {
    return err::refusef(Code::TRANSFER_FAILED, "origin answered HTTP {} to a length probe", response.status);
  }
  // Refused rather than reported as 0, so a result of 0 means the origin stated it.
  if (!total) return err::refuse(Code::TRANSFER_FAILED, "origin did not state the object's total length");
  return *total;
}

}  // namespace morvelin_core::transport::api
