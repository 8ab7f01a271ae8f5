// Disk admission and pressure relief.
#include "core/collect/admission.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/collect/gc.hpp"
#include "core/roots/source_artifact.hpp"

namespace morvelin_core::ensure::admission {

namespace fs = std::filesystem;
using err::Code;

namespace {

// Clamps at zero, so a debt larger than the free space leaves no room. Plain unsigned subtraction
// would wrap to a huge number and admit everything.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
// Clamps at the largest value, so sums of record fields read from disk can't wrap round to a small
// debt.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}
constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// Step 1 of collection: delivered source trees released oldest first, in
// batches of 1, 2, 4, … trees, each batch followed by one collection, until
// the step has reclaimed `need` bytes. A tree whose writer is still live
// (STORE_BUSY) is skipped; any other refusal ends the step.
err::Result<std::uint64_t> release_trees(const store::Store& store, std::uint64_t need) {
  // Oldest first, as `source_artifact::delivered` lists them; the loop below depends on that order
  // and never sorts.
  const std::vector<std::string> trees = MV_TRY(source_artifact::delivered(store));
  std::uint64_t reclaimed = 0;
  std::size_t next = 0;
  // With 7 trees the batches are 1, 2 and 4, so at most three collections run where one per tree
  // would need seven. `next` carries over between batches, so a tree skipped as busy counts
  // towards its batch and isn't tried again in this call.
  for (std::size_t batch = 1; next < trees.size() && reclaimed < need; batch *= 2) {
    const std::size_t end = std::min(trees.size(), next + batch);
    for (; next < end; ++next) {
      auto released = source_artifact::release(store, trees[next]);
      if (!released && released.error().code != Code::STORE_BUSY) return std::unexpected(released.error());
    }
    // Releasing a tree adds nothing to `reclaimed` by itself; only what this collection reports
    // counts, so the loop can stop only between batches.
    reclaimed = sat_add(reclaimed, MV_TRY(gc::collect(store.root(), false)).reclaimed_bytes);
  }
  return reclaimed;
}

struct Room {
  std::uint64_t admits = kUnlimited;      // unlimited when the filesystem counts no blocks
  std::uint64_t free_inodes = kUnlimited;  // unlimited when the filesystem counts no inodes
};

// Takes the reserve off first and then the debt of the other flights. With a capacity of 100 GiB,
// 10 GiB available and 3 GiB owed, the reserve is 2 GiB and `admits` is 5 GiB. A resource the
// filesystem doesn't count keeps its unlimited default, which no need can exceed.
Room room(const FilesystemMeasure& m, const Owed& owed) {
  Room r;
  if (m.bounded()) r.admits = sat_sub(sat_sub(m.available_bytes, byte_reserve(m.capacity_bytes)), owed.bytes);
  if (m.inodes > 0) r.free_inodes = sat_sub(sat_sub(m.free_inodes, kInodeReserve), owed.inodes);
  return r;
}

// The level relief collects up to. On 100 GiB it is 20 GiB; below 5 GiB of capacity a fifth is
// less than the 1 GiB floor of the reserve, so the floor decides.
std::uint64_t relief_target(const FilesystemMeasure& m) {
  return std::max(byte_reserve(m.capacity_bytes), m.capacity_bytes / 5);
}

}  // namespace

FilesystemMeasure measure_of(std::uint64_t fragment, std::uint64_t block, std::uint64_t blocks,
                             std::uint64_t available, std::uint64_t files, std::uint64_t free_files) {
  return disk::space_of(fragment, block, blocks, available, files, free_files);
}

err::Result<FilesystemMeasure> measure(const fs::path& path) {
  auto measured = disk::space(path);
  if (!measured)
    return err::refusef(Code::CAPACITY_EXHAUSTED, "cannot measure the filesystem under {}: {}; admission fails closed",
                        sys::show(path), measured.error().text());
  return *measured;
}

// The 1 GiB floor applies up to 50 GiB of capacity; above that the reserve grows, to 4 GiB on 200
// GiB.
std::uint64_t byte_reserve(std::uint64_t capacity) noexcept { return std::max(capacity / 50, kGiB); }

// One object needs 19 inodes and 100 need 316. Zero is handled apart so that a flight with nothing
// left to fetch doesn't owe the fixed 16.
std::uint64_t inodes_needed(std::uint64_t objects) noexcept {
  return objects == 0 ? 0 : sat_add(sat_mul(objects, 3), 16);
}

err::Result<Owed> flights(const store::Store& store, std::string_view except, std::span<const std::string> keep) {
  Owed owed;
  owed.protect.assign(keep.begin(), keep.end());
  for (const flight::Live& f : MV_TRY(flight::live(store, except))) {
    if (f.record) {
      const flight::Record& r = *f.record;
      // Saturating, because a record may show more landed than wanted; such a flight owes nothing.
      // The object count below is guarded the same way: 10 wanted and 4 landed leave 6, which need
      // 34 inodes.
      owed.bytes = sat_add(owed.bytes, sat_sub(r.wanted_bytes, r.landed_bytes));
      if (r.landed_objects < r.wanted_objects)
        owed.inodes = sat_add(owed.inodes, inodes_needed(r.wanted_objects - r.landed_objects));
    }
    // Outside the test above on purpose: a live flight whose record can't be read adds no debt,
    // but its manifest must still be spared from eviction.
    owed.protect.push_back(f.manifest);
  }
  // `flight::live` leaves this flight out, so its manifest has to be added here or eviction could
  // take it.
  if (!except.empty()) owed.protect.emplace_back(except);
  return owed;
}

// Measures before the first step, so nothing is collected when there is already room, and again
// after each step, so `enough` judges what the filesystem reports and not what the steps claim to
// have freed.
err::Result<Collected> collect_until(const store::Store& store, std::span<const std::string> protect,
                                     const Enough& enough, const std::function<void()>& before_first,
                                     const Measurer& measurer) {
  Collected c;
  c.measure = MV_TRY(measurer(store.root()));
  for (int step = 0; step < 3; ++step) {
    const auto [short_, shortfall] = enough(c.measure);
    if (!short_) break;
    // The shortfall counts bytes only and is 0 when just inodes are short. Without the minimum of
    // 1, `release_trees` would end before releasing anything.
    const std::uint64_t need = std::max<std::uint64_t>(shortfall, 1);
    auto bytes_of = [](const err::Result<gc::Report>& r) -> err::Result<std::uint64_t> {
      if (!r) return std::unexpected(r.error());
      return r->reclaimed_bytes;
    };
    err::Result<std::uint64_t> freed = 0;
    if (step == 0) {
      // `relieve` passes an empty function, and calling that would throw.
      if (before_first) before_first();
      freed = bytes_of(gc::collect(store.root(), false));
    } else if (step == 1) {
      freed = release_trees(store, need);
    } else {
      freed = bytes_of(gc::collect_cached_for(store.root(), protect, need));
    }
    if (freed) {
      c.freed = sat_add(c.freed, *freed);
    } else {
      // A refused step doesn't end the escalation: the next one may still make room. A later
      // refusal replaces this one, and a later success doesn't clear it.
      c.gc_error = freed.error();
    }
    c.measure = MV_TRY(measurer(store.root()));
  }
  return c;
}

err::Result<std::uint64_t> admit(const store::Store& store, const flight::Flight& flight,
                                 const flight::Record& record, std::span<const std::string> keep,
                                 const std::function<void()>& on_collect, const Measurer& measurer) {
  const std::uint64_t need_bytes = record.wanted_bytes;
  const std::uint64_t need_inodes = inodes_needed(record.wanted_objects);
  // Held until the function returns. It must be taken before the debts are read; otherwise two
  // admissions could each miss the other's need and both take the same space.
  const sys::Fd gate = MV_TRY(flight::gate(store));
  // Passing this flight's own manifest keeps its debt out of `owed`; its need is counted once,
  // through `need_bytes` and `need_inodes`.
  const Owed owed = MV_TRY(flights(store, flight.manifest(), keep));
  auto short_of = [&](const FilesystemMeasure& m) {
    const Room r = room(m, owed);
    return std::pair<bool, std::uint64_t>{need_bytes > r.admits || need_inodes > r.free_inodes,
                                          sat_sub(need_bytes, r.admits)};
  };
  const Collected collected = MV_TRY(collect_until(store, owed.protect, short_of, on_collect, measurer));
  const FilesystemMeasure& m = collected.measure;
  // Only the final measure decides. A collection step that refused doesn't block admission when
  // the room is there anyway; its refusal merely joins the message below.
  if (short_of(m).first) {
    const Room r = room(m, owed);
    const std::string inodes =
        m.inodes > 0 ? fmt::format(" ({} inodes, {} free)", need_inodes, r.free_inodes) : std::string();
    const std::string gc =
        collected.gc_error ? fmt::format("; GC could not run: {}", collected.gc_error->text()) : std::string();
    // Only inodes can be short on a filesystem that counts no blocks.
    const std::string admits = m.bounded() ? fmt::format("{} B", r.admits) : std::string("any number of bytes");
    return err::refusef(Code::CAPACITY_EXHAUSTED,
                        "this download needs {} B{}; the disk under {} admits {} after its reserve and {} B still "
                        "owed to other downloads; GC freed {} B{}",
                        need_bytes, inodes, sys::show(store.root()), admits, owed.bytes, collected.freed, gc);
  }
  // Written while the admission lock is still held: the next admission, in
  // any process, must see this flight's debt.
  MV_TRY(flight.record(record));
  return collected.freed;
}

err::Result<Relief> relieve(const store::Store& store, std::span<const std::string> keep,
                            const Measurer& measurer) {
  const sys::Fd gate = MV_TRY(flight::gate(store));
  // No flight is excepted, so every live one is protected. Only the `protect` list is used here;
  // the debts don't enter the pressure test.
  const Owed owed = MV_TRY(flights(store, "", keep));
  const FilesystemMeasure m = MV_TRY(measurer(store.root()));
  // Pressure starts at a tenth free but collection aims at a fifth, so a pass doesn't leave the
  // disk right at the trigger. On 100 GiB it starts at 10 GiB available or less and stops above 20
  // GiB.
  const bool pressed =
      (m.bounded() && m.available_bytes <= std::max(byte_reserve(m.capacity_bytes), m.capacity_bytes / 10)) ||
      (m.inodes > 0 && m.free_inodes <= std::max(m.inodes / 10, kInodeReserve));
  if (!pressed) return Relief{false, 0, m.capacity_bytes, m.available_bytes, std::nullopt};
  auto short_of = [](const FilesystemMeasure& x) {
    const bool bytes_ok = !x.bounded() || x.available_bytes > relief_target(x);
    const bool inodes_ok = x.inodes == 0 || x.free_inodes > std::max(x.inodes / 5, kInodeReserve);
    return std::pair<bool, std::uint64_t>{!(bytes_ok && inodes_ok),
                                          sat_sub(sat_add(relief_target(x), 1), x.available_bytes)};
  };
  const Collected c = MV_TRY(collect_until(store, owed.protect, short_of, {}, measurer));
  std::optional<std::string> unable;
  if (c.gc_error) unable = c.gc_error->text();
  return Relief{true, c.freed, c.measure.capacity_bytes, c.measure.available_bytes, std::move(unable)};
}

}  // namespace morvelin_core::ensure::admission
