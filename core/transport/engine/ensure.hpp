// Ensure: one published model made resident in a local store, for many
// processes on one machine asking for the same model at once.
//
// On top of a plain pull, ensure resolves the reference while a ticking
// thread reports that it does; leads or joins the one flight per manifest
// that all processes on the store share, so a model is fetched once per
// store, not once per process; admits the download against the free disk
// (collecting when short) before any byte moves; and retries the pull for
// as long as retries keep landing objects, giving up (STALLED) once none
// has landed for six ledger resolutions. It passes no deadline of its own:
// the HTTP client's silence bounds and the hub's four asks end a call
// against a hub that stops answering, and an object store that keeps
// stating waits is waited for until the caller cancels.
//
// `ensure` blocks its caller's thread and starts and joins its own threads
// (a ticking thread while resolving, a progress thread while pulling). The
// progress observer is called from those threads and the caller's, never
// from two at once; it must return promptly and be safe to call from
// another thread. The flight is released on every path before the call
// returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/collect/admission.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/engine/engine.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::ensure {

enum class Phase : std::uint8_t { Resolving, Waiting, Collecting, Fetching };
std::string_view as_str(Phase phase) noexcept;

// One progress sample.
struct Event {
  std::string model;
  std::string step;
  Phase phase = Phase::Resolving;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double rate = 0;            // bytes per second; 0 outside fetching
  std::uint32_t attempt = 0;  // pull attempts started; 0 outside fetching
};

// What the call asks for; borrowed for the whole call.
struct EnsureRequest {
  const store::Store& store;
  std::string hub;
  std::string refspec;
  std::string lane;
  std::string step;  // carried unchanged into every event and the flight record
  const transport::hub::CredentialProvider& credential;
  transport::policy::SourcePolicy policy;
  std::vector<std::string> keep;  // manifest ids eviction must spare
  std::shared_ptr<transport::ledger::PullCancellation> cancellation;
  std::uint64_t streams = 128;
  std::uint64_t streams_start = 16;
  double sample_seconds = 5.0;  // the liveness ledger's resolution
  std::function<void(const Event&)> progress;
  // How the store's filesystem is measured for admission.
  admission::Measurer measurer = admission::measure;
};

struct Ensured {
  std::string model;
  std::string release;
  std::string lane;
  std::string scope;
  std::string manifest;  // 64 lowercase hex digits
  std::uint64_t manifest_length = 0;
  std::uint64_t bytes_total = 0;  // held plus wanted when planned
  std::uint64_t bytes_held = 0;
  std::uint64_t bytes_fetched = 0;  // landed from the network, over all attempts
  std::uint64_t bytes_cached = 0;   // landed from the repository object cache
  std::uint64_t cache_written_bytes = 0;
  std::uint64_t collected_bytes = 0;  // freed by admission
  std::uint32_t attempts = 0;
  bool joined = false;  // waited for another process's flight first
  double seconds = 0;
};

// The model text of a reference: the text before its first "@".
std::string model_of(std::string_view refspec);

// The store observer that counts moved bytes, taking back those of failed
// puts (saturating at 0).
class Meter final : public store::Progress {
 public:
  void moved(std::uint64_t bytes) override { count_.fetch_add(bytes, std::memory_order_relaxed); }
  void admitted() override {}
  void discarded(std::uint64_t bytes) override;
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Counters shared by the pull's callbacks, the attempt loop and the
// progress thread; each is read and written without a lock.
struct EnsureTally {
  std::atomic<std::uint64_t> held_bytes{0};
  std::atomic<std::uint64_t> meter_baseline{0};
  std::atomic<std::uint64_t> landed_objects{0};
  std::atomic<std::uint64_t> bytes_fetched{0};
  std::atomic<std::uint64_t> bytes_cached{0};
  std::atomic<std::uint32_t> attempts{0};
};

// The model made resident (see the file comment). Refusals: the
// resolution's, the flight's, planning's, admission's (CAPACITY_EXHAUSTED),
// a pull's that is not retried (anything but HUB_UNREACHABLE and
// TRANSFER_FAILED, or a cancelled one), STALLED "no object landed for
// {e:.1} s over {n} attempt(s), past the {w:.1} s floor: {refusal}". A
// `sample_seconds` is clamped exactly as the pull clamps its own
// resolution (`pull_ledger`), so both judge stalls on the same clock.
err::Result<Ensured> ensure(const EnsureRequest& request);

// The retry loop: pulls into `metered` until one succeeds, a refusal is
// not retried, or nothing has landed for six resolutions.
err::Result<transport::pull::PullReport> attempts(const EnsureRequest& request, const store::Store& metered,
                                                  const transport::hub::Closure& closure, EnsureTally& tally,
                                                  const Meter& meter);

}  // namespace morvelin_core::ensure
