/*
 * Copies the process counters into a plain struct and measures elapsed time as an unsigned
 * nanosecond count.
 */
#include "core/base/values/stats.hpp"

#include <limits>

namespace morvelin_core::stats {

Snapshot snapshot() noexcept {
  auto ld = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  // The values are matched to Snapshot's fields by position, and all have the same type, so a
  // swapped pair would still compile; keep this order equal to the declaration.
  return Snapshot{ld(CATALOG_OPENS),     ld(PRESENCE_PASSES), ld(REPO_CACHE_VERIFIED_READS),
                  ld(ADMISSION_BATCHES), ld(ADMITTED_OBJECTS), ld(ADMISSION_NANOS),
                  ld(SYNCS),             ld(SYNC_NANOS),       ld(RECOVERY_REHASHED),
                  ld(RECOVERY_REMOVED),  ld(RECOVERY_NANOS)};
}

std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) noexcept {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // A start later than now gives 0 here; cast to unsigned, the negative count would become huge.
  if (d <= 0) return 0;
  using U = std::uint64_t;
  return static_cast<unsigned long long>(d) > std::numeric_limits<U>::max() ? std::numeric_limits<U>::max()
                                                                             : static_cast<U>(d);
}

}  // namespace morvelin_core::stats
