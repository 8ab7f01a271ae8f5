#include "core/base/work/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "core/base/work/share_work.hpp"

namespace morvelin_core::pages {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

namespace {

// `bytes` rounded up to whole huge pages.
std::size_t mapped_len(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// A mapping of mapped_len(bytes) aligned to kHugePage, huge pages asked
// for; null with errno set when the range cannot be had. `bytes` is
// nonzero and at most SIZE_MAX - 2 * kHugePage.
void* map_aligned(std::size_t bytes) noexcept {
  // One huge page more than needed, so that an aligned start can be cut
  // out of whatever address the kernel picks.
  const std::size_t len = mapped_len(bytes);
  const std::size_t span_len = len + kHugePage;
  void* raw = ::mmap(nullptr, span_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t head = aligned - at;
  const std::size_t tail = span_len - head - len;
  if (head != 0) ::munmap(raw, head);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  void* map = reinterpret_cast<void*>(aligned);
  // Only advice: a kernel without transparent huge pages (EINVAL) still
  // gives ordinary pages.
  (void)::madvise(map, len, MADV_HUGEPAGE);
  return map;
}

}  // namespace

err::Result<Buffer> Buffer::make(std::uint64_t bytes, std::string_view what) {
  if (bytes == 0) return Buffer();
  auto refused = [&](int code) {
    return err::refusef(err::Code::SIZE_CAP, "{} of {} B cannot be allocated: {}", what, bytes,
                        err::IoError::os(code).text());
  };
  if (bytes > SIZE_MAX - 2 * kHugePage) return refused(ENOMEM);
  void* map = map_aligned(static_cast<std::size_t>(bytes));
  if (map == nullptr) return refused(errno);
  return Buffer(map, mapped_len(static_cast<std::size_t>(bytes)), static_cast<std::byte*>(map),
                static_cast<std::size_t>(bytes));
}

void* map_large(std::size_t bytes) {
  void* map = bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage ? nullptr : map_aligned(bytes);
  if (map == nullptr) throw std::bad_alloc();
  return map;
}

void unmap_large(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, mapped_len(bytes));
}

void advise_huge(const void* p, std::size_t n) noexcept {
  if (n < 2 * kHugePage) return;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (at + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (at + n) / kHugePage * kHugePage;
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

Buffer::Buffer(Buffer&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)),
      map_len_(std::exchange(o.map_len_, 0)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    if (map_ != nullptr) ::munmap(map_, map_len_);
    map_ = std::exchange(o.map_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Buffer::~Buffer() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

namespace {

// Populating a fresh range is mostly the kernel zeroing its pages, which
// runs as fast per thread as a copy does: a buffer as large as a whole
// checkpoint took longer to touch on one thread than the reads that fill
// it. Pieces this large, on up to this many threads.
constexpr std::size_t kTouchPiece = std::size_t{8} << 20;
constexpr std::size_t kTouchThreads = 8;

void populate(std::span<std::byte> part) noexcept {
  if (part.empty()) return;
  const std::size_t page = page_size();
  const auto first = reinterpret_cast<std::uintptr_t>(part.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(part.data()) + part.size();
  // One call faults the whole range in (huge pages where granted); older
  // kernels refuse the advice, and then one write per page does it.
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
  for (std::uintptr_t p = first; p < end; p += page) {
    auto* byte = reinterpret_cast<volatile std::byte*>(std::max(p, reinterpret_cast<std::uintptr_t>(part.data())));
    *byte = *byte;
  }
}

}  // namespace

void Buffer::touch(std::span<std::byte> part) const noexcept {
  const std::size_t pieces = (part.size() + kTouchPiece - 1) / kTouchPiece;
  if (pieces <= 1) {
    populate(part);
    return;
  }
  // A thread that cannot start leaves its pieces to the others; the caller
  // works too, so every piece is populated.
  try {
    sys::share_work(pieces, kTouchThreads, [&](std::size_t i) {
      populate(part.subspan(i * kTouchPiece, std::min(kTouchPiece, part.size() - i * kTouchPiece)));
    });
  } catch (const std::bad_alloc&) {
    populate(part);
  }
}

void Buffer::touch(std::uint64_t bytes) const noexcept {
  touch(span().first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size_))));
}

std::optional<std::uint64_t> Buffer::resident() const noexcept {
  if (map_ == nullptr) return 0;
  const std::size_t page = page_size();
  try {
    std::vector<unsigned char> in((map_len_ + page - 1) / page);
    if (::mincore(map_, map_len_, in.data()) != 0) return std::nullopt;
    std::uint64_t pages = 0;
    for (unsigned char c : in) pages += c & 1;
    return pages * page;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace morvelin_core::pages
