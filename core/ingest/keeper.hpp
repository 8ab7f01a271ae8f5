// The keeper of a durability journal while a conversion runs beside a
// repository object cache: every object the conversion stores is mirrored
// into the cache, and the keeper chains links that name only objects the
// cache has settled, so that a conversion that dies can be taken up on any
// machine sharing the cache (`chain` and the restores read it back).
//
// `with` runs the work on the calling thread and the keeper on one more
// thread, joined before `with` returns. The keeper and `with` share one
// `SharedChain`; nothing else is shared. The keeper never reports a
// refusal: its first refused link ends it, and the chain state simply stops
// growing (a later run of the same conversion starts a new chain).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/repository/mirror.hpp"
#include "core/repository/repo_cache.hpp"
#include "core/store/store.hpp"

namespace morvelin_core::durability {

inline constexpr std::uint64_t kCheckpointBytes = 4'294'967'296;

// Fixed by the caller for one run.
struct ChainParams {
  std::string operation;  // what every link names
  std::string hold;       // the catalog operation each link's blob is held for
  std::string plan;       // "sha256:<hex>"
  // The settled bytes between two links, and the mirror's progress threshold.
  std::uint64_t checkpoint_bytes = kCheckpointBytes;
};

struct ChainState {
  std::optional<ObjectRef> last;  // the newest link of this run
  std::uint64_t links = 0;        // appended in this run; the next link's index
  std::uint64_t bytes = 0;        // settled bytes the newest link names
  bool operator==(const ChainState&) const = default;
};

struct SharedChain {
  std::mutex mutex;
  ChainState state;  // guarded by mutex
};

template <class R>
struct Kept {
  R result;
  ChainState chain;
  repo_cache::MirrorReport mirror;
};

// Stores the link's canonical bytes as a blob held for `hold` and publishes
// it onto the cache. The store's and the cache's refusals; DURABILITY_UNPROVEN
// "the journal link sha256:{hex} could not be published onto the cache; the
// objects it names may be durable but nothing can find them" when the cache
// did not take it.
err::Result<ObjectRef> append(const store::Store& store, const repo_cache::RepoObjectCache& cache, const Link& link,
                              std::string_view hold);

// The keeper's loop: a link each time at least the checkpoint bytes more
// have settled, and one final link for what settled before the mirror was
// closed. Returns when the mirror is closed or a link is refused.
void keep_chain(const repo_cache::Mirror& mirror, const store::Store& store, const repo_cache::RepoObjectCache& cache,
                const ChainParams& params, SharedChain& shared);

// Runs `work` (given a pointer to the mirror, null when the store is bound
// to no cache) beside the keeper; the work's result, the final chain state
// and the mirror's report. Without a cache no thread starts and the state
// and report are empty. The mirror is closed when the work returns or
// throws, before the keeper is joined.
template <class Work>
auto with(const store::Store& store, const ChainParams& params, Work&& work)
    -> Kept<std::invoke_result_t<Work, repo_cache::Mirror*>> {
  using R = std::invoke_result_t<Work, repo_cache::Mirror*>;
  if (!store.repo_cache()) return Kept<R>{std::forward<Work>(work)(nullptr), {}, {}};
  const repo_cache::RepoObjectCache cache(*store.repo_cache());
  repo_cache::Mirror mirror = repo_cache::Mirror::start(cache.root(), store.root(), params.checkpoint_bytes);
  SharedChain shared;
  std::optional<R> result;
  {
    std::jthread keeper([&] { keep_chain(mirror, store, cache, params, shared); });
    struct Close {
      repo_cache::Mirror& mirror;
      ~Close() { mirror.close(); }
    } close{mirror};
    result.emplace(std::forward<Work>(work)(&mirror));
  }
  std::lock_guard lock(shared.mutex);
  return Kept<R>{std::move(*result), shared.state, mirror.report()};
}

}  // namespace morvelin_core::durability
