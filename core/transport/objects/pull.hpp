// The per-object machinery of a pull and of every caller-supplied object
// GET: one GET whose redirects pass the URL policy (`open_object`), at most
// four attempts at one object with re-authorization, stated waits and stall
// diagnosis (`fetch_with_attempts`), the reader that bounds an object body
// while the store admits it (`Observed`), and the pull's cache of presigned
// URLs (`Leases`), minted in batches by one thread at a time.
//
// Every function runs on its caller's thread (a pull worker, a racer, a
// lane). An object's attempt counter is created by its caller and shared by
// every racer and lane of that object, so four attempts bound the object,
// not each racer. `Leases` is shared by every worker of one pull; its two
// locks are never held together, nor across a hub call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::transport::pull {

using ledger::Deadline;
using ledger::Duration;
using ledger::Instant;
using ledger::Ledger;

// The most attempts one object gets, shared by all its racers and lanes.
inline constexpr std::uint32_t kAttempts = 4;

// Watches one object's transfer: `hop` once per answer (redirects
// included), then `moved` with the bytes read so far. Called from worker,
// racer and lane threads, concurrently.
class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  virtual void hop(std::uint32_t attempt, std::string_view url, std::uint16_t status) = 0;
  virtual void moved(std::uint64_t bytes) = 0;
};

// One object's transfer: what the grant admitted and the body bytes read.
struct Fetched {
  fetch::Admitted admitted;
  std::uint64_t bytes = 0;
};

// Where an attempt's URL comes from: (fresh, ledger) → URL. `fresh` asks
// for a URL minted anew because the object store refused the last one.
using UrlSource = std::function<err::Result<std::string>(bool fresh, const Ledger& ledger)>;
// A caller's one URL; asked for a fresh one it refuses TRANSFER_FAILED
// "the object store refused this URL and the caller supplied only one — …".
UrlSource fixed_url(std::string url);

// The outcomes of one GET that are not a body.
struct Retry {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> stated;  // seconds the answer asked to wait
};
struct Reauthorize {
  std::uint16_t status = 0;
};
// A 200 or 206 response with its body unread; a retryable status; 401 or
// 403; or another status as TRANSFER_FAILED "the object store answered {}".
using Opened = std::variant<http::Response, Retry, Reauthorize, err::Refusal>;

using HopRecorder = std::function<void(const policy::CheckedUrl& url, std::uint16_t status)>;

// One object GET (CallKind::Object) with `extra` headers after the
// credential's. Redirects are followed while the policy's max_hops allows,
// each target checked again; REDIRECT_REFUSED for a 3xx without a usable
// Location, any 3xx under max_hops 0, or one hop past the limit. A 200 or
// 206 records its origin in the ledger's attempt, when it has one.
err::Result<Opened> open_object(http::Client& client, std::string_view url, const policy::SourcePolicy& policy,
                                const hub::CredentialProvider& credential, const http::Headers& extra,
                                const Deadline& deadline, const Ledger& ledger, const HopRecorder& hops);

// A redirect's Location made absolute against the URL that answered; none
// for an empty value or a bare "//".
std::optional<std::string> absolute_location(const policy::CheckedUrl& current, std::string_view value);

// The same code, the message prefixed with "{name}: ".
err::Refusal named(err::Refusal refusal, std::string_view name);

// The pull's own process-wide client, created on first use.
http::Client& shared_client();

// The reader admission consumes: the object body, bounded by the declared
// length (LENGTH_MISMATCH "object response exceeds its declared length",
// kept in `refusal()`), counted, reported to the observer, and the
// completion hook called once the declared length has been read.
class Observed {
 public:
  using Completion = std::function<void(std::uint64_t total)>;
  Observed(http::BodyReader& body, std::uint64_t length, FetchObserver* observer, Completion done)
      : body_(body), length_(length), observer_(observer), done_(std::move(done)) {}

