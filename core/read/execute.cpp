/*
 * Checks that a plan tiles its destination exactly, then has reader threads fill the buffer from
 * the plan's inline bytes or from object ranges of the lease's pins. Both entry points run one
 * shared path: compare sizes, take a share of the pins, check coverage, list one span per item,
 * read. They differ only in who reads, a number of threads or a standing crew. `fill_windows` is
 * the piecewise counterpart: it copies parts of items one after another on the calling thread,
 * from pins its caller supplies.
 */
#include "core/read/execute.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <variant>

#include "core/read/pins.hpp"
#include "core/read/workers.hpp"

namespace morvelin_core::read {

using err::Code;
using detail::Clock;
using detail::millis_since;
using detail::out_of_memory;
using detail::revoked;
using detail::check_coverage;

// ---- Plan execution --------------------------------------------------------------

err::Result<void> detail::check_coverage(const ReadPlan& plan, std::uint64_t size) {
  // `end` is where the next item has to start, so items must come in destination order. For a size
  // of 10, items (0, 4) and (4, 6) move it 0, 4, 10. A second item starting at 5 leaves a gap, and
  // one starting at 3 overlaps.
  std::uint64_t end = 0;
  std::size_t n = 0;
  for (const PlanItem& item : plan.items()) {
    if (item.destination != end)
      return err::refusef(Code::RANGE_BOUNDS,
                          "plan item {} ({}) starts at {} and {} the current destination end {}", n, item.what,
                          item.destination, item.destination < end ? "overlaps" : "leaves a gap after", end);
    std::uint64_t next;
    // Tested before the comparison with `size`: a wrapped sum would be small and pass it.
    if (__builtin_add_overflow(end, item.length, &next))
      return err::refusef(Code::RANGE_BOUNDS, "plan item {} ({}) destination {} + length {} overflows", n,
                          item.what, item.destination, item.length);
    if (next > size)
      return err::refusef(Code::RANGE_BOUNDS, "plan item {} ({}) ends at {}, beyond plan {} B / destination {} B",
                          n, item.what, next, plan.bytes(), size);
    end = next;
    ++n;
  }
  // Catches a plan that stops short, including an empty plan for a non-empty destination. An empty
  // plan for an empty one passes.
  if (end != size)
    return err::refusef(Code::RANGE_BOUNDS,
                        "plan destination coverage ends at {}, expected plan {} B and destination {} B", end,
                        plan.bytes(), size);
  return {};
}

namespace {

// The plan's items as the read workers see them.
class PlanItems final : public store::workers::ReadItems {
 public:
  // Keeps references only, so the plan and the pins must outlive the read; `execute_with` holds
  // its share of the pins for that long.
  PlanItems(const ReadPlan& plan, const Pins& pins) : plan_(plan), pins_(pins) {}
  std::string_view key(std::size_t item) const override { return plan_.items()[item].what; }
  std::optional<std::span<const std::byte>> inline_bytes(std::size_t item) const override {
    if (const auto* in = std::get_if<InlineBytes>(&plan_.items()[item].source))
      return std::as_bytes(std::span(in->bytes));
    return std::nullopt;
  }
  // Only for items where `inline_bytes` gives nullopt: `std::get` throws on an inline source.
  err::Result<void> read_source(std::size_t item, std::span<std::byte> dest) const override {
    return pins_.read(std::get<ObjectRange>(plan_.items()[item].source), dest);
  }

 private:
  const ReadPlan& plan_;
  const Pins& pins_;
};

}  // namespace

namespace {

// `execute` with the spans read by `read(work, items)` on `readers` threads.
template <class Read>
err::Result<Stats> execute_with(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                                std::size_t readers, Read&& read) {
  if (destination.size() != plan.bytes())
    return err::refusef(Code::BUFFER_SIZE, "destination is {} B, the plan fills {} B", destination.size(),
                        plan.bytes());
  if (!lease.pins()) return revoked("");
  // Our own share: the lease may be released on another thread meanwhile.
  std::shared_ptr<Pins> pins = lease.pins();
  const auto start = Clock::now();
  // Has to pass before any reader starts: once the items tile the destination, no two spans share
  // a byte of it.
  MV_TRY(check_coverage(plan, destination.size()));
  // Zero readers count as one. Eight readers for three items run as three threads, while the stats
  // still report eight; an empty plan asks for one thread.
  const std::size_t asked = std::max<std::size_t>(readers, 1);
  const std::size_t threads = std::min<std::size_t>(asked, std::max<std::size_t>(plan.items().size(), 1));
  try {
    std::vector<store::workers::ReadSpan> work;
    work.reserve(plan.items().size());
    for (std::size_t i = 0; i < plan.items().size(); ++i) {
      const PlanItem& item = plan.items()[i];
      // The index `i` leads `PlanItems` back to the item. The casts lose nothing, since the
      // coverage check bounded every item by the destination's size.
      work.push_back({i, static_cast<std::size_t>(item.destination), static_cast<std::size_t>(item.length)});
    }
    PlanItems items(plan, *pins);
    MV_TRY(read(std::span<const store::workers::ReadSpan>(work), items, threads));
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read execution", e);
  }
  return Stats{millis_since(start), plan.items().size(), plan.bytes(), plan.io_bytes(), asked,
               detail::nanos_between(start, Clock::now())};
}

}  // namespace

err::Result<Stats> execute(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                           std::size_t readers) {
  return execute_with(lease, plan, destination, readers,
                      [&](std::span<const store::workers::ReadSpan> work, const store::workers::ReadItems& items,
                          std::size_t threads) { return store::workers::read_spans(work, items, destination, threads); });
}

err::Result<Stats> execute_on(const ReadLease& lease, const ReadPlan& plan, std::span<std::byte> destination,
                              store::workers::Crew& crew) {
  // The capped thread count is ignored here because the crew brings its own readers; their number
  // only reaches the stats.
  return execute_with(lease, plan, destination, crew.readers(),
                      [&](std::span<const store::workers::ReadSpan> work, const store::workers::ReadItems& items,
                          std::size_t) { return crew.read_spans(work, items, destination); });
}

err::Result<void> detail::fill_windows(const ReadPlan& batch, std::span<const Window> windows, const Pins& pins,
                                       std::span<std::byte> dest) {
  for (const Window& w : windows) {
    const PlanItem& item = batch.items()[w.item];
    // `from` counts from the item's start: an item at destination 100 with a window from 20 of
    // length 30 fills bytes 120 to 149. The window must lie inside its item.
    std::span<std::byte> out = dest.subspan(static_cast<std::size_t>(item.destination + w.from),
                                            static_cast<std::size_t>(w.length));
    err::Result<void> r;
    if (const auto* in = std::get_if<InlineBytes>(&item.source)) {
      // The whole item's length is tested, not the window's, so a wrong item is refused whichever
      // of its windows comes first. An empty window skips the copy, as `memcpy` must not be given
      // a null pointer even for zero bytes.
      if (in->bytes.size() != item.length)
        r = err::refusef(Code::BYTE_LENGTH_MISMATCH, "inline carries {} B for a {} B span", in->bytes.size(),
                         item.length);
      else if (!out.empty())
        std::memcpy(out.data(), in->bytes.data() + w.from, out.size());
    } else {
      const auto& range = std::get<ObjectRange>(item.source);
      r = pins.read(ObjectRange{range.object, range.offset + w.from, w.length}, out);
    }
    // The first failure ends the loop; windows filled before it keep their bytes in `dest`.
    if (!r) return err::refusef(r.error().code, "{}: {}", item.what, r.error().detail);
  }
  return {};
}

}  // namespace morvelin_core::read
