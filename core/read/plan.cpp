/*
 * Turns a wanted order of tensors into a flat list of reads, where each item pairs a source (a
 * range of a stored object, or bytes held in the header) with its place in one destination buffer.
 * Planning lays the items end to end from 0. Selecting from a plan or cutting it into batches
 * copies items and shifts their destinations, so that each part of a contiguous plan starts at 0
 * again. No object is opened or read here, and failed allocations in these steps come back as
 * refusals.
 */
#include "core/read/plan.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <variant>

#include "core/read/pins.hpp"

namespace morvelin_core::read {

using err::Code;
using ids::ObjectRef;
using detail::out_of_memory;

// ---- Read plans ----------------------------------------------------------------

namespace {

// Inline bytes count in `bytes` but not in `io_bytes`: one inline item of 16 bytes and one range
// of 100 give 116, 100 and 1.
struct Totals {
  std::uint64_t bytes = 0, io_bytes = 0, inline_parts = 0;
};

// A range carries its own length beside the item's, and `io_bytes` adds up the range's. The two
// sums can therefore differ even without inline items, and each needs its own overflow check.
err::Result<Totals> totals_of(std::span<const PlanItem> items) {
  Totals t;
  for (const PlanItem& item : items) {
    if (__builtin_add_overflow(t.bytes, item.length, &t.bytes))
      return err::refusef(Code::ARITH_OVERFLOW, "read plan: {}: plan bytes overflow", item.what);
    if (std::holds_alternative<InlineBytes>(item.source)) {
      ++t.inline_parts;
    } else if (__builtin_add_overflow(t.io_bytes, std::get<ObjectRange>(item.source).length, &t.io_bytes)) {
      return err::refusef(Code::ARITH_OVERFLOW, "read plan: {}: plan I/O bytes overflow", item.what);
    }
  }
  return t;
}

// A list of texts in list form, each in the quoted literal form.
template <class Range>
std::string quoted_list(const Range& names) {
  std::vector<std::string_view> views(std::begin(names), std::end(names));
  return err::debug_list(std::span<const std::string_view>(views));
}

}  // namespace

// Destinations are taken as they stand; only the totals are computed. They are summed before the
// items are moved into the plan, and an overflow returns before any plan exists.
err::Result<ReadPlan> ReadPlan::from_items(std::vector<PlanItem> items) {
  Totals t = MV_TRY(totals_of(items));
  ReadPlan plan;
  plan.items_ = std::move(items);
  plan.bytes_ = t.bytes;
  plan.io_bytes_ = t.io_bytes;
  plan.inline_parts_ = t.inline_parts;
  return plan;
}

// Stores the totals exactly as given, with no sum and no comparison against the items, so the
// caller answers for their agreement.
ReadPlan ReadPlan::stated(std::vector<PlanItem> items, std::uint64_t bytes, std::uint64_t io_bytes,
                          std::uint64_t inline_parts) {
  ReadPlan plan;
  plan.items_ = std::move(items);
  plan.bytes_ = bytes;
  plan.io_bytes_ = io_bytes;
  plan.inline_parts_ = inline_parts;
  return plan;
}

// Items keep this plan's order, whatever the order of `whats`. One name may match several items,
// since all windows of a part share it, and all of them are kept. Destinations are packed again:
// with lengths 10, 20 and 30, keeping the first and last gives destinations 0 and 10. An empty
// selection gives an empty plan.
err::Result<ReadPlan> ReadPlan::select(std::span<const std::string> whats) const {
  try {
    std::set<std::string_view> wanted;
    for (const std::string& w : whats)
      if (!wanted.insert(w).second)
        return err::refusef(Code::DUPLICATE_KEY, "read selection repeats {}", err::quote(w));
    std::set<std::string_view> matched;
    std::vector<PlanItem> kept;
    std::uint64_t at = 0;
    for (const PlanItem& item : items_) {
      if (!wanted.contains(item.what)) continue;
      matched.insert(item.what);
      PlanItem copy = item;
      copy.destination = at;
      // The kept lengths are a subset of this plan's, whose total fits.
      at += item.length;
      kept.push_back(std::move(copy));
    }
    // A name that matched nothing refuses the whole selection. The set is sorted, so the message
    // gives the first missing name in byte order, not in the caller's order.
    for (std::string_view w : wanted)
      if (!matched.contains(w)) return err::refusef(Code::MISSING_FIELD, "read plan has no part {}", err::quote(w));
    return from_items(std::move(kept));
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read selection", e);
  }
}

// Fills batches greedily in plan order and never splits an item. An item longer than `slot_bytes`
// therefore gets a batch of its own that exceeds the slot, and an empty plan gives no batches.
err::Result<std::vector<ReadPlan>> ReadPlan::batches(std::uint64_t slot_bytes) const {
  try {
    std::vector<ReadPlan> out;
    ReadPlan current;
    std::uint64_t closed = 0;
    auto close = [&] {
      // Counted before the batch is moved out; `closed` is where the next batch begins in the full
      // destination.
      closed += current.bytes_;
      out.push_back(std::move(current));
      current = ReadPlan();
    };
    for (const PlanItem& item : items_) {
      // Sums of this plan's lengths: none of them overflows.
      if (!current.items_.empty() && current.bytes_ + item.length > slot_bytes) close();
      // Shifts the item to its batch's own start. With three items of 4 bytes and a slot of 8, the
      // third opens a second batch with `closed` at 8, so its destination 8 becomes 0.
      PlanItem copy = item;
      // A plan that is not contiguous wraps here; the coverage check of the
      // batch refuses it before anything is read.
      copy.destination = item.destination - closed;
      current.bytes_ += item.length;
      if (std::holds_alternative<InlineBytes>(item.source))
        ++current.inline_parts_;
      else
        current.io_bytes_ += item.length;
      current.items_.push_back(std::move(copy));
    }
    if (!current.items_.empty()) close();
    return out;
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read batches", e);
  }
}

// The traversal must name every tensor of the requested components exactly once; its order becomes
// the order of the bytes. A `window` of 0 reads each segment whole, any other value caps the
// length of one range.
err::Result<ReadPlan> plan_for_traversal(const header::Header& header, std::span<const TensorName> traversal,
                                         std::span<const std::string> components, std::uint64_t window) {
  try {
    if (components.empty())
      return err::refuse(Code::TRAVERSAL_INCOMPLETE,
                         "the plan declares no requested component: completeness is scoped to a declared set, and "
                         "an empty one names nothing to be complete about");
    std::vector<std::string_view> requested(components.begin(), components.end());
    std::sort(requested.begin(), requested.end());
    if (std::adjacent_find(requested.begin(), requested.end()) != requested.end())
      return err::refuse(Code::TRAVERSAL_INCOMPLETE, "requested components repeat; scope is an exact set");

    using Key = std::pair<std::string_view, std::string_view>;
    // Holds the tensors not yet named by the traversal. Keys and pointers borrow from `header`, so
    // nothing is copied.
    std::map<Key, const header::Tensor*> scope;
    for (std::string_view name : requested) {
      auto c = std::find_if(header.components.begin(), header.components.end(),
                            [&](const header::Component& comp) { return comp.name == name; });
      if (c == header.components.end()) {
        std::vector<std::string_view> carried;
        for (const header::Component& comp : header.components) carried.push_back(comp.name);
        return err::refusef(Code::TRAVERSAL_INCOMPLETE,
                            "the plan requests component {}, which this header does not carry (it carries: {})",
                            name, quoted_list(carried));
      }
      for (const header::KeyedTensor& kt : c->tensors) scope.emplace(Key{c->name, kt.key}, &kt.tensor);
    }

    std::vector<const header::Tensor*> order;
    order.reserve(traversal.size());
    for (const TensorName& t : traversal) {
      auto it = scope.find(Key{t.first, t.second});
      if (it == scope.end())
        return err::refusef(Code::TRAVERSAL_INCOMPLETE,
                            "the traversal names {}/{}, which requested components {} do not carry, or names it "
                            "twice",
                            t.first, t.second, quoted_list(requested));
      order.push_back(it->second);
      // Erasing makes a second mention fail the lookup above, and whatever is left at the end is
      // what the traversal omitted.
      scope.erase(it);
    }
    if (!scope.empty()) {
      // Ordered as written: "text-2/x" comes before "text/y", though the
      // pair ("text", "y") sorts first.
      std::vector<std::string> names;
      names.reserve(scope.size());
      for (const auto& [key, tensor] : scope) names.push_back(fmt::format("{}/{}", key.first, key.second));
      // At most four names are listed, while the message still counts all that are missing.
      const std::size_t shown = std::min<std::size_t>(names.size(), 4);
      std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), names.end());
      names.resize(shown);
      return err::refusef(Code::TRAVERSAL_INCOMPLETE, "the traversal omits {} tensor(s) requested components {} "
                          "carry: {}",
                          scope.size(), quoted_list(requested), quoted_list(names));
    }

