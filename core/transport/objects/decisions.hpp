// The transport's decision log: one plain-text line per finished parallel
// fetch ("walk") and per speculative decision about one object ("grow",
// "hedge", "replace", "won"), appended to "logs/transport.log" under the
// store root and rotated once to "transport.log.1" above 4 MiB. It is for
// people diagnosing a slow or failed pull; nothing reads it back.
//
// Writing a line never disturbs a transfer: every failure (no logs
// directory, a read-only or full disk, a failed rotation) only loses that
// line. No lock is taken: each line is one append-mode write, so threads
// and processes on one store interleave whole lines. Every field is made
// one-line safe first, so a peer's text cannot forge a line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/format/ids.hpp"

namespace morvelin_core::transport::decisions {

// The log rotates when it has grown strictly past this size.
inline constexpr std::uint64_t kRotateAbove = 4'194'304;

// Appends "{seconds with 3 decimals} {kind} {subject} {fields}\n" to the
// log of the store rooted at `root`.
void record(const std::filesystem::path& root, std::string_view kind, std::string_view subject,
            std::string_view fields);

// The subject of an object decision: the first 16 hex digits of its digest
// (all of them when shorter), a blank, its length in bytes.
std::string object(const ids::ObjectRef& object);

}  // namespace morvelin_core::transport::decisions
