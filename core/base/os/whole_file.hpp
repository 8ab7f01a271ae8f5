// Files read whole into memory, under a cap.
//
// Every file the program reads whole, a user's or the store's own, is read
// under a cap that fits what it holds, and never more than cap + 1 bytes
// of it: a file that is too large, one that grows while it is read and a
// stream without end (/dev/zero, a FIFO fed forever) are refused by their
// size, SIZE_CAP, before they fill memory. The functions are stateless and
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::sys {

// Why a whole read gave no bytes: the open or a read failed, or the file
// holds more than the cap.
struct Unread {
  // The failed call; os_code 0 when the file is over the cap.
  err::IoError error;
  // Over the cap: the file's size for a regular file, else the cap + 1
  // bytes read before the rest was left unread; 0 otherwise.
  std::uint64_t size = 0;
  std::size_t cap = 0;

  bool over_cap() const noexcept { return size != 0; }
  // SIZE_CAP "{step}: {size} bytes exceeds cap {cap}" over the cap, else
  // IO_FAILED "{step}: {error}".
  err::Refusal refusal(std::string_view step) const;
  // The same, the failed call classified as sys::classify_io does.
  err::Refusal classified(std::string_view step) const;
};

// The rest of the open file `fd`, when it holds at most `cap` bytes more.
template <class Bytes = std::string>
std::expected<Bytes, Unread> read_capped(int fd, std::size_t cap);
// The file at `path`, opened read-only with `flags` added (O_CLOEXEC and
// O_NOCTTY always), when it holds at most `cap` bytes.
template <class Bytes = std::string>
std::expected<Bytes, Unread> read_capped(const std::filesystem::path& path, std::size_t cap, int flags = 0);

// The file at `path` read as a word reads a file a user names: IO_FAILED
// "read {path}: {error}", or SIZE_CAP "read {path}: {n} bytes exceeds cap
// {cap}" when it holds more than `cap` bytes.
err::Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace morvelin_core::sys
