// Copying a range of an open file to another descriptor with the kernel's
// help: the bytes of a verified read leave without passing through a user
// buffer wherever the destination allows it. Safe from any thread; it
// borrows both descriptors.
#pragma once

#include <cstdint>

namespace morvelin_core::sys {

// Copies `length` bytes of the file `in` from `offset` to the current
// position of `out`, letting the kernel move them where the destination
// allows it (copy_file_range into a regular file, splice into a pipe,
// sendfile elsewhere) and through a user buffer otherwise; `in`'s own
// offset is untouched. The count copied, less than `length` only when `in`
// ended early, or -1 with errno set when a copy failed (bytes before it
// were delivered).
std::int64_t copy_out(int in, std::uint64_t offset, std::uint64_t length, int out) noexcept;

}  // namespace morvelin_core::sys
