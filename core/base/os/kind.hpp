// The open of a store's file as the kind it must be.
//
// What stands at a name inside a store is its owner's to choose: a FIFO, a
// device, a socket, a folder or a link as well as the regular file a word
// expects. None of them may stall a word or lead it anywhere: a file there
// is opened without waiting (O_NONBLOCK, so that a FIFO's open never waits
// for its other end), without following a link at its name (O_NOFOLLOW) and
// without becoming a terminal's controlling process (O_NOCTTY), and it is
// used only once fstat has found it the kind it must be. A folder is opened
// with O_DIRECTORY, which never waits either. Defined beside sys::open
// (sys.cpp); stateless, safe on any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::sys {

// What a file of mode `mode` is, as messages name it: "a regular file", "a
// folder", "a FIFO", "a symbolic link", "a socket", "a character device",
// "a block device", or "a file of unknown kind".
std::string_view kind_name(mode_t mode) noexcept;
// The error of a name that is not the kind it must be, "{path} is a FIFO,
// not a regular file" (`wanted` "a regular file"): raised by the program
// (os_code 0), so that sys::classify_io makes it IO_FAILED "{step}: {that}".
err::IoError wrong_kind(const std::filesystem::path& path, mode_t mode, std::string_view wanted);

// `name` below `dirfd` (or AT_FDCWD) opened with `flags` (O_CREAT allowed:
// then `mode`) when it is a regular file, with O_NONBLOCK, O_NOFOLLOW and
// O_NOCTTY added. Any other kind is refused with wrong_kind naming `shown`,
// never waited on: a FIFO the kernel would not open without its other end
// (ENXIO), a link at the name (ELOOP) and a folder opened for writing
// (EISDIR) are told by their kind as well. Every other failure is the
// open's own error (ENOENT for a name that is not there). O_NONBLOCK stays
// set only when `flags` asks for it; a regular file ignores it anyway.
std::expected<Fd, err::IoError> open_regular_at(int dirfd, const char* name, const std::filesystem::path& shown,
                                                int flags, mode_t mode = 0);
std::expected<Fd, err::IoError> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace morvelin_core::sys
