#include "core/read/slots.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace morvelin_core::read {

using err::Code;

err::Result<void> items_fit(const ReadPlan& plan, std::uint64_t slot) {
  for (const PlanItem& item : plan.items())
    if (item.length > slot)
      return err::refusef(Code::BUFFER_SIZE,
                          "one plan item is {} B and the slot is {} B \u2014 a slot cannot hold a single item; use a "
                          "larger slot or a smaller transfer window",
                          item.length, slot);
  return {};
}

err::Result<SlotRing> make_ring(std::uint64_t count, std::uint64_t bytes, const ReadPlan& plan) {
  if (count == 0) return err::refuse(Code::BUFFER_SIZE, "a slot ring needs at least one slot");
  if (bytes == 0) {
    // The list of lengths is what the pump would report; beyond a few
    // thousand slots it is only their number.
    if (count <= 4096) {
      std::vector<std::uint64_t> zeros(static_cast<std::size_t>(count), 0);
      return err::refusef(Code::BUFFER_SIZE, "every slot must be the same non-zero length; got [{}]",
                          fmt::join(zeros, ", "));
    }
    return err::refusef(Code::BUFFER_SIZE, "every slot must be the same non-zero length; got {} slots of 0 B",
                        count);
  }
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(count, bytes, &total))
    return err::refusef(Code::ARITH_OVERFLOW, "a ring of {} slots x {} B overflows", count, bytes);
  MV_TRY(items_fit(plan, bytes));
  try {
    SlotRing ring{MV_TRY(pages::Buffer::make(total, "the slot ring")), {}};
    ring.slots.reserve(static_cast<std::size_t>(count));
    const std::span<std::byte> all = ring.memory.span();
    for (std::uint64_t i = 0; i < count; ++i)
      ring.slots.push_back(all.subspan(static_cast<std::size_t>(i * bytes), static_cast<std::size_t>(bytes)));
    // The page faults of fresh slots are paid before the read clock starts.
    // Slots are handed out lowest index first and no batch is longer than
    // the slot or the whole plan, so touching stops once the plan's bytes
    // are covered: a ring far larger than the plan commits no more memory.
    const std::uint64_t used = std::min(bytes, plan.bytes());
    if (used == bytes) {
      // Whole slots, side by side: one touch, shared out over threads,
      // rather than one slot after another on this thread.
      const std::uint64_t slots_used = std::min<std::uint64_t>(count, (plan.bytes() + bytes - 1) / bytes);
      ring.memory.touch(slots_used * bytes);
      return ring;
    }
    std::uint64_t touched = 0;
    for (std::size_t i = 0; i < ring.slots.size() && touched < plan.bytes(); ++i, touched += used)
      ring.memory.touch(ring.slots[i].first(static_cast<std::size_t>(used)));
    return ring;
  } catch (const std::bad_alloc&) {
    return err::refusef(Code::SIZE_CAP, "the slot ring's {} slot handles cannot be allocated", count);
  } catch (const std::length_error&) {
    return err::refusef(Code::SIZE_CAP, "the slot ring's {} slot handles cannot be allocated", count);
  }
}

err::Result<pages::Buffer> make_fill_buffer(std::uint64_t bytes, std::uint64_t use) {
  pages::Buffer buffer = MV_TRY(pages::Buffer::make(bytes, "the fill ring"));
  buffer.touch(use);
  return buffer;
}

}  // namespace morvelin_core::read
