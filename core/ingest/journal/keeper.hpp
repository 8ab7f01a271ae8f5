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
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/repository/cache/mirror.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

inline constexpr std::uint64_t kCheckpointBytes = 4'294'967'296;

// Fixed by the caller for one run.
struct ChainParams {
  std::string operation;  // what every link names
  std::string hold;       // the catalog operation each link's blob is held for
  std::string plan;       // "sha256:<hex>"
  // The settled bytes between two links, and the mirror's progress threshold.
  std::uint64_t checkpoint_bytes = kCheckpointBytes;
  // The most blobs, and the most manifests, one link names; more settled
  // offers are chained as several links. Never above what a link's reader
  // accepts (kRefsCap); 0 counts as 1.
  std::size_t refs_per_link = kRefsCap;
};

struct ChainState {
  std::optional<ObjectRef> last;  // the newest link of this run
  std::uint64_t links = 0;        // appended in this run; the next link's index
  std::uint64_t bytes = 0;        // settled bytes the newest link names
  bool operator==(const ChainState&) const = default;
};

struct SharedChain {
  std::mutex mutex;
  ChainState state;                   // guarded by mutex
  std::optional<err::Refusal> refused;  // guarded by mutex: why the keeper stopped early
};

template <class R>
struct Kept {
  R result;
  ChainState chain;
  repo_cache::MirrorReport mirror;
  // The refusal that ended the keeper before the work did (a link the store
  // or the cache would not take, a keeper thread that could not start): the
  // chain then stops short of what the mirror settled, and the caller must
  // be able to say why.
  std::optional<err::Refusal> refused;
};


// Stores the link's canonical bytes as a blob held for `hold` and publishes
// it onto the cache. The store's and the cache's refusals; DURABILITY_UNPROVEN
// "the journal link sha256:{hex} could not be published onto the cache; the
// objects it names may be durable but nothing can find them" when the cache
// did not take it.
err::Result<ObjectRef> append(const store::Store& store, const repo_cache::RepoObjectCache& cache, const Link& link,
                              std::string_view hold);

// Stores the journal's bytes as a blob held for `operation` and records it
// with the mirror as the newest progress snapshot; its reference. The
// journal's read refusal and the store's.
err::Result<ObjectRef> snapshot_conversion(const store::Store& store, repo_cache::Mirror& mirror,
                                           const ingest::journal::Journal& journal, std::string_view operation);

// The keeper's loop: a link each time at least the checkpoint bytes more
// have settled, and one final link for what settled before the mirror was
// closed; settled offers holding more than `refs_per_link` blobs or manifests
// are chained as several links. Returns when the mirror is closed or a
// link is refused (the refusal kept in `shared.refused`).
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
    std::jthread keeper;
    try {
      keeper = std::jthread([&] { keep_chain(mirror, store, cache, params, shared); });
    } catch (const std::system_error& e) {
      // Without a keeper nothing names what the mirror settles: the work
      // runs unmirrored, and the caller hears why no chain exists.
      shared.refused = err::Refusal{err::Code::IO_FAILED, fmt::format("start the durability keeper: {}", e.what())};
    }
    // Declared after the keeper, so the mirror is closed (waking it) before
    // the keeper is joined, also when the work throws.
    struct Close {
      repo_cache::Mirror& mirror;
      ~Close() { mirror.close(); }
    } close{mirror};
    result.emplace(std::forward<Work>(work)(keeper.joinable() ? &mirror : nullptr));
  }
  std::lock_guard lock(shared.mutex);
  return Kept<R>{std::move(*result), shared.state, mirror.report(), shared.refused};
}

}  // namespace morvelin_core::durability