  err::Result<std::size_t> read(std::span<std::byte> buf);
  std::uint64_t count() const noexcept { return count_; }
  const std::optional<err::Refusal>& refusal() const noexcept { return refusal_; }

 private:
  http::BodyReader& body_;
  std::uint64_t length_;
  std::uint64_t count_ = 0;
  FetchObserver* observer_;
  Completion done_;
  std::optional<err::Refusal> refusal_;
};

// What fetch_with_attempts needs besides the object and its URL source.
struct Road {
  const policy::SourcePolicy& policy;
  const hub::CredentialProvider& credential;
  const Deadline& deadline;
  const Ledger& ledger;
};

// One object, at most four attempts counted in `attempts`: retryable
// statuses wait (the stated wait whole, or patience) and a stated wait
// gives its attempt back, so only the deadline or a stop ends an object
// whose store keeps stating waits; 401/403
// asks the source for a fresh URL; a body is admitted through the grant,
// and a failed admission with IO_FAILED or TRANSFER_FAILED is tried again.
// With `retry` false the first attempt is final. Refusals carry the
// object's "sha256:" id, except the ledger's, its pauses' and the URL
// source's own.
err::Result<Fetched> fetch_with_attempts(const store::Store& store, const fetch::DeliveryGrant& grant,
                                         const UrlSource& source, const Road& road, FetchObserver* observer,
                                         std::atomic<std::uint32_t>& attempts, bool retry, http::Client& client,
                                         const Observed::Completion& done = {});

// ---- Presigned URL leases -------------------------------------------------------

// The URL of the object at `index` of a pull's wanted list.
class ObjectUrls {
 public:
  virtual ~ObjectUrls() = default;
  virtual err::Result<std::string> url_for_while(std::size_t index, const ids::ObjectRef& object, bool fresh,
                                                 const Ledger& ledger) = 0;
  virtual err::Result<std::string> url_for(std::size_t index, const ids::ObjectRef& object, bool fresh) = 0;
};

struct Lease {
  std::string url;
  Instant minted;
  Duration life{0};
  // Used only in the first half of its declared life.
  bool fresh_at(Instant now) const noexcept { return (now - minted) * 2 < life; }
};

// The pull's presigned URLs. Borrowed arguments must outlive it.
class Leases final : public ObjectUrls {
 public:
  Leases(Deadline deadline, http::Client& client, std::string hub,
         const hub::CredentialProvider& credential, policy::SourcePolicy policy, Ledger ledger,
         std::vector<ids::ObjectRef> wanted, std::uint64_t batch);

  // TRANSFER_FAILED when the object store refused a URL still in the first
  // half of its life (re-minting would ask the same question); waits while
  // another thread mints (DEADLINE_EXCEEDED when the deadline passes);
  // HUB_REFUSED when a fresh mint is unusable on arrival.
  err::Result<std::string> url_for_while(std::size_t index, const ids::ObjectRef& object, bool fresh,
                                         const Ledger& ledger) override;
  err::Result<std::string> url_for(std::size_t index, const ids::ObjectRef& object, bool fresh) override {
    return url_for_while(index, object, fresh, ledger_);
  }

  std::optional<std::string> fresh(const std::string& digest) const;
  std::optional<Duration> declared_lifetime(const std::string& digest) const;
  // Presigns one batch: the objects without a fresh lease from `index`
  // on, wrapping round, at most `batch` of them.
  err::Result<void> mint_from(std::size_t index, const Ledger& ledger);

 private:
  Deadline deadline_;
  http::Client& client_;
  std::string hub_;
  const hub::CredentialProvider& credential_;
  policy::SourcePolicy policy_;
  Ledger ledger_;
  std::vector<ids::ObjectRef> wanted_;
  std::uint64_t batch_;
  mutable std::mutex leases_mutex_;
  std::map<std::string, Lease> leases_;  // guarded by leases_mutex_
  std::mutex minting_mutex_;
  std::condition_variable minting_cv_;
  bool minting_ = false;  // guarded by minting_mutex_
};

}  // namespace morvelin_core::transport::pull
