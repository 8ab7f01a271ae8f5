// Byte streams over a carrier's tensor runs, for the store's streaming
// writers: a Region delivers one contiguous range of a file, a RunRegion a
// list of runs of one file in the order given (a tensor whose bytes are
// reordered on the way). Tensor bytes are never held whole: a reader keeps
// its file and counters only.
//
// Each reader owns its file descriptor (closed when it goes) and belongs to
// the one thread that reads it to its end. A file that ends early makes the
// stream end early; the consumer notices the short count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/encoding/fill.hpp"

namespace morvelin_core::ingest::carrier {

class Region {
 public:
  // Opens `path` for reading the `length` bytes at absolute `offset`.
  // IO_FAILED "open {path}: ..." when the file cannot be opened.
  static err::Result<Region> open(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);

  // At most the smaller of the buffer and what is left, in one read of
  // the file; 0 at the end. A failed read is the system's I/O error.
  err::Result<std::size_t> read(std::span<std::byte> buf);
  std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  Region(sys::Fd fd, std::uint64_t at, std::uint64_t remaining) noexcept
      : fd_(std::move(fd)), at_(at), remaining_(remaining) {}
  sys::Fd fd_;
  std::uint64_t at_;         // absolute offset of the next byte
  std::uint64_t remaining_;  // bytes still to deliver
};

class RunRegion {
 public:
  // Opens `path` for reading `runs` in list order; each run's source
  // offset is relative to `base` (the tensor's first byte in the file) and
  // its destination offset is not used. IO_FAILED "open {path}: ...".
  static err::Result<RunRegion> open(const std::filesystem::path& path, std::uint64_t base,
                                     std::vector<fill::Run> runs);

  // At most the smaller of the buffer and what is left of the current
  // run; runs of length 0 are passed over; 0 after the last run.
  err::Result<std::size_t> read(std::span<std::byte> buf);

 private:
  RunRegion(sys::Fd fd, std::uint64_t base, std::vector<fill::Run> runs) noexcept
      : fd_(std::move(fd)), base_(base), runs_(std::move(runs)) {}
  sys::Fd fd_;
  std::uint64_t base_;
  std::vector<fill::Run> runs_;
  std::size_t next_ = 0;     // the run to start after the current one
  std::uint64_t at_ = 0;     // absolute offset of the next byte of the current run
  std::uint64_t run_left_ = 0;
};

}  // namespace morvelin_core::ingest::carrier