    // Count the items first, so the list is allocated once and an absurd
    // window is refused before any allocation.
    std::uint64_t count = 0;
    for (const header::Tensor* tensor : order) {
      for (const header::RolePart& rp : tensor->parts) {
        std::uint64_t add = 0;
        if (const auto* seg = rp.part.body.if_segments()) {
          for (const ObjectRef& ref : seg->refs) {
            if (ref.length == 0) continue;
            // Rounds up without adding to the length first, which could overflow: 10 bytes in
            // windows of 4 give 2 + 1 = 3 items.
            std::uint64_t n = window == 0 ? 1 : ref.length / window + (ref.length % window != 0);
            if (__builtin_add_overflow(add, n, &add))
              return err::refuse(Code::ARITH_OVERFLOW, "read plan: the item count overflows");
          }
        } else {
          // An inline part is one item even when it has no bytes, whereas empty segments are
          // skipped. The building loop below follows the same rules, so the count matches.
          add = 1;
        }
        if (__builtin_add_overflow(count, add, &count))
          return err::refuse(Code::ARITH_OVERFLOW, "read plan: the item count overflows");
      }
    }
    std::vector<PlanItem> items;
    items.reserve(count);

    std::uint64_t at = 0;
    auto push = [&](const std::string& what, std::variant<ObjectRange, InlineBytes> source,
                    std::uint64_t length) -> err::Result<void> {
      // Built before `at` advances, so the item and the overflow message both carry the old
      // offset.
      PlanItem item{what, std::move(source), at, length};
      if (__builtin_add_overflow(at, length, &at))
        return err::refusef(Code::ARITH_OVERFLOW, "{}: plan destination {} + length {} overflows", what,
                            item.destination, length);
      items.push_back(std::move(item));
      return {};
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
      const header::Tensor& tensor = *order[i];
      for (const header::RolePart& rp : tensor.parts) {
        // `order` gained one entry per traversal entry, so index `i` names the same tensor in
        // both.
        const std::string what = fmt::format("{}/{}#{}", traversal[i].first, traversal[i].second, rp.role);
        if (const auto* in = rp.part.body.if_inline()) {
          std::uint64_t n = MV_TRY(rp.part.nbytes(what));
          MV_TRY(push(what, InlineBytes{in->bytes}, n));
          continue;
        }
        for (const ObjectRef& ref : std::get<header::Body::Segments>(rp.part.body.v).refs) {
          if (ref.length == 0) continue;
          // Window 0 must be handled here: in the loop below it would give a length of 0 and never
          // advance.
          if (window == 0) {
            MV_TRY(push(what, ObjectRange{ref, 0, ref.length}, ref.length));
            continue;
          }
          for (std::uint64_t off = 0; off < ref.length;) {
            // The last window is cut to what remains: 10 bytes in windows of 4 give (0, 4), (4, 4)
            // and (8, 2).
            std::uint64_t n = std::min(window, ref.length - off);
            MV_TRY(push(what, ObjectRange{ref, off, n}, n));
            off += n;
          }
        }
      }
    }
    return ReadPlan::from_items(std::move(items));
  } catch (const std::bad_alloc& e) {
    return out_of_memory("read plan", e);
  } catch (const std::length_error& e) {
    // `reserve` throws this instead of `bad_alloc` when the count is beyond what a vector can ever
    // hold, as a tiny window over huge segments can cause.
    return out_of_memory("read plan", e);
  }
}

}  // namespace morvelin_core::read
