/*
 * Turns a read plan into fixed places for its parts and a digest of those places. The build first
 * maps each grouping name to a region, then cuts the plan into runs of equal names and hands each
 * run to the region its name selects. Only when every run has a region and every name has matched
 * does a single cursor walk the regions in order, assigning offsets and feeding the digest text
 * along the way. Both results come from that one walk, so changing its order or its text changes
 * the digest.
 */
#include "plane/layout.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/base/values/sha256.hpp"

namespace morvelin_plane::layout {

namespace {

namespace err = morvelin_core::err;
namespace sha256 = morvelin_core::sha256;

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Adds to - 1 before the truncating division, so exact multiples stay put: with to = 4096, 4096
// stays 4096 and 5000 becomes 9095 / 4096 * 4096 = 8192. `to` must not be zero.
std::optional<std::uint64_t> round_up(std::uint64_t v, std::uint64_t to) {
  auto s = add(v, to - 1);
  if (!s) return std::nullopt;
  return *s / to * to;
}

// Cuts at the last '#', so "c/t#role" gives "c/t"; a name without one comes back whole, which
// build() reads as having no separate tensor name.
std::string_view tensor_of(std::string_view part) {
  const auto hash = part.rfind('#');
  return hash == std::string_view::npos ? part : part.substr(0, hash);
}

// Views into the plan, valid only while build() runs; the finished Layout copies the name and the
// bytes it keeps.
struct PlanPart {
  std::string_view what;
  std::span<const read::PlanItem> items;
};

}  // namespace

Result<Layout> Layout::build(const read::ReadPlan& plan, std::span<const std::vector<std::string>> regions) {
  // 1. Which region each grouping name sends its parts to.
  struct Entry {
    std::uint32_t region;
    bool used = false;
  };
  // Keys view the caller's strings. A name that is already present stops the build, so each lookup
  // below has one answer.
  std::unordered_map<std::string_view, Entry> names;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    if (regions[r].empty()) return invalid(fmt::format("region {} names no tensor", r));
    for (const std::string& name : regions[r])
      if (!names.emplace(name, Entry{static_cast<std::uint32_t>(r)}).second)
        return invalid(fmt::format("tensor {} is in two regions", err::quote(name)));
  }

  // 2 and 3. Parts as runs of one name, each sent to its region.
  const auto items = plan.items();
  std::vector<std::vector<PlanPart>> members(regions.size());
  for (std::size_t i = 0; i < items.size();) {
    // Only adjacent items merge: the names A, A, B, A give three parts, not two.
    std::size_t j = i + 1;
    while (j < items.size() && items[j].what == items[i].what) ++j;
    const std::string_view what = items[i].what;
    const std::string_view tensor = tensor_of(what);
    auto own = names.find(what);
    auto by_tensor = tensor != what ? names.find(tensor) : names.end();
    if (own == names.end() && by_tensor == names.end())
      return invalid(fmt::format("plan part {} is in no region", err::quote(what)));
    // Naming both "c/t" and "c/t#role" is refused even when both stand in the same region.
    if (own != names.end() && by_tensor != names.end())
      return invalid(fmt::format("{} is named both as a part and by its tensor", err::quote(what)));
    auto& hit = own != names.end() ? own->second : by_tensor->second;
    hit.used = true;
    members[hit.region].push_back(PlanPart{what, items.subspan(i, j - i)});
    i = j;
  }

  // 4. Every grouping name must have matched; the first unmatched one in
  // grouping order is named.
  for (const auto& region : regions)
    for (const std::string& name : region)
      if (!names.at(name).used)
        return invalid(fmt::format("region names {}, which the plan does not carry", err::quote(name)));

  // 5 to 7. Placement, the layout text and its digest.
  Layout out;
  sha256::Sha256 text;
  const auto overflow = [] { return invalid("layout space overflows"); };
  std::uint64_t t = 0;
  out.regions.reserve(regions.size());
  for (std::size_t r = 0; r < regions.size(); ++r) {
    Region region;
    region.offset = t;
    for (const PlanPart& p : members[r]) {
      const auto part_offset = round_up(t, kPage);
      if (!part_offset) return overflow();
      std::uint64_t nbytes = 0;
      // Destinations count only relative to the part's first item. One below it wraps to a huge
      // unsigned difference and fails the check as well.
      const std::uint64_t first_destination = p.items.front().destination;
      const Item* previous = nullptr;
      for (std::size_t k = 0; k < p.items.size(); ++k) {
        const read::PlanItem& pi = p.items[k];
        // Items of a part must tile it: a gap or an overlap would put bytes
        // outside the part or on top of each other.
        if (pi.destination - first_destination != nbytes)
          return invalid(fmt::format("plan part {} does not lie back to back", err::quote(p.what)));
        Item item;
        const auto at = add(*part_offset, nbytes);
        const auto end = at ? add(nbytes, pi.length) : std::nullopt;
        if (!at || !end) return overflow();
        item.offset = *at;
        item.length = pi.length;
        item.last = k + 1 == p.items.size();
        if (const auto* range = std::get_if<read::ObjectRange>(&pi.source)) {
          item.source = *range;
          // Head room adds up along a chain: ranges of one object at 0+100, 100+50 and 150+10 get
          // 0, 100 and 150. A break in the object's offsets starts again at 0.
          if (previous) {
            const auto* before = std::get_if<read::ObjectRange>(&previous->source);
            if (before && before->object == range->object && before->offset + before->length == range->offset)
              item.head_room = previous->head_room + before->length;
          }
          text.update(fmt::format("{}:{}:{}@{};", range->object.sha256, range->offset, range->length, item.offset));
        } else {
          const auto& bytes = std::get<read::InlineBytes>(pi.source).bytes;
          // Inline bytes are part of what a filled region serves, so they
          // take part in the digest like object ranges do.
          text.update(fmt::format("inline:{}:{}@{};", sha256::hex_digest(bytes), pi.length, item.offset));
          item.source = std::make_shared<const std::vector<std::uint8_t>>(bytes);
        }
        nbytes = *end;
        region.items.push_back(std::move(item));
        // Taken again after each push, because growing the vector may move the items.
        previous = &region.items.back();
      }
      out.parts.push_back(Part{std::string(p.what), *part_offset, nbytes, static_cast<std::uint32_t>(r)});
      text.update(fmt::format("{}={}+{};", p.what, *part_offset, nbytes));
      t = *part_offset + nbytes;
    }
    region.nbytes = t - region.offset;
    // A region whose parts are all empty is counted as 1 byte and so still takes a full 2 MiB.
    // Since each span is a multiple of kUnit and the cursor starts at 0, every region starts
    // aligned.
    const auto span = round_up(region.nbytes == 0 ? 1 : region.nbytes, kUnit);
    const auto next = span ? add(region.offset, *span) : std::nullopt;
    if (!next) return overflow();
    region.span = *span;
    text.update(fmt::format("region{}={}+{};", r, region.offset, region.span));
    t = *next;
    out.regions.push_back(std::move(region));
  }
  out.nbytes = t;
  out.digest = sha256::hex(text.finish());
  return out;
}

}  // namespace morvelin_plane::layout
