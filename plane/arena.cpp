/*
 * Wraps the driver's memory calls in Results and pools physical chunks by exact size. Most free
 * functions check a single driver call; `map_span` also undoes its own partial work. `Arena::take`
 * plans on a copy of the idle counts, releases what must make room, and only then hands out
 * handles, which come back through `put_idle`. The committed count rises when a chunk is created
 * and falls when one is released, so moving a chunk between held and idle leaves it alone.
 */
#include "plane/arena.hpp"

#include <limits>

namespace morvelin_plane::device {

namespace {

// Sticks at the maximum instead of wrapping, so an absurdly large request compares as too big for
// the budget rather than as a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

Result<api::DevicePtr> reserve_va(std::uint64_t size) {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  api::DevicePtr base = 0;
  MVP_TRY(cuda::check("cuMemAddressReserve", d->mem_address_reserve(&base, size, kUnit, 0, 0)));
  return base;
}

Result<void> free_va(api::DevicePtr base, std::uint64_t size) {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  return cuda::check("cuMemAddressFree", d->mem_address_free(base, size));
}

Result<void> map_span(api::DevicePtr base, std::span<const Chunk> chunks, api::Device device) {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  // `done` and `total` cover only the chunks already mapped, so the access grant and the rollback
  // both work on exactly that prefix.
  std::size_t done = 0;
  std::uint64_t total = 0;
  Result<void> first;
  for (const Chunk& c : chunks) {
    first = cuda::check("cuMemMap", d->mem_map(base + total, c.size, 0, c.handle, 0));
    if (!first) break;
    ++done;
    total += c.size;
  }
  if (first) {
    const api::AccessDesc access = cuda::access_desc(device);
    first = cuda::check("cuMemSetAccess", d->mem_set_access(base, total, &access, 1));
    if (first) return {};
  }
  // Undo in mapping order; a range left partly mapped no longer matches what
  // the caller's books say, which only poisoning its plane can express.
  std::uint64_t at = base;
  // Each chunk is unmapped by its own size: after mapping 2 MiB and 4 MiB, the calls are (base, 2
  // MiB) and (base + 2 MiB, 4 MiB).
  for (std::size_t i = 0; i < done; ++i) {
    if (const api::Result r = d->mem_unmap(at, chunks[i].size); r != api::kSuccess)
      return fail(Error{Error::Poisoned{fmt::format("rollback cuMemUnmap({}) after {}", r, first.error().display())}});
    at += chunks[i].size;
  }
  return first;
}

Result<void> unmap_span(api::DevicePtr base, std::uint64_t size) {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  return cuda::check("cuMemUnmap", d->mem_unmap(base, size));
}

Result<std::optional<api::AllocHandle>> driver_handle(api::DevicePtr address) {
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  api::AllocHandle h = 0;
  const api::Result r = d->mem_retain_allocation_handle(&h, reinterpret_cast<void*>(address));
  // An invalid-value result is read as "nothing mapped here" and is not an error; other failures
  // are reported.
  if (r == api::kInvalidValue) return std::optional<api::AllocHandle>();
  MVP_TRY(cuda::check("cuMemRetainAllocationHandle", r));
  // The lookup added a reference, which is dropped at once. The returned handle identifies the
  // allocation but does not keep it alive.
  MVP_TRY(cuda::check("cuMemRelease retained", d->mem_release(h)));
  return std::optional<api::AllocHandle>(h);
}

std::uint64_t Arena::idle_bytes() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& [size, handles] : idle_) sum = sat_add(sum, sat_mul(size, handles.size()));
  return sum;
}

std::vector<std::uint64_t> Arena::chunk_sizes(std::uint64_t length) const {
  // The zero test also protects the divisions below. With a slab of 8 MiB, 20 MiB becomes 8, 8 and
  // 4.
  if (slab_ == 0 || length <= slab_) return {length};
  std::vector<std::uint64_t> out(length / slab_, slab_);
  if (length % slab_ != 0) out.push_back(length % slab_);
  return out;
}

