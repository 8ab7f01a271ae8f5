// Files read whole into memory, under a cap.
//
// Every file the program reads whole, a user's or the store's own, is read
// under a cap that fits what it holds, and never more than cap + 1 bytes
// of it: a file that is too large, one that grows while it is read and a
// stream without end (/dev/zero, a FIFO fed forever) are refused by their
// size, SIZE_CAP, before they fill memory. A read holds one buffer of
// about the file's size, a regular file's measured once before it is read
// and a stream's never grown past the cap + 1, and a list read line by line
// holds no more than one line of its bytes. An allocation that fails is a
// refusal, CAPACITY_EXHAUSTED naming the file, never an abort.
//
// A FIFO or a pipe (a process substitution, /dev/stdin) is read as `cat`
// reads it: the open waits for its writer, and the reading for its bytes
// until the writer closes it, within the cap; neither "no writer yet" nor
// "no bytes yet" is ever taken for the end of the file. Only a reader
// that must never wait on what stands in a store's own tree adds O_NONBLOCK to
// `flags`: then it is opened as sys::open_regular (kind.hpp) opens it, and anything but
// a regular file there is refused unread. The functions are stateless and safe on any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  // What was read could not be held in memory (ENOMEM).
  bool starved() const noexcept { return size == 0 && error.os_code == ENOMEM; }
  // Over the cap or starved: the file could not be held, whatever a word
  // says of a file it cannot open or read, and `refusal` is its one form.
  bool too_large() const noexcept { return over_cap() || starved(); }
  // SIZE_CAP "{step}: {size} bytes exceeds cap {cap}" over the cap,
  // CAPACITY_EXHAUSTED "{step}: {error}" when starved, else IO_FAILED
  // "{step}: {error}".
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

// Nothing when `size` bytes written to `path` are within `cap`, the cap of
// the word that reads them back; else SIZE_CAP "write {path}: {size} bytes
// exceeds cap {cap}". A writer asks before it writes a byte, so that it
// never leaves a file its own reader refuses.
err::Result<void> fits_reader(const std::filesystem::path& path, std::uint64_t size, std::uint64_t cap);

// Each line of the file at `path` (opened as read_capped opens it), without
// its '\n' and a last one without '\n' included, handed to `line` as it is
// read, so that a long list is held only as what the caller makes of it.
// The first refusal of `line` stops the reading and is returned with its
// code, its message as "read {path}, line {k}: {message}"; else
// SIZE_CAP "read {path}: {n} bytes exceeds cap {cap}" (a regular file by
// its size before a byte is read, a stream after cap + 1 bytes), SIZE_CAP
// "read {path}, line {k}: {line_cap + 1} bytes exceeds cap {line_cap}" for
// the first line past `line_cap`, CAPACITY_EXHAUSTED "read {path}: out of
// memory after {n} bytes" when an allocation fails (those of `line`
// included), the failed call classified (sys::classify_io) under "read
// {path}".
err::Result<void> read_lines(const std::filesystem::path& path, std::size_t cap, std::size_t line_cap, int flags,
                             const std::function<err::Result<void>(std::string_view)>& line);

}  // namespace morvelin_core::sys
