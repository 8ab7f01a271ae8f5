#include "core/base/os/copy.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "core/base/os/sys.hpp"

namespace morvelin_core::sys {

namespace {

// The ways a range can leave the kernel, best first.
enum class Copier { Range, Splice, Send, Buffer };

// Errors that say a way of copying does not apply to these two files, so
// the next one is tried; anything else is the copy's own failure.
bool not_for_these(int error) noexcept {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV || error == EBADF ||
         error == ENOTSUP || error == ESPIPE;
}

// One kernel copy of at most `n` bytes from `in` at `*offset` to `out`;
// `*offset` advances by the count moved.
ssize_t kernel_copy(Copier how, int in, loff_t* offset, std::size_t n, int out) noexcept {
  switch (how) {
    case Copier::Range:
      return ::copy_file_range(in, offset, out, nullptr, n, 0);
    case Copier::Splice:
      return ::splice(in, offset, out, nullptr, n, SPLICE_F_MORE);
    case Copier::Send: {
      off_t at = static_cast<off_t>(*offset);
      const ssize_t moved = ::sendfile(out, in, &at, n);
      if (moved > 0) *offset = at;
      return moved;
    }
    case Copier::Buffer:
      break;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

std::int64_t copy_out(int in, std::uint64_t offset, std::uint64_t length, int out) noexcept {
  // One kernel call moves at most this much, so a huge range still
  // returns to check for signals and short files now and then.
  constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
  struct ::stat st {};
  Copier how = Copier::Send;
  if (::fstat(out, &st) == 0) {
    if (S_ISREG(st.st_mode)) how = Copier::Range;
    else if (S_ISFIFO(st.st_mode)) how = Copier::Splice;
  }
  std::uint64_t done = 0;
  loff_t at = static_cast<loff_t>(offset);
  while (done < length && how != Copier::Buffer) {
    const auto want = static_cast<std::size_t>(std::min(length - done, kStep));
    const ssize_t n = kernel_copy(how, in, &at, want, out);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return static_cast<std::int64_t>(done);  // `in` ended early
    if (errno == EINTR) continue;
    if (done != 0 || !not_for_these(errno)) return -1;
    // The range has not started moving: try the next way.
    how = how == Copier::Range ? Copier::Send : how == Copier::Splice ? Copier::Send : Copier::Buffer;
  }
  if (done == length) return static_cast<std::int64_t>(done);
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::unique_ptr<std::byte[]> buf(new (std::nothrow) std::byte[kBuffer]);
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kBuffer));
    const ssize_t n = pread_full(in, std::span(buf.get(), want), offset + done);
    if (n < 0) return -1;
    if (n == 0) break;
    if (!write_all(out, std::span<const std::byte>(buf.get(), static_cast<std::size_t>(n)))) return -1;
    done += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < want) break;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace morvelin_core::sys
