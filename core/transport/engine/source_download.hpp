// Resumable downloads of source members into the store. Every object is
// kept in its part file and run documents under the owner (see
// core/roots/prefix.hpp), so a download stopped by a failure, a
// cancellation or a kill resumes on the next call for the same owner from
// its last checkpoint, and only the bytes not yet verified are asked for.
//
// One call runs a pool of workers over one board: a worker opens an
// object, fetches the first idle run that is short of its limit, merges a
// run that reached the next into run 0, verifies run 0 once it covers the
// object and admits the part file; with nothing else to do it splits the
// largest remaining range of an object whose source answers ranges and
// fetches the upper half. The workers are joined before the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/roots/prefix.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::transport::prefix {

// One member to download: its grant (which names the pinned object) and
// its URL at the model host.
struct SourceJob {
  fetch::DeliveryGrant grant;
  std::string url;
};

struct SourceDownload {
  store::Fault fault;                     // the "prefix-" points and the admission's
  std::uint64_t part_bytes = 67'108'864;  // the wanted checkpoint interval
  std::uint64_t streams = 16;             // the wanted number of workers
  // The caller's stop signal; the materialisation attaches it to its
  // ledger, so cancelling also ends every pause of the download.
  std::shared_ptr<ledger::PullCancellation> cancel;
};

inline constexpr std::uint64_t kMostWorkers = 128;
inline constexpr std::uint64_t kLeastInterval = 1'048'576;
inline constexpr std::uint64_t kMostInterval = 1'073'741'824;

// part_bytes clamped to [1 MiB, 1 GiB].
std::uint64_t checkpoint_interval(std::uint64_t part_bytes);
// max(1, min(streams, 128, available memory / 2 MiB)); 0 streams is 1.
std::uint64_t worker_count(std::uint64_t streams);

// (bytes done, bytes total), from the caller's thread and the workers.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Downloads every job for `owner` and gives the bytes received for each, in
// job order. `present` is what the selection already holds, counted as
// done. Refusals: MALFORMED_DIGEST for the owner; CAPACITY_EXHAUSTED before
// any worker starts when the store's budget cannot hold the bytes still to
// land; the opens' own (STORE_BUSY, OBJECT_CORRUPT, TRANSACTION_CONFLICT);
// TRANSFER_FAILED "the source answered {} to {} on every ask" after four
// retry answers without a stated wait, or the last refusal after four
// failed attempts without progress; LENGTH_MISMATCH "source range differs
// from requested immutable extent" or "a retained source run was
// truncated"; OBJECT_ID_MISMATCH "complete source bytes do not match the
// pinned SHA-256" (the object reset to 0 first); OBJECT_CORRUPT "source part
// file changed before admission" (reset likewise); the ledger's; and
// TRANSFER_FAILED "the source download stopped with objects incomplete".
// Only the first refusal of any worker is given.
err::Result<std::vector<std::uint64_t>> fetch_sources(const store::Store& store, std::string_view owner,
                                                      std::span<const SourceJob> jobs,
                                                      const policy::SourcePolicy& policy,
                                                      const hub::CredentialProvider& credential,
                                                      const ledger::Deadline& deadline, const ledger::Ledger& ledger,
                                                      const SourceDownload& options, std::uint64_t present,
                                                      const DownloadProgress& progress);

}  // namespace morvelin_core::transport::prefix
