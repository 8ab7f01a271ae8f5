// File-descriptor headroom of the process.
//
// The open-file soft limit is raised to the hard limit once per process;
// `available` tells how many descriptors may still be opened beyond a reserve
// of 64, so that wide parallel work can size itself before it runs out; and
// every descriptor-exhaustion failure the store sees is counted in EXHAUSTED.
// All of it is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/base/values/err.hpp"

namespace morvelin_core::descriptors {

// Descriptor-exhaustion failures seen by this process so far; only grows.
// Read it before and after a batch of work to learn whether descriptors ran
// out meanwhile.
inline std::atomic<std::uint64_t> EXHAUSTED{0};

// On the first call in the process, raises the soft RLIMIT_NOFILE to the
// hard limit; later calls do nothing. Failures are ignored: the raise is an
// opportunity, not a requirement.
void raise() noexcept;

// Descriptors the process holds now, the listing's own included; nothing
// when /proc/self/fd cannot be listed.
std::optional<std::uint64_t> held() noexcept;

// Descriptors the process may still open now, with no reserve (never
// negative); nothing when the soft limit is unlimited or unreadable, or
// /proc/self/fd cannot be listed.
std::optional<std::uint64_t> spare() noexcept;

// Descriptors the process may still open, keeping 64 in reserve (never
// negative); nothing when the soft limit is unlimited or unreadable, or
// /proc/self/fd cannot be listed, and callers then skip headroom checks.
std::optional<std::uint64_t> available() noexcept;

// True for EMFILE and ENFILE (too many open files in the process or the
// system), and then EXHAUSTED rises by one; false for every other error,
// including a program-raised one that merely carries such a text.
bool exhausted(const err::IoError& error) noexcept;

}  // namespace morvelin_core::descriptors
