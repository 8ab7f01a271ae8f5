// The plane's statistics, events and budget results as plain Python values,
// and the reading of tier arguments. Keys go in in a fixed order: callers
// print and compare these dicts as they come.
#include <fmt/format.h>

#include "core/base/values/err.hpp"
#include "py/frame/convert.hpp"
#include "py/plane/plane_objects.hpp"

namespace quill::plane {

namespace {

using convert::u64;
// Turns plane statistics, event lists and trim results into new dicts and lists of plain Python
// values, and reads tier arguments in the other direction. Inner rows and lists are filled first
// and then placed in the outer dict, whose keys keep the order in which they are set. A tier is
// read in two steps: `tier_arg` sorts the Python object into an ordinal or a name and raises
// TypeError itself, while `tier` gives the name its meaning and reports a bad one as a `Result`.
// `tier` touches no Python object; everything else here needs the interpreter lock.
py::int_ i64(std::int64_t v) { return py::int_(static_cast<long long>(v)); }

// An empty optional becomes None, so a reader can tell "no value" from 0 or an empty text. The
// branch is chosen at compile time from the element type. Signed integers go through `i64` to keep
// their sign: a signed -1 comes out as -1, where the unsigned path would give
// 18446744073709551615.
template <class T>
py::object optional_of(const std::optional<T>& v) {
  if (!v) return py::none();
  if constexpr (std::is_same_v<T, std::string>) return convert::to_str(*v);
  else if constexpr (std::is_signed_v<T>) return i64(*v);
  else return u64(*v);
}

// Writes into the caller's dict instead of returning one, so these keys land in the same flat row,
// after the keys already there.
void counters(py::dict& d, const mp::DevCounters& c) {
  d["copies"] = u64(c.copies);
  d["host_copy_bytes"] = u64(c.host_copy_bytes);
  d["host_copy_ns"] = u64(c.host_copy_ns);
  d["disk_copy_bytes"] = u64(c.disk_copy_bytes);
  d["disk_copy_ns"] = u64(c.disk_copy_ns);
  d["misses"] = u64(c.misses);
  d["evictions"] = u64(c.evictions);
  d["evicted_bytes"] = u64(c.evicted_bytes);
  d["trims"] = u64(c.trims);
}

// A "stages" or "regions" entry's leading keys: which weight set, device and
// tag its counters belong to.
py::dict tagged(const std::string& ws, std::int32_t ordinal, const std::string& tag) {
  py::dict row;
  row["ws"] = convert::to_str(ws);
  row["device"] = i64(ordinal);
  row["tag"] = convert::to_str(tag);
  return row;
}

}  // namespace

// Some key names recur at several levels: `evictions` and `evicted_bytes` stand under "host", in
// each device row and in each set row, each time read from a different struct. Keep them apart
// when adding a counter.
py::dict stats(const mp::PlaneStats& s) {
  py::dict host;
  host["budget"] = u64(s.budget);
  host["used"] = u64(s.used);
  host["ready_bytes"] = u64(s.ready_bytes);
  host["registered_bytes"] = u64(s.registered_bytes);
  host["memfd_bytes"] = u64(s.memfd_bytes);
  host["cached_bytes"] = u64(s.cached_bytes);
  host["direct_bytes"] = u64(s.direct_bytes);
  host["buffered_bytes"] = u64(s.buffered_bytes);
  host["inline_bytes"] = u64(s.inline_bytes);
  host["direct_refused"] = u64(s.direct_refused);
  host["fills"] = u64(s.fills);
  host["fill_bytes"] = u64(s.fill_bytes);
  host["fill_ns"] = u64(s.fill_ns);
  host["evictions"] = u64(s.evictions);
  host["evicted_bytes"] = u64(s.evicted_bytes);
  host["register_failed"] = u64(s.register_failed);
  host["trims"] = u64(s.trims);

  py::list devices;
  for (const mp::DevStats& d : s.devices) {
    // Made anew in each pass. The list stores a reference, so one dict reused across passes would
    // leave every entry showing the last device.
    py::dict row;
    row["ordinal"] = i64(d.ordinal);
    row["uuid"] = convert::to_str(d.uuid);
    row["granularity"] = u64(d.granularity);
    row["exportable"] = py::bool_(d.exportable);
    row["budget"] = u64(d.budget);
    row["committed"] = u64(d.committed);
    row["mapped"] = u64(d.mapped);
    row["idle"] = u64(d.idle);
    row["leased_bytes"] = u64(d.leased_bytes);
    row["held_bytes"] = u64(d.held_bytes);
    row["over_budget_unreleasable"] = u64(d.over_budget_unreleasable);
    row["reserved_va"] = u64(d.reserved_va);
    counters(row, d.counters);
    devices.append(std::move(row));
  }

  py::list sets;
  for (const mp::WsStats& w : s.sets) {
    // A set with no device entries still gets an empty list, so callers can loop over it without
    // testing for None.
    py::list per_device;
    for (const auto& [ordinal, ready] : w.devices) {
      py::dict dev;
      dev["ordinal"] = i64(ordinal);
      dev["ready_bytes"] = u64(ready);
      per_device.append(std::move(dev));
    }
    py::dict row;
    row["id"] = u64(w.id);
    row["name"] = convert::to_str(w.name);
    row["nbytes"] = u64(w.nbytes);
    row["regions"] = u64(w.regions);
    row["host_ready_bytes"] = u64(w.host_ready_bytes);
    row["host_memfd_bytes"] = u64(w.host_memfd_bytes);
    row["evictions"] = u64(w.evictions);
    row["evicted_bytes"] = u64(w.evicted_bytes);
    row["devices"] = std::move(per_device);
    sets.append(std::move(row));
  }

  py::list stages;
  // The names bind by position, so they must follow the field order of the plane's stage entries.
  for (const auto& [ws, ordinal, tag, c] : s.stages) {
    py::dict row = tagged(ws, ordinal, tag);
    row["acquires"] = u64(c.acquires);
    row["skipped"] = u64(c.skipped);
    row["misses"] = u64(c.misses);
    row["late"] = u64(c.late);
    row["late_bytes"] = u64(c.late_bytes);
    row["stall_ns"] = u64(c.stall_ns);
    row["streamed_bytes"] = u64(c.streamed_bytes);
    stages.append(std::move(row));
  }

  py::list regions;
  for (const auto& [ws, ordinal, tag, region, c] : s.regions) {
    py::dict row = tagged(ws, ordinal, tag);
    row["region"] = u64(region);
    row["uses"] = u64(c.uses);
    row["compute_ns"] = u64(c.compute_ns);
    row["stall_ns"] = u64(c.stall_ns);
    row["late"] = u64(c.late);
    regions.append(std::move(row));
  }

  py::dict out;
  out["host"] = std::move(host);
  out["devices"] = std::move(devices);
  out["sets"] = std::move(sets);
  out["stages"] = std::move(stages);
  out["regions"] = std::move(regions);
  out["events_dropped"] = u64(s.events_dropped);
  // None when the snapshot carries no such value.
  out["poisoned"] = optional_of(s.poisoned);
  return out;
}

py::list events(const std::vector<mp::Event>& events) {
  py::list out;
  for (const mp::Event& e : events) {
    py::dict row;
    row["kind"] = convert::to_str(e.kind);
    // These three may be missing from an event. Their keys are set all the same, with None, so
    // every row has the same seven keys.
    row["ws"] = optional_of(e.ws);
    row["region"] = optional_of(e.region);
    row["device"] = optional_of(e.device);
    row["bytes"] = u64(e.bytes);
    row["ns"] = u64(e.ns);
    row["detail"] = convert::to_str(e.detail);
    out.append(std::move(row));
  }
  return out;
}

py::dict trim(mp::Trim t) {
  py::list evicted;
  for (const auto& [name, region] : t.evicted) evicted.append(py::make_tuple(convert::to_str(name), u64(region)));
  py::list blockers;
  for (const std::string& b : t.blockers) blockers.append(convert::to_str(b));
  py::dict out;
  out["freed"] = u64(t.freed);
  out["evicted"] = std::move(evicted);
  out["over_budget_unreleasable"] = u64(t.over_budget_unreleasable);
  out["blockers"] = std::move(blockers);
  return out;
}

// The integer reading goes first and its failure is swallowed. 2147483648 is one past the signed
// 32-bit range, so it fails that reading, is no str either, and ends as the TypeError below
// instead of an OverflowError.
TierArg tier_arg(py::handle obj, std::string_view arg) {
  try {
    return plane::integer<std::int32_t>(obj, arg);
  } catch (py::error_already_set&) {
    // Not an ordinal (no integer, or out of the signed 32-bit range): the
    // name alternative is tried next, and the message names both.
  }
  if (PyUnicode_Check(obj.ptr())) return convert::text(obj, arg);
  convert::type_error(arg, "TierArg: an int (signed 32-bit CUDA ordinal) or a str (\"pinned\")", obj);
}

Result<std::optional<std::int32_t>> tier(const TierArg& arg) {
  if (const auto* ordinal = std::get_if<std::int32_t>(&arg)) return *ordinal;
  const std::string& name = std::get<std::string>(arg);
  // Two layers: the `Result` succeeds, and the optional inside it is empty, which stands for the
  // pinned tier. Callers test the `Result` first, then the optional. The match is exact, so
  // "Pinned" is refused.
  if (name == "pinned") return std::optional<std::int32_t>{};
  return morvelin_plane::invalid(
      fmt::format("tier {}: \"pinned\" or a CUDA ordinal", morvelin_core::err::quote(name)));
}

}  // namespace quill::plane
