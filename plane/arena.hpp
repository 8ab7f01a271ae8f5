// Device memory (morvelin_plane::device): reserved device address ranges,
// chunks of physical memory mapped into them back to back, and the per-device
// chunk pool `Arena` that creates chunks under the device's budget and keeps
// unmapped ones idle for reuse by exact size.
//
// The free functions are plain driver calls; run them with the device's
// primary context current (cuda::CtxGuard). An Arena locks nothing itself:
// it lives in the plane's books and is touched only under the books lock.
// Device memory is counted in units of 2 MiB; chunk sizes are multiples of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "plane/cuda.hpp"
#include "plane/error.hpp"

namespace morvelin_plane::device {

namespace api = cuda::api;

inline constexpr std::uint64_t kUnit = 2 * 1024 * 1024;

// One piece of physical device memory; a list of chunks maps in list order,
// each where the previous one ended.
struct Chunk {
  api::AllocHandle handle = 0;
  std::uint64_t size = 0;
  bool operator==(const Chunk&) const = default;
};

// A device address range of `size` bytes, 2 MiB aligned, nothing mapped.
Result<api::DevicePtr> reserve_va(std::uint64_t size);
Result<void> free_va(api::DevicePtr base, std::uint64_t size);
// Maps the chunks from `base` on and grants `device` read and write access
// to the whole span. On failure nothing stays mapped and the first driver
// error is returned, unless undoing a mapping failed too: then Poisoned
// "rollback cuMemUnmap({code}) after {first error}", the range is partly
// mapped and the caller must poison its plane. The chunks stay the caller's.
Result<void> map_span(api::DevicePtr base, std::span<const Chunk> chunks, api::Device device);
Result<void> unmap_span(api::DevicePtr base, std::uint64_t size);
// The allocation the driver has mapped at `address`, or none when nothing is
// mapped there; no reference is kept.
Result<std::optional<api::AllocHandle>> driver_handle(api::DevicePtr address);

// The chunk pool of one device. Chunks it hands out belong to the caller
// until given back with `put_idle`; idle chunks are reused only by a request
// of exactly their size and released when room is needed, the budget
// shrinks (`trim`) or the plane closes (`release_idle`).
class Arena {
 public:
  Arena(api::AllocationProp prop, std::uint64_t slab) noexcept : prop_(prop), slab_(slab) {}

  // The device memory budget in bytes; 0 until one is set.
  std::uint64_t budget = 0;
  // Bytes of chunks mapped into reservations; kept by the callers that map
  // and unmap, never by the arena.
  std::uint64_t mapped = 0;

  // Bytes of every chunk created and not released, held and idle alike.
  std::uint64_t committed() const noexcept { return committed_; }
  std::uint64_t slab() const noexcept { return slab_; }
  // Size times count over the idle chunks.
  std::uint64_t idle_bytes() const noexcept;
  // Idle handles by size, each list oldest first.
  const std::map<std::uint64_t, std::vector<api::AllocHandle>>& idle() const noexcept { return idle_; }

  // The chunk sizes covering `length`: slabs and a remainder when the length
  // is above a non-zero slab, else the length alone.
  std::vector<std::uint64_t> chunk_sizes(std::uint64_t length) const;

  // Chunks of exactly `sizes`, in order: idle chunks of a matching size
  // first, new ones for the rest, releasing unmatched idle chunks while the
  // budget has no room for the new ones. BudgetExceeded ("vram", everything
  // requested, headroom plus idle bytes) when even that is not enough,
  // before anything changes. When the driver runs out of memory:
  // BudgetExceeded ("vram", that chunk's size, 0 available); another
  // cuMemCreate failure: Cuda. On either, what this call obtained goes idle.
  Result<std::vector<Chunk>> take(std::span<const std::uint64_t> sizes);
  // Adds the chunks to the idle lists in order.
  void put_idle(std::span<const Chunk> chunks);
  // Releases the newest idle chunk of `size` (there must be one). On failure
  // (Cuda "cuMemRelease") the chunk stays idle and committed.
  Result<void> release_one(std::uint64_t size);
  // Releases the largest idle chunks while committed exceeds the budget;
  // the bytes released, or the first failure.
  Result<std::uint64_t> trim();
  // Releases every idle chunk, largest first; the first failure stops it.
  Result<void> release_idle();

 private:
  api::AllocationProp prop_;  // every chunk of the device is created with it
  std::uint64_t slab_;
  std::uint64_t committed_ = 0;
  std::map<std::uint64_t, std::vector<api::AllocHandle>> idle_;  // never holds an empty list
};

}  // namespace morvelin_plane::device
