// Positional writes, beside the reads of core/base/sys.hpp: several
// writers fill disjoint ranges of one file without sharing an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvelin_core::sys {

// pwrite(2) of all of `bytes` at `offset`, through short writes and signal
// interruptions; false with errno set when a write fails.
bool pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept;

}  // namespace morvelin_core::sys
