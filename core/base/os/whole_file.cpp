#include "core/base/os/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/sys.hpp"

namespace morvelin_core::sys {

err::Refusal Unread::refusal(std::string_view step) const {
  if (over_cap()) return err::over_cap(size, cap, step);
  if (starved()) return err::Refusal{err::Code::CAPACITY_EXHAUSTED, fmt::format("{}: {}", step, error.text())};
  return err::Refusal{err::Code::IO_FAILED, fmt::format("{}: {}", step, error.text())};
}

err::Refusal Unread::classified(std::string_view step) const {
  if (over_cap() || starved()) return refusal(step);
  return classify_io(step, error).error();
}

template <class Bytes>
std::expected<Bytes, Unread> read_capped(int fd, std::size_t cap) {
  // A regular file's size is refused before a byte of it is read.
  struct ::stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > cap)
    return std::unexpected(Unread{err::IoError{}, static_cast<std::uint64_t>(st.st_size), cap});
  Bytes out;
  // One byte past the cap tells a file at the cap from one above it, one
  // that grew since it was measured or a stream.
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::size_t left = limit;
  // A regular file is read into one buffer of its measured size and the
  // byte that tells it grew; only a stream's buffer (or a file's that grew,
  // or a kernel file that measures 0) grows as it is read.
  if (regular) {
    const std::size_t measured = static_cast<std::size_t>(st.st_size) + 1;
    try {
      out.resize(measured);
    } catch (const std::exception&) {
      return std::unexpected(Unread{err::IoError::os(ENOMEM), 0, cap});
    }
    const ssize_t n = read_full(fd, std::as_writable_bytes(std::span(out)));
    if (n < 0) return std::unexpected(Unread{err::IoError::last(), 0, cap});
    out.resize(static_cast<std::size_t>(n));
    if (out.size() < measured) return out;
    left -= measured;
  }
  if (!read_to_end(fd, out, left)) return std::unexpected(Unread{err::IoError::last(), 0, cap});
  if (out.size() <= cap) return out;
  return std::unexpected(Unread{err::IoError{}, out.size(), cap});
}

namespace {

// `path` opened for reading with `flags`; with O_NONBLOCK, a store's own
// file, which must be a regular file (sys::open_regular).
std::expected<Fd, err::IoError> open_for_reading(const std::filesystem::path& path, int flags) {
  if ((flags & O_NONBLOCK) != 0) return open_regular(path, O_RDONLY | flags);
  Fd fd = open(path, O_RDONLY | O_NOCTTY | flags);
  if (!fd.valid()) return std::unexpected(err::IoError::last());
  return fd;
}

}  // namespace

template <class Bytes>
std::expected<Bytes, Unread> read_capped(const std::filesystem::path& path, std::size_t cap, int flags) {
  const auto fd = open_for_reading(path, flags);
  if (!fd) return std::unexpected(Unread{fd.error(), 0, cap});
  return read_capped<Bytes>(fd->get(), cap);
}

template std::expected<std::string, Unread> read_capped(int, std::size_t);
template std::expected<std::vector<std::uint8_t>, Unread> read_capped(int, std::size_t);
template std::expected<std::string, Unread> read_capped(const std::filesystem::path&, std::size_t, int);
template std::expected<std::vector<std::uint8_t>, Unread> read_capped(const std::filesystem::path&, std::size_t,
                                                                      int);

err::Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap) {
  auto bytes = read_capped(path, cap);
  if (!bytes) return std::unexpected(bytes.error().refusal(fmt::format("read {}", show(path))));
  return std::move(*bytes);
}

err::Result<void> fits_reader(const std::filesystem::path& path, std::uint64_t size, std::uint64_t cap) {
  if (size <= cap) return {};
  return std::unexpected(err::over_cap(size, cap, fmt::format("write {}", show(path))));
}

err::Result<void> read_lines(const std::filesystem::path& path, std::size_t cap, std::size_t line_cap, int flags,
                             const std::function<err::Result<void>(std::string_view)>& line) {
  const std::string step = fmt::format("read {}", show(path));
  const auto opened = open_for_reading(path, flags);
  if (!opened) return classify_io(step, opened.error());
  const Fd& fd = *opened;
  struct ::stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap)
    return std::unexpected(err::over_cap(static_cast<std::uint64_t>(st.st_size), cap, step));
  constexpr std::size_t kChunk = 64 * 1024;
  const std::uint64_t limit = cap == SIZE_MAX ? cap : std::uint64_t{cap} + 1;
  std::uint64_t total = 0;
  std::uint64_t number = 0;
  try {
    const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    // A line begun in an earlier chunk, kept to one byte past the line cap.
    std::string pending;
    const auto keep = [&](std::string_view part) {
      pending.append(part.substr(0, std::min(part.size(), line_cap + 1 - pending.size())));
    };
    const auto hand = [&](std::string_view text) -> err::Result<void> {
      ++number;
      if (text.size() > line_cap)
        return std::unexpected(err::over_cap(line_cap + 1, line_cap, fmt::format("{}, line {}", step, number)));
      // A line the caller refuses is named as one past its cap is: a list
      // may hold thousands of lines, and the reader must find the one.
      auto taken = line(text);
      if (!taken)
        return std::unexpected(
            err::Refusal{taken.error().code, fmt::format("{}, line {}: {}", step, number, taken.error().detail)});
      return taken;
    };
    for (;;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - total));
      const ssize_t n = read_retrying(fd.get(), std::as_writable_bytes(std::span(chunk.get(), want)));
      if (n < 0) return classify_io(step, err::IoError::last());
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > cap) return std::unexpected(err::over_cap(total, cap, step));
      std::string_view rest(chunk.get(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        if (pending.empty()) {
          MV_TRY(hand(rest.substr(0, nl)));
          continue;
        }
        keep(rest.substr(0, nl));
        MV_TRY(hand(pending));
        pending.clear();
      }
      keep(rest);
      if (pending.size() > line_cap) return hand(pending);
    }
    if (!pending.empty()) MV_TRY(hand(pending));
  } catch (const std::exception&) {
    // A failed allocation (bad_alloc, or length_error past a string's
    // largest size), the caller's included.
    return err::refusef(err::Code::CAPACITY_EXHAUSTED, "{}: out of memory after {} bytes", step, total);
  }
  return {};
}

}  // namespace morvelin_core::sys
