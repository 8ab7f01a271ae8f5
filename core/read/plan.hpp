// Read plans: which bytes of a stored model go where in one contiguous
// destination, cut into batches for a ring of slots. Plain values built from
// a header alone; nothing here reads storage or takes a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::read {

// Wall-clock milliseconds (whole milliseconds, rounded down).
using Millis = unsigned __int128;

// A byte range of one stored object.
struct ObjectRange {
  ids::ObjectRef object;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ObjectRange&) const = default;
};

// ---- Read plans ------------------------------------------------------------

// Bytes copied from a header's inline part.
struct InlineBytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const InlineBytes&) const = default;
};

// One window of one stored part and where its bytes go.
struct PlanItem {
  // "{component}/{tensor}#{role}"; shared by every window of the part.
  std::string what;
  std::variant<ObjectRange, InlineBytes> source;
  // Offset in the destination (in a batch: in the slot).
  std::uint64_t destination = 0;
  // Bytes the window fills: the source length of an object window, the
  // part's declared byte count for inline bytes.
  std::uint64_t length = 0;

  bool operator==(const PlanItem&) const = default;
};

// Which bytes of a model go where in one contiguous destination. A plain
// value; its totals are recomputed from its items, except in a plan made
// with `stated`.
class ReadPlan {
 public:
  ReadPlan() = default;
  // A plan of these items as they are (no contiguity check: `execute`
  // checks coverage). ARITH_OVERFLOW when the totals overflow.
  static err::Result<ReadPlan> from_items(std::vector<PlanItem> items);
  // A plan whose totals are the caller's word, whatever its items sum to:
  // how a drill states a destination that its items do not tile, or items
  // whose lengths no destination can hold. Nothing is checked here;
  // `execute` refuses such a plan before any byte moves.
  static ReadPlan stated(std::vector<PlanItem> items, std::uint64_t bytes, std::uint64_t io_bytes,
                         std::uint64_t inline_parts);

  std::span<const PlanItem> items() const noexcept { return items_; }
  // Sum of all item lengths: the destination size the plan fills.
  std::uint64_t bytes() const noexcept { return bytes_; }
  // Sum of the object windows' lengths: the bytes read from storage.
  std::uint64_t io_bytes() const noexcept { return io_bytes_; }
  // Items whose source is inline bytes.
  std::uint64_t inline_parts() const noexcept { return inline_parts_; }

  // Every window of the named parts, in plan order, with destinations
  // recomputed from 0. DUPLICATE_KEY "read selection repeats {what:?}";
  // MISSING_FIELD "read plan has no part {what:?}" naming the bytewise
  // smallest unmatched name.
  err::Result<ReadPlan> select(std::span<const std::string> whats) const;

  // The plan cut greedily, in order, into batches of at most `slot_bytes`
  // (a single item longer than that forms a batch of its own); destinations
  // inside a batch start at 0. An empty plan has no batches. The only
  // refusal is SIZE_CAP when memory for the batches cannot be had.
  err::Result<std::vector<ReadPlan>> batches(std::uint64_t slot_bytes) const;

  bool operator==(const ReadPlan&) const = default;

 private:
  std::vector<PlanItem> items_;
  std::uint64_t bytes_ = 0;
  std::uint64_t io_bytes_ = 0;
  std::uint64_t inline_parts_ = 0;
};

// (component name, tensor name).
using TensorName = std::pair<std::string, std::string>;

// The plan that delivers every tensor of `components` in the caller's
// traversal order, each tensor's parts in stored role order. `window` caps
// the bytes of one object window (0: whole segments); segments of length 0
// give no item. Refusals: TRAVERSAL_INCOMPLETE (no component, a repeated
// component, a component the header lacks, a traversal entry outside the
// scope or repeated, tensors left out), `Part::nbytes`'s ARITH_OVERFLOW,
// ARITH_OVERFLOW for offsets or counts that overflow, SIZE_CAP when memory
// for the plan cannot be had. Reads nothing from storage.
err::Result<ReadPlan> plan_for_traversal(const header::Header& header, std::span<const TensorName> traversal,
                                         std::span<const std::string> components, std::uint64_t window);

}  // namespace morvelin_core::read
