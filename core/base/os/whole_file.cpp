#include "core/base/os/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"

namespace morvelin_core::sys {

err::Refusal Unread::refusal(std::string_view step) const {
  if (over_cap()) return err::over_cap(size, cap, step);
  return err::Refusal{err::Code::IO_FAILED, fmt::format("{}: {}", step, error.text())};
}

err::Refusal Unread::classified(std::string_view step) const {
  if (over_cap()) return err::over_cap(size, cap, step);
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
  if (!read_to_end(fd, out, limit)) return std::unexpected(Unread{err::IoError::last(), 0, cap});
  if (out.size() <= cap) return out;
  return std::unexpected(Unread{err::IoError{}, out.size(), cap});
}

template <class Bytes>
std::expected<Bytes, Unread> read_capped(const std::filesystem::path& path, std::size_t cap, int flags) {
  const Fd fd = open(path, O_RDONLY | O_NOCTTY | flags);
  if (!fd.valid()) return std::unexpected(Unread{err::IoError::last(), 0, cap});
  return read_capped<Bytes>(fd.get(), cap);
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

}  // namespace morvelin_core::sys
