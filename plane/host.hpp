// The pinned host memory file (morvelin_plane::host): one anonymous memory
// file (memfd) per weight set holding its whole layout space, followed by a
// trailer that names the layout and marks which regions are complete, mapped
// shared into the process and, region by region, registered with the CUDA
// driver as page-locked memory for the movers to copy from.
//
// The file is shareable: another process that receives its descriptor adopts
// it and sees the regions either side filled. File format, from the start
// (D = the layout's `nbytes`, R = its region count, integers little-endian):
//   [0, D)              the data area; region r at its layout offset and span
//   D + 0,  8 bytes     "QORPLN01"
//   D + 8,  8 bytes     R
//   D + 16, 64 bytes    the layout digest, lowercase hexadecimal
//   D + 80, 4 R bytes   one slot word per region; bit 0 = region filled
//   then zeros up to D + (80 + 4 R rounded up to 4096)
//
// A shared file must never shrink under a mapping: a reader touching a page
// past the new end dies of SIGBUS. So the file is made sealable and, once
// sized, sealed against shrinking, growing and further sealing, and `adopt`
// accepts only a file of this process's user that carries those seals or can
// still be given them.
//
// Region locks are open-file-description locks on a region's slot word: each
// HostMem has a description of its own (the memfd it made, or a reopening of
// the adopted descriptor), so two handles, in one process or in two, exclude
// each other, and the kernel drops the locks when the description closes or
// its process dies. A fill holds a region's shared lock, a punch its
// exclusive lock taken without waiting; so a punch never removes bytes that
// another description is writing.
//
// Threads: any thread may use a handle. Slot words change only by atomic
// operations; the registration list has its own mutex. A handle is shared by
// reference count; the last holder's drop unregisters what it registered,
// unmaps and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/handle/paths.hpp"
#include "plane/cuda.hpp"
#include "plane/error.hpp"
#include "plane/layout.hpp"

namespace morvelin_plane::host {

namespace api = cuda::api;

// Io whose text is `step`, ": " and the operating system's text of the
// calling thread's errno.
Error os(std::string_view step);

// Bytes of the trailer ahead of the slot words.
inline constexpr std::uint64_t kTrailerHead = 80;

// Length of the memory file of a layout of `data_len` bytes in `regions`
// regions: the data area plus the trailer rounded up to 4096; Invalid when
// that passes the largest file offset.
Result<std::uint64_t> file_size(std::uint64_t data_len, std::uint64_t regions);

enum class Lock { shared, exclusive, unlock };

class HostMem {
 public:
  // A new memory file "qor-plane:{name}", close-on-exec and sealable, sized,
  // sealed and given its trailer for `layout`. Invalid "weight set name
  // contains NUL" before any system call; Io "memfd_create: …" (a name the
  // kernel finds too long included).
  static Result<std::shared_ptr<HostMem>> create(std::string_view name, const layout::Layout& layout);

  // The memory file behind `fd`, a descriptor number valid in this process,
  // reopened as a description of this handle's own ("reopen host fd"); the
  // caller keeps its descriptor. Otherwise as `adopt_owned`.
  static Result<std::shared_ptr<HostMem>> adopt(int fd, const layout::Layout& layout);

  // Takes `fd` over (it is closed on every failure; nothing stays mapped).
  // A file of size 0 is new: it is sized for `layout` and given its
  // trailer, all regions unfilled. A file of exactly that size must carry
  // `layout`'s trailer; its filled regions count as filled. Refused Invalid:
  //   "host fd belongs to uid {owner}, this process runs as {euid}";
  //   "host fd is not a sealable memory file" (not a memfd, or one made
  //   without sealing and so sealed against any seal);
  //   "host fd is not sealed against shrinking and growing and no longer
  //   can be";
  //   "host fd is {size} bytes, this layout needs {wanted}";
  //   "host fd holds a different weight-set layout";
  //   "a layout of {n} bytes does not end on a 4096-byte page" (the
  //   trailer's words are atomics in place and need their alignment).
  // Io "fstat host fd", "read host fd trailer", "ftruncate host fd", "seal
  // host fd", "mmap host fd".
  static Result<std::shared_ptr<HostMem>> adopt_owned(morvelin_core::sys::Fd fd, const layout::Layout& layout);

  HostMem(const HostMem&) = delete;
  HostMem& operator=(const HostMem&) = delete;
  // Unregisters every recorded range with the context it was registered
  // in (skipping one whose context cannot be made current; errors
  // ignored), unmaps the file and closes the descriptor.
  ~HostMem();

  // The descriptor, owned by this handle: valid while it lives.
  int fd() const noexcept { return fd_.get(); }
  std::byte* data() const noexcept { return addr_; }
  std::uint64_t data_len() const noexcept { return data_len_; }
  std::uint64_t len() const noexcept { return len_; }
  std::uint64_t regions() const noexcept { return regions_; }

  // Bit 0 of region `region`'s slot word (`region` below `regions()`).
  bool filled(std::uint32_t region) const noexcept;
  // Sets it once the region's bytes are complete in the data area.
  void set_filled(std::uint32_t region) noexcept;

  // Sets or releases `region`'s lock; with `wait` the call waits until it
  // can set it, but never for a holder that is stopped (Source STORE_BUSY
  // "OFD lock region {r}: the host memory is held by {holders}, stopped",
  // at once) and never past the lock wait bound MORVELIN_LOCK_WAIT (the
  // same, "…; gave up after {n} s"), except for a holder in this process.
  // True when set or released; false when `wait` is off and another
  // description holds a conflicting lock. Io "OFD lock region {r}: …" for
  // any other failure; Invalid for a region outside the layout.
  Result<bool> lock(std::uint32_t region, Lock kind, bool wait) const;

  // Returns the bytes of [offset, offset + length) of the file to the
  // system (they read as zeros afterwards) and marks `region` unfilled,
  // under the region's exclusive lock taken without waiting. False, with
  // nothing changed, when another description holds the region (is filling
  // it). Io "punch host region: …" when the punch fails (the region stays
  // unfilled), or the lock's failure; Invalid for a range outside the data
  // area.
  Result<bool> punch(std::uint32_t region, std::uint64_t offset, std::uint64_t length);

  // Registers [offset, offset + length) of the mapping with the driver as
  // page-locked, portable memory and records it with the calling thread's
  // current context. A range the driver already knows counts as success and
  // is not recorded, so this handle never unregisters what another
  // registered. Cuda "cuMemHostRegister", CudaUnavailable, or Invalid for a
  // range outside the file.
  Result<void> register_range(std::uint64_t offset, std::uint64_t length);
  // Unregisters the range registered at `offset` and forgets its records;
  // Cuda "cuMemHostUnregister".
  Result<void> unregister(std::uint64_t offset);

 private:
  HostMem(morvelin_core::sys::Fd fd, std::byte* addr, std::uint64_t data_len, std::uint64_t len,
          std::uint64_t regions) noexcept
      : fd_(std::move(fd)), addr_(addr), data_len_(data_len), len_(len), regions_(regions) {}
  std::uint32_t* slot(std::uint32_t region) const noexcept;

  morvelin_core::sys::Fd fd_;
  std::byte* addr_;
  std::uint64_t data_len_;
  std::uint64_t len_;
  std::uint64_t regions_;
  struct Registration {
    std::uint64_t offset;
    api::Context ctx;  // current when registered; null when it could not be asked
  };
  std::mutex registrations_mu_;
  std::vector<Registration> registrations_;  // guarded by registrations_mu_
};

}  // namespace morvelin_plane::host
