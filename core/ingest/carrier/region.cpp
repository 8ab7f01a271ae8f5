#include "core/ingest/carrier/region.hpp"

#include <fcntl.h>

#include <algorithm>

#include "core/ingest/carrier/carrier.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::carrier {

namespace {

err::Result<sys::Fd> open_read(const std::filesystem::path& path) {
  sys::Fd fd = sys::open(path, O_RDONLY);
  if (!fd.valid()) return std::unexpected(io(fmt::format("open {}", sys::show(path)), err::IoError::last()));
  return fd;
}

// One positioned read; the offset travels with the reader, so no seek can
// fail or be lost between reads.
err::Result<std::size_t> read_at(int fd, std::span<std::byte> buf, std::uint64_t at) {
  ssize_t n = sys::pread_full(fd, buf, at);
  if (n < 0) return std::unexpected(store::io_refusal(err::IoError::last()));
  return static_cast<std::size_t>(n);
}

}  // namespace

err::Result<Region> Region::open(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  sys::Fd fd = MV_TRY(open_read(path));
  return Region(std::move(fd), offset, length);
}

err::Result<std::size_t> Region::read(std::span<std::byte> buf) {
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  if (buf.size() > remaining_) buf = buf.first(static_cast<std::size_t>(remaining_));
  std::size_t n = MV_TRY(read_at(fd_.get(), buf, at_));
  at_ += n;
  remaining_ -= n;
  // A file that ended early ends the region with it.
  if (n < buf.size()) remaining_ = 0;
  return n;
}

err::Result<RunRegion> RunRegion::open(const std::filesystem::path& path, std::uint64_t base,
                                       std::vector<fill::Run> runs) {
  sys::Fd fd = MV_TRY(open_read(path));
  return RunRegion(std::move(fd), base, std::move(runs));
}

err::Result<std::size_t> RunRegion::read(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  while (run_left_ == 0) {
    if (next_ == runs_.size()) return std::size_t{0};
    const fill::Run& run = runs_[next_++];
    if (__builtin_add_overflow(base_, run.src, &at_))
      return err::refusef(err::Code::ARITH_OVERFLOW, "run offset overflow");
    run_left_ = run.len;
  }
  if (buf.size() > run_left_) buf = buf.first(static_cast<std::size_t>(run_left_));
  std::size_t n = MV_TRY(read_at(fd_.get(), buf, at_));
  at_ += n;
  run_left_ -= n;
  // A run cut short by the end of the file ends the whole stream: what
  // follows it would be delivered at the wrong place.
  if (n < buf.size()) {
    run_left_ = 0;
    next_ = runs_.size();
  }
  return n;
}

}  // namespace morvelin_core::ingest::carrier
