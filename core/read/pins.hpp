// Internal to core/read: the pinned state a lease shares with the executions
// running over it, and the small steps the lease, execution and ring share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/read/lease.hpp"
#include "core/read/plan.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::read::detail {

using Clock = std::chrono::steady_clock;

inline Millis millis_since(Clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (ns < 0) ns = 0;
  return static_cast<Millis>(ns) / 1'000'000;
}

inline std::uint64_t nanos_between(Clock::time_point from, Clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

inline std::unexpected<err::Refusal> revoked(std::string_view hold) {
  return err::refusef(err::Code::LEASE_REVOKED, "lease {} is absent", err::quote(hold));
}

inline std::unexpected<err::Refusal> out_of_memory(std::string_view what, const std::exception& e) {
  return err::refusef(err::Code::SIZE_CAP, "{}: cannot allocate: {}", what, e.what());
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// RANGE_BOUNDS unless the items tile [0, size) in order without gap or
// overlap, so that no item can write outside the destination or over
// another.
err::Result<void> check_coverage(const ReadPlan& plan, std::uint64_t size);

}  // namespace morvelin_core::read::detail

namespace morvelin_core::read {

using detail::StringHash;

// What a lease pins. The identity fields and the map's keys and lengths never
// change after acquisition and are read without a lock; the descriptors and
// the hold are guarded by `gate`: range reads hold it shared for the whole
// read, the end of the lease holds it exclusively while it closes them, so
// a descriptor is never closed (and its number never reused) under a read.
class Pins {
 public:
  std::string hold_id;
  std::string manifest;
  std::vector<ids::ObjectRef> objects;
  std::vector<receipt::Receipt> receipts;
  std::uint64_t bytes = 0;

  // Ends the lease: with `release` the hold's release result, otherwise the
  // hold is dropped (DEGRADED line). LEASE_REVOKED when already ended.
  err::Result<void> end(bool release);

  err::Result<void> covers(const ids::ObjectRef& object) const;
  err::Result<void> recheck() const;
  err::Result<void> read(const ObjectRange& range, std::span<std::byte> destination) const;
  err::Result<void> send(const ObjectRange& range, int out, std::string_view out_step) const;

  mutable std::shared_mutex gate;
  // Set before `gate` is taken exclusively, so reads arriving meanwhile
  // refuse at once instead of queueing ahead of the end.
  std::atomic<bool> ending{false};
  bool ended = false;              // guarded by gate
  std::optional<meta::Hold> hold;  // guarded by gate
  // Keyed by digest. Keys and `length` are fixed; `file` is guarded by gate
  // and closed when the lease ends.
  std::unordered_map<std::string, store::VerifiedFile, StringHash, std::equal_to<>> files;

 private:
  // LEASE_NOT_COVERED or RANGE_BOUNDS unless the range lies inside a
  // covered object.
  err::Result<void> check_range(const ObjectRange& range) const;
  // The range's pinned descriptor once its file still has the declared
  // size; the caller holds `gate` shared.
  err::Result<int> pinned_fd(const ObjectRange& range) const;
};


namespace detail {
// Bytes [from, from + length) of one item of a batch.
struct Window {
  std::size_t item = 0;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};

// The windows of one piece of a batch filled on the calling thread, in
// order; the first failure ends it, prefixed with the item's `what`. The
// batch's coverage of `dest` (its slot) was checked beforehand; windows of
// different pieces never overlap, so pieces of one batch may be filled on
// several threads at once.
err::Result<void> fill_windows(const ReadPlan& batch, std::span<const Window> windows, const Pins& pins,
                               std::span<std::byte> dest);
}  // namespace detail

}  // namespace morvelin_core::read
