// Read buffers: the large zeroed memory the store reads into (slot rings,
// fill buffers, staging buffers).
//
// A fresh buffer costs one page fault per page on first touch, and on the
// virtual machines this runs on a 4 KiB fault costs tens of microseconds:
// a 256 MiB buffer touched 4 KiB at a time costs more than reading a
// checkpoint out of the page cache. So every buffer is a private anonymous
// mapping aligned to 2 MiB with transparent huge pages asked for where the
// kernel offers them, and callers commit the part they will use before
// their read clock starts (`touch`). Memory never touched is never
// committed, so a buffer far larger than the work costs only its address
// range.
//
// A `Buffer` is move-only and unmaps when dropped. Its members may be called
// from any thread; the bytes are the caller's to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::pages {

// The alignment of every buffer, and the size of a huge page on the
// machines this runs on.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages under the whole 2 MiB-aligned pages inside [p, p +
// n), for a large heap block (a reserved vector or string of megabytes)
// not yet touched, so that its first use faults once per 2 MiB instead of
// once per 4 KiB. Only advice: nothing happens for a block smaller than
// two huge pages or where the kernel refuses it.
void advise_huge(const void* p, std::size_t n) noexcept;

// A mapping of its own for a large heap array (at least two huge pages'
// worth), aligned to kHugePage with huge pages asked for; throws
// std::bad_alloc when the address range cannot be had. `unmap_large`
// takes the same byte count back.
void* map_large(std::size_t bytes);
void unmap_large(void* p, std::size_t bytes) noexcept;

// An allocator for large arrays that are made and dropped again and again
// (a plan's ops): an array of two huge pages or more gets a mapping of its
// own and is unmapped when freed; a smaller one comes from operator new.
// Freed into the heap instead, a large array sets the heap allocator
// merging every small free block beside it and handing the merged memory
// back to the kernel, and the next large array and its small blocks fault
// it all in again 4 KiB at a time. Stateless: any two compare equal.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= 2 * kHugePage) return static_cast<T*>(map_large(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= 2 * kHugePage)
      unmap_large(p, n * sizeof(T));
    else
      ::operator delete(p, std::align_val_t(alignof(T)));
  }
  template <class U>
  friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) noexcept {
    return true;
  }
};

class Buffer {
 public:
  // `bytes` of zeroed, uncommitted memory (an empty buffer for 0). SIZE_CAP
  // "{what} of {bytes} B cannot be allocated: {error}" when the address
  // range cannot be had.
  static err::Result<Buffer> make(std::uint64_t bytes, std::string_view what);

  Buffer() noexcept = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::span<std::byte> span() const noexcept { return {data_, size_}; }

  // Commits the pages under `part` (which must lie inside this buffer) now,
  // so their faults are paid here and not inside a timed read. The bytes
  // keep their values. Never fails: memory the kernel cannot provide now
  // is faulted in later by the read itself.
  void touch(std::span<std::byte> part) const noexcept;
  // The same for the first `bytes` bytes (all of them when larger).
  void touch(std::uint64_t bytes) const noexcept;

  // Bytes of this buffer the kernel holds in memory now (whole pages as
  // mincore(2) reports them), or none when that cannot be asked.
  std::optional<std::uint64_t> resident() const noexcept;

 private:
  Buffer(void* map, std::size_t map_len, std::byte* data, std::size_t size) noexcept
      : map_(map), map_len_(map_len), data_(data), size_(size) {}
  void* map_ = nullptr;       // the mapping, aligned
  std::size_t map_len_ = 0;   // its length, a multiple of kHugePage
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace morvelin_core::pages
