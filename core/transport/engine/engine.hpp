// The pull engine: one published checkpoint brought from the hub into a
// store and proven resident there (`pull`), and the parallel fetch of a
// plan's wanted objects it runs (`fetch_wanted_bounded`).
//
// A pull is idempotent per object: whatever it admitted before a failure
// stays admitted, and the next pull plans it as held. The manifest and the
// header it names are fetched first, and the hub's object list must be
// exactly their closure before any other object moves (NOT_CONTAINED), so
// a hub cannot make a pull download what the checkpoint does not name.
// Completion is never taken from a transfer's own report; only a walk over
// the store proves it.
//
// `pull` blocks its caller's thread; the fetch runs a steering thread and a
// fixed pool of workers inside the call and joins them before it returns.
// `on_object` runs on worker threads, concurrently; `on_plan` on the
// caller's. The report's `backfill` receipt may still be written by the
// background cache writers after the pull returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/repository/cache/backfills.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/engine/pace.hpp"
#include "core/transport/http/policy.hpp"
#include "core/transport/objects/pull.hpp"

namespace morvelin_core::transport::pull {

// Where a landed object's bytes came from.
enum class ObjectSource : std::uint8_t { Cache = 0, Fetched = 1 };

// (object, bytes, source): the object's length for a cache hit, the bytes
// moved for a fetch.
using OnObject = std::function<void(const ids::ObjectRef&, std::uint64_t, ObjectSource)>;

// Each stream may hold this much buffer memory and this many descriptors.
inline constexpr std::uint64_t kStreamMemory = 2'097'152;
inline constexpr std::uint64_t kStreamDescriptors = 12;
inline constexpr std::uint64_t kMostStreams = 128;

// How wide one fetch may run.
struct Bounds {
  std::uint64_t ceiling = 1;  // most streams at once
  std::uint64_t start = 1;    // the level pacing starts from
  std::uint64_t workers = 1;  // worker threads
  bool operator==(const Bounds&) const = default;
};

// The bounds for `wanted` objects from the caller's stream limit (0 counts
// as 1, at most 128), the memory available now and the free descriptors
// (none: unknown, not counted). Pure, so the arithmetic can be checked.
Bounds fetch_bounds(std::uint64_t wanted, std::uint64_t streams_start, std::uint64_t streams,
                    std::optional<std::uint64_t> memory, std::optional<std::uint64_t> descriptors);

struct FetchOutcome {
  pace::Outcome pace;
  std::uint64_t fetched = 0;
  std::uint64_t bytes_moved = 0;
  std::uint64_t cached = 0;
  std::uint64_t bytes_cached = 0;
};

// Every wanted object of `plan` into `store` (the pull's syncing handle),
// taken from the store's bound repository cache when it holds a good copy,
// else fetched through speculative recovery with URLs from `urls`. Fetched
// objects are offered to that cache in the background, recorded into
// `backfill`. The first object that fails for good stops the fetch and is
// its refusal; objects admitted before stay. One "walk" line goes to the
// decision log either way.
err::Result<FetchOutcome> fetch_wanted_bounded(const store::Store& store, const fetch::FetchPlan& plan,
                                               ObjectUrls& urls, const policy::SourcePolicy& policy,
                                               const hub::CredentialProvider& credential, const Deadline& deadline,
                                               const Ledger& ledger, std::uint64_t streams_start,
                                               std::uint64_t streams, const OnObject& on_object,
                                               const repo_cache::CacheWriteReceipt& backfill);

// ---- The pull -------------------------------------------------------------------

struct PullRequest {
  const store::Store& store;
  std::string hub;
  std::string refspec;
  std::string lane;
  const hub::CredentialProvider& credential;
  policy::SourcePolicy policy;
  std::string session;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> allowance;  // (bytes, objects)
  std::optional<Deadline> deadline;
  std::shared_ptr<ledger::PullCancellation> cancellation;
  std::uint64_t streams = 128;
  std::uint64_t streams_start = 16;
  double sample_seconds = 5.0;
  std::function<void(const fetch::FetchPlan&)> on_plan;
  OnObject on_object;
  std::optional<hub::Closure> closure;
};

struct PullDurability {
  disk::FsClass fs_class = disk::FsClass::Persistent;
  std::string filesystem;
  std::uint32_t syncs = 0;
  double sync_seconds = 0;
};

struct PullReport {
  std::string ref;
  std::string model;
  std::string release;
  std::string lane;
  std::string manifest;  // "sha256:" and 64 hex digits
  std::string scope;
  std::string session;
  std::uint64_t streams = 1;
  std::uint64_t declared = 0;
  std::uint64_t held = 0;
  std::uint64_t fetched = 0;
  std::uint64_t bytes_moved = 0;
  std::uint64_t bytes_held = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t cached = 0;
  std::uint64_t bytes_cached = 0;
  PullDurability durability;
  std::vector<std::pair<std::string, std::string>> presence;  // ("sha256:…", presence name)
  std::vector<pace::Level> pace_levels;
  std::uint32_t backoffs = 0;
  repo_cache::CacheWriteReceipt backfill;
};

// The pull (see the file comment). Refusals: the ledger's (cancelled, or
// stopped after an object failed), the writer registration's, the hub's,
// planning's, CAPACITY_EXHAUSTED for the allowance or the disk budget, the
// epoch's, the first object failure, the completion proof's, and the
// repository record's.
err::Result<PullReport> pull(const PullRequest& request);
// The closure a pull would fetch, from the store alone when a pinned
// reference is already wholly held, else from the hub.
err::Result<hub::Closure> resolve_closure(const PullRequest& request);
// A pinned reference ("org/name@version@sha256:hex" with a lane) the local
// repository document records, walked in the store; none otherwise.
std::optional<hub::Closure> pinned_local_closure(const PullRequest& request);
err::Result<std::pair<fetch::FetchPlan, PullReport>> plan_against_store(const PullRequest& request,
                                                                         const hub::Closure& closure);
bool records_checkpoint(const store::Store& store, const hub::Closure& closure);
bool holds_lane(const std::vector<repository::Release>& releases, const hub::Closure& closure);
// Records the closure's checkpoint (and lane) in the store's repository
// document, unless it is recorded already.
err::Result<void> record_locally(const store::Store& store, const hub::Closure& closure);
// A ledger of `seconds` resolution (clamped to 0.001..3600) with the
// caller's cancellation.
Ledger pull_ledger(std::shared_ptr<ledger::PullCancellation> cancellation, double seconds);
// The caller's policy with a fresh resolution cache, the hub's host allowed
// and, when the hub's own calls connect only to loopback addresses, local
// answers and plaintext admitted for that host alone.
policy::SourcePolicy pull_policy(const PullRequest& request);
policy::SourcePolicy pull_policy_for(const policy::SourcePolicy& caller, std::string_view hub);

}  // namespace morvelin_core::transport::pull
