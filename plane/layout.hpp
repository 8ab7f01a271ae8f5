// Region layout (morvelin_plane::layout): where every part of a read plan
// lies in one contiguous address space, grouped into the caller's regions,
// and the digest that names that placement.
//
// The same layout places a weight set in its pinned memory file and in each
// device's reserved range. Regions follow each other without gaps from 0,
// each 2 MiB aligned and spanning a multiple of 2 MiB (at least 2 MiB);
// parts lie back to back inside their region at 4 KiB boundaries. The space
// after a part up to the next 4 KiB boundary, and after the last part up to
// the span's end, belongs to no item: direct reads may write there.
//
// The digest is the SHA-256 of a text listing every object range, inline
// item, part and region with its place, so two processes that build the same
// layout get the same digest, and any difference in bytes that would be
// served (inline bytes included) gives another. A Layout is immutable once
// built and shared between the weight set, its memory file and devices.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/read/plan.hpp"
#include "plane/error.hpp"

namespace morvelin_plane::layout {

namespace read = morvelin_core::read;

inline constexpr std::uint64_t kPage = 4096;
inline constexpr std::uint64_t kUnit = 2 * 1024 * 1024;

using InlineBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One plan item placed in the layout space.
struct Item {
  // A byte range of a stored object (its length equals `length`), or the
  // item's literal bytes.
  std::variant<read::ObjectRange, InlineBytes> source;
  std::uint64_t offset = 0;  // place of the first byte in the layout space
  std::uint64_t length = 0;
  bool last = false;  // the last item of its part
  // Bytes of the same object that lie right before this item, contiguous in
  // both the object and the layout, within the part (0 for inline items):
  // how far back a read may write the object's own bytes without touching
  // anything else.
  std::uint64_t head_room = 0;
};

struct Part {
  std::string what;  // "{component}/{tensor}#{role}"
  std::uint64_t offset = 0;
  std::uint64_t nbytes = 0;
  std::uint32_t region = 0;
};

struct Region {
  std::vector<Item> items;  // part after part, each part's items in plan order
  std::uint64_t offset = 0;
  std::uint64_t nbytes = 0;  // to the end of the last part
  std::uint64_t span = 0;    // nbytes rounded up to 2 MiB, at least 2 MiB
};

struct Layout {
  std::vector<Part> parts;  // in region order, plan order within a region
  std::vector<Region> regions;
  std::string digest;  // 64 lowercase hex digits
  std::uint64_t nbytes = 0;

  // Places `plan`'s parts (runs of adjacent items with one name) into the
  // caller's regions, each a non-empty list of part names ("c/t#role") or
  // tensor names ("c/t", every role). Invalid, names in the quoted form:
  // "region {n} names no tensor", "tensor {name} is in two regions", "plan
  // part {name} is in no region", "{part} is named both as a part and by its
  // tensor", "plan part {name} does not lie back to back" (its items leave a
  // gap or overlap), "region names {name}, which the plan does not carry",
  // and "layout space overflows" when offsets pass 2^64.
  static Result<Layout> build(const read::ReadPlan& plan, std::span<const std::vector<std::string>> regions);
};

}  // namespace morvelin_plane::layout
