// Process counters: eleven monotonic counters of catalog, admission, sync and
// recovery work. Updated with relaxed atomic additions from any thread;
// snapshot() reads each once without a lock, so the values are not a
// consistent cut across concurrent updates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvelin_core::stats {

inline std::atomic<std::uint64_t> CATALOG_OPENS{0};
inline std::atomic<std::uint64_t> PRESENCE_PASSES{0};
inline std::atomic<std::uint64_t> REPO_CACHE_VERIFIED_READS{0};
inline std::atomic<std::uint64_t> ADMISSION_BATCHES{0};
inline std::atomic<std::uint64_t> ADMITTED_OBJECTS{0};
inline std::atomic<std::uint64_t> ADMISSION_NANOS{0};
inline std::atomic<std::uint64_t> SYNCS{0};
inline std::atomic<std::uint64_t> SYNC_NANOS{0};
inline std::atomic<std::uint64_t> RECOVERY_REHASHED{0};
inline std::atomic<std::uint64_t> RECOVERY_REMOVED{0};
inline std::atomic<std::uint64_t> RECOVERY_NANOS{0};

struct Snapshot {
  std::uint64_t catalog_opens, presence_passes, repo_cache_verified_reads, admission_batches,
      admitted_objects, admission_nanos, syncs, sync_nanos, recovery_rehashed, recovery_removed,
      recovery_nanos;
};

Snapshot snapshot() noexcept;

inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// Nanoseconds elapsed since `start` on the monotonic clock; a duration that
// does not fit in 64 bits counts as the largest 64-bit value.
std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) noexcept;

}  // namespace morvelin_core::stats
