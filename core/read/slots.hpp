// The memory a stream or fill reads into: a ring of equal slots, or one fill
// buffer, taken from the read-buffer allocator and committed for the part a
// plan will use before any read clock starts.
//
// Both are plain owners: move-only, unmapped when dropped; the spans stay
// valid while the owner lives. The caller shares them with `pump` or
// `execute` and must keep the owner alive until those return and every
// slot handle is released.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/base/work/pages.hpp"
#include "core/read/plan.hpp"

namespace morvelin_core::read {

// `count` slots of the same length in one buffer.
struct SlotRing {
  pages::Buffer memory;
  std::vector<std::span<std::byte>> slots;
};

// BUFFER_SIZE "one plan item is {} B and the slot is {} B — a slot cannot
// hold a single item; use a larger slot or a smaller transfer window" for
// the first item one buffer of `slot` bytes cannot hold.
err::Result<void> items_fit(const ReadPlan& plan, std::uint64_t slot);

// A ring of `count` slots of `bytes` each for streaming `plan`, with as many
// slots committed as the plan's batches can ever fill at once: a ring far
// larger than the plan commits only the plan's bytes. Refusals, before any
// memory is taken: BUFFER_SIZE "a slot ring needs at least one slot" and
// "every slot must be the same non-zero length; got [...]" (only the number
// of slots beyond 4096); ARITH_OVERFLOW when count x bytes overflows; `items_fit`'s refusal; then
// SIZE_CAP when the memory or the slot list cannot be had.
err::Result<SlotRing> make_ring(std::uint64_t count, std::uint64_t bytes, const ReadPlan& plan);

// A fill buffer of `bytes` with its first `use` bytes committed. SIZE_CAP
// "the fill ring of {bytes} B cannot be allocated: {error}".
err::Result<pages::Buffer> make_fill_buffer(std::uint64_t bytes, std::uint64_t use);

}  // namespace morvelin_core::read
