// Spreading a list of independent, blocking jobs (a stat, an fsync, a
// rehash) over a few threads. Each index is handed out once from a shared
// counter; the caller's thread takes indices too, so the work is done even
// when no thread can be started. Returns when every index has been handed
// out and finished.
#pragma once

#include <cstddef>
#include <functional>

namespace morvelin_core::sys {

// Calls `job(i)` once for every i in [0, count), on at most `threads`
// threads counting the caller's. `job` must not throw; a job that wants the
// rest skipped records that itself and returns early on later indices.
void share_work(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job);

}  // namespace morvelin_core::sys
