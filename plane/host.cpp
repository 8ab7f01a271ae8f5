#include "plane/host.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/lock.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/catalog/writers.hpp"

namespace morvelin_plane::host {

namespace {

using morvelin_core::sys::Fd;

constexpr char kMagic[8] = {'Q', 'O', 'R', 'P', 'L', 'N', '0', '1'};
constexpr std::size_t kDigestLen = 64;
// Shrinking would fault every mapping past the new end; growing would make
// the file's size disagree with its layout for the next adopter; and with
// no further seals, no holder can forbid the writes and punches the plane
// relies on.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

void put_le64(std::byte* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}

std::uint64_t get_le64(const std::byte* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

// The seals a file still needs, or why it cannot be given them. Checked
// before the file is sized, so a refused file is left as it came.
Result<int> missing_seals(int fd, const struct ::stat& st) {
  if (st.st_uid != ::geteuid())
    return invalid(fmt::format("host fd belongs to uid {}, this process runs as {}", st.st_uid, ::geteuid()));
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return invalid("host fd is not a sealable memory file");
  const int missing = kSeals & ~seals;
  if (missing == 0) return 0;
  if (seals & F_SEAL_SEAL) {
    // A memfd made without sealing carries F_SEAL_SEAL alone.
    if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) == 0) return invalid("host fd is not a sealable memory file");
    return invalid("host fd is not sealed against shrinking and growing and no longer can be");
  }
  return missing;
}

// Fills `out` from the file at `offset`; false with errno set, or with
// errno 0 when the file ends first.
bool read_at(int fd, std::span<std::byte> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Why a wait for `region`'s lock on the memory file `fd` must end now, as
// HostMem::lock says; none while it may go on.
std::optional<Error> region_busy(int fd, std::uint32_t region, const struct ::flock& fl, bool over,
                                 std::chrono::milliseconds bound) {
  namespace lock = morvelin_core::catalog::lock;
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The locks that keep this one out: exclusive ones for a shared lock,
  // any for an exclusive one.
  const auto first = static_cast<std::uint64_t>(fl.l_start);
  const std::uint64_t last = first + static_cast<std::uint64_t>(fl.l_len) - 1;
  std::vector<std::uint32_t> holders = lock::ofd_holders(lock::key_of(st), "WRITE", first, last);
  if (fl.l_type == F_WRLCK)
    for (std::uint32_t pid : lock::ofd_holders(lock::key_of(st), "READ", first, last))
      if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (std::find(holders.begin(), holders.end(), self) != holders.end()) return std::nullopt;
  namespace store_lock = morvelin_core::catalog::store_lock;
  const std::string what = fmt::format("OFD lock region {}: the host memory", region);
  const bool stopped = !holders.empty() && std::all_of(holders.begin(), holders.end(), [](std::uint32_t pid) {
    return lock::stopped(pid);
  });
  if (stopped) return Error::source(store_lock::stopped_holders(what, holders));
  if (over) return Error::source(store_lock::gave_up(what, holders, bound));
  return std::nullopt;
}

}  // namespace

Error os(std::string_view step) { return Error::io(step, errno); }

Result<std::uint64_t> file_size(std::uint64_t data_len, std::uint64_t regions) {
  std::uint64_t slots = 0, trailer = 0, total = 0;
  if (__builtin_mul_overflow(regions, 4, &slots) || __builtin_add_overflow(slots, kTrailerHead + layout::kPage - 1, &trailer) ||
      __builtin_add_overflow(data_len, trailer / layout::kPage * layout::kPage, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return invalid(fmt::format("a host file for {} bytes in {} regions passes the largest file size", data_len, regions));
  return total;
}

Result<std::shared_ptr<HostMem>> HostMem::create(std::string_view name, const layout::Layout& layout) {
  if (name.find('\0') != std::string_view::npos) return invalid("weight set name contains NUL");
  const std::string file = fmt::format("qor-plane:{}", name);
  Fd fd(::memfd_create(file.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return fail(os("memfd_create"));
  return adopt_owned(std::move(fd), layout);
}

Result<std::shared_ptr<HostMem>> HostMem::adopt(int fd, const layout::Layout& layout) {
  // A description of our own, so that our region locks and the other
  // holder's exclude each other.
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  Fd own(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!own.valid()) return fail(os("reopen host fd"));
  return adopt_owned(std::move(own), layout);
}

Result<std::shared_ptr<HostMem>> HostMem::adopt_owned(Fd fd, const layout::Layout& layout) {
  if (layout.digest.size() != kDigestLen)
    return invalid(fmt::format("layout digest has {} characters, not {}", layout.digest.size(), kDigestLen));
  // The trailer's magic and slot words are used as atomics in place, which
  // needs them aligned; layouts end on a 2 MiB unit.
  if (layout.nbytes % layout::kPage != 0)
    return invalid(fmt::format("a layout of {} bytes does not end on a 4096-byte page", layout.nbytes));
  const std::uint64_t regions = layout.regions.size();
  const std::uint64_t wanted = MVP_TRY(file_size(layout.nbytes, regions));
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os("fstat host fd"));
  const int missing = MVP_TRY(missing_seals(fd.get(), st));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool fresh = size == 0;
  if (fresh) {
    if (::ftruncate(fd.get(), static_cast<off_t>(wanted)) != 0) return fail(os("ftruncate host fd"));
  } else if (size != wanted) {
    return invalid(fmt::format("host fd is {} bytes, this layout needs {}", size, wanted));
  } else {
    // Read before sealing, so that a file of another layout is refused as
    // it came.
    std::array<std::byte, kTrailerHead> head{};
    if (!read_at(fd.get(), head, layout.nbytes)) return fail(os("read host fd trailer"));
    if (std::memcmp(head.data(), kMagic, sizeof kMagic) != 0 || get_le64(head.data() + 8) != regions ||
        std::memcmp(head.data() + 16, layout.digest.data(), kDigestLen) != 0)
      return invalid("host fd holds a different weight-set layout");
  }
  if (missing != 0 && ::fcntl(fd.get(), F_ADD_SEALS, missing) != 0) return fail(os("seal host fd"));

  void* addr = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return fail(os("mmap host fd"));
  std::shared_ptr<HostMem> mem(new HostMem(std::move(fd), static_cast<std::byte*>(addr), layout.nbytes, wanted, regions));
  // Huge pages make the driver's page-locking and the copies cheaper; where
  // the system declines, the file works all the same.
  if (layout.nbytes > 0) (void)::madvise(addr, layout.nbytes, MADV_HUGEPAGE);
  if (fresh) {
    // The magic goes last, as one release store of its word, so a reader
    // that sees the magic sees the whole trailer.
    std::byte* trailer = mem->addr_ + layout.nbytes;
    std::memcpy(trailer + 16, layout.digest.data(), kDigestLen);
    put_le64(trailer + 8, regions);
    std::uint64_t magic = 0;
    std::memcpy(&magic, kMagic, sizeof kMagic);
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(trailer)).store(magic, std::memory_order_release);
  }
  return mem;
}

HostMem::~HostMem() {
  std::vector<Registration> registered;
  {
    std::lock_guard l(registrations_mu_);
    registered.swap(registrations_);
  }
  if (!registered.empty()) {
    // Registrations exist only where the driver loaded.
    if (auto d = cuda::driver()) {
      for (const Registration& r : registered) {
        auto guard = cuda::CtxGuard::enter(r.ctx);
        if (!guard) continue;
        (void)(*d)->mem_host_unregister(addr_ + r.offset);
      }
    }
  }
  ::munmap(addr_, len_);
}

std::uint32_t* HostMem::slot(std::uint32_t region) const noexcept {
  return reinterpret_cast<std::uint32_t*>(addr_ + data_len_ + kTrailerHead + 4 * static_cast<std::uint64_t>(region));
}

bool HostMem::filled(std::uint32_t region) const noexcept {
  return (std::atomic_ref<std::uint32_t>(*slot(region)).load(std::memory_order_acquire) & 1u) != 0;
}

void HostMem::set_filled(std::uint32_t region) noexcept {
  std::atomic_ref<std::uint32_t>(*slot(region)).fetch_or(1u, std::memory_order_release);
}

Result<bool> HostMem::lock(std::uint32_t region, Lock kind, bool wait) const {
  if (region >= regions_) return invalid(fmt::format("region {} is outside a layout of {} regions", region, regions_));
  struct ::flock fl{};
  fl.l_type = kind == Lock::shared ? F_RDLCK : kind == Lock::exclusive ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(data_len_ + kTrailerHead + 4 * static_cast<std::uint64_t>(region));
  fl.l_len = 4;
  // A wait ends: at once when every process holding a conflicting lock is
  // stopped (a punch stopped half way releases nothing until resumed), and
  // otherwise within the lock wait bound, as every lock wait of the store
  // does. A holder of this process (another handle's punch) is waited out.
  std::chrono::milliseconds bound{0};
  if (wait) {
    auto b = morvelin_core::catalog::lock_wait_bound();
    if (!b) return fail(Error::source(std::move(b).error()));
    bound = *b;
  }
  const auto start = std::chrono::steady_clock::now();
  auto next_look = start;
  morvelin_core::catalog::lock::Backoff backoff;
  for (;;) {
    if (::fcntl(fd_.get(), F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    const int e = errno;
    if (e != EAGAIN && e != EACCES) return fail(Error::io(fmt::format("OFD lock region {}", region), e));
    if (!wait) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      next_look = now + morvelin_core::catalog::lock::kLookEvery;
      if (auto busy = region_busy(fd_.get(), region, fl, now - start >= bound, bound)) return fail(std::move(*busy));
    }
    backoff.pause();
  }
}

Result<bool> HostMem::punch(std::uint32_t region, std::uint64_t offset, std::uint64_t length) {
  // The trailer after the data area must never be punched: its magic and
  // slots are what every adopter reads.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end) || end > data_len_)
    return invalid(fmt::format("host range {}+{} lies outside the {}-byte data area", offset, length, data_len_));
  if (!MVP_TRY(lock(region, Lock::exclusive, false))) return false;
  // Cleared before the bytes go: a fill that waited behind this punch finds
  // the region unfilled and reads it again.
  std::atomic_ref<std::uint32_t>(*slot(region)).fetch_and(~1u, std::memory_order_acq_rel);
  int rc;
  do {
    rc = ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  const int punch_errno = rc != 0 ? errno : 0;
  (void)lock(region, Lock::unlock, false);
  if (rc != 0) return fail(Error::io("punch host region", punch_errno));
  return true;
}

Result<void> HostMem::register_range(std::uint64_t offset, std::uint64_t length) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end) || end > len_)
    return invalid(fmt::format("host range {}+{} lies outside the {}-byte file", offset, length, len_));
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  const api::Result r = d->mem_host_register(addr_ + offset, length, api::kHostPortable);
  if (r == api::kHostMemoryAlreadyRegistered) return {};
  MVP_TRY(cuda::check("cuMemHostRegister", r));
  api::Context ctx = nullptr;
  if (d->ctx_get_current(&ctx) != api::kSuccess) ctx = nullptr;
  std::lock_guard l(registrations_mu_);
  registrations_.push_back(Registration{offset, ctx});
  return {};
}

Result<void> HostMem::unregister(std::uint64_t offset) {
  if (offset >= len_) return invalid(fmt::format("host offset {} lies outside the {}-byte file", offset, len_));
  const cuda::Driver* d = MVP_TRY(cuda::driver());
  MVP_TRY(cuda::check("cuMemHostUnregister", d->mem_host_unregister(addr_ + offset)));
  std::lock_guard l(registrations_mu_);
  std::erase_if(registrations_, [&](const Registration& r) { return r.offset == offset; });
  return {};
}

}  // namespace morvelin_plane::host
