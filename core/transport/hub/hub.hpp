// The hub protocol: the closure of a model reference (which manifest it
// names and which objects that manifest reaches) and presigned URLs for a
// batch of digests, each a POST of a canonical JSON document. `call` is the
// one exchange every hub request goes through: URL policy, credential
// headers, status and error-envelope handling, at most four asks.
//
// Credentials: a transfer carries at most one, given explicitly by its
// caller, used for that call only, never stored, prompted for, logged or
// printed. A provider hands its headers only to requests whose checked host
// is on its list, so a hub credential never reaches an object store or a
// redirect target. Providers are immutable and shareable between threads;
// the routines run on the caller's thread and share only the client's pool
// and the policy's resolution cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/jcs.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::transport::hub {

inline constexpr std::string_view kClosurePath = "/v1/morvelin/closure";
inline constexpr std::string_view kPresignPath = "/v1/morvelin/presign";

// The closure of one reference as the hub answers it.
struct Closure {
  std::string model;
  std::string release;
  std::string lane;
  std::string scope;  // always "runtime"
  ids::ObjectRef manifest;
  // Every other object the manifest reaches: sorted by digest text, then
  // length; no duplicates; never the manifest's digest.
  std::vector<ids::ObjectRef> objects;
  std::uint64_t presign_max_digests = 0;  // never 0
  bool complete = false;
};

struct Presigned {
  std::vector<std::pair<std::string, std::string>> urls;  // (digest, URL), in the order asked
  std::uint64_t lifetime_seconds = 0;
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // The headers for a request to `host` (the host the policy checked).
  virtual http::Headers headers(std::string_view host) const = 0;
};

// No credential.
class Anonymous final : public CredentialProvider {
 public:
  http::Headers headers(std::string_view) const override { return {}; }
};

// A credential's headers, scoped to a list of hosts.
class ScopedHeaders final : public CredentialProvider {
 public:
  ScopedHeaders(std::vector<std::string> hosts, http::Headers headers)
      : hosts_(std::move(hosts)), headers_(std::move(headers)) {}
  // A copy of the headers when `host` equals a listed host ASCII-case-
  // insensitively (no suffix rule, no trailing-dot trimming); else none.
  http::Headers headers(std::string_view host) const override;
  const std::vector<std::string>& hosts() const noexcept { return hosts_; }

 private:
  std::vector<std::string> hosts_;
  http::Headers headers_;
};

// "" (or white space): no headers; "bearer T": authorization "Bearer T";
// "worker I T": x-vask-worker-id I and x-vask-worker-token T. Anything else
// is CREDENTIAL_REQUIRED, and the message never repeats the given text (it may hold a secret).
err::Result<ScopedHeaders> credential_from_spec(std::string_view spec, std::vector<std::string> hosts);
// The cap of a credential file, which holds one such value.
inline constexpr std::size_t kCredentialCap = 65'536;

// One hub request: POST base (trailing "/" removed) + path with `body`.
// Returns the 2xx answer as a canonical value. Transport failures, answers
// without the hub's envelope and retryable envelope answers are asked again
// (four asks at most) after the ledger's patience or the wait the hub
// stated (kept whole, however long: only the caller's deadline ends it);
// after the fourth, HUB_UNREACHABLE.
// Envelope answers: 401/403 CREDENTIAL_REQUIRED, 404 REF_NOT_FOUND, others
// HUB_REFUSED. Policy refusals, TLS, stall, deadline and cancellation
// refusals end the call at once.
err::Result<canon::Value> call(http::Client& client, std::string_view base, std::string_view path,
                               std::string_view body, const CredentialProvider& credentials,
                               const policy::SourcePolicy& policy, const ledger::Deadline& deadline,
                               const ledger::Ledger& ledger);

// One closure page; `after` is the paging cursor.
err::Result<Closure> closure(http::Client& client, std::string_view base, std::string_view reference,
                             std::string_view lane, std::optional<std::string_view> after,
                             const CredentialProvider& credentials, const policy::SourcePolicy& policy,
                             const ledger::Deadline& deadline, const ledger::Ledger& ledger);
// Every page of a closure, gathered and checked to describe one tree.
err::Result<Closure> closure_all(http::Client& client, std::string_view base, std::string_view reference,
                                 std::string_view lane, const CredentialProvider& credentials,
                                 const policy::SourcePolicy& policy, const ledger::Deadline& deadline,
                                 const ledger::Ledger& ledger);
// Presigned URLs for every digest asked (a silent subset is refused); the
// caller batches by the closure's presign_max_digests.
err::Result<Presigned> presign(http::Client& client, std::string_view base, const std::vector<std::string>& digests,
                               const CredentialProvider& credentials, const policy::SourcePolicy& policy,
                               const ledger::Deadline& deadline, const ledger::Ledger& ledger);

// {"sha256": 64 lowercase hex, "length": n} read under context `ctx`.
err::Result<ids::ObjectRef> object_row(std::string_view ctx, const canon::Value& value);
// Sorted by digest then length, exact duplicates merged; HUB_REFUSED for a
// digest at two lengths.
err::Result<std::vector<ids::ObjectRef>> sorted_unique(std::vector<ids::ObjectRef> rows);

namespace read_json {
// An answer's outside JSON as a canonical value: null and fractional
// numbers convert to nothing (and are dropped from arrays and objects),
// integers saturate to 64 bits, object members are sorted bytewise.
std::optional<canon::Value> value(const jcs::Json& json);
}  // namespace read_json

// Internals exposed for tests and fuzzing: a parsed closure page.
err::Result<Closure> closure_page(const canon::Value& answer);
err::Result<Presigned> presign_answer(const canon::Value& answer, const std::vector<std::string>& digests);

}  // namespace morvelin_core::transport::hub
