// Push of one stored object to an upload grant: a permission, issued
// outside the system, to store one object at one URL with the signed
// headers its signature spells. The object is read from the local store and
// proven first (a manifest re-hashed and parsed, a blob opened verified),
// then sent with one PUT, retried a bounded number of times, to the granted
// URL and nowhere else: a redirect is never followed, and a grant may not
// set a header that changes the request's framing or its hop (host,
// content-length, transfer-encoding, connection, te, upgrade).
//
// A push runs on its caller's thread; several may run at once. They share
// only the push client's pool and the policy's resolution cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::transport::push {

struct UploadGrant {
  std::string url;          // checked by the policy only when it is spent
  http::Headers headers;    // signed headers in grant order; lowercase, unique names

  static constexpr std::size_t kByteCap = 65'536;

  // The grant text: the URL on the first non-empty line, then one
  // "name: value" per line (CR LF or LF; blank lines skipped), at most
  // 64 KiB. SIZE_CAP beyond that; SOURCE_NOT_ALLOWED for no URL line, a
  // header line without ":", a name that is empty, holds upper case or is
  // not a token, an empty value, a value holding a control byte, a repeated
  // name, or a framing or hop-by-hop name.
  static err::Result<UploadGrant> parse(std::string_view text);
  // A grant of a bare URL and no headers.
  static UploadGrant to(std::string url) { return UploadGrant{std::move(url), {}}; }
};

struct Pushed {
  ids::ObjectRef object;         // the digest as given, the length sent
  std::uint64_t transferred = 0; // the length, or 0 when the first PUT met 412
  std::uint16_t http_status = 0; // the status that ended the push (2xx or 412)
  bool held = false;             // the object store already held the object
};

// The push module's own process-wide client, created on first use.
http::Client& shared_client();

// Pushes the stored manifest (`manifest` true) or blob `digest` (64
// lowercase hex) to the grant. Refusals: OBJECT_ABSENT, OBJECT_CORRUPT and
// the store's and manifest reader's before any connection; the policy's per
// attempt; REDIRECT_REFUSED for any 3xx; TRANSFER_FAILED after four failed
// sends, four retryable answers, or any other non-success status; the
// exchange's (TLS, stall, deadline, cancellation) unchanged. A wait the
// object store states is waited at most the ledger's patience, and gives
// its attempt back until such waits add up to 8 × patience with no byte
// moved.
err::Result<Pushed> push_object(const store::Store& store, std::string_view digest, bool manifest,
                                const UploadGrant& grant, const policy::SourcePolicy& policy,
                                const hub::CredentialProvider& credentials, std::string_view content_type,
                                const ledger::Deadline& deadline, const ledger::Ledger& ledger);

}  // namespace morvelin_core::transport::push
