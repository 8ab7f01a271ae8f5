// The four small HTTP reads the providers make against provider origins,
// all under one URL policy and one caller credential: a GET that follows
// redirects hop by hop, each target checked by the policy again
// (`open_following_with`); a capped read of an API document with its
// next-page link (`api_get`); a ranged read of the first bytes of a remote
// object (`fetch_prefix`); and a probe of a remote object's total length
// (`probe_length`). It lives beside the providers because they are its
// only callers; resumable body downloads do not use it.
//
// No read repeats a request after a refusal and none invents a time-out:
// waits are bounded by the caller's deadline and the ledger. All reads
// share one process-wide client of their own (never the hub's or the
// object transfers'), created on first use; they are plain calls on the
// caller's thread and safe from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/values/err.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::transport::api {

// The provider reads' own client, created once and never torn down.
http::Client& client();

// The first answer that is not a redirect (any status), body unread.
// Every URL, the first and each redirect target, passes the policy's check
// first (its refusal passes on unchanged); the credential's headers for
// the checked host, then `extra`, go with each hop. REDIRECT_REFUSED "origin
// redirected with no Location", "... with an unusable Location", and "more
// than {} redirect hop(s); ..." past the policy's hop limit.
err::Result<http::Response> open_following_with(std::string_view url, const policy::SourcePolicy& policy,
                                                const hub::CredentialProvider& credential,
                                                const ledger::Deadline& deadline, const ledger::Ledger& ledger,
                                                const http::Headers& extra);

struct Page {
  std::string body;
  std::optional<std::string> next;  // the rel=next target of the link header
};

// An API document: a 200 answer read whole under `cap` (SIZE_CAP beyond
// it), with its next-page URL. Another status is TRANSFER_FAILED "origin
// answered HTTP {} to an API read".
err::Result<Page> api_get(std::string_view url, const policy::SourcePolicy& policy,
                          const hub::CredentialProvider& credential, std::size_t cap,
                          const ledger::Deadline& deadline, const ledger::Ledger& ledger);

// The rel=next URL of a link header's value, if any.
std::optional<std::string> next_link(std::string_view value);

struct Prefix {
  std::optional<std::uint64_t> total;  // the whole object's length, when stated
  std::string bytes;                   // at most the asked count
};
// A 200 answer whose stated length is missing, unreadable or over the ask:
// the body was left unread.
struct Unranged {
  std::optional<std::uint64_t> total;
};
using PrefixAnswer = std::variant<Prefix, Unranged>;

// The first `count` bytes of a remote object by one range ask. COUNT_CAP
// "a prefix read asks for at least one byte" for 0; TRANSFER_FAILED
// "origin answered HTTP {} to a prefix read" for a status other than 200
// and 206.
err::Result<PrefixAnswer> fetch_prefix(std::string_view url, const policy::SourcePolicy& policy,
                                       const hub::CredentialProvider& credential, std::uint64_t count,
                                       const ledger::Deadline& deadline, const ledger::Ledger& ledger);

// The total length of a remote object from an open-ended range ask, the
// body unread. TRANSFER_FAILED "origin did not state the object's total
// length" or "origin answered HTTP {} to a length probe".
err::Result<std::uint64_t> probe_length(std::string_view url, const policy::SourcePolicy& policy,
                                        const hub::CredentialProvider& credential,
                                        const ledger::Deadline& deadline, const ledger::Ledger& ledger);

}  // namespace morvelin_core::transport::api
