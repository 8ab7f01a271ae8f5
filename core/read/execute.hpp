// Plan execution: a whole plan read into one destination by a set of reader
// threads over a lease, all or nothing. Threads and revocation as in lease.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/values/err.hpp"
#include "core/read/lease.hpp"
#include "core/read/plan.hpp"
#include "core/read/workers.hpp"

namespace morvelin_core::read {

// ---- Plan execution ----------------------------------------------------------

struct Stats {
  Millis elapsed_ms = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t io_bytes = 0;
  // Reader threads asked for: the requested number, at least 1. Fewer may
  // run (never more than there are items, or slots in a stream), but the
  // caller sees the pool it sized.
  std::size_t readers = 0;
  // Nanoseconds from the start until the last byte was in place: the
  // readers' own time, without what a stream's consumer did afterwards.
  std::uint64_t filled_ns = 0;
  bool operator==(const Stats&) const = default;
};

// Fills `destination` exactly as the plan describes on `readers` threads;
// all or nothing. Before any byte moves: BUFFER_SIZE "destination is {size}
// B, the plan fills {bytes} B"; RANGE_BOUNDS when the items do not tile the
// destination from 0 without gap or overlap. Then the first failure of a
// window read, its message prefixed "{what}: ", with its code
// (BYTE_LENGTH_MISMATCH for inline bytes of the wrong length, and the
// refusals of `read_into`).
err::Result<Stats> execute(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                           std::size_t readers);

// The same on the readers of `crew`, for a caller that reads one batch
// after another (Stats::readers: the crew's).
err::Result<Stats> execute_on(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                              store::workers::Crew& crew);

}  // namespace morvelin_core::read