Result<std::vector<Chunk>> Arena::take(std::span<const std::uint64_t> sizes) {
  // Counting down a copy keeps a refused request free of side effects. With idle chunks 32, 32 and
  // 4 MiB and a request for 32, 32 and 8, `need` ends at 8 and `left` keeps only the 4.
  std::map<std::uint64_t, std::uint64_t> left;
  for (const auto& [size, handles] : idle_) left[size] = handles.size();
  std::uint64_t need = 0, requested = 0;
  for (std::uint64_t size : sizes) {
    requested = sat_add(requested, size);
    auto it = left.find(size);
    if (it != left.end() && it->second > 0) --it->second;
    else need = sat_add(need, size);
  }
  std::uint64_t spare = 0;
  for (const auto& [size, count] : left) spare = sat_add(spare, sat_mul(size, count));
  // A lowered budget can lie below the committed bytes, where the unsigned subtraction would wrap.
  auto headroom = [this] { return committed_ > budget ? 0 : budget - committed_; };
  if (need > sat_add(headroom(), spare))
    return fail(Error{Error::BudgetExceeded{"vram", requested, sat_add(headroom(), idle_bytes())}});
  // Whole chunks go, largest unmatched first, so more than `need` may be freed. Chunks matched
  // above survive because `left` no longer counts them.
  while (need > headroom()) {
    auto largest = left.rbegin();
    while (largest != left.rend() && largest->second == 0) ++largest;
    if (largest == left.rend()) break;  // unreachable: spare covered the need
    --largest->second;
    MVP_TRY(release_one(largest->first));
  }
  std::vector<Chunk> out;
  out.reserve(sizes.size());
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  for (std::uint64_t size : sizes) {
    auto it = idle_.find(size);
    if (it != idle_.end()) {
      out.push_back(Chunk{it->second.back(), size});
      it->second.pop_back();
      // Empty lists are erased because other methods call `back()` on any entry they find.
      if (it->second.empty()) idle_.erase(it);
      continue;
    }
    api::AllocHandle h = 0;
    const api::Result r = d->mem_create(&h, size, &prop_, 0);
    if (r != api::kSuccess) {
      // Reused and new chunks alike are already in the committed count, so parking them all keeps
      // it right.
      put_idle(out);
      // The device itself is out of memory: report it against the device's
      // pool like any other shortage of device memory.
      if (r == api::kOutOfMemory) return fail(Error{Error::BudgetExceeded{"vram", size, 0}});
      return fail(Error{Error::Cuda{"cuMemCreate", r, d->error_name(r)}});
    }
    committed_ = sat_add(committed_, size);
    out.push_back(Chunk{h, size});
  }
  return out;
}

void Arena::put_idle(std::span<const Chunk> chunks) {
  for (const Chunk& c : chunks) idle_[c.size].push_back(c.handle);
}

Result<void> Arena::release_one(std::uint64_t size) {
  auto it = idle_.find(size);
  if (it == idle_.end()) return invalid(fmt::format("no idle chunk of {} bytes to release", size));
  const api::AllocHandle h = it->second.back();
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  if (auto r = cuda::check("cuMemRelease", d->mem_release(h)); !r) {
    idle_[size].push_back(h);
    return r;
  }
  committed_ -= size;
  return {};
}

Result<std::uint64_t> Arena::trim() {
  // Held chunks cannot be released here, so the committed bytes may still exceed the budget once
  // the idle lists are empty.
  const std::uint64_t before = committed_;
  while (committed_ > budget && !idle_.empty()) MVP_TRY(release_one(idle_.rbegin()->first));
  return before - committed_;
}

Result<void> Arena::release_idle() {
  while (!idle_.empty()) MVP_TRY(release_one(idle_.rbegin()->first));
  return {};
}

}  // namespace morvelin_plane::device
